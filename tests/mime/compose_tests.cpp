/*
 * Tests for the MIME composition code: line lists, part body encoding (Base64, quoted-printable,
 * 7bit), part type and encoding names, part header lines, header folding, composing multipart
 * trees, media types by file extension, boundary ticks, message header lines and whole-message
 * assembly. Most tests fill a MimePart, MessageHeader or MimeMessage, run encodePart,
 * encodePartHeader, composeParts or encodeMessage, and compare the produced lines exactly. Clock,
 * boundary and Message-ID sources are swapped for pinned or stepped ones, so every expected string
 * is fixed. Two parameterized suites keep body cases and folding cases as data tables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mime/charset.h"
#include "mime/header.h"
#include "mime/message.h"
#include "mime/part.h"
#include "mime/pinned_seams.h"
#include "textutil/codecs.h"
#include "textutil/text.h"

namespace lembrix::mime {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

// --- line lists ----------------------------------------------------------------------------

TEST(LineList, SharedStorageNeverLeaksChangesBetweenCopies) {
    // fromFixedWidth cuts "abcdefg" every 3 bytes, giving "abc", "def" and the short tail "g".
    LineList body = LineList::fromFixedWidth("abcdefg", 3);
    LineList composed{"head"};
    composed.append(body);
    composed.push_back("tail");
    // The copy and the original must stay independent: pushing onto the copy and then appending
    // the original to itself must leave each with only its own lines.
    LineList copy = composed;
    copy.push_back("only in copy");
    // Appending a list to itself doubles it, 5 lines becoming 10; the expected lines show that the
    // source is read as it was before the call.
    composed.append(composed);
    EXPECT_THAT(copy.toVector(), ElementsAre("head", "abc", "def", "g", "tail", "only in copy"));
    EXPECT_THAT(composed.toVector(),
                ElementsAre("head", "abc", "def", "g", "tail", "head", "abc", "def", "g", "tail"));
    EXPECT_EQ(composed.size(), 10U);
    // Index 6 is the first line of the second half: "head" is at 5, so "abc" is at 6.
    EXPECT_EQ(composed[6], "abc");
    // octetsWithCrLf counts each line's bytes plus 2 for its CRLF: the copy's six lines hold 27
    // bytes, so 27 + 12 = 39.
    EXPECT_EQ(copy.octetsWithCrLf(), std::string("headabcdefgtailonly in copy").size() + 2 * 6);
    // Empty input gives no lines at all, not one empty line.
    EXPECT_TRUE(LineList::fromFixedWidth("", 72).empty());
}

// --- part body encoding ------------------------------------------------------------------

struct BodyCase {
    // Becomes the test's name through the naming lambda of the instantiation.
    const char* name;
    const char* primary;
    MimeEncoding encoding;
    // Passed to setConvertCharset; the cases show it has no effect on image parts or on 7bit text.
    bool convert;
    std::string content;  // Windows-1252 bytes
    // The body lines encodePart should produce, without line ends.
    Lines expected;
};

class EncodePartBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(EncodePartBody, GivesTheExpectedLines) {
    const BodyCase& c = GetParam();
    MimePart part;
    part.setPrimary(c.primary);
    part.setEncodingCode(c.encoding);
    // The charset fields are the same for every case; only the primary type, the encoding and the
    // convert flag vary.
    part.setCharsetCode(CharsetCode::UTF_8);
    part.setTargetCharset(CharsetCode::CP1252);
    part.setConvertCharset(c.convert);
    part.setDecodedContent(c.content);
    // encodePart fills partBody from the decoded content, so every field above must already be
    // set.
    part.encodePart();
    EXPECT_THAT(part.partBody().toVector(), ElementsAreArray(c.expected));
}

// 108 = 2 × 54 bytes, the input of exactly two full Base64 lines.
const std::string k108(108, 'x');
// 54 bytes make 18 groups of 3, each 4 characters: 72 characters, one full Base64 line.
const std::string k72 = textutil::base64Encode(std::string(54, 'x'));

// For 109 bytes the last byte stands alone on a third line, padded to 4 characters. Empty
// unconverted text yields no line, while empty converted text still yields one. Quoted-printable
// text splits at each CRLF and escapes "=" itself as =3D; for an application part the CR and LF
// are escaped as =0D=0A and the line ends in a soft break "=".
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodePartBody,
    ::testing::Values(
        BodyCase{"ConvertedTextGetsBom",
                 "text",
                 MimeEncoding::ME_BASE64,
                 true,
                 "Ol\xE1\r\n",
                 {"77u/T2zDoQ0K"}},
        BodyCase{
            "EmptyConvertedTextIsTheBomAlone", "text", MimeEncoding::ME_BASE64, true, "", {"77u/"}},
        BodyCase{"EmptyUnconvertedTextHasNoLine", "text", MimeEncoding::ME_BASE64, false, "", {}},
        BodyCase{"Base64Of108BytesIsTwoFullLines",
                 "application",
                 MimeEncoding::ME_BASE64,
                 true,
                 k108,
                 {k72, k72}},
        BodyCase{"Base64Of109BytesAddsAShortLine",
                 "application",
                 MimeEncoding::ME_BASE64,
                 true,
                 k108 + "x",
                 {k72, k72, "eA=="}},
        BodyCase{
            "BinaryIsNeverConverted", "image", MimeEncoding::ME_BASE64, true, "\xE1", {"4Q=="}},
        BodyCase{"SevenBitTextIsNeverConverted",
                 "text",
                 MimeEncoding::ME_7BIT,
                 true,
                 "a\xE1\r\nb",
                 {"a\xE1", "b"}},
        BodyCase{"QuotedPrintableEscapesAndSplitsAtLineBreaks",
                 "text",
                 MimeEncoding::ME_QUOTED_PRINTABLE,
                 false,
                 "a=b\r\n\r\nc\xE1",
                 {"a=3Db", "", "c=E1"}},
        BodyCase{"QuotedPrintableBinaryEndsWithSoftBreak",
                 "application",
                 MimeEncoding::ME_QUOTED_PRINTABLE,
                 false,
                 "a\r\nb",
                 {"a=0D=0Ab="}}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected lines trace each cut. "words" is 91 characters: 70 letters plus "=", then the blank
// opens the next line. In "escaped", "=E1" would span columns 77–79, so the line ends after the 76
// c's. "solid" gives 78 letters plus "=", leaving 22. For "leadingEscape", "=E1" and 75 f's fill
// 78 columns and 25 f's remain; "leadingBlank" likewise keeps 1 + 77, then 23. Every cut line is
// one longer than its content because of the trailing "=".
TEST(EncodePart, QuotedPrintableCutsLongLinesBeforeABlankOrAnEscape) {
    MimePart part;
    part.setPrimary("text");
    // The encoding is given by its name here, where the cases above set the code.
    part.setEncoding("quoted-printable");
    part.setConvertCharset(false);
    // 70 letters, a blank, 20 letters: cut before the blank, which opens the next line.
    const std::string words = std::string(70, 'a') + " " + std::string(20, 'b');
    // 76 letters, then an escape that would straddle column 78: cut before the "=".
    const std::string escaped = std::string(76, 'c') + "\xE1" + "d";
    // No blank and no escape: a hard cut at 78.
    const std::string solid(100, 'e');
    // The only escape or blank opens the line: a cut before it would be empty, so 78 it is.
    const std::string leadingEscape = "\xE1" + std::string(100, 'f');
    const std::string leadingBlank = " " + std::string(100, 'g');
    part.setDecodedContent(words + "\r\n" + escaped + "\r\n" + solid + "\r\n" + leadingEscape +
                           "\r\n" + leadingBlank);
    part.encodePart();
    EXPECT_THAT(
        part.partBody().toVector(),
        ElementsAre(std::string(70, 'a') + "=", " " + std::string(20, 'b'),
                    std::string(76, 'c') + "=", "=E1d", std::string(78, 'e') + "=",
                    std::string(22, 'e'), "=E1" + std::string(75, 'f') + "=", std::string(25, 'f'),
                    " " + std::string(77, 'g') + "=", std::string(23, 'g')));
}

// encodePart changes the part's encoding code as well as its body: afterwards encodingCode() reads
// Base64 and the body is one Base64 line.
TEST(EncodePart, UuEncodingFallsBackToBase64) {
    MimePart part;
    part.setPrimary("application");
    part.setEncoding("x-uu");
    part.setDecodedContent(std::string("abc"));
    part.encodePart();
    EXPECT_EQ(part.encodingCode(), MimeEncoding::ME_BASE64);
    EXPECT_THAT(part.partBody().toVector(), ElementsAre("YWJj"));
}

// --- classification ------------------------------------------------------------------------

TEST(MimePartClassification, PrimaryAndEncodingTextsSetTheirCodes) {
    // Primary names match without regard to case ("Multipart"); "TEXTUAL" counts as text; the
    // empty string and "application" both map to MP_BINARY.
    const struct {
        const char* text;
        MimePrimary code;
    } primaries[] = {{"text", MimePrimary::MP_TEXT},       {"Multipart", MimePrimary::MP_MULTIPART},
                     {"message", MimePrimary::MP_MESSAGE}, {"application", MimePrimary::MP_BINARY},
                     {"", MimePrimary::MP_BINARY},         {"TEXTUAL", MimePrimary::MP_TEXT}};
    for (const auto& c : primaries) {
        MimePart part;
        part.setPrimary(c.text);
        EXPECT_EQ(part.primaryCode(), c.code) << c.text;
    }
    // Encoding names also ignore case; "binary" reads as ME_7BIT.
    const struct {
        const char* text;
        MimeEncoding code;
    } encodings[] = {{"8bit", MimeEncoding::ME_8BIT},
                     {"Quoted-Printable", MimeEncoding::ME_QUOTED_PRINTABLE},
                     {"base64", MimeEncoding::ME_BASE64},
                     {"x-uu", MimeEncoding::ME_UU},
                     {"X-XX", MimeEncoding::ME_XX},
                     {"binary", MimeEncoding::ME_7BIT}};
    for (const auto& c : encodings) {
        MimePart part;
        part.setEncoding(c.text);
        EXPECT_EQ(part.encodingCode(), c.code) << c.text;
    }
}

// --- part header -------------------------------------------------------------------------

TEST(EncodePartHeader, TextPartWithoutSubtypeBecomesPlain) {
    // A text part with no subtype gets "plain" from encodePartHeader, and it stays set on the part
    // afterwards.
    MimePart part;
    part.setPrimary("text");
    part.setCharsetCode(CharsetCode::UTF_8);
    part.setTargetCharset(CharsetCode::CP1252);
    part.setEncodingCode(MimeEncoding::ME_BASE64);
    // The disposition is written in lower case: "INLINE" becomes "inline".
    part.setDisposition("INLINE");
    part.setDescription("Message text");
    // The charset parameter follows charsetCode (UTF-8), not the target charset; lines come as
    // type, transfer encoding, disposition, description.
    part.encodePartHeader();
    EXPECT_EQ(part.secondary(), "plain");
    EXPECT_THAT(
        part.headers(),
        ElementsAre("Content-type: text/plain; charset=UTF-8", "Content-Transfer-Encoding: Base64",
                    "Content-Disposition: inline", "Content-Description: Message text"));
}

TEST(EncodePartHeader, MultipartNamesItsBoundaryAndNoTransferEncoding) {
    // A multipart part with no subtype gets "mixed", carries its boundary as a quoted parameter
    // and has no Content-Transfer-Encoding line; the Content-ID is written as given.
    MimePart part;
    part.setPrimary("Multipart");
    part.setBoundary("B");
    part.setContentId("<id@x>");
    part.encodePartHeader();
    EXPECT_THAT(part.headers(),
                ElementsAre("Content-type: Multipart/mixed; boundary=\"B\"", "Content-ID: <id@x>"));
}

// mimeTypeFromExt turns the MP_BINARY part into text/plain; with conversion off the body is the
// Base64 of the bytes as given, and the header names the held charset, WINDOWS-1252, with name and
// FileName parameters from the file name.
TEST(EncodePartHeader, AttachmentNamedNotesTxtIsSentAsUnconvertedText) {
    MimePart part;
    part.setDecodedContent(std::string("caf\xE9\r\n"));
    part.setDescription("notes.txt");
    part.setDisposition("attachment");
    part.setFileName("notes.txt");
    part.setEncodingCode(MimeEncoding::ME_BASE64);
    part.setPrimaryCode(MimePrimary::MP_BINARY);
    part.setCharsetCode(CharsetCode::CP1252);
    part.setTargetCharset(CharsetCode::CP1252);
    part.setConvertCharset(false);
    part.mimeTypeFromExt("notes.txt");
    part.encodePart();
    part.encodePartHeader();
    EXPECT_EQ(part.primaryCode(), MimePrimary::MP_TEXT);
    EXPECT_THAT(part.partBody().toVector(), ElementsAre(textutil::base64Encode("caf\xE9\r\n")));
    EXPECT_THAT(part.headers(),
                ElementsAre("Content-type: text/plain; charset=WINDOWS-1252; name=\"notes.txt\"",
                            "Content-Transfer-Encoding: Base64",
                            "Content-Disposition: attachment; FileName=\"notes.txt\"",
                            "Content-Description: notes.txt"));
}

// A non-ASCII file name becomes a UTF-8 Q-encoded word kept inside the quotes of FileName;
// headers()[2] is the disposition, after type and transfer encoding.
TEST(EncodePartHeader, AccentedFileNameIsEncodedInsideTheQuotes) {
    MimePart part;
    part.setPrimary("application");
    part.setCharsetCode(CharsetCode::UTF_8);
    part.setTargetCharset(CharsetCode::CP1252);
    part.setDisposition("attachment");
    part.setFileName("relatório.pdf");
    part.encodePartHeader();
    EXPECT_EQ(part.headers()[2],
              "Content-Disposition: attachment; FileName=\"=?UTF-8?Q?relat=C3=B3rio.pdf?=\"");
}

// The description is encoded as a whole, each leading blank written as "_"; the file name's
// leading blank survives unencoded because it stands inside quotes. With no encoding set the
// header says 7bit.
TEST(EncodePartHeader, LeadingBlanksOfADescriptionAreEncodedAndAFileNameKeepsThemInQuotes) {
    MimePart part;
    part.setPrimary("application");
    part.setCharsetCode(CharsetCode::UTF_8);
    part.setTargetCharset(CharsetCode::CP1252);
    part.setDisposition("attachment");
    part.setDescription("  Boleto de mar\xC3\xA7o");
    part.setFileName(" boleto.pdf");
    part.encodePartHeader();
    EXPECT_THAT(part.headers(),
                ElementsAre("Content-type: application/octet-stream; name=\" boleto.pdf\"",
                            "Content-Transfer-Encoding: 7bit",
                            "Content-Disposition: attachment; FileName=\" boleto.pdf\"",
                            "Content-Description: =?UTF-8?Q?__Boleto_de_mar=C3=A7o?="));
    // Leading blanks alone force encoding: this description is plain ASCII and still becomes an
    // encoded word. encodePartHeader rebuilds the lines, so the last one reflects the new
    // description.
    part.setDescription("  Boleto");
    part.encodePartHeader();
    EXPECT_EQ(part.headers().back(), "Content-Description: =?UTF-8?Q?__Boleto?=");
}

// A quote in a file name never ends the parameter's value, whatever the charset the name is
// held in (UTF-7 writes '"' as plain letters): unescaped, the rest of the name would stand as
// parameters of its own, a second boundary among them.
TEST(EncodePartHeader, QuotesInAFileNameCannotEndTheParameter) {
    // In both target charsets the name comes out as a UTF-8 Q-encoded word, with the quote as =22,
    // ";" as =3B, "=" as =3D and the blank as "_", so no bare quote reaches the parameter.
    for (const CharsetCode held : {CharsetCode::UTF_8, CharsetCode::UTF_7}) {
        // Failure messages show the charset's numeric code.
        SCOPED_TRACE(static_cast<int>(held));
        MimePart part;
        part.setPrimary("application");
        part.setCharsetCode(CharsetCode::UTF_8);
        part.setTargetCharset(held);
        part.setDisposition("attachment");
        part.setFileName("a\"; boundary=\"x.pdf");
        part.encodePartHeader();
        EXPECT_EQ(part.headers()[0],
                  "Content-type: application/octet-stream; "
                  "name=\"=?UTF-8?Q?a=22=3B_boundary=3D=22x.pdf?=\"");
    }
    // quotedString wraps its text in quotes and escapes quote and backslash with a backslash:
    // a"b\c becomes "a\"b\\c".
    EXPECT_EQ(textutil::quotedString("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

// --- header folding ----------------------------------------------------------------------

struct FoldCase {
    const char* name;
    std::string header;
    Lines expected;
};

class FoldHeaders : public ::testing::TestWithParam<FoldCase> {};

// Each case sets one header line and composes a part with no body, so the folded lines are
// followed by the empty line that ends the header block.
TEST_P(FoldHeaders, FoldsAsExpected) {
    MimePart part;
    part.setPrimary("text");
    part.setHeaders({GetParam().header});
    part.composeParts();
    Lines expected = GetParam().expected;
    expected.push_back("");
    EXPECT_THAT(part.lines().toVector(), ElementsAreArray(expected));
}

// With "X " in front this gives 78 characters, one more than the 77 that stay whole.
const std::string k76(76, 'y');

// 77 characters stay on one line and 78 fold. A fold goes at a blank, which opens the continuation
// line; a ";" or "," stays at the end of the first line. A word longer than a line is never split:
// the 90-letter word sits whole on its own line. A line is folded again wherever it still runs too
// long, as in SeveralFolds.
INSTANTIATE_TEST_SUITE_P(
    Cases, FoldHeaders,
    ::testing::Values(
        FoldCase{
            "SeventySevenStaysWhole", "X " + std::string(75, 'y'), {"X " + std::string(75, 'y')}},
        FoldCase{"SeventyEightFoldsAtTheBlank", "X " + k76, {"X", " " + k76}},
        FoldCase{"SemicolonStaysOnTheFirstLine",
                 "Content-type: text/plain; name=\"" + std::string(60, 'n') + "\"",
                 {"Content-type: text/plain;", " name=\"" + std::string(60, 'n') + "\""}},
        FoldCase{
            "CommaStaysOnTheFirstLine",
            "To: " + std::string(40, 'a') + "@x.com, " + std::string(40, 'b') + "@x.com",
            {"To: " + std::string(40, 'a') + "@x.com,", " " + std::string(40, 'b') + "@x.com"}},
        FoldCase{"LongWordStaysWhole",
                 "Subject: " + std::string(90, 'w'),
                 {"Subject:", " " + std::string(90, 'w')}},
        FoldCase{"SeveralFolds",
                 "H: " + std::string(70, 'a') + " " + std::string(80, 'b') + " c",
                 {"H: " + std::string(70, 'a'), " " + std::string(80, 'b'), " c"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no sub-parts the lines are the header, a blank, the prePart lines, an opening delimiter,
// one empty part, the closing delimiter, then the postPart lines; prePart and postPart are edited
// through the references they return.
TEST(ComposeParts, MultipartWithoutSubPartsCarriesOneEmptyPart) {
    MimePart part;
    part.setPrimary("Multipart");
    part.setBoundary("B");
    part.encodePartHeader();
    part.prePart().push_back("pre");
    part.postPart().push_back("post");
    part.composeParts();
    // A body of only the closing delimiter is not a multipart body; one empty part (no header
    // lines, no content) makes it one.
    EXPECT_THAT(part.lines().toVector(),
                ElementsAre("Content-type: Multipart/mixed; boundary=\"B\"", "", "pre", "--B", "",
                            "--B--", "post"));

    // Body lines a multipart was given come after everything else.
    part.setDecodedContent(std::string("body 1\r\nbody 2"));
    // encodePart gives the multipart body lines, and composeParts places them after the postPart
    // lines.
    part.encodePart();
    part.composeParts();
    EXPECT_THAT(part.lines().toVector(),
                ElementsAre("Content-type: Multipart/mixed; boundary=\"B\"", "", "pre", "--B", "",
                            "--B--", "post", "body 1", "body 2"));
}

// Each sub-part's own header block and body go between "--B" delimiters with no blank line added
// before a delimiter. Children with nothing set get charset ISO-8859-1 and 7bit.
TEST(ComposeParts, SubPartsStandBetweenBoundaryLinesWithoutBlankLinesAdded) {
    MimePart root;
    root.setPrimary("Multipart");
    root.setBoundary("B");
    root.encodePartHeader();
    for (const char* text : {"one", "two"}) {
        MimePart& child = root.addSubPart();
        // addSubPart returns a child one level below the part it was called on.
        EXPECT_EQ(child.subLevel(), 1);
        child.setPrimary("text");
        child.setDecodedContent(std::string(text));
        child.encodePart();
        child.encodePartHeader();
    }
    root.composeParts();
    // A second composeParts gives the same lines, not a doubled set.
    root.composeParts();  // repeatable
    EXPECT_THAT(root.lines().toVector(),
                ElementsAre("Content-type: Multipart/mixed; boundary=\"B\"", "", "--B",
                            "Content-type: text/plain; charset=ISO-8859-1",
                            "Content-Transfer-Encoding: 7bit", "", "one", "--B",
                            "Content-type: text/plain; charset=ISO-8859-1",
                            "Content-Transfer-Encoding: 7bit", "", "two", "--B--"));
}

// A message part gets subtype rfc822, and only its first sub-part is composed; that child has no
// header lines, so its block is just its blank separator and body, giving two blanks in a row.
TEST(ComposeParts, EmbeddedMessageCarriesOnlyItsFirstSubPart) {
    MimePart part;
    part.setPrimary("message");
    part.encodePartHeader();
    for (const char* text : {"inner", "ignored"}) {
        MimePart& child = part.addSubPart();
        child.setPrimary("text");
        child.setDecodedContent(std::string(text));
        child.encodePart();
    }
    part.composeParts();
    EXPECT_THAT(part.lines().toVector(),
                ElementsAre("Content-type: message/rfc822", "", "", "inner"));
}

// --- media types by extension ------------------------------------------------------------

TEST(MimeTypeFromExt, MapsExtensionsWithTheTableCase) {
    // The extension after the last dot of the last path component is looked up without regard to
    // case, and the type comes back in the table's own case (PDF, JPEG, Postscript, MSWord). No
    // extension, or a dot only in a directory ("dir.d/noext"), gives application/octet-stream.
    // Backslash and slash both separate directories, and "archive.tar.gz" uses only its last
    // extension.
    const struct {
        const char* fileName;
        const char* primary;
        const char* secondary;
        MimePrimary code;
    } cases[] = {
        {"report.pdf", "application", "PDF", MimePrimary::MP_BINARY},
        {"notes.txt", "text", "plain", MimePrimary::MP_TEXT},
        {"archive.tar.gz", "application", "x-gzip", MimePrimary::MP_BINARY},
        {"README", "application", "octet-stream", MimePrimary::MP_BINARY},
        {"C:\\fotos.2024\\Praia.Jpeg", "image", "JPEG", MimePrimary::MP_BINARY},
        {"/home/a.b/planilha.XLSX", "application",
         "vnd.openxmlformats-officedocument.spreadsheetml.sheet", MimePrimary::MP_BINARY},
        {"dir.d/noext", "application", "octet-stream", MimePrimary::MP_BINARY},
        {"index.htm", "text", "html", MimePrimary::MP_TEXT},
        {"song.mp3", "audio", "mpeg", MimePrimary::MP_BINARY},
        {"old.ps", "application", "Postscript", MimePrimary::MP_BINARY},
        {"draft.doc", "application", "MSWord", MimePrimary::MP_BINARY},
    };
    for (const auto& c : cases) {
        MimePart part;
        part.setPrimary("text");
        // The stale type must be fully replaced, subtype included.
        part.setSecondary("stale");
        part.mimeTypeFromExt(c.fileName);
        EXPECT_EQ(part.primary(), c.primary) << c.fileName;
        EXPECT_EQ(part.secondary(), c.secondary) << c.fileName;
        EXPECT_EQ(part.primaryCode(), c.code) << c.fileName;
    }
}

// --- boundaries --------------------------------------------------------------------------

TEST(MakeBoundary, HasTheFixedThirtyFourCharacterForm) {
    // With the counting source the boundary is fully fixed. Its form is 8 hex digits, "_", 8 hex
    // digits and a fixed suffix of 17 characters: 8 + 1 + 8 + 17 = 34.
    testing::CountingBoundarySource source;
    EXPECT_EQ(makeBoundary(source), "00ABCDEF_12345678_Lembrix_boundary");
    const std::regex form("[0-9A-F]{8}_[0-9A-F]{8}_Lembrix_boundary");
    const std::string made = makeBoundary();
    EXPECT_EQ(made.size(), 34U);
    EXPECT_TRUE(std::regex_match(made, form)) << made;
}

// The first 8 characters are the tick; each of five successive calls must get a new one.
TEST(MakeBoundary, SuccessiveBoundariesNeverShareATick) {
    std::string previous = makeBoundary();
    for (int i = 0; i < 5; ++i) {
        const std::string next = makeBoundary();
        EXPECT_NE(next.substr(0, 8), previous.substr(0, 8));
        previous = next;
    }
}

// A clock that shows what the test sets.
struct SteppedClock {
    // The value the clock reports; each step sets it before making a boundary.
    std::uint32_t now = 0;
    // The returned clock captures this, so a SteppedClock must outlive every source built from it.
    ClockBoundarySource::Clock clock() {
        return {[this] { return now; }};
    }
};

// Formats a tick as a boundary's leading field: 8 upper-case hex digits, zero-padded, with a ninth
// char for the terminating NUL.
std::string tickHex(std::uint32_t tick) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", tick);
    return text;
}

TEST(MakeBoundary, ABoundaryInThePreviousOnesTickTakesTheNextTickWithoutWaiting) {
    SteppedClock stepped;
    ClockBoundarySource source(stepped.clock());
    struct Step {
        const char* name;
        std::uint32_t clock;  // what the clock shows when the boundary is made
        std::uint32_t tick;
    };
    // The steps require the tick to be the clock's value when the clock is ahead of the last tick,
    // and otherwise last tick + 1, with 32-bit wraparound. Traced: 0x100 gives 0x100, then 0x101
    // and 0x102; clock 0x101 is behind 0x102, so 0x103; clock 0x103 equals the last, so 0x104. At
    // the wrap, 0xFFFFFFFF twice gives 0xFFFFFFFF then 0; clock 0xFFFFFFFF now counts as behind 0,
    // giving 1; clock 5 is ahead, giving 5. "Ahead" is measured across the wrap.
    const Step steps[] = {
        {"first boundary", 0x100, 0x100},
        {"same tick as the one before", 0x100, 0x101},
        {"a burst in that tick runs ahead of the clock", 0x100, 0x102},
        {"the clock behind the last boundary", 0x101, 0x103},
        {"the clock caught up", 0x103, 0x104},
        {"clock moved on since", 0x180, 0x180},
        {"the very next tick", 0x181, 0x181},
        {"same tick again", 0x181, 0x182},
        {"half the counter on", 0x80000000, 0x80000000},
        {"up to the wrap of the counter", 0xFFFFFFFF, 0xFFFFFFFF},
        {"same tick at the wrap", 0xFFFFFFFF, 0x00000000},
        {"behind, across the wrap", 0xFFFFFFFF, 0x00000001},
        {"past, after the wrap", 0x00000005, 0x00000005},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        stepped.now = step.clock;
        EXPECT_EQ(makeBoundary(source).substr(0, 8), tickHex(step.tick));
    }
}

TEST(MakeBoundary, TwoMessagesComposedInOneTickGetDifferentBoundaries) {
    SteppedClock stepped;  // frozen: both messages fall in one tick
    stepped.now = 0x2000;
    // Shared by both messages, so the last tick of the first carries over to the second and the
    // frozen clock still yields two ticks.
    const auto source = std::make_shared<ClockBoundarySource>(stepped.clock());
    std::vector<std::string> boundaries;
    for (int i = 0; i < 2; ++i) {
        MimeMessage message;
        message.setBoundarySource(source);
        (void)message.addPartMultipart("mixed", nullptr);
        message.encodeMessage();
        // The root part's boundary is set during encodeMessage.
        boundaries.push_back(message.messagePart().boundary());
    }
    EXPECT_NE(boundaries[0].substr(0, 8), boundaries[1].substr(0, 8));
}

TEST(MakeBoundary, NoTwoBoundariesOfTheProcessShareATickAcrossThreads) {
    // The mail component's background mode builds messages on threads of their own.
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    // 4 × 25 = 100 ticks, each thread writing only its own list.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (auto& list : made) {
        threads.emplace_back([&list] {
            for (int i = 0; i < kEach; ++i) {
                list.push_back(makeBoundary().substr(0, 8));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> ticks;
    for (const auto& list : made) {
        ticks.insert(list.begin(), list.end());
    }
    // All 100 ticks must differ, so the tick state behind makeBoundary() is shared across threads.
    EXPECT_EQ(ticks.size(), static_cast<std::size_t>(kThreads * kEach));
}

// --- message header ----------------------------------------------------------------------

class HeaderTest : public ::testing::Test {
  protected:
    // Each test's header uses a pinned clock, so the Date line is fixed, and holds UTF-8 text
    // targeted at CP1252.
    HeaderTest() {
        header.setClock(std::make_shared<testing::PinnedClock>());
        header.setCharsetCode(CharsetCode::UTF_8);
        header.setTargetCharset(CharsetCode::CP1252);
    }
    // encode() seeds the list with a marker line and checks that it is still last: encodeHeaders
    // puts its lines in front of what the list already holds. The marker is then dropped.
    Lines encode() {
        Lines lines{"(existing)"};
        header.encodeHeaders(lines);
        EXPECT_EQ(lines.back(), "(existing)");
        lines.pop_back();
        return lines;
    }
    MessageHeader header;
    // The Date line the pinned clock yields.
    const std::string date = "Date: Tue, 16 Dec 2025 09:05:07 -0300";
};

// With nothing set: an empty From, Date, MIME-Version and the default X-mailer; no Message-ID,
// since an empty From gives no domain.
TEST_F(HeaderTest, EmptyHeaderWritesTheFourFixedLines) {
    EXPECT_THAT(encode(), ElementsAre("From: ", date, "MIME-Version: 1.0 (produced by Lembrix)",
                                      "X-mailer: Lembrix"));
}

// The order is From, To, Subject, Date, CC, Organization, MIME-Version, X-mailer, Message-ID,
// Reply-To, priority lines, then custom headers. Recipients join with ", "; a non-ASCII display
// name becomes an encoded word outside the quotes; the Message-ID is trimmed and put in angle
// brackets; Reply-To keeps only the address; an empty custom header is skipped.
TEST_F(HeaderTest, EveryFieldInItsFixedOrder) {
    header.setFrom("\"Ana\" <ana@x.com>");
    header.toList() = {"b@x.com", "\"Bo Li\" <bo@x.com>", "\"Jo\xC3\xA3o\" <jo@x.com>"};
    header.setSubject("Hello");
    header.ccList() = {"c@x.com"};
    header.setOrganization("Org");
    header.setXMailer("M");
    header.setMessageId("  id@x  ");
    header.setReplyTo("\"Ana\" <ana@x.com>");
    header.setPriority(MessagePriority::MP_high);
    header.customHeaders() = {"X-A: 1", "", "X-B: 2"};
    EXPECT_THAT(encode(),
                ElementsAre("From: \"Ana\" <ana@x.com>",
                            "To: b@x.com, \"Bo Li\" <bo@x.com>, =?UTF-8?Q?Jo=C3=A3o?= <jo@x.com>",
                            "Subject: Hello", date, "CC: c@x.com", "Organization: Org",
                            "MIME-Version: 1.0 (produced by Lembrix)", "X-mailer: M",
                            "Message-ID: <id@x>", "Reply-To: ana@x.com", "Priority: urgent",
                            "X-Priority: 1", "X-MSMAIL-Priority: High", "X-A: 1", "X-B: 2"));
}

// Low priority writes three lines with "low" in lower case; normal writes none, leaving the four
// lines of an empty header.
TEST_F(HeaderTest, LowPriorityLinesAndNoneForNormal) {
    header.setPriority(MessagePriority::MP_low);
    EXPECT_THAT(encode(), ::testing::IsSupersetOf(
                              {"Priority: non-urgent", "X-Priority: 5", "X-MSMAIL-Priority: low"}));
    header.setPriority(MessagePriority::MP_normal);
    EXPECT_EQ(encode().size(), 4U);
}

// The first encode stores the date; later encodes reuse it even after the clock changes, and only
// clear() drops it so the next encode reads the new clock. The later date shows the format: day
// without a leading zero, offset 0 as +0000.
TEST_F(HeaderTest, DateIsKeptUntilClear) {
    EXPECT_FALSE(header.date().has_value());
    const Lines first = encode();
    ASSERT_TRUE(header.date().has_value());
    struct LaterClock final : MessageClock {
        MessageDate now() const override {
            return MessageDate{textutil::LocalDateTime{2026, 1, 2, 3, 4, 5, 0}, 0};
        }
    };
    header.setClock(std::make_shared<LaterClock>());
    EXPECT_EQ(encode()[1], date);
    header.clear();
    EXPECT_FALSE(header.date().has_value());
    EXPECT_EQ(encode()[1], "Date: Fri, 2 Jan 2026 03:04:05 +0000");
}

// The domain is taken from the angle-bracketed address, or the bare one, with its case kept and an
// address literal allowed; an address inside a quoted name is ignored. Without a usable domain
// there is no line and messageId() stays empty.
TEST_F(HeaderTest, MessageIdIsMadeInTheSenderDomainAndKeptUntilClear) {
    header.setMessageIdSource(std::make_shared<testing::PinnedMessageIdSource>());
    const std::string unique = testing::PinnedMessageIdSource().uniquePart();
    const struct {
        const char* from;
        std::string line;  // empty: no Message-ID line
    } cases[] = {
        {"\"Padaria\" <cobranca@padaria.com.br>", "Message-ID: <" + unique + "@padaria.com.br>"},
        {"cobranca@Padaria.COM.br", "Message-ID: <" + unique + "@Padaria.COM.br>"},
        {"a@[192.0.2.7]", "Message-ID: <" + unique + "@[192.0.2.7]>"},
        // A name holding an address of its own never lends the id its domain.
        {"\"A <x@other.example>\" <cobranca@padaria.com.br>",
         "Message-ID: <" + unique + "@padaria.com.br>"},
        // No domain that may stand in a Message-ID: no line rather than a malformed one.
        {"", ""},
        {"cobranca", ""},
        {"cobranca@", ""},
        {"cobranca@padaria..com", ""},
        {"cobranca@pa daria.com", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        header.clear();
        header.setFrom(c.from);
        const Lines lines = encode();
        const auto found = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("Message-ID:");
        });
        if (c.line.empty()) {
            EXPECT_EQ(found, lines.end());
            EXPECT_EQ(header.messageId(), "");
        } else {
            ASSERT_NE(found, lines.end());
            EXPECT_EQ(*found, c.line);
            // Right after X-mailer, where a set Message-ID goes.
            EXPECT_TRUE((found - 1)->starts_with("X-mailer: "));
        }
    }

    // Kept for later calls (a message sent again keeps its identity), replaced after clear().
    header.clear();
    header.setFrom("a@x.com");
    (void)encode();
    // The id made during the encode above, stored on the header.
    const std::string first = header.messageId();
    struct OtherSource final : MessageIdSource {
        std::string uniquePart() const override { return "other"; }
    };
    header.setMessageIdSource(std::make_shared<OtherSource>());
    // Swapping the source leaves a stored id unchanged.
    EXPECT_EQ(header.messageId(), first);
    EXPECT_THAT(encode(), ::testing::Contains("Message-ID: <" + first + ">"));
    header.clear();
    header.setFrom("a@x.com");
    // After clear() the new source's unique part is used with the From domain.
    EXPECT_THAT(encode(), ::testing::Contains("Message-ID: <other@x.com>"));
    // One set by the caller wins.
    header.setMessageId("given@y.com");
    // The id is set without brackets; encoding adds them.
    EXPECT_THAT(encode(), ::testing::Contains("Message-ID: <given@y.com>"));
}

// Each id is 14 digits starting with "20", a dot and 24 lower-case hex digits; 1000 calls must
// give 1000 distinct ids.
TEST(MessageIdSource, SystemIdsAreTimeAndRandomBitsAndNeverRepeat) {
    const auto source = systemMessageIdSource();
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = source->uniquePart();
        ASSERT_TRUE(std::regex_match(id, std::regex("20[0-9]{12}\\.[0-9a-f]{24}"))) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

// Three subjects: 170 two-byte letters (340 bytes), one 3000-letter word, and a mix. Every
// composed line must fit in 78 characters even for the 3000-letter word, which folding alone keeps
// whole (LongWordStaysWhole), so the subject encoding must emit it in pieces that fit.
TEST_F(HeaderTest, LongSubjectsFoldIntoLinesThatFit) {
    std::string accented170;
    for (int i = 0; i < 170; ++i) {
        accented170 += "\xC3\xA1";
    }
    const std::string subjects[] = {
        accented170,
        std::string(3000, 'x') + " fim",
        "Aviso " + accented170 + " " + std::string(200, 'y'),
    };
    for (const std::string& subject : subjects) {
        SCOPED_TRACE(subject.substr(0, 20));
        header.setSubject(subject);
        MimePart part;
        Lines headerLines;
        header.encodeHeaders(headerLines);
        // The header lines go through a part's composeParts so they are folded as in a full
        // message.
        part.setHeaders(headerLines);
        part.composeParts();
        for (const std::string& line : part.lines().toVector()) {
            EXPECT_LE(line.size(), 78U) << line;
        }
    }
}

// Encoding is needed for non-ASCII text, for a ":" as in "Aviso: boleto", for CR LF and for
// leading blanks; plain ASCII words stay as they are. encode()[1] is the Subject line because From
// is at 0 and no To is set.
TEST_F(HeaderTest, SubjectTextsAreEncodedWhenTheyMustBe) {
    const struct {
        const char* subject;
        const char* line;
    } cases[] = {
        {"Aviso de vencimento", "Subject: Aviso de vencimento"},
        {"Ol\xC3\xA1", "Subject: =?UTF-8?Q?Ol=C3=A1?="},
        {"Aviso: boleto", "Subject: =?UTF-8?Q?Aviso=3A_boleto?="},
        // A line break cannot open a header line of its own.
        {"Oi\r\nBcc: x@y.com", "Subject: =?UTF-8?Q?Oi=0D=0ABcc=3A_x=40y.com?="},
        // A reader drops the blanks that open a field body; encoded words keep them.
        {"  Lembrete", "Subject: =?UTF-8?Q?__Lembrete?="},
    };
    for (const auto& c : cases) {
        header.setSubject(c.subject);
        EXPECT_EQ(encode()[1], c.line);
    }
}

TEST_F(HeaderTest, LongDisplayNamesFoldIntoLinesUnder998Octets) {
    // Escaping doubles quotes and backslashes: a name short enough before quoting may not be
    // after it.
    const struct {
        const char* what;
        std::string name;
        std::size_t longest;  // the longest line allowed
    } cases[] = {
        {"500 backslashes", std::string(500, '\\'), 78},
        {"500 quotes", std::string(500, '"'), 78},
        {"quotes and backslashes", std::string(300, '"') + std::string(300, '\\'), 78},
        {"the longest name that stays quoted", std::string(449, '\\'), 998},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string entry = textutil::quotedString(c.name) + " <cliente@x.com>";
        header.setFrom(entry);
        header.toList() = {entry, entry};
        MimePart part;
        Lines headerLines;
        header.encodeHeaders(headerLines);
        part.setHeaders(headerLines);
        part.composeParts();
        for (const std::string& line : part.lines().toVector()) {
            EXPECT_LE(line.size(), c.longest) << line;
        }
    }
}

// --- message assembly --------------------------------------------------------------------

class MessageTest : public ::testing::Test {
  protected:
    // The boundary constant below and the Date and Message-ID lines in the expected output are
    // what the pinned seams produce.
    MessageTest() { testing::pinSeams(message); }

    // The reminder's shape: a mixed root and one Base64 text part converted to UTF-8.
    void fillReminder(std::string subject, std::vector<std::string> to) {
        MessageHeader& h = message.header();
        h.setCharsetCode(CharsetCode::UTF_8);
        h.setTargetCharset(CharsetCode::CP1252);
        h.setFrom("\"Loja\" <loja@x.com>");
        h.toList() = std::move(to);
        h.setSubject(std::move(subject));
        h.setReplyTo("loja@x.com");
        h.customHeaders() = {"Disposition-Notification-To: \"Loja\" <loja@x.com>"};
        h.setXMailer("Lembrix Mailer");
        // The root comes from addPartMultipart; the text part is added under it and encoded here,
        // before encodeMessage runs.
        MimePart& root = message.addPartMultipart("mixed", nullptr);
        MimePart& text = message.addPart(&root);
        text.setDecodedContent(std::string("Ol\xE1\r\n"));
        text.setPrimary("text");
        text.setSecondary("plain");
        text.setDescription("Message text");
        text.setDisposition("inline");
        text.setCharsetCode(CharsetCode::UTF_8);
        text.setTargetCharset(CharsetCode::CP1252);
        text.setEncodingCode(MimeEncoding::ME_BASE64);
        text.encodePart();
        text.encodePartHeader();
    }

    MimeMessage message;
    const std::string boundary = "00ABCDEF_12345678_Lembrix_boundary";
};

// The 20 lines are 9 header lines, the root's type and description, a blank, the delimiter, four
// child header lines, a blank, the body and the closing delimiter. The body line is the one
// ConvertedTextGetsBom expects for the same content. The Message-ID has the system id form with
// the From domain x.com.
TEST_F(MessageTest, ReminderComposesToTheTwentyKindsOfLines) {
    fillReminder("Aviso", {"a@x.com"});
    message.encodeMessage();
    EXPECT_THAT(
        message.lines().toVector(),
        ElementsAre("From: \"Loja\" <loja@x.com>", "To: a@x.com", "Subject: Aviso",
                    "Date: Tue, 16 Dec 2025 09:05:07 -0300",
                    "MIME-Version: 1.0 (produced by Lembrix)", "X-mailer: Lembrix Mailer",
                    "Message-ID: <20251216120507.0123456789abcdef01234567@x.com>",
                    "Reply-To: loja@x.com", "Disposition-Notification-To: \"Loja\" <loja@x.com>",
                    "Content-type: Multipart/mixed; boundary=\"" + boundary + "\"",
                    "Content-Description: Multipart message", "", "--" + boundary,
                    "Content-type: text/plain; charset=UTF-8", "Content-Transfer-Encoding: Base64",
                    "Content-Disposition: inline", "Content-Description: Message text", "",
                    "77u/T2zDoQ0K", "--" + boundary + "--"));
    const Lines first = message.lines().toVector();
    // encodeMessage is repeatable: a second call gives the same lines.
    message.encodeMessage();
    EXPECT_EQ(message.lines().toVector(), first);
}

// An empty subject and an empty To list drop their lines, so Date follows From.
TEST_F(MessageTest, EmptySubjectAndNoRecipientDropTheirLines) {
    fillReminder("", {});
    message.encodeMessage();
    const Lines lines = message.lines().toVector();
    EXPECT_EQ(lines[0], "From: \"Loja\" <loja@x.com>");
    EXPECT_EQ(lines[1], "Date: Tue, 16 Dec 2025 09:05:07 -0300");
}

TEST_F(MessageTest, RootDispositionAndIdFollowTheDescription) {
    MimePart& root = message.addPartMultipart("mixed", nullptr);
    root.setDisposition("inline");
    root.setContentId("<r@x>");
    root.encodePartHeader();
    message.encodeMessage();
    const Lines lines = message.lines().toVector();
    // With From empty the header block is From, Date, MIME-Version and X-mailer, so the root's
    // lines start at index 4; the root carries "Content-Description: Multipart message" without
    // the test setting it, ahead of disposition and id.
    const Lines block(lines.begin() + 4, lines.begin() + 8);
    EXPECT_THAT(block, ElementsAre("Content-type: Multipart/mixed; boundary=\"" + boundary + "\"",
                                   "Content-Description: Multipart message",
                                   "Content-Disposition: inline", "Content-ID: <r@x>"));
}

TEST(MimeMessage, UsesTheHeaderClassItWasMadeWith) {
    class SignedHeader final : public MessageHeader {
      public:
        // The message calls encodeHeaders through the base class, so this override runs and its
        // line comes first.
        void encodeHeaders(textutil::StringList& value) override {
            MessageHeader::encodeHeaders(value);
            value.insert(value.begin(), "X-Signed: yes");
        }
    };
    // The header object is handed over by unique_ptr and owned by the message.
    MimeMessage message(std::make_unique<SignedHeader>());
    testing::pinSeams(message);
    message.addPartMultipart("mixed", nullptr);
    message.encodeMessage();
    EXPECT_EQ(message.lines()[0], "X-Signed: yes");
    EXPECT_EQ(message.lines()[1], "From: ");
}

// addPart(nullptr) returns the root part itself, cleared of sub-parts and type, not a new part.
TEST_F(MessageTest, AddPartWithoutParentReusesTheClearedRoot) {
    MimePart& first = message.addPart(nullptr);
    first.setPrimary("text");
    first.addSubPart();
    MimePart& second = message.addPart(nullptr);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.subPartCount(), 0U);
    EXPECT_TRUE(second.primary().empty());
}

// clear() resets the lines, the part tree, the recipients and the stored date, so a later encode
// stamps a new date.
TEST_F(MessageTest, ClearEmptiesTreeLinesAndHeader) {
    fillReminder("Aviso", {"a@x.com"});
    message.encodeMessage();
    message.clear();
    EXPECT_TRUE(message.lines().empty());
    EXPECT_EQ(message.messagePart().subPartCount(), 0U);
    EXPECT_TRUE(message.header().toList().empty());
    EXPECT_FALSE(message.header().date().has_value());
}

}  // namespace
}  // namespace lembrix::mime
