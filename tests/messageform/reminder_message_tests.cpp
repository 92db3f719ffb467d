/*
 * Checks composed mail in two ways. The golden test fills the reminder through the fixture, builds
 * and saves it, and compares the bytes with a stored message; when they differ it writes the
 * actual bytes to the build directory. The reader test composes four messages, saves each as a
 * file and writes what each should contain as JSON. It passes only when a Python script reading
 * them exits with status 0. pinSeams fixes date and boundary, so both tests are repeatable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mail/mailer.h"
#include "messageform/messageform.h"
#include "messageform/reminder_fixture.h"
#include "mime/message.h"
#include "mime/pinned_seams.h"
#include "support/files.h"
#include "support/jsontext.h"
#include "textutil/codecs.h"

namespace lembrix::messageform {
namespace {

namespace fs = std::filesystem;

// A failed save is recorded, but the test goes on and compares whatever was written.
std::string savedBytes(const mail::Mailer& mailer) {
    std::ostringstream out;
    EXPECT_TRUE(mailer.saveToStream(out));
    return out.str();
}

// The golden file is kept with LF line ends; the message has CR LF.
std::string withCrLf(const std::string& text) {
    // Every LF gets a CR in front, so "a\nb" becomes "a\r\nb". A CR already standing before an LF
    // would be doubled, so the golden file must hold bare LF.
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

TEST(ReminderMessage, MatchesTheGoldenMessageByteForByte) {
    MessageForm form;
    testing::fillReminder(form);
    form.mailer().buildMimeMessage();
    const std::string actual = savedBytes(form.mailer());
    const std::string expected = withCrLf(testsupport::readFileBytes(
        fs::path(LEMBRIX_SOURCE_DIR) / "tests/data/reminder_golden.eml"));
    // On a mismatch the actual bytes go to the build directory in binary mode, so CR LF stay as
    // they are. ADD_FAILURE fails the test without stopping it.
    if (actual != expected) {
        const fs::path written = fs::path(LEMBRIX_BINARY_DIR) / "reminder_actual.eml";
        std::ofstream(written, std::ios::binary) << actual;
        ADD_FAILURE() << "the composed reminder differs from the golden file; it was written to "
                      << written;
    }
}

// --- read back by an independent parser ------------------------------------------------------

using testsupport::jsonList;
using testsupport::jsonString;

// One attachment the reader should find: its file name, content type and raw bytes. json() sends
// the bytes as base64 so binary data fits in JSON text.
struct Attachment {
    std::string fileName;
    std::string contentType;
    std::string bytes;
};

// Everything the reader should find in one saved message; structure lists the content types of the
// parts, beginning with the top-level one.
struct Expected {
    std::string file;
    std::string fromName;
    std::string fromAddress;
    std::vector<std::string> to;
    std::string subject;
    bool notification = false;
    std::vector<std::string> structure;
    std::vector<std::string> text;
    std::vector<std::string> html;
    std::vector<Attachment> attachments;

    // notification_to repeats the whole from object when notification is set and is null
    // otherwise. Empty text and html are written as null rather than as an empty list.
    [[nodiscard]] std::string json() const {
        const std::string from = "{\"name\": " + jsonString(fromName) +
                                 ", \"address\": " + jsonString(fromAddress) + "}";
        std::vector<std::string> files;
        for (const Attachment& a : attachments) {
            files.push_back("{\"filename\": " + jsonString(a.fileName) +
                            ", \"content_type\": " + jsonString(a.contentType) +
                            ", \"base64\": " + jsonString(textutil::base64Encode(a.bytes)) + "}");
        }
        return "{\"file\": " + jsonString(file) + ", \"from\": " + from +
               ", \"to\": " + jsonList(to) + ", \"subject\": " + jsonString(subject) +
               ", \"notification_to\": " + (notification ? from : "null") +
               ", \"structure\": " + jsonList(structure) +
               ", \"text\": " + (text.empty() ? "null" : jsonList(text)) +
               ", \"html\": " + (html.empty() ? "null" : jsonList(html)) +
               ", \"attachments\": " + jsonList(files, false) + "}";
    }
};

class IndependentReader : public ::testing::Test {
  protected:
    // Each test starts from an empty read_back directory under the build directory, removed and
    // recreated, so files left by an earlier run cannot be read back.
    IndependentReader()
        : dir_(fs::path(LEMBRIX_BINARY_DIR) / "tests" / "messageform" / "read_back") {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Runs the reader over every message and returns its report; 0 when nothing was wrong.
    int read(const std::vector<Expected>& messages, std::string& report) const {
        std::vector<std::string> entries;
        for (const Expected& e : messages) {
            entries.push_back(e.json());
        }
        const fs::path json = dir_ / "expected.json";
        std::ofstream(json) << "{\"messages\": " << jsonList(entries, false) << "}\n";
        // The 2>&1 sends whatever the script prints to stderr into the same pipe, so it ends up in
        // the report too.
        const std::string command = "/usr/bin/python3 " LEMBRIX_SOURCE_DIR
                                    "/tests/mail/check_messages.py " +
                                    json.string() + " 2>&1";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        if (!pipe) {
            report = "cannot start python3";
            return -1;
        }
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
            report += buffer;
        }
        // The pointer is released first so that pclose runs only once, here, where its status is
        // kept. An abnormal end gives -1, as a failed start does; a normal exit returns the
        // script's own status.
        const int status = pclose(pipe.release());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
};

// Each byte value from 0 to 255, repeated 40 times: 10240 bytes, so the attachment carries NUL,
// CR, LF and every high byte.
std::string allBytes() {
    std::string bytes;
    for (int round = 0; round < 40; ++round) {
        for (int b = 0; b < 256; ++b) {
            bytes += static_cast<char>(b);
        }
    }
    return bytes;
}

TEST_F(IndependentReader, ReadsBackEveryKindOfComposedMessage) {
    const std::string sender = "Ana Lúcia Conceição";
    const std::string subject = "Atenção: segunda via do boleto de dezembro, vencimento em 18/12";
    std::vector<Expected> expected;

    // 1. The reminder.
    {
        MessageForm form;
        testing::fillReminder(form);
        // The fixture's single comma-separated addAddress call is expected to give two recipients.
        // notification is true because a new form's mailer asks for reading confirmation.
        Expected e{path("reminder.eml"),
                   testing::kSenderName,
                   testing::kSenderAddress,
                   {"cliente@mercadosj.com.br", "financeiro@mercadosj.com.br"},
                   testing::kReminderSubject,
                   true,
                   {"multipart/mixed", "text/plain"},
                   form.mensagemLines(),
                   {},
                   {}};
        form.mailer().saveToFile(e.file);
        expected.push_back(e);
    }

    // 2. Plain text with attachments: binary bytes, a file with an accented name, a text file.
    {
        mail::Mailer mailer;
        testing::pinSeams(mailer.mimeMessage());
        mailer.setFrom("ana@x.com");
        mailer.setFromName(sender);
        mailer.addAddress("b@x.com", "Bruno Gonçalves");
        mailer.setSubject(subject);
        mailer.altBody() = {"Segue o boleto em anexo.", "", "Até logo!"};
        // These bytes are attached by content with an explicit attachment disposition; the reader
        // must get them back unchanged as application/octet-stream.
        mailer.addAttachmentBytes(allBytes(), "dados.bin",
                                  mail::AttachmentDisposition::adAttachment);
        const std::string pdf = "%PDF-1.4\n\xE2\xE3\xCF\xD3\n%%EOF\n";
        // The PDF is written to a file with an accented name and attached by path with an empty
        // second argument. The reader expects that file's own name and application/pdf.
        const fs::path pdfPath = dir_ / "relatório.pdf";
        std::ofstream(pdfPath, std::ios::binary) << pdf;
        mailer.addAttachment(pdfPath.string(), "", mail::AttachmentDisposition::adAttachment);
        mailer.addAttachmentBytes("caf\xE9\r\n", "notes.txt");
        Expected e{path("attachments.eml"),
                   sender,
                   "ana@x.com",
                   {"b@x.com"},
                   subject,
                   false,
                   {"multipart/mixed", "text/plain", "application/octet-stream", "application/pdf",
                    "text/plain"},
                   mailer.altBody(),
                   {},
                   {{"dados.bin", "application/octet-stream", allBytes()},
                    {"relatório.pdf", "application/pdf", pdf},
                    {"notes.txt", "text/plain", "caf\xE9\r\n"}}};
        mailer.saveToFile(e.file);
        expected.push_back(e);
    }

    // 3. Quoted-printable text, composed straight from the MIME classes.
    {
        // The second and fourth lines (103 and 132 characters) run past the 76-character limit
        // that quoted-printable sets for encoded lines. The second line also holds '=', which the
        // encoding must escape, and the third line is empty.
        const std::vector<std::string> lines = {
            "Linha curta com acentuação: ação, coração, pão.",
            std::string(30, 'a') + " = igual " + std::string(60, 'b') + " fim",
            "",
            std::string(120, 'z') + "çã" + std::string(10, 'z'),
            "Preço: R$ 10,00 — à vista",
        };
        mime::MimeMessage message;
        testing::pinSeams(message);
        mime::MessageHeader& h = message.header();
        h.setCharsetCode(mime::CharsetCode::UTF_8);
        h.setTargetCharset(mime::CharsetCode::CP1252);
        h.setFrom("\"" + sender + "\" <ana@x.com>");
        h.toList() = {"b@x.com", "\"Carla\" <c@x.com>"};
        h.setSubject(subject);
        mime::MimePart& root = message.addPartMultipart("mixed", nullptr);
        mime::MimePart& text = message.addPart(&root);
        std::string content;
        for (const std::string& line : lines) {
            // Each line becomes Windows-1252 bytes with a CR LF end before the part gets it. The
            // expected text stays the original UTF-8 lines, so the reader has to undo both the
            // encoding and the charset.
            content += mime::textToCharset(line, mime::CharsetCode::CP1252) + "\r\n";
        }
        text.setDecodedContent(content);
        text.setPrimary("text");
        text.setEncoding("quoted-printable");
        text.setCharsetCode(mime::CharsetCode::UTF_8);
        text.setTargetCharset(mime::CharsetCode::CP1252);
        // The part body is encoded, then its header, then the whole message; message.lines() is
        // written out only after all three.
        text.encodePart();
        text.encodePartHeader();
        message.encodeMessage();
        Expected e{path("quoted.eml"),
                   sender,
                   "ana@x.com",
                   {"b@x.com", "c@x.com"},
                   subject,
                   false,
                   {"multipart/mixed", "text/plain"},
                   lines,
                   {},
                   {}};
        std::ofstream out(e.file, std::ios::binary);
        message.lines().writeTo(out);
        expected.push_back(e);
    }

    // 4. HTML with a plain-text alternative and an inline image it refers to.
    {
        mail::Mailer mailer;
        testing::pinSeams(mailer.mimeMessage());
        mailer.setFrom("ana@x.com");
        mailer.setFromName(sender);
        mailer.setReadingConfirmation(true);
        mailer.addAddress("b@x.com");
        mailer.setSubject(subject);
        mailer.setIsHTML(true);
        // The img tag refers to cid:logo.png, the attachment added below. The expected structure
        // puts plain text first, then nests the HTML and the image in multipart/related inside
        // multipart/alternative.
        mailer.body() = {"<html><body>", "<p>Olá, segue o <b>boleto</b>.</p>",
                         "<img src=\"cid:logo.png\">", "</body></html>"};
        mailer.altBody() = {"Olá, segue o boleto."};
        const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR";
        mailer.addAttachmentBytes(png, "logo.png");
        Expected e{
            path("html.eml"),
            sender,
            "ana@x.com",
            {"b@x.com"},
            subject,
            true,
            {"multipart/alternative", "text/plain", "multipart/related", "text/html", "image/png"},
            mailer.altBody(),
            mailer.body(),
            {{"logo.png", "image/png", png}}};
        mailer.saveToFile(e.file);
        expected.push_back(e);
    }

    std::string report;
    // All four messages are checked in one run of the script, and its report is printed on
    // failure.
    EXPECT_EQ(read(expected, report), 0) << report;
}

}  // namespace
}  // namespace lembrix::messageform
