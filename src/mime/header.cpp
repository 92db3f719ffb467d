#include "mime/header.h"

#include <stdexcept>

#include "mime/inlinewords.h"

namespace lembrix::mime {

namespace {

class SystemMessageClock final : public MessageClock {
  public:
    MessageDate now() const override {
        return MessageDate{textutil::localNow(), textutil::localUtcOffsetMinutes()};
    }
};

}  // namespace

std::shared_ptr<const MessageClock> systemMessageClock() {
    static const auto clock = std::make_shared<const SystemMessageClock>();
    return clock;
}

MessageHeader::MessageHeader() : targetCharset_(systemCharset()), clock_(systemMessageClock()) {}

MessageHeader::~MessageHeader() = default;

void MessageHeader::setClock(std::shared_ptr<const MessageClock> clock) {
    if (!clock) {
        throw std::invalid_argument("MessageHeader: a clock is required");
    }
    clock_ = std::move(clock);
}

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
    if (!date_) {
        date_ = clock_->now();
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
        lines.push_back("Message-ID: <" + textutil::trim(messageId_) + ">");
    }
    if (!replyTo_.empty()) {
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
    value.insert(value.begin(), std::make_move_iterator(lines.begin()),
                 std::make_move_iterator(lines.end()));
}

}  // namespace lembrix::mime
