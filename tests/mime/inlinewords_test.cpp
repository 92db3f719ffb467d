#include "mime/inlinewords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "textutil/text.h"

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
        // A reader drops the blanks that open a field body: only encoded words keep them.
        {"  Lembrete", "=?UTF-8?Q?__Lembrete?="},
        {" ", "=?UTF-8?Q?_?="},
        {"Lembrete  de boleto", "Lembrete  de boleto"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inlineCodeText(c.text, CP1252, UTF_8), c.expected) << c.text;
    }
    // Inside quotes (a file name) leading blanks stay as they are.
    EXPECT_EQ(inlineCodeInQuotes("  boleto.pdf", CP1252, UTF_8), "  boleto.pdf");
    EXPECT_EQ(inlineCodeInQuotes(" Ol\xC3\xA1", CP1252, UTF_8), "=?UTF-8?Q?_Ol=C3=A1?=");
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
        // Without blanks a word is cut where the next character would make it longer than 75.
        {"Jos\xC3\xA9_" + a80,
         "=?UTF-8?Q?Jos=C3=A9=5F" + a80.substr(0, 51) + "?= =?UTF-8?Q?" + a80.substr(51) + "?="},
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

// Every word of the result, as the header carries it.
std::vector<std::string> wordsOf(const std::string& encoded) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= encoded.size()) {
        const std::size_t blank = std::min(encoded.find(' ', start), encoded.size());
        words.push_back(encoded.substr(start, blank - start));
        start = blank + 1;
    }
    return words;
}

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// The bytes of a Q text: "=XX" is a byte, "_" a blank.
std::string qBytes(std::string_view q) {
    std::string bytes;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '=' && i + 2 < q.size()) {
            bytes += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            bytes += q[i] == '_' ? ' ' : q[i];
        }
    }
    return bytes;
}

TEST(EncodeInlineWords, LongWordsAreCutAt75CharactersBetweenCharacters) {
    const struct {
        const char* what;
        std::string text;
        CharsetCode source;
        CharsetCode target;
        std::size_t words;  // 0: not counted
    } cases[] = {
        {"170 accented letters", repeated("\xC3\xA1", 170), CP1252, UTF_8, 17},
        {"a thousand letters", std::string(1000, 'x'), CP1252, UTF_8, 16},
        {"euro signs, three bytes each", repeated("\xE2\x82\xAC", 40), CP1252, UTF_8, 0},
        {"accented letters in Latin-1", repeated("\xC3\xA1", 170), CP1252, ISO_8859_1, 0},
        {"shift states of ISO-2022-JP", repeated("\xE6\x97\xA5", 60), UTF_8, ISO_2022_JP, 0},
        {"four-byte characters", repeated("\xF0\x9F\x98\x80", 30), UTF_8, UTF_8, 0},
        // A blank is two bytes in UCS-2 ("=00_"), not one "_".
        {"blanks in UCS-2", "Aviso de vencimento" + repeated(" de", 20), CP1252, UCS_2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string encoded = encodeInlineWords(c.text, c.source, c.target);
        const std::vector<std::string> words = wordsOf(encoded);
        if (c.words > 0) {
            EXPECT_EQ(words.size(), c.words) << encoded;
        }
        std::string decoded;
        const std::string opening = "=?" + mimeCharsetName(c.target) + "?Q?";
        for (const std::string& word : words) {
            EXPECT_LE(word.size(), 75U) << word;
            ASSERT_EQ(word.rfind(opening, 0), 0U) << word;
            ASSERT_EQ(word.substr(word.size() - 2), "?=") << word;
            // Each word holds whole characters: it decodes on its own to well-formed text.
            const std::string text = charsetToText(
                qBytes(word.substr(opening.size(), word.size() - opening.size() - 2)), c.target);
            EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << word;
            decoded += text;
        }
        EXPECT_EQ(decoded, c.text);
    }
}

TEST(InlineCodeText, SevenBitSourceNeverLetsRawBytesThrough) {
    // Windows-1252 text of 7-bit UTF-7 bytes: what is tested is what is returned.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"Aviso de vencimento", "Aviso de vencimento"},
        {"Ol\xC3\xA1", "=?UTF-8?Q?Ol=C3=A1?="},
        {"a\0b"s, "=?UTF-8?Q?a=00b?="},
        {"tab\there", "=?UTF-8?Q?tab=09here?="},
        {"x+y", "x+y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string coded = inlineCodeText(c.text, UTF_7, UTF_8);
        EXPECT_EQ(coded, c.expected);
        for (const char byte : coded) {
            EXPECT_TRUE(byte >= 32 && byte < 127) << int(static_cast<unsigned char>(byte));
        }
    }
}

TEST(InlineCodeText, ARunTooLongToFoldIsEncoded) {
    const std::string run(901, 'x');
    EXPECT_EQ(inlineCodeText(std::string(900, 'x'), CP1252, UTF_8), std::string(900, 'x'));
    const std::string coded = inlineCodeText(run, CP1252, UTF_8);
    for (const std::string& word : wordsOf(coded)) {
        EXPECT_LE(word.size(), 75U);
    }
}

TEST(EncodeInlineWords, WritesTheTargetCharsetName) {
    EXPECT_EQ(encodeInlineWords("Ol\xC3\xA1 \xE2\x82\xAC", CP1252, CP1252),
              "=?WINDOWS-1252?Q?Ol=E1_=80?=");
    // The euro sign is absent from Latin-1: the conversion writes "_", which is escaped.
    EXPECT_EQ(encodeInlineWords("\xE2\x82\xAC", CP1252, ISO_8859_1), "=?ISO-8859-1?Q?=5F?=");
    EXPECT_EQ(encodeInlineWords("\xC3\xA1", UTF_8, UTF_8), "=?UTF-8?Q?=C3=A1?=");
}

TEST(InlineCodeAddress, NamesArePhrasesAndTheAddressIsTheGivenOne) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"fulano@exemplo.com.br", "fulano@exemplo.com.br"},
        {"<fulano@exemplo.com.br>", "fulano@exemplo.com.br"},
        {"\"Maria Souza\" <maria@exemplo.com.br>", "\"Maria Souza\" <maria@exemplo.com.br>"},
        // Encoded words stand without quotes around them.
        {"\"Jo\xC3\xA3o da Silva\" <joao@exemplo.com.br>",
         "=?UTF-8?Q?Jo=C3=A3o_da_Silva?= <joao@exemplo.com.br>"},
        {"Cobran\xC3\xA7"
         "a <cobranca@exemplo.com.br>",
         "=?UTF-8?Q?Cobran=C3=A7a?= <cobranca@exemplo.com.br>"},
        // ASCII specials make a quoted-string, with quote and backslash escaped.
        {"\"Souza, Maria\" <maria@exemplo.com.br>", "\"Souza, Maria\" <maria@exemplo.com.br>"},
        {"\"Padaria \\\"Sol\\\" Ltda\" <p@x.com>", "\"Padaria \\\"Sol\\\" Ltda\" <p@x.com>"},
        {"\"ACME <Vendas>\" <v@x.com>", "\"ACME <Vendas>\" <v@x.com>"},
        {"\"C:\\\\\" <d@x.com>", "\"C:\\\\\" <d@x.com>"},
        // A name that looks like an encoded word is encoded, so that no reader decodes it.
        {"\"=?UTF-8?Q?x?=\" <e@x.com>", "=?UTF-8?Q?=3D=3FUTF-8=3FQ=3Fx=3F=3D?= <e@x.com>"},
        // Accents and a quote: encoded words, the quote escaped as =22.
        {"\"Padaria \\\"P\xC3\xA3o Quente\\\" Ltda\" <p@x.com>",
         "=?UTF-8?Q?Padaria_=22P=C3=A3o_Quente=22_Ltda?= <p@x.com>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inlineCodeAddress(c.text, CP1252, UTF_8), c.expected) << c.text;
    }
}

TEST(InlineCodeName, AQuotedFormTooLongToFoldBecomesEncodedWords) {
    // Escaping doubles every quote and backslash: the quoted form is what must fit.
    const struct {
        const char* what;
        std::string name;
        bool quoted;
    } cases[] = {
        {"898 letters: a quoted form of 900", std::string(898, 'x'), true},
        {"899 letters: a quoted form of 901", std::string(899, 'x'), false},
        {"449 backslashes: a quoted form of 900", std::string(449, '\\'), true},
        {"450 backslashes: a quoted form of 902", std::string(450, '\\'), false},
        {"500 backslashes", std::string(500, '\\'), false},
        {"500 quotes", std::string(500, '"'), false},
        {"quotes and backslashes between blanks", repeated("\"\\\"\\ ", 300), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string coded = inlineCodeName(c.name, CP1252, UTF_8);
        if (c.quoted) {
            EXPECT_EQ(coded, textutil::quotedString(c.name));
            continue;
        }
        const std::string opening = "=?UTF-8?Q?";
        std::string decoded;
        for (const std::string& word : wordsOf(coded)) {
            EXPECT_LE(word.size(), 75U) << word;
            ASSERT_EQ(word.rfind(opening, 0), 0U) << word;
            decoded += qBytes(word.substr(opening.size(), word.size() - opening.size() - 2));
        }
        EXPECT_EQ(decoded, c.name);
    }
}

}  // namespace
}  // namespace lembrix::mime
