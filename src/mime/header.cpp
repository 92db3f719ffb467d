/*
 * Builds the header lines of an outgoing message. encodeHeaders first fills in a missing date from
 * the clock and a missing Message-ID from the ID source plus the sender's domain, storing both in
 * the object. It then renders the fields, encoding text and addresses for targetCharset_, and
 * inserts them before the lines the caller's list already holds. Every header starts with the
 * shared system clock and ID source, and the setters refuse null, so encodeHeaders can always call
 * both.
 */
#include "mime/header.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string_view>

#include "mime/inlinewords.h"

namespace lembrix::mime {

namespace {

class SystemMessageClock final : public MessageClock {
  public:
    MessageDate now() const override {
        return MessageDate{textutil::localNow(), textutil::localUtcOffsetMinutes()};
    }
};

class SystemMessageIdSource final : public MessageIdSource {
  public:
    std::string uniquePart() const override {
        // Splits the current UTC second into a calendar day and a time of day, which become the 14
        // leading digits "YYYYMMDDhhmmss".
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        const auto day = std::chrono::floor<std::chrono::days>(now);
        const std::chrono::year_month_day date(day);
        const std::chrono::hh_mm_ss time(now - day);
        // The random device draws from the system's entropy source; the clock alone would
        // repeat across machines and processes sending within the same second.
        std::random_device random;
        // Three random words follow the timestamp after a dot, each printed as at least 8 hex
        // digits.
        std::array<unsigned, 3> bits{random(), random(), random()};
        // With 8-digit words the text is 14 + 1 + 24 = 39 characters plus the terminator, well
        // inside 64; snprintf truncates rather than overflows if it were longer.
        std::array<char, 64> text{};
        std::snprintf(text.data(), text.size(), "%04d%02u%02u%02ld%02ld%02ld.%08x%08x%08x",
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                      static_cast<long>(time.minutes().count()),
                      static_cast<long>(time.seconds().count()), bits[0], bits[1], bits[2]);
        return text.data();
    }
};

// Printable ASCII other than space and the specials; the dot is excluded because isMessageIdDomain
// treats it as the separator between atoms.
bool isAtomCharacter(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) {
        return false;
    }
    return std::string_view("()<>[]:;@\\,.\"").find(c) == std::string_view::npos;
}

// A domain that may stand on the right of a Message-ID: a dot-atom ("example.com.br") or an
// address literal ("[192.0.2.7]").
bool isMessageIdDomain(std::string_view domain) {
    // An address literal needs a non-empty inner part free of controls, space, non-ASCII bytes,
    // brackets and backslash; "[]" fails.
    if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
        const std::string_view inner = domain.substr(1, domain.size() - 2);
        for (const char c : inner) {
            const auto u = static_cast<unsigned char>(c);
            if (u <= 32 || u >= 127 || c == '[' || c == ']' || c == '\\') {
                return false;
            }
        }
        return !inner.empty();
    }
    // atomStart is true at the start and after each dot, so "a..b" fails at the second dot and
    // ".com" at the first. The final check rejects an empty domain and a trailing dot such as
    // "example.com.".
    bool atomStart = true;
    for (const char c : domain) {
        if (c == '.') {
            if (atomStart) {
                return false;
            }
            atomStart = true;
        } else if (isAtomCharacter(c)) {
            atomStart = false;
        } else {
            return false;
        }
    }
    return !domain.empty() && !atomStart;
}

}  // namespace

std::shared_ptr<const MessageClock> systemMessageClock() {
    // Built once on first call, and the same object is shared by every header that keeps the
    // default.
    static const auto clock = std::make_shared<const SystemMessageClock>();
    return clock;
}

std::shared_ptr<const MessageIdSource> systemMessageIdSource() {
    static const auto source = std::make_shared<const SystemMessageIdSource>();
    return source;
}

MessageHeader::MessageHeader()
    : targetCharset_(systemCharset()),
      clock_(systemMessageClock()),
      idSource_(systemMessageIdSource()) {}

MessageHeader::~MessageHeader() = default;

void MessageHeader::setClock(std::shared_ptr<const MessageClock> clock) {
    if (!clock) {
        throw std::invalid_argument("MessageHeader: a clock is required");
    }
    clock_ = std::move(clock);
}

void MessageHeader::setMessageIdSource(std::shared_ptr<const MessageIdSource> source) {
    if (!source) {
        throw std::invalid_argument("MessageHeader: a Message-ID source is required");
    }
    idSource_ = std::move(source);
}

std::string MessageHeader::newMessageId() const {
    // rfind takes the last '@', and substr(at) keeps the '@', so the result is "<unique>@domain".
    // An empty result means the From address has no valid domain, and encodeHeaders then writes no
    // Message-ID line.
    const std::string address = textutil::extractMailAddress(from_);
    const std::size_t at = address.rfind('@');
    if (at == std::string::npos || !isMessageIdDomain(std::string_view(address).substr(at + 1))) {
        return {};
    }
    return idSource_->uniquePart() + address.substr(at);
}

// Leaves targetCharset_, charsetCode_, the clock and the ID source as they were.
void MessageHeader::clear() {
    from_.clear();
    subject_.clear();
    organization_.clear();
    xMailer_.clear();
    replyTo_.clear();
    messageId_.clear();
    toList_.clear();
    ccList_.clear();
    customHeaders_.clear();
    date_.reset();
    priority_ = MessagePriority::MP_unknown;
}

// Joins the encoded entries with ", "; an empty list gives "", which makes encodeHeaders skip the
// field.
std::string MessageHeader::renderAddressList(const textutil::StringList& list) const {
    std::string text;
    for (const std::string& entry : list) {
        const std::string rendered = inlineCodeAddress(entry, targetCharset_, charsetCode_);
        if (text.empty()) {
            text = rendered;
        } else {
            text += ", " + rendered;
        }
    }
    return text;
}

void MessageHeader::encodeHeaders(textutil::StringList& value) {
    // The date and Message-ID are stored, so later calls reuse them. An ID that came out empty is
    // tried again on the next call.
    if (!date_) {
        date_ = clock_->now();
    }
    if (textutil::trim(messageId_).empty()) {
        messageId_ = newMessageId();
    }

    textutil::StringList lines;
    lines.push_back("From: " + inlineCodeAddress(from_, targetCharset_, charsetCode_));
    if (std::string to = renderAddressList(toList_); !to.empty()) {
        lines.push_back("To: " + to);
    }
    if (!subject_.empty()) {
        lines.push_back("Subject: " + inlineCodeText(subject_, targetCharset_, charsetCode_));
    }
    lines.push_back("Date: " + textutil::mailDateText(date_->local, date_->utcOffsetMinutes));
    if (std::string cc = renderAddressList(ccList_); !cc.empty()) {
        lines.push_back("CC: " + cc);
    }
    if (!organization_.empty()) {
        lines.push_back("Organization: " +
                        inlineCodeText(organization_, targetCharset_, charsetCode_));
    }
    lines.push_back("MIME-Version: 1.0 (produced by Lembrix)");
    lines.push_back("X-mailer: " + (xMailer_.empty() ? std::string("Lembrix") : xMailer_));
    if (!messageId_.empty()) {
        // trim drops surrounding whitespace from the stored ID; a whitespace-only ID was already
        // replaced above.
        lines.push_back("Message-ID: <" + textutil::trim(messageId_) + ">");
    }
    if (!replyTo_.empty()) {
        // Only the bare address is written, without the display name or any charset encoding.
        lines.push_back("Reply-To: " + textutil::extractMailAddress(replyTo_));
    }
    if (priority_ == MessagePriority::MP_high) {
        lines.push_back("Priority: urgent");
        lines.push_back("X-Priority: 1");
        lines.push_back("X-MSMAIL-Priority: High");
    } else if (priority_ == MessagePriority::MP_low) {
        lines.push_back("Priority: non-urgent");
        lines.push_back("X-Priority: 5");
        lines.push_back("X-MSMAIL-Priority: low");
    }
    for (const std::string& custom : customHeaders_) {
        if (!custom.empty()) {
            lines.push_back(custom);
        }
    }
    // The new lines go before the list's existing lines, which keep their order after them.
    value.insert(value.begin(), std::make_move_iterator(lines.begin()),
                 std::make_move_iterator(lines.end()));
}

}  // namespace lembrix::mime
