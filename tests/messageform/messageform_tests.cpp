/*
 * Tests a form that lays text on a grid of cells. textOut stores each character at a row and
 * column as one Windows-1252 byte with its style, growing matriz and the row and column counts.
 * colocaNoRichEdit then copies the grid, from a given row on, into the body that mensagem and
 * mensagemLines read. Each test builds its own form, so nothing carries over between them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messageform/messageform.h"
#include "messageform/reminder_fixture.h"

namespace lembrix::messageform {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::SizeIs;

TEST(MessageForm, NewFormHoldsItsSendingSettings) {
    MessageForm form;
    // A new form already holds row 0 with a single zero cell while both counts read 0, so the size
    // of matriz is not the number of written rows.
    EXPECT_EQ(form.linhaPosicionada(), 1);
    EXPECT_EQ(form.numeroColunas(), 0);
    EXPECT_EQ(form.numeroLinhas(), 0);
    EXPECT_THAT(form.matriz(), ElementsAre(ElementsAre(0)));
    const mail::Mailer& mailer = form.mailer();
    EXPECT_EQ(mailer.attempts(), 1);
    EXPECT_EQ(mailer.defaultCharset(), mime::CharsetCode::UTF_8);
    EXPECT_EQ(mailer.textCharset(), mime::CharsetCode::CP1252);
    EXPECT_TRUE(mailer.readingConfirmation());
    EXPECT_TRUE(mailer.setSSL());
    EXPECT_TRUE(mailer.setTLS());
    EXPECT_FALSE(mailer.deliveryConfirmation());
}

TEST(MessageForm, ShortTextOnRowTwoWidensEveryRowAbove) {
    MessageForm form;
    // Writing "abc" at row 2 creates rows 0 to 2. Every row gets four cells, cell 0 plus columns 1
    // to 3, so the column count becomes 3 and the row count 2.
    form.textOut(2, 1, "abc");
    EXPECT_EQ(form.numeroColunas(), 3);
    EXPECT_EQ(form.numeroLinhas(), 2);
    EXPECT_THAT(form.matriz(), ElementsAre(SizeIs(4), SizeIs(4), ElementsAre(0, 'a', 'b', 'c')));
    // Copying from row 1 turns the never-written row 1 into three spaces, the width it got when
    // row 2 was written.
    form.colocaNoRichEdit(1);
    EXPECT_THAT(form.mensagemLines(), ElementsAre("   ", "abc"));
    EXPECT_EQ(form.ultimaLinhaMemo(), MessageForm::kMaxRows);
}

TEST(MessageForm, TextBeyondColumn180IsDropped) {
    const struct {
        int column;
        std::size_t kept;
    } cases[] = {{1, 180}, {170, 11}, {180, 1}, {181, 0}};
    for (const auto& c : cases) {
        MessageForm form;
        // Cells past column 180 are dropped. From column 170, columns 170 to 180 keep 11
        // characters; from 181 none are kept, yet the column count still reaches 180.
        form.textOut(0, c.column, std::string(200, 'x'));
        const auto& row = form.matriz()[0];
        EXPECT_EQ(form.numeroColunas(), 180) << c.column;
        EXPECT_EQ(static_cast<std::size_t>(std::count(row.begin(), row.end(), 'x')), c.kept)
            << c.column;
    }
}

TEST(MessageForm, CellsHoldWindows1252BytesAndUnknownCharactersBecomeQuestionMarks) {
    const struct {
        const char* text;
        std::vector<std::uint8_t> cells;
        const char* readBack;
    } cases[] = {
        {"ü", {252}, "ü"},
        {"€", {0x80}, "€"},
        {"São", {'S', 0xE3, 'o'}, "São"},
        {"Łódź", {'?', 0xF3, 'd', '?'}, "?ód?"},
        {"日本", {'?', '?'}, "??"},
    };
    for (const auto& c : cases) {
        MessageForm form;
        // Text arrives as UTF-8 and is stored one byte per character. A character with no
        // Windows-1252 byte becomes '?', and reading back turns the bytes into UTF-8 again.
        form.textOut(1, 1, c.text);
        const auto& row = form.matriz()[1];
        EXPECT_EQ(std::vector<std::uint8_t>(row.begin() + 1, row.end()), c.cells) << c.text;
        form.colocaNoRichEdit(1);
        EXPECT_THAT(form.mensagemLines(), ElementsAre(c.readBack));
    }
}

TEST(MessageForm, LaterShorterRowsKeepOnlyTheirCells) {
    MessageForm form;
    // Writing row 5 first gives rows 1 to 5 a width of 2. Writing row 3 afterwards widens only
    // rows 1 to 3 to 6 cells, so row 4 stays two spaces and row 5 stays "ab".
    form.textOut(5, 1, "ab");
    form.textOut(3, 1, "abcdef");
    form.colocaNoRichEdit(1);
    EXPECT_THAT(form.mensagemLines(), ElementsAre("      ", "      ", "abcdef", "  ", "ab"));
}

TEST(MessageForm, LineBreaksInARowSplitItAndTheFillFollowsTheLastPiece) {
    MessageForm form;
    // The CR LF splits row 1 into two body lines. Row 2 widens row 1 from 13 cells ("first", CR
    // LF, "second") to 20, and those 7 fill cells follow "second".
    form.textOut(1, 1, "first\r\nsecond");
    form.textOut(2, 1, std::string(20, '-'));
    form.colocaNoRichEdit(1);
    EXPECT_THAT(form.mensagemLines(),
                ElementsAre("first", "second" + std::string(7, ' '), std::string(20, '-')));
}

TEST(MessageForm, StylesAreKeptPerCharacter) {
    MessageForm form;
    form.textOut(1, 1, "plain ");
    // Styles are kept per cell, so the 10-character line carries 10 style entries: six plain, then
    // four with Bold and Underline.
    form.textOut(1, 7, "bold", {FontStyle::Bold, FontStyle::Underline});
    form.colocaNoRichEdit(1);
    ASSERT_THAT(form.mensagem(), SizeIs(1));
    const RichLine& line = form.mensagem()[0];
    ASSERT_THAT(line.styles, SizeIs(10));
    EXPECT_THAT(std::vector<FontStyles>(line.styles.begin(), line.styles.begin() + 6),
                Each(FontStyles{}));
    EXPECT_THAT(std::vector<FontStyles>(line.styles.begin() + 6, line.styles.end()),
                Each(FontStyles{FontStyle::Bold, FontStyle::Underline}));
    EXPECT_TRUE(line.styles[6].has(FontStyle::Bold));
    EXPECT_FALSE(line.styles[6].has(FontStyle::Italic));
}

TEST(MessageForm, RowsAfterRowOneThousandAreNeverCopied) {
    MessageForm form;
    form.textOut(1000, 1, "last");
    // textOut still accepts row 1001, but copying stops at row 1000, so copying from row 1 yields
    // exactly 1000 lines.
    form.textOut(1001, 1, "gone");
    form.colocaNoRichEdit(1);
    const auto lines = form.mensagemLines();
    ASSERT_THAT(lines, SizeIs(1000));
    EXPECT_EQ(lines.back(), "last");
}

TEST(MessageForm, RowAndColumnMustBeInRange) {
    MessageForm form;
    EXPECT_THROW(form.textOut(-1, 1, "x"), std::invalid_argument);
    // A negative row or a column below 1 throws invalid_argument, while row 0 is valid, as the
    // column test shows.
    EXPECT_THROW(form.textOut(0, 0, "x"), std::invalid_argument);
}

TEST(MessageForm, ReminderGridGivesEighteenEquallyWideLines) {
    MessageForm form;
    testing::fillReminder(form);
    // Width is counted in Windows-1252 bytes because mensagemLines returns UTF-8, where accented
    // letters take more bytes. The widest reminder text sets the width that all 18 lines are
    // padded to.
    std::size_t width = 0;
    for (const auto& piece : testing::reminderTexts()) {
        width = std::max(width, mime::textToCharset(piece.text, mime::CharsetCode::CP1252).size());
    }
    const auto lines = form.mensagemLines();
    ASSERT_THAT(lines, SizeIs(18));
    for (const auto& line : lines) {
        EXPECT_EQ(mime::textToCharset(line, mime::CharsetCode::CP1252).size(), width) << line;
    }
    for (int blank : {1, 3, 5, 6, 8, 12, 14, 15, 17}) {
        EXPECT_EQ(lines[static_cast<std::size_t>(blank - 1)], std::string(width, ' ')) << blank;
    }
    EXPECT_TRUE(lines[15].starts_with("Pagamentos em € só por boleto — obrigado"));
}

}  // namespace
}  // namespace lembrix::messageform
