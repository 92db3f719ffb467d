#include "mime/inlinewords.h"

#include <gtest/gtest.h>

#include <string>

namespace lembrix::mime {
namespace {

using namespace std::string_literals;
using enum CharsetCode;

TEST(NeedsInlineCoding, SpecialsControlsAndHighBytes) {
    const struct {
        std::string bytes;
        bool needed;
    } cases[] = {
        {"", false},
        {"Aviso de vencimento", false},
        {"boleto_vencido", false},
        {"a.b-c+d!e#f$g%h&i'j*k~l{m}n|o^p`q", false},
        {" \x7E", false},
        {"\x1F", true},
        {"\x7F", true},
        {"\x80", true},
        {"\xFF", true},
        {"\0"s, true},
        {"\t", true},
        {"\"", true},
        {"x(", true},
        {")", true},
        {",", true},
        {"/", true},
        {":", true},
        {";", true},
        {"<", true},
        {"=", true},
        {">", true},
        {"?", true},
        {"@", true},
        {"[", true},
        {"\\", true},
        {"]", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needsInlineCoding(c.bytes), c.needed) << "\"" << c.bytes << "\"";
    }
}

// Texts are Windows-1252 (held as UTF-8 text here) and the words are written in UTF-8.
TEST(InlineCodeText, Subjects) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"Aviso de vencimento", "Aviso de vencimento"},
        {"Ol\xC3\xA1", "=?UTF-8?Q?Ol=C3=A1?="},
        {"Aviso: boleto a vencer", "=?UTF-8?Q?Aviso=3A_boleto_a_vencer?="},
        // 41 characters: the blank after "boleto" ends a chunk of 33, so the word is cut there.
        {"Lembrete de vencimento de boleto banc\xC3\xA1rio",
         "=?UTF-8?Q?Lembrete_de_vencimento_de_boleto_?= =?UTF-8?Q?banc=C3=A1rio?="},
        // The underscore alone does not force encoding; once encoded it is escaped.
        {"boleto_vencido", "boleto_vencido"},
        {"boleto_vencido: 2 dias", "=?UTF-8?Q?boleto=5Fvencido=3A_2_dias?="},
        // Characters that Windows-1252 lacks become "?" before encoding.
        {"\xC5\x81\xC3\xB3"
         "dz",
         "=?UTF-8?Q?=3F=C3=B3dz?="},
        {"price \xE2\x9C\x93", "=?UTF-8?Q?price_=3F?="},
        {"\xE2\x82\xAC 10", "=?UTF-8?Q?=E2=82=AC_10?="},
        {"Ol\xC3\xA1 ", "=?UTF-8?Q?Ol=C3=A1_?="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inlineCodeText(c.text, CP1252, UTF_8), c.expected) << c.text;
    }
}

TEST(EncodeInlineWords, CutsOnlyAfterABlankOnceTheChunkExceeds32) {
    const std::string a31(31, 'a');
    const std::string a32(32, 'a');
    const std::string a80(80, 'a');
    std::string escaped11;
    for (int i = 0; i < 11; ++i) {
        escaped11 += "=3D";
    }
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"plain", "=?UTF-8?Q?plain?="},
        // A chunk of exactly 32 at the blank stays open; 33 is emitted.
        {a31 + " b", "=?UTF-8?Q?" + a31 + "_b?="},
        {a32 + " b", "=?UTF-8?Q?" + a32 + "_?= =?UTF-8?Q?b?="},
        // Without blanks there is no cut, however long the word.
        {"Jos\xC3\xA9_" + a80, "=?UTF-8?Q?Jos=C3=A9=5F" + a80 + "?="},
        // An escape counts as three characters of the chunk.
        {std::string(11, '=') + " x", "=?UTF-8?Q?" + escaped11 + "_?= =?UTF-8?Q?x?="},
        // Each blank of a run is its own "_"; a word ends with the one that crossed 32.
        {a31 + "  z", "=?UTF-8?Q?" + a31 + "__?= =?UTF-8?Q?z?="},
        {"a " + a32 + " b", "=?UTF-8?Q?a_" + a32 + "_?= =?UTF-8?Q?b?="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeInlineWords(c.text, CP1252, UTF_8), c.expected) << c.text;
    }
}

TEST(EncodeInlineWords, WritesTheTargetCharsetName) {
    EXPECT_EQ(encodeInlineWords("Ol\xC3\xA1 \xE2\x82\xAC", CP1252, CP1252),
              "=?WINDOWS-1252?Q?Ol=E1_=80?=");
    // The euro sign is absent from Latin-1: the conversion writes "_", which is escaped.
    EXPECT_EQ(encodeInlineWords("\xE2\x82\xAC", CP1252, ISO_8859_1), "=?ISO-8859-1?Q?=5F?=");
    EXPECT_EQ(encodeInlineWords("\xC3\xA1", UTF_8, UTF_8), "=?UTF-8?Q?=C3=A1?=");
}

TEST(InlineCodeAddress, EncodesOnlyTheDisplayName) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"fulano@exemplo.com.br", "fulano@exemplo.com.br"},
        {"<fulano@exemplo.com.br>", "fulano@exemplo.com.br"},
        {"\"Maria Souza\" <maria@exemplo.com.br>", "\"Maria Souza\" <maria@exemplo.com.br>"},
        {"\"Jo\xC3\xA3o da Silva\" <joao@exemplo.com.br>",
         "\"=?UTF-8?Q?Jo=C3=A3o_da_Silva?=\" <joao@exemplo.com.br>"},
        {"\"Souza, Maria\" <maria@exemplo.com.br>",
         "\"=?UTF-8?Q?Souza=2C_Maria?=\" <maria@exemplo.com.br>"},
        {"Cobran\xC3\xA7"
         "a <cobranca@exemplo.com.br>",
         "\"=?UTF-8?Q?Cobran=C3=A7a?=\" <cobranca@exemplo.com.br>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inlineCodeAddress(c.text, CP1252, UTF_8), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace lembrix::mime
