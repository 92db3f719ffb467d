#pragma once

// SMTP commands as values: each command is composed here as its wire line (without CR LF)
// together with the form a trace may show, so that no password or AUTH payload ever reaches a
// trace. The checks that keep hostile text off the wire live here too.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "smtp/verdict.h"
#include "textutil/text.h"

namespace lembrix::smtp {

using textutil::StringList;

// Delivery status notifications to request (RFC 3461), as flags of a set.
enum class DsnEvent : unsigned { dsnSuccess = 1, dsnFailure = 2, dsnDelay = 4 };

class DeliveryStatusNotification {
  public:
    constexpr DeliveryStatusNotification() = default;
    constexpr DeliveryStatusNotification(std::initializer_list<DsnEvent> events) {
        for (const DsnEvent event : events) {
            insert(event);
        }
    }

    constexpr void insert(DsnEvent event) { flags_ |= static_cast<unsigned>(event); }
    [[nodiscard]] constexpr bool contains(DsnEvent event) const {
        return (flags_ & static_cast<unsigned>(event)) != 0;
    }
    [[nodiscard]] constexpr bool empty() const { return flags_ == 0; }
    [[nodiscard]] constexpr unsigned flags() const { return flags_; }

    friend constexpr bool operator==(DeliveryStatusNotification,
                                     DeliveryStatusNotification) = default;

  private:
    unsigned flags_ = 0;
};

struct SmtpCommand {
    std::string line;       // sent as is, followed by CR LF
    std::string traceText;  // what a trace of the dialogue shows for it
    // The step its reply answers, by which a refusal is judged (classifyReply).
    SmtpStep step = SmtpStep::Connect;
};

[[nodiscard]] SmtpCommand ehloCommand(std::string_view systemName);
[[nodiscard]] SmtpCommand heloCommand(std::string_view systemName);
[[nodiscard]] SmtpCommand startTlsCommand();
[[nodiscard]] SmtpCommand dataCommand();
[[nodiscard]] SmtpCommand endOfDataCommand();
[[nodiscard]] SmtpCommand quitCommand();
[[nodiscard]] SmtpCommand rsetCommand();

// --- AUTH (RFC 4954). The credentials go out as their UTF-8 bytes. -------------------------

// "AUTH PLAIN " + Base64(NUL user NUL password): empty authorization identity (RFC 4616).
[[nodiscard]] SmtpCommand authPlainCommand(std::string_view userName, std::string_view password);
[[nodiscard]] SmtpCommand authLoginCommand();
// One client response of an exchange (the Base64 of value); traced as "****".
[[nodiscard]] SmtpCommand authResponse(std::string_view value);
[[nodiscard]] SmtpCommand authCramMd5Command();
// RFC 2195: user, blank, lower-case hex HMAC-MD5 of the challenge keyed with the password.
// challengeLine is the server's "334 <Base64 challenge>" line.
[[nodiscard]] SmtpCommand cramMd5Response(std::string_view userName, std::string_view password,
                                          std::string_view challengeLine);
// "AUTH XOAUTH2 " + Base64("user=" user SOH "auth=Bearer " token SOH SOH).
[[nodiscard]] SmtpCommand authXOAuth2Command(std::string_view userName,
                                             std::string_view accessToken);
// "AUTH OAUTHBEARER " + Base64 of the GS2 header "n,a=" user "," and the key/values SOH "host="
// host SOH "port=" port SOH "auth=Bearer " token SOH SOH (RFC 7628 §3.1). In the user "," and
// "=" are written "=2C" and "=3D"; without a user the header is "n,,".
[[nodiscard]] SmtpCommand authOAuthBearerCommand(std::string_view userName, std::string_view host,
                                                 std::string_view port,
                                                 std::string_view accessToken);
// The answer to the error challenge of a refused OAuth login, after which the server gives its
// final reply (RFC 7628 §3.2.3): "AQ==" (the single byte 0x01) for OAUTHBEARER, an empty line for
// XOAUTH2. Traced as "****", like every AUTH response.
[[nodiscard]] SmtpCommand oauthBearerErrorResponse();
[[nodiscard]] SmtpCommand xoauth2ErrorResponse();
// "*": cancels an AUTH exchange that the server keeps prompting (RFC 4954).
[[nodiscard]] SmtpCommand authCancelCommand();

// --- mail transaction --------------------------------------------------------------------

// "MAIL FROM:<address>", then " SIZE=n" when declareSize and size > 0 (RFC 1870), then
// " RET=FULL" when dsn is not empty. The address must have passed addressProblem.
[[nodiscard]] SmtpCommand mailFromCommand(std::string_view address, std::int64_t size,
                                          bool declareSize, DeliveryStatusNotification dsn);
// "RCPT TO:<address>", then with a non-empty dsn " NOTIFY=" + the events (SUCCESS, FAILURE,
// DELAY in this order, joined by ",") + " ORCPT=rfc822;" + the xtext form of the address.
[[nodiscard]] SmtpCommand rcptToCommand(std::string_view address, DeliveryStatusNotification dsn);

// RFC 3461 xtext: "+", "=" and every byte outside 33-126 become "+" and two upper-case
// hexadecimal digits.
[[nodiscard]] std::string xtextEncode(std::string_view value);

// Why an address may not stand between the angle brackets of MAIL FROM or RCPT TO: it holds a
// control character (CR and LF included), "<" or ">", or a byte outside ASCII (that would need
// SMTPUTF8). Empty when the address is acceptable; the empty address is (the null path).
[[nodiscard]] std::string addressProblem(std::string_view address);

// --- message data ------------------------------------------------------------------------

// Index of the first line that holds a CR or LF, or npos. Such a line cannot be sent: every
// line gets its own CR LF, and a line break inside one could end the data early.
[[nodiscard]] std::size_t findLineWithLineBreak(const StringList& lines);

// Pieces of about kDataPieceLength bytes made of whole lines, each line dot-stuffed (RFC 5321
// transparency) and ended by CR LF. A piece is closed before a line that would bring it to
// kDataPieceLength or more (not counting that line's CR LF); no piece is empty. Joined, the
// pieces are the data exactly as it goes on the wire before the end marker.
inline constexpr std::size_t kDataPieceLength = 1500;
[[nodiscard]] StringList dataPieces(const StringList& lines);

}  // namespace lembrix::smtp
