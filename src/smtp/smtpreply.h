#pragma once

// SMTP replies as values: the reply code, the continuation form, the enhanced status code
// (RFC 3463) and the capability list of an EHLO reply. Nothing here touches a socket.

#include <cstddef>
#include <string>
#include <string_view>

#include "textutil/text.h"

namespace lembrix::smtp {

using textutil::StringList;

// Class, subject and detail of an enhanced status code; all 0 when a reply has none.
struct EnhancedStatus {
    int code1 = 0;
    int code2 = 0;
    int code3 = 0;

    friend bool operator==(const EnhancedStatus&, const EnhancedStatus&) = default;
};

// The enhanced status code that follows the three-digit code of a reply line ("550 5.1.1 x"
// gives 5, 1, 1). The class must be one digit other than 0, subject and detail one to three
// characters; otherwise all three are 0.
[[nodiscard]] EnhancedStatus parseEnhancedStatus(std::string_view line);

// "Permanent Failure-Bad destination mailbox address" for 5, 1, 1: a prefix chosen by the
// class, then the description of "subject.detail" when it is a known one.
[[nodiscard]] std::string enhCodeString(const EnhancedStatus& status);

// The first three characters of a reply line read as a decimal number; 0 when the line is
// shorter or they are not all digits.
[[nodiscard]] int replyCodeOf(std::string_view line);

// True for a continuation line of a multi-line reply: its first "-" stands right after the
// three-digit code ("250-SIZE"), so "250 some-text" ends a reply and "250-" continues it.
[[nodiscard]] bool isContinuationLine(std::string_view line);

// The capabilities of an EHLO reply: every line after the first with its first four
// characters ("250-" or "250 ") removed.
[[nodiscard]] StringList capabilitiesOf(const StringList& ehloReply);

// The first capability, in its own case, that begins with value (ASCII case ignored); empty
// when none does.
[[nodiscard]] std::string findCap(const StringList& capabilities, std::string_view value);

// Gathers the lines of one reply and keeps the whole reply within a byte budget, so that a
// server streaming continuation lines cannot make the client hold unbounded memory.
class ReplyCollector {
  public:
    enum class Step { More, Complete, TooLarge };

    explicit ReplyCollector(std::size_t maxBytes) : maxBytes_(maxBytes) {}

    // Adds one line read from the server (without its terminator). Complete after a line that
    // is not a continuation line; TooLarge when the reply passes the budget (the line is then
    // not kept).
    Step addLine(std::string line);

    [[nodiscard]] const StringList& lines() const { return lines_; }
    [[nodiscard]] StringList takeLines() { return std::move(lines_); }

  private:
    std::size_t maxBytes_;
    std::size_t bytes_ = 0;
    StringList lines_;
};

}  // namespace lembrix::smtp
