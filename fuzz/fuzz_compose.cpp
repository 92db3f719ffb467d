// MIME composition through the mail component. Input: a flag byte (bit 0 HTML, bit 1 reading
// confirmation, bit 2 delivery confirmation), the code of the charset the message is sent in,
// the code of the charset its texts are held in (each modulo the 108 codes), then NUL-separated
// fields: subject, sender name, sender address, recipients (a "name<TAB>address" entry or a
// list), copies (the same), HTML lines, plain lines (both "\n"-separated), then one field per
// attachment name (its content is the name's bytes).
//
// The composed message must be what a mail server takes: no composed line holds a line break,
// every line ends in CR LF, no bare CR or LF, no line over 998 octets, every header ASCII and
// made of fields and continuation lines, and every multipart boundary opened and closed once,
// after all of its parts. And a reader gets the texts back: a subject or an attachment's
// description of printable ASCII that both charsets carry unchanged reads back exactly as given,
// its blanks included.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzzcheck.h"
#include "mail/mailer.h"
#include "mime/charset.h"
#include "mime/header.h"
#include "mime/part.h"
#include "textutil/text.h"

using namespace lembrix;
using lembrix::fuzz::check;

namespace {

constexpr std::size_t kMaxLine = 998;

class FixedClock final : public mime::MessageClock {
  public:
    [[nodiscard]] mime::MessageDate now() const override {
        return {textutil::LocalDateTime{2024, 3, 5, 9, 30, 0, 0}, -180};
    }
};

// The same Message-ID every time, so that a run with a fixed seed repeats its inputs.
class FixedMessageIds final : public mime::MessageIdSource {
  public:
    [[nodiscard]] std::string uniquePart() const override { return "20240305123000.fuzz"; }
};

// Boundaries that never wait for the clock.
class CountingBoundaries final : public mime::BoundarySource {
  public:
    [[nodiscard]] std::uint32_t nextTick() override { return ++tick_; }
    [[nodiscard]] std::uint32_t nextRandom() override { return 12345; }

  private:
    std::uint32_t tick_ = 0;
};

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    if (text.empty()) {
        return lines;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

void addRecipients(mail::Mailer& mailer, const std::string& field, bool copies) {
    if (field.empty()) {
        return;
    }
    const std::size_t tab = field.find('\t');
    const std::string name = tab == std::string::npos ? std::string{} : field.substr(0, tab);
    const std::string email = tab == std::string::npos ? field : field.substr(tab + 1);
    copies ? mailer.addCC(email, name) : mailer.addAddress(email, name);
}

bool isFieldLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return false;
    }
    for (const char c : line.substr(0, colon)) {
        if (c < 33 || c > 126) {
            return false;
        }
    }
    return true;
}

// Header lines from `first` up to the blank line that ends them; returns the index after it.
std::size_t checkHeader(const std::vector<std::string_view>& lines, std::size_t first) {
    std::size_t i = first;
    for (; i < lines.size() && !lines[i].empty(); ++i) {
        const std::string_view line = lines[i];
        for (const char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            check((byte >= 0x20 && byte < 0x7F) || byte == '\t', "a header is ASCII", line);
        }
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        check(continuation ? i > first : isFieldLine(line),
              "a header line is a field or a continuation", line);
    }
    check(i < lines.size(), "a header ends with a blank line");
    return i + 1;
}

// The boundary parameters of every Content-Type, continuation lines joined.
std::vector<std::string> declaredBoundaries(const std::vector<std::string_view>& lines) {
    // Only Content-Type fields (with their continuation lines) declare boundaries: the same
    // words in a subject, a name or a body line declare nothing.
    std::string joined;
    bool inContentType = false;
    for (const std::string_view line : lines) {
        const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (!continuation) {
            inContentType = textutil::asciiLower(line).starts_with("content-type:");
            joined += '\n';
        }
        if (inContentType) {
            joined += line;
        }
    }
    std::vector<std::string> boundaries;
    const std::string lower = textutil::asciiLower(joined);
    static constexpr std::string_view kParameter = "boundary=\"";
    for (std::size_t at = lower.find(kParameter); at != std::string::npos;
         at = lower.find(kParameter, at + 1)) {
        const std::size_t start = at + kParameter.size();
        const std::size_t end = joined.find('"', start);
        check(end != std::string::npos, "a boundary parameter is closed", joined.substr(at, 80));
        boundaries.push_back(joined.substr(start, end - start));
    }
    return boundaries;
}

// The lines of a message written with CR LF, without their terminators.
std::vector<std::string_view> messageLines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string_view::npos ? text.size() : end + 2;
    }
    return lines;
}

using Field = std::pair<std::string, std::string>;

// The fields of the header block that starts at `first`, as a reader takes them: the name in
// lower case, the value unfolded (the line breaks removed) without the blanks that open it.
std::vector<Field> headerFields(const std::vector<std::string_view>& lines, std::size_t first) {
    std::vector<Field> fields;
    for (std::size_t i = first; i < lines.size() && !lines[i].empty(); ++i) {
        const std::string_view line = lines[i];
        if (line.front() == ' ' || line.front() == '\t') {
            if (!fields.empty()) {
                fields.back().second += line;
            }
            continue;
        }
        const std::size_t colon = line.find(':');
        fields.emplace_back(
            textutil::asciiLower(line.substr(0, colon)),
            std::string(line.substr(colon == std::string_view::npos ? line.size() : colon + 1)));
    }
    for (Field& field : fields) {
        field.second.erase(0, field.second.find_first_not_of(" \t"));
    }
    return fields;
}

// An unstructured value as a reader decodes it: a run of encoded words in `charset` word by
// word, any other value as it stands.
std::string readUnstructured(std::string_view value, mime::CharsetCode charset) {
    const auto words = fuzz::decodeQWords(value, mime::mimeCharsetName(charset));
    if (!words) {
        return std::string(value);
    }
    std::string text;
    for (const std::string& word : *words) {
        text += mime::charsetToText(word, charset);
    }
    return text;
}

// Printable ASCII that `source` and `target` carry unchanged, so that a reader must get exactly
// the text back.
bool carriedExactly(std::string_view text, mime::CharsetCode source, mime::CharsetCode target) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }) &&
           mime::charsetToText(
               mime::recodeText(mime::textToCharset(text, source, '?'), source, target), target) ==
               text;
}

// The subject reads back as given; each attachment's description is the value of one
// Content-Description.
void checkTextsReadBack(const std::string& text, const std::string& subject,
                        const std::vector<std::string>& descriptions, mime::CharsetCode sentIn,
                        mime::CharsetCode heldIn) {
    const std::vector<std::string_view> lines = messageLines(text);
    std::vector<std::size_t> blocks{0};  // where each header block starts
    for (const std::string& boundary : declaredBoundaries(lines)) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == "--" + boundary) {
                blocks.push_back(i + 1);
            }
        }
    }
    if (carriedExactly(subject, heldIn, sentIn)) {
        for (const auto& [name, value] : headerFields(lines, 0)) {
            if (name == "subject") {
                check(readUnstructured(value, sentIn) == subject, "a subject reads back as given",
                      subject + " | " + value);
            }
        }
    }
    std::vector<std::string> read;
    for (const std::size_t first : blocks) {
        for (const auto& [name, value] : headerFields(lines, first)) {
            if (name == "content-description") {
                read.push_back(readUnstructured(value, heldIn));
            }
        }
    }
    for (const std::string& description : descriptions) {
        if (!textutil::trim(description).empty() && carriedExactly(description, heldIn, heldIn)) {
            check(std::find(read.begin(), read.end(), description) != read.end(),
                  "an attachment's description reads back as given", description);
        }
    }
}

void checkMessage(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            check(i + 1 < text.size() && text[i + 1] == '\n', "no bare CR",
                  text.substr(i > 60 ? i - 60 : 0, 120));
        } else if (text[i] == '\n') {
            check(i > 0 && text[i - 1] == '\r', "no bare LF",
                  text.substr(i > 60 ? i - 60 : 0, 120));
        }
    }
    check(text.ends_with("\r\n"), "the message ends in CR LF",
          text.substr(text.size() > 40 ? text.size() - 40 : 0));

    const std::vector<std::string_view> lines = messageLines(text);
    for (const std::string_view line : lines) {
        check(line.size() <= kMaxLine, "no line over 998 octets", line);
    }

    checkHeader(lines, 0);
    for (const std::string& boundary : declaredBoundaries(lines)) {
        check(!boundary.empty(), "a boundary is not empty");
        const std::string open = "--" + boundary;
        const std::string close = open + "--";
        std::size_t opened = 0;
        std::size_t closed = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == open) {
                check(closed == 0, "no part after the closing boundary", boundary);
                ++opened;
                checkHeader(lines, i + 1);
            } else if (lines[i] == close) {
                ++closed;
            }
        }
        check(opened > 0, "a multipart has a part", boundary);
        check(closed == 1, "a boundary opened is closed once", boundary);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t flags = input.byte();
    const auto sentIn = static_cast<mime::CharsetCode>(input.byte() % mime::kCharsetCount);
    const auto heldIn = static_cast<mime::CharsetCode>(input.byte() % mime::kCharsetCount);

    mail::Mailer mailer;
    mailer.mimeMessage().setBoundarySource(std::make_shared<CountingBoundaries>());
    mailer.mimeMessage().header().setClock(std::make_shared<FixedClock>());
    mailer.mimeMessage().header().setMessageIdSource(std::make_shared<FixedMessageIds>());
    mailer.setIsHTML((flags & 1) != 0);
    mailer.setReadingConfirmation((flags & 2) != 0);
    mailer.setDeliveryConfirmation((flags & 4) != 0);
    mailer.setDefaultCharset(sentIn);
    mailer.setTextCharset(heldIn);
    const std::string subject = input.field();
    std::vector<std::string> descriptions;
    try {
        mailer.setSubject(subject);
        mailer.setFromName(input.field());
        mailer.setFrom(input.field());
        addRecipients(mailer, input.field(), false);
        addRecipients(mailer, input.field(), true);
        mailer.body() = splitLines(input.field());
        mailer.altBody() = splitLines(input.field());
        while (!input.empty()) {
            std::string name = input.field();
            std::string content = name;
            mailer.addAttachmentBytes(std::move(content), name);
            descriptions.push_back(std::move(name));
        }
        mailer.buildMimeMessage();
    } catch (const Error&) {
        return 0;  // a refused address or message is a correct answer
    }
    // The SMTP client refuses data whose lines hold a line break, so each line composed is one.
    const mime::LineList& composed = mailer.messageLines();
    for (std::size_t i = 0; i < composed.size(); ++i) {
        check(composed[i].find_first_of("\r\n") == std::string_view::npos,
              "a composed line holds no CR or LF", composed[i]);
    }
    std::ostringstream out;
    check(mailer.saveToStream(out), "the message can be written");
    checkMessage(out.str());
    checkTextsReadBack(out.str(), subject, descriptions, sentIn, heldIn);
    return 0;
}
