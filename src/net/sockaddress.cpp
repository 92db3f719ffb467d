/*
 * Turns host and port texts into socket addresses and back. resolveSockAddr rewrites dotted
 * decimal IPv4 through ipv4CanonicalText, then calls resolveOnce for one family and, when the
 * family is AF_UNSPEC and that call fails, once more for the other family. resolveOnce hands
 * wildcard and loopback literals to getaddrinfo without a node, and answers names under "invalid"
 * itself. isIPv4Text and isIPv6Text check literals with the octet and hexadecimal word helpers.
 * sinToIPText and sinToPort read a VarSin back, and VarSin's length follows its family field, so a
 * cleared VarSin has length 0.
 */
#include "net/sockaddress.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/socketerrors.h"
#include "textutil/text.h"

namespace lembrix::net {

namespace {

using textutil::cutTrimmedToken;

// All characters decimal digits and the value at most 255 (leading zeros allowed).
bool isOctetText(const std::string& part) {
    // An empty part, as in "1..2.3", is rejected rather than read as 0.
    if (part.empty()) {
        return false;
    }
    int value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
        // The check runs after every digit, so the value stays small however long the part is:
        // "0000255" passes, while "0300" fails as soon as it reaches 300.
        if (value > 255) {
            return false;
        }
    }
    return true;
}

// A hexadecimal number of any number of digits with a value of at most FFFF.
bool isHexWordText(const std::string& part) {
    if (part.empty()) {
        return false;
    }
    unsigned value = 0;
    for (const char c : part) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * 16 + digit;
        // Leading zeros are free, so "0000ffff" passes; "10000" fails at its fifth digit.
        if (value > 0xFFFF) {
            return false;
        }
    }
    return true;
}

// A name under the top-level domain "invalid", which never exists (RFC 6761): answered here,
// without asking a name server.
bool isInvalidTldName(std::string_view host) {
    std::string name = textutil::asciiLower(host);
    // A trailing root dot is dropped so that "host.invalid." matches as well.
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name == "invalid" || name.ends_with(".invalid");
}

// One resolver call for one family; the first address of the answer goes into sin.
int resolveOnce(VarSin& sin, const std::string& host, const std::string& port, int family,
                int sockType, int protocol) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = sockType;
    hints.ai_protocol = protocol;
    const char* node = host.c_str();
    // AI_PASSIVE without a node makes the resolver give the wildcard address of the requested
    // family.
    if (host == "0.0.0.0" || host == "::0") {
        hints.ai_flags = AI_PASSIVE;
        node = nullptr;
    } else if (host == "127.0.0.1" || host == "::1") {
        node = nullptr;  // without a node the resolver gives the family's loopback address
    }
    // The check looks at host, not node, and it comes before any resolver call, so such names
    // never reach a name server.
    if (isInvalidTldName(host)) {
        return kWsaHostNotFound;
    }
    // With an empty port no service is passed, so the resolved address carries port 0.
    const char* service = port.empty() ? nullptr : port.c_str();
    addrinfo* answer = nullptr;
    const int rc = ::getaddrinfo(node, service, &hints, &answer);
    if (rc != 0) {
        return resolverToSocketError(rc);
    }
    // A successful call that yields no address still counts as host not found.
    int result = kWsaHostNotFound;
    if (answer != nullptr && answer->ai_addr != nullptr) {
        // The min keeps the copy inside VarSin even if the resolver reports a longer address.
        const auto size = std::min<std::size_t>(answer->ai_addrlen, sizeof(VarSin));
        std::memcpy(static_cast<void*>(&sin), answer->ai_addr, size);
        result = 0;
    }
    ::freeaddrinfo(answer);
    return result;
}

}  // namespace

void VarSin::clear() {
    // All zero bytes give family AF_UNSPEC, which makes length() return 0.
    std::memset(static_cast<void*>(this), 0, sizeof(VarSin));
}

socklen_t VarSin::length() const {
    switch (sa.sa_family) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

std::string ipv4CanonicalText(std::string_view value) {
    std::string rest(value);
    std::string canonical;
    for (int i = 0; i < 4; ++i) {
        // The first three parts are cut at dots, and the fourth is the whole remainder. So
        // "1.2.3.4.5" gives the fourth part "4.5", which fails isOctetText.
        const std::string part =
            i < 3 ? cutTrimmedToken(rest, ".") : textutil::stripSpaces(std::exchange(rest, {}));
        if (!isOctetText(part)) {
            return {};
        }
        if (i > 0) {
            canonical += '.';
        }
        int octet = 0;
        for (const char c : part) {
            octet = octet * 10 + (c - '0');
        }
        // to_string drops leading zeros: the part "010" becomes "10", never octal 8.
        canonical += std::to_string(octet);
    }
    return canonical;
}

bool isIPv4Text(std::string_view value) {
    return !ipv4CanonicalText(value).empty();
}

bool isIPv6Text(std::string_view value) {
    // Splitting "::" yields no non-empty part, so the loop below would return false.
    if (value == "::") {
        return true;
    }
    std::string rest(value);
    int parts = 0;
    int emptyParts = 0;
    bool first = true;
    bool result = false;
    while (!rest.empty()) {
        std::string part = cutTrimmedToken(rest, ":");
        ++parts;
        if (part.empty()) {
            // Only the first part may be empty without counting, as in the leading empty part of
            // "::1". A second empty part later fails, so "1::2::3" is rejected.
            if (!first && ++emptyParts > 1) {
                return false;
            }
        } else {
            // parts also counts empty parts, so the limit of 8 covers every field.
            if (parts > 8) {
                return false;
            }
            if (rest.empty()) {
                // The last part may carry a zone after "%"; without one the part itself is
                // checked in its place.
                const std::string zone = textutil::textAfter(part, "%");
                part = textutil::textBefore(part, "%");
                if (!isHexWordText(zone)) {
                    return false;
                }
            }
            if (!isHexWordText(part)) {
                return false;
            }
            // result becomes true only when a non-empty part ends the text and at least two parts
            // came before it. A trailing "::", as in "1::", ends on an empty part and leaves
            // result false.
            if (rest.empty() && parts > 1) {
                result = true;
            }
        }
        first = false;
    }
    return result;
}

int resolveSockAddr(VarSin& sin, std::string_view host, std::string_view port, int family,
                    int sockType, int protocol, bool preferIPv4) {
    sin.clear();
    int firstFamily = family;
    int secondFamily = AF_UNSPEC;
    if (family == AF_UNSPEC) {
        // AF_UNSPEC turns into two tries, the preferred family first.
        firstFamily = preferIPv4 ? AF_INET : AF_INET6;
        secondFamily = preferIPv4 ? AF_INET6 : AF_INET;
    }
    // Dotted decimal is read as decimal here as everywhere else: the resolver would take
    // "010.0.0.1" for octal and connect to 8.0.0.1.
    const std::string canonical = ipv4CanonicalText(host);
    // Names and IPv6 literals are passed on unchanged.
    const std::string hostText = canonical.empty() ? std::string(host) : canonical;
    const std::string portText(port);
    int result = resolveOnce(sin, hostText, portText, firstFamily, sockType, protocol);
    if (result != 0 && secondFamily != AF_UNSPEC) {
        // The address is cleared so nothing from the failed try remains. The code returned is the
        // second try's, and the first try's code is lost.
        sin.clear();
        result = resolveOnce(sin, hostText, portText, secondFamily, sockType, protocol);
    }
    return result;
}

std::string sinToIPText(const VarSin& sin) {
    char hostText[1025];
    char serviceText[32];
    // NI_NUMERICHOST and NI_NUMERICSERV ask for numeric text, so no reverse lookup is made.
    if (::getnameinfo(&sin.sa, sin.length(), hostText, sizeof hostText, serviceText,
                      sizeof serviceText, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return {};
    }
    return hostText;
}

int sinToPort(const VarSin& sin) {
    // Any address that is not IPv6, including a cleared one, is read through the IPv4 port field.
    return sin.isIPv6() ? ntohs(sin.in6.sin6_port) : ntohs(sin.in4.sin_port);
}

std::string localName() {
    char name[255] = {};
    // Passing one byte less, and terminating at the last byte afterwards, keeps the text
    // terminated even when the name is cut short.
    if (::gethostname(name, sizeof name - 1) != 0) {
        name[0] = '\0';
    }
    name[sizeof name - 1] = '\0';
    std::string result(name);
    return result.empty() ? "127.0.0.1" : result;
}

}  // namespace lembrix::net
