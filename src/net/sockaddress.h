#pragma once

// Socket addresses and their resolution from host and port texts.

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

namespace lembrix::net {

// The family a socket asks for when it creates its next handle.
enum class SocketFamily { SF_Any = 0, SF_IP4 = 1, SF_IP6 = 2 };

// One IPv4 or IPv6 socket address; all zero (family AF_UNSPEC) when empty.
struct VarSin {
    union {
        sockaddr sa;
        sockaddr_in in4;
        sockaddr_in6 in6;
    };

    VarSin() { clear(); }
    void clear();
    [[nodiscard]] int family() const { return sa.sa_family; }
    [[nodiscard]] bool isIPv6() const { return sa.sa_family == AF_INET6; }
    // Length to hand to the operating system: 16 for IPv4, 28 for IPv6, 0 otherwise.
    [[nodiscard]] socklen_t length() const;
};

// Dotted decimal IPv4 address: four decimal parts 0-255 (leading zeros and blanks around the
// dots allowed). Leading zeros never mean octal.
[[nodiscard]] bool isIPv4Text(std::string_view value);
// The same address in the form every other reader takes the same way: no blanks, no leading
// zeros ("010.0.0.1" gives "10.0.0.1"); "" when value is not dotted decimal IPv4.
[[nodiscard]] std::string ipv4CanonicalText(std::string_view value);

// IPv6 address literal: "::", or 2 to 8 hexadecimal parts of at most FFFF separated by ":",
// with at most one empty part after the first ("::"), an optional hexadecimal zone after "%",
// and a non-empty last part.
[[nodiscard]] bool isIPv6Text(std::string_view value);

// Fills sin from host (a name or an address literal) and port (a number or service name).
// family is AF_INET, AF_INET6 or AF_UNSPEC; with AF_UNSPEC the family preferred by preferIPv4
// is tried first and the other one second. "0.0.0.0"/"::0" give the wildcard address,
// "127.0.0.1"/"::1" the loopback address without asking any name service. Dotted decimal
// IPv4 is resolved in its canonical form (ipv4CanonicalText). Returns 0 or the
// resolver's failure code in the socket error numbering (socketerrors.h).
[[nodiscard]] int resolveSockAddr(VarSin& sin, std::string_view host, std::string_view port,
                                  int family, int sockType, int protocol, bool preferIPv4);

// Numeric address text of sin ("127.0.0.1", "::1"), "" when it cannot be formed.
[[nodiscard]] std::string sinToIPText(const VarSin& sin);
// Port of sin in host byte order.
[[nodiscard]] int sinToPort(const VarSin& sin);

// The local host name, or "127.0.0.1" when the system gives none.
[[nodiscard]] std::string localName();

}  // namespace lembrix::net
