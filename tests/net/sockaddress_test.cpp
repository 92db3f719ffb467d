#include "net/sockaddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include "net/socketerrors.h"

namespace lembrix::net {
namespace {

struct TextCase {
    const char* text;
    bool expected;
};

TEST(AddressText, IPv4DottedDecimal) {
    const TextCase cases[] = {
        {"1.2.3.4", true},
        {"001.2.3.4", true},
        {"1 . 2 . 3 . 4", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"1.2.3", false},
        {"1.2.3.256", false},
        {"1.2.3.4.5", false},
        {"1.2.3.x", false},
        {"", false},
        {"1..3.4", false},
        {"1.2.3.", false},
        {"-1.2.3.4", false},
        {"1.2.3.4 5", false},
        {"0000000000001.2.3.4", true},  // leading zeros never overflow
        {"99999999999.2.3.4", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(isIPv4Text(text), expected) << '"' << text << '"';
    }
}

// One reading of dotted decimal everywhere: the resolver, which would take a leading zero for
// octal, is given the canonical text, and so is the certificate check.
TEST(AddressText, IPv4IsDecimalWhateverItsLeadingZeros) {
    const struct {
        const char* text;
        const char* canonical;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"010.0.0.1", "10.0.0.1"},
        {"0127.0.0.1", "127.0.0.1"},
        {"127.0.0.010", "127.0.0.10"},
        {"127.000.000.001", "127.0.0.1"},
        {"008.0.0.09", "8.0.0.9"},
        {"1 . 2 . 3 . 4", "1.2.3.4"},
        {"0000000000001.2.3.4", "1.2.3.4"},
        {"000.000.000.000", "0.0.0.0"},
        {"1.2.3", ""},
        {"0x7f.0.0.1", ""},
        {"1.2.3.256", ""},
    };
    for (const auto& [text, canonical] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ipv4CanonicalText(text), canonical);
        EXPECT_EQ(isIPv4Text(text), *canonical != '\0');
        if (*canonical == '\0') {
            continue;
        }
        // Numeric texts: the resolver asks no name service.
        VarSin sin;
        ASSERT_EQ(resolveSockAddr(sin, text, "25", AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, true), 0);
        EXPECT_EQ(sinToIPText(sin), canonical);
    }
}

TEST(AddressText, IPv6Literal) {
    const TextCase cases[] = {
        {"::", true},
        {"::1", true},
        {"2001:db8::1", true},
        {"1:2:3:4:5:6:7:8", true},
        {"fe80::1%12", true},
        {"FE80::ABCD", true},
        {"::ffff:1", true},
        {"1:2:3:4:5:6:7:8:9", false},  // nine parts
        {"1:2::3::4", false},          // two empty parts
        {"fe80::1%eth0", false},       // zone not hexadecimal
        {"abc", false},                // a single part
        {"12345::1", false},           // part above FFFF
        {"1::", false},                // ends in an empty part
        {"1:2:3:4:5:6:7::8", false},   // the empty part counts: "8" would be the ninth
        {"", false},
        {"1.2.3.4", false},
        {"g::1", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(isIPv6Text(text), expected) << '"' << text << '"';
    }
}

TEST(Resolve, LoopbackAndWildcardNeedNoNameService) {
    struct Case {
        const char* host;
        int family;
        const char* ip;
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "::1"},
        {"0.0.0.0", AF_INET, "0.0.0.0"},
        {"::0", AF_INET6, "::"},
    };
    for (const auto& [host, family, ip] : cases) {
        VarSin sin;
        ASSERT_EQ(resolveSockAddr(sin, host, "25", family, SOCK_STREAM, IPPROTO_TCP, true), 0)
            << host;
        EXPECT_EQ(sin.family(), family) << host;
        EXPECT_EQ(sinToIPText(sin), ip) << host;
        EXPECT_EQ(sinToPort(sin), 25) << host;
        EXPECT_EQ(sin.length(), family == AF_INET ? 16u : 28u) << host;
    }
}

TEST(Resolve, ServiceNamesAndFailures) {
    VarSin sin;
    ASSERT_EQ(resolveSockAddr(sin, "127.0.0.1", "smtp", AF_INET, SOCK_STREAM, IPPROTO_TCP, true),
              0);
    EXPECT_EQ(sinToPort(sin), 25);

    // The reserved top-level domain is answered here, whatever case or final dot, without
    // asking a name server.
    for (const char* name : {"no-such-host.invalid", "SMTP.Example.INVALID.", "invalid"}) {
        EXPECT_EQ(resolveSockAddr(sin, name, "25", AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, true),
                  kWsaHostNotFound)
            << name;
    }
    EXPECT_EQ(sin.family(), AF_UNSPEC);
    EXPECT_EQ(sinToIPText(sin), "");
}

TEST(LocalName, GivesTheHostName) {
    char expected[256] = {};
    ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
    EXPECT_EQ(localName(), expected[0] != '\0' ? std::string(expected) : "127.0.0.1");
}

}  // namespace
}  // namespace lembrix::net
