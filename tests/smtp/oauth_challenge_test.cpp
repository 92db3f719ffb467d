// The JSON of an OAuth error challenge as values: the strict reader of a JSON object's string
// members against well-formed, malformed and oversized texts, and what the client makes of the
// challenges providers send.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "smtp/jsonstrings.h"
#include "smtp/oauthchallenge.h"
#include "textutil/codecs.h"

namespace lembrix::smtp {
namespace {

using Members = std::vector<JsonMember>;

// Checks the strict reader that takes one JSON object's top-level string members out of a text,
// and the OAuth error challenge read through it. jsonStringMembers returns name and value pairs in
// text order, duplicates included, after parsing every other value and leaving it out. Any text
// that is not exactly one well-formed object within the depth, member and length bounds gives no
// value. findJsonMember picks the first value of a name, and oauthChallengeOf reads a "334 " line
// as Base64 JSON into an OAuthChallenge, whose tokenRefused and oauthChallengeDetails the last
// tests check.
TEST(JsonStringMembers, ReadsTheTopLevelStringsOfOneObject) {
    // One text and the members it must yield, in the order they appear in it; name only labels a
    // failure.
    struct Case {
        const char* name;
        std::string text;
        Members expected;
    };
    // Values other than strings are parsed to their end, nested ones included, so a bad one still
    // refuses the text. A surrogate pair joins into one four-byte UTF-8 sequence, while an
    // unpaired half becomes U+FFFD and the escape after it is still read as its own character. An
    // escaped NUL stays in the value as a byte, which is why that expected value is built with an
    // explicit length of 3.
    const std::vector<Case> cases = {
        {"an error challenge",
         R"({"status":"invalid_token","scope":"mail","openid-configuration":"https://x/.wk"})",
         {{"status", "invalid_token"},
          {"scope", "mail"},
          {"openid-configuration", "https://x/.wk"}}},
        {"empty object", "{}", {}},
        {"blanks everywhere",
         " \t\r\n{ \"a\" :\n\"b\" ,\t\"c\":\"\" } \r\n",
         {{"a", "b"}, {"c", ""}}},
        {"other values are checked and left out",
         R"({"n":-1.5e+3,"z":0,"o":{"s":"inner","a":[1,"x",{"k":null},[]]},"t":true,)"
         R"("f":false,"u":null,"e":[],"s":"kept"})",
         {{"s", "kept"}}},
        {"escapes", R"({"e":"\"\\\/\b\f\n\r\t"})", {{"e", "\"\\/\b\f\n\r\t"}}},
        {"\\u as UTF-8, a surrogate pair as one code point",
         R"({"u":"\u0041\u00e9\u20AC\uD83D\uDE00"})",
         {{"u", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}}},
        {"a lone surrogate becomes U+FFFD",
         R"({"h":"\uD800x","l":"\uDC00","p":"\uD800\u0041"})",
         {{"h", "\xEF\xBF\xBDx"},
          {"l", "\xEF\xBF\xBD"},
          {"p",
           "\xEF\xBF\xBD"
           "A"}}},
        {"\\u0000 is a byte of the value", R"({"z":"a\u0000b"})", {{"z", std::string("a\0b", 3)}}},
        {"bytes outside ASCII pass as they are",
         "{\"n\":\"Jo\xC3\xA3o\xFF\"}",
         {{"n", "Jo\xC3\xA3o\xFF"}}},
        {"a name given twice appears twice", R"({"s":"1","s":"2"})", {{"s", "1"}, {"s", "2"}}},
        {"escaped names", R"({"st\u0061tus":"x"})", {{"status", "x"}}},
    };
    for (const Case& c : cases) {
        const std::optional<Members> members = jsonStringMembers(c.text);
        // ASSERT ends the test at the first text that fails to parse, so the dereference below
        // never reads an empty optional.
        ASSERT_TRUE(members.has_value()) << c.name;
        EXPECT_EQ(*members, c.expected) << c.name;
    }
}

TEST(JsonStringMembers, RefusesAnythingButOneWellFormedObject) {
    // Each text must give no value: nothing at all, a top level other than an object, anything
    // after the object, and errors in strings, numbers, literals and nested containers. The two
    // NUL texts are built with a length of 10, since from a C string the NUL would end the text.
    const std::vector<std::string> texts = {
        "",
        "   ",
        "[]",
        R"("status")",
        "null",
        R"({"a":"b"} {})",     // two objects
        R"({"a":"b"}x)",       // text after the object
        R"({"a":"b",})",       // trailing comma
        R"({,"a":"b"})",       // leading comma
        R"({"a" "b"})",        // no colon
        R"({"a":})",           // no value
        R"({a:"b"})",          // name without quotes
        R"({'a':'b'})",        // single quotes
        R"({"a":"b")",         // unterminated object
        R"({"a":"b)",          // unterminated string
        R"({"a":"x\u12"})",    // short \u
        R"({"a":"x\u12G4"})",  // not hexadecimal
        R"({"a":"\q"})",       // unknown escape
        R"({"a":"\)",          // escape at the end
        "{\"a\":\"x\ny\"}",    // raw control character in a string
        "{\"a\":\"x\ty\"}",    // a tab too
        R"({"a":01})",         // leading zero
        R"({"a":1.})",         // fraction without digits
        R"({"a":1e})",         // exponent without digits
        R"({"a":-})",          // sign alone
        R"({"a":+1})",         // plus sign
        R"({"a":tru})",        // cut literal
        R"({"a":nul})",
        R"({"a":True})",
        R"({"a":[1,]})",                     // trailing comma in a nested array
        R"({"a":{"b"}})",                    // member without value in a nested object
        R"({"a":[1 2]})",                    // missing comma
        R"({"a":{1:2}})",                    // nested name not a string
        std::string("{\"a\":\"b\"}\0", 10),  // NUL after the object
        std::string("{\0\"a\":\"b\"}", 10),  // NUL inside
    };
    for (const std::string& text : texts) {
        EXPECT_FALSE(jsonStringMembers(text).has_value()) << text;
    }
}

// Example: nested(2) gives {"d":[[]],"s":"ok"}; depth counts the arrays below the top-level
// object, and the string member after them shows the reader got past them.
std::string nested(int depth) {
    return "{\"d\":" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + ",\"s\":\"ok\"}";
}

// Example: withMembers(2, "1") gives {"m0":1,"m1":1}; a comma goes before each member but the
// first.
std::string withMembers(std::size_t count, const std::string& value) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) {
        text += (i > 0 ? "," : "") + std::string("\"m") + std::to_string(i) + "\":" + value;
    }
    return text + "}";
}

TEST(JsonStringMembers, StaysWithinItsBounds) {
    // Nesting below the top-level object.
    EXPECT_EQ(jsonStringMembers(nested(kMaxJsonDepth)), (Members{{"s", "ok"}}));
    // Exactly kMaxJsonDepth nested arrays are accepted with the string after them kept; one level
    // more refuses the whole text.
    EXPECT_FALSE(jsonStringMembers(nested(kMaxJsonDepth + 1)).has_value());
    // Deep enough to exhaust a stack if the depth were not checked first.
    EXPECT_FALSE(jsonStringMembers(nested(20000)).has_value());
    EXPECT_FALSE(jsonStringMembers("{\"d\":" + std::string(30000, '{')).has_value());

    // Members at the top level count whatever their value.
    EXPECT_EQ(jsonStringMembers(withMembers(kMaxJsonMembers, "\"v\""))->size(), kMaxJsonMembers);
    // One member over kMaxJsonMembers refuses the text, with string values here and with numbers
    // on the next line, which would not even be kept: every member counts toward the bound.
    EXPECT_FALSE(jsonStringMembers(withMembers(kMaxJsonMembers + 1, "\"v\"")).has_value());
    EXPECT_FALSE(jsonStringMembers(withMembers(kMaxJsonMembers + 1, "1")).has_value());

    // The text's length.
    const std::string frame = R"({"s":""})";
    // frame is 8 characters, so filling it with kMaxJsonText − 8 'x' gives a text of exactly the
    // bound, as the ASSERT confirms.
    const std::string longest =
        R"({"s":")" + std::string(kMaxJsonText - frame.size(), 'x') + R"("})";
    ASSERT_EQ(longest.size(), kMaxJsonText);
    EXPECT_TRUE(jsonStringMembers(longest).has_value());
    // One leading blank, accepted elsewhere, puts the text one byte over the bound: the length is
    // counted on the raw text, blanks included.
    EXPECT_FALSE(jsonStringMembers(" " + longest).has_value());
}

// findJsonMember returns a pointer to the value of the first member with exactly that name, case
// included, and null when none has it, an empty list too.
TEST(JsonStringMembers, FindsTheFirstMemberOfAName) {
    const Members members{{"s", "1"}, {"t", "2"}, {"s", "3"}};
    ASSERT_NE(findJsonMember(members, "s"), nullptr);
    EXPECT_EQ(*findJsonMember(members, "s"), "1");
    EXPECT_EQ(*findJsonMember(members, "t"), "2");
    EXPECT_EQ(findJsonMember(members, "S"), nullptr);
    EXPECT_EQ(findJsonMember({}, "s"), nullptr);
}

// A challenge line as the client holds it after reading: "334 " and the Base64 of the JSON, with
// no line end.
std::string challenge(const std::string& json) {
    return "334 " + textutil::base64Encode(json);
}

TEST(OAuthChallenge, OfTheChallengesProvidersSend) {
    // expected is no value when the line is not a readable challenge; tokenRefused and details are
    // checked only when one is read.
    struct Case {
        const char* name;
        std::string line;
        std::optional<OAuthChallenge> expected;
        bool tokenRefused;
        const char* details;
    };
    // tokenRefused holds only for status invalid_token or 401 as written, case included. A status
    // that is not a string leaves the challenge present but empty, openid-configuration is not
    // kept, and details join the non-empty fields in the order status, escopo, esquemas with "; ".
    const std::vector<Case> cases = {
        {"bearer token refused (RFC 7628)",
         challenge(
             R"({"status":"invalid_token","scope":"example_scope",)"
             R"("openid-configuration":"https://example.com/.well-known/openid-configuration"})"),
         OAuthChallenge{"invalid_token", "example_scope", ""}, true,
         "status: invalid_token; escopo: example_scope"},
        {"an HTTP status for XOAUTH2",
         challenge(R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})"),
         OAuthChallenge{"401", "https://mail.google.com/", "bearer"}, true,
         "status: 401; escopo: https://mail.google.com/; esquemas: bearer"},
        {"a bad request is not the token's fault",
         challenge(R"({"status":"400","schemes":"Bearer","scope":"https://mail.google.com/"})"),
         OAuthChallenge{"400", "https://mail.google.com/", "Bearer"}, false,
         "status: 400; escopo: https://mail.google.com/; esquemas: Bearer"},
        {"a missing scope would meet a fresh token too",
         challenge(R"({"status":"insufficient_scope","scope":"mail.send"})"),
         OAuthChallenge{"insufficient_scope", "mail.send", ""}, false,
         "status: insufficient_scope; escopo: mail.send"},
        {"statuses are compared exactly", challenge(R"({"status":"Invalid_Token"})"),
         OAuthChallenge{"Invalid_Token", "", ""}, false, "status: Invalid_Token"},
        {"a number is no status", challenge(R"({"status":401})"), OAuthChallenge{}, false, ""},
        {"no status", challenge(R"({"scope":"s"})"), OAuthChallenge{"", "s", ""}, false, "escopo: s"},
        {"Base64 with a trailing blank",
         "334 " + textutil::base64Encode(R"({"status":"401"})") + " ", OAuthChallenge{"401", "", ""},
         true, "status: 401"},
        {"not JSON", challenge("status=401"), std::nullopt, false, ""},
        {"not an object", challenge(R"(["401"])"), std::nullopt, false, ""},
        {"an empty challenge", "334 ", std::nullopt, false, ""},
        {"no text at all", "334", std::nullopt, false, ""},
    };
    for (const Case& c : cases) {
        const std::optional<OAuthChallenge> error = oauthChallengeOf(c.line);
        EXPECT_EQ(error, c.expected) << c.name;
        // The getters are reached only for a read challenge, since dereferencing no value would be
        // undefined.
        if (error) {
            EXPECT_EQ(error->tokenRefused(), c.tokenRefused) << c.name;
            EXPECT_EQ(oauthChallengeDetails(*error), c.details) << c.name;
        }
    }
}

TEST(OAuthChallenge, DetailsQuoteTheServerAsOneBoundedPrintableLine) {
    OAuthChallenge error;
    error.status = "invalid\r\ntoken\x01\xC3\xA9";
    error.scope = std::string(500, 's');
    const std::string details = oauthChallengeDetails(error);
    // Each control byte and each byte outside ASCII becomes one '?', so CR LF give two and the
    // three bytes after token give three; the 500-character scope is cut to 200 and marked with
    // "...".
    EXPECT_EQ(details, "status: invalid??token???; escopo: " + std::string(200, 's') + "...");
}

}  // namespace
}  // namespace lembrix::smtp
