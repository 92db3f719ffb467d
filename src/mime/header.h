#pragma once

// The message-level header fields of an outgoing message and their header lines.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mime/charset.h"
#include "textutil/maildate.h"
#include "textutil/text.h"

namespace lembrix::mime {

enum class MessagePriority : std::uint8_t { MP_unknown, MP_low, MP_normal, MP_high };

// A message date: local civil time and the offset from UTC in force at that moment.
struct MessageDate {
    textutil::LocalDateTime local;
    int utcOffsetMinutes = 0;

    friend bool operator==(const MessageDate&, const MessageDate&) = default;
};

// Where the Date header takes "now" from.
class MessageClock {
  public:
    virtual ~MessageClock() = default;
    [[nodiscard]] virtual MessageDate now() const = 0;
};

// The machine's local time and time zone.
[[nodiscard]] std::shared_ptr<const MessageClock> systemMessageClock();

// Where the left part of a generated Message-ID comes from.
class MessageIdSource {
  public:
    virtual ~MessageIdSource() = default;
    // A text unique across processes and machines, made of dot-atom characters only.
    [[nodiscard]] virtual std::string uniquePart() const = 0;
};

// The time in UTC and 96 random bits: "20251216120507.1f2e3d4c5b6a798807f6e5d4".
[[nodiscard]] std::shared_ptr<const MessageIdSource> systemMessageIdSource();

class MessageHeader {
  public:
    MessageHeader();
    virtual ~MessageHeader();
    MessageHeader(const MessageHeader&) = delete;
    MessageHeader& operator=(const MessageHeader&) = delete;

    // Empties every field, the date included; keeps the charsets and the clock.
    virtual void clear();
    // Inserts the header lines at the top of `value`. Dates the message on its first call
    // after construction or clear(); later calls reuse that date. Likewise, while no Message-ID
    // is set, gives the message one in the domain of the From address (none when that address
    // has no usable domain).
    virtual void encodeHeaders(textutil::StringList& value);

    void setFrom(std::string value) { from_ = std::move(value); }
    [[nodiscard]] const std::string& from() const { return from_; }
    [[nodiscard]] textutil::StringList& toList() { return toList_; }
    [[nodiscard]] const textutil::StringList& toList() const { return toList_; }
    [[nodiscard]] textutil::StringList& ccList() { return ccList_; }
    [[nodiscard]] const textutil::StringList& ccList() const { return ccList_; }
    void setSubject(std::string value) { subject_ = std::move(value); }
    [[nodiscard]] const std::string& subject() const { return subject_; }
    void setOrganization(std::string value) { organization_ = std::move(value); }
    [[nodiscard]] const std::string& organization() const { return organization_; }
    // Complete extra lines ("Name: value"), written verbatim.
    [[nodiscard]] textutil::StringList& customHeaders() { return customHeaders_; }
    [[nodiscard]] const textutil::StringList& customHeaders() const { return customHeaders_; }
    void setDate(std::optional<MessageDate> date) { date_ = date; }
    [[nodiscard]] const std::optional<MessageDate>& date() const { return date_; }
    void setXMailer(std::string value) { xMailer_ = std::move(value); }
    [[nodiscard]] const std::string& xMailer() const { return xMailer_; }
    // The charset encoded words are written in, and the one the header texts are held in.
    void setCharsetCode(CharsetCode code) { charsetCode_ = code; }
    [[nodiscard]] CharsetCode charsetCode() const { return charsetCode_; }
    void setTargetCharset(CharsetCode code) { targetCharset_ = code; }
    [[nodiscard]] CharsetCode targetCharset() const { return targetCharset_; }
    void setReplyTo(std::string value) { replyTo_ = std::move(value); }
    [[nodiscard]] const std::string& replyTo() const { return replyTo_; }
    // Without angle brackets; empty lets encodeHeaders() make one.
    void setMessageId(std::string value) { messageId_ = std::move(value); }
    [[nodiscard]] const std::string& messageId() const { return messageId_; }
    void setPriority(MessagePriority priority) { priority_ = priority; }
    [[nodiscard]] MessagePriority priority() const { return priority_; }

    void setClock(std::shared_ptr<const MessageClock> clock);
    void setMessageIdSource(std::shared_ptr<const MessageIdSource> source);

  private:
    [[nodiscard]] std::string renderAddressList(const textutil::StringList& list) const;
    // unique@domain-of-From, or "" when From has no domain that may stand in a Message-ID.
    [[nodiscard]] std::string newMessageId() const;

    std::string from_;
    textutil::StringList toList_;
    textutil::StringList ccList_;
    std::string subject_;
    std::string organization_;
    textutil::StringList customHeaders_;
    std::optional<MessageDate> date_;
    std::string xMailer_;
    CharsetCode charsetCode_ = CharsetCode::ISO_8859_1;
    CharsetCode targetCharset_;
    std::string replyTo_;
    std::string messageId_;
    MessagePriority priority_ = MessagePriority::MP_unknown;
    std::shared_ptr<const MessageClock> clock_;
    std::shared_ptr<const MessageIdSource> idSource_;
};

}  // namespace lembrix::mime
