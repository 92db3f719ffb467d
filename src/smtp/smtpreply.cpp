/*
 * Reads SMTP replies: reply codes, enhanced status codes and their descriptions, and EHLO
 * capabilities. It also gathers a multi-line reply. ReplyCollector::addLine takes one received
 * line at a time, keeps a running byte total against its limit and reports whether the reply goes
 * on. The free functions then work on the collected lines, each of which starts with a three-digit
 * code and a separator.
 */
#include "smtp/smtpreply.h"

#include <algorithm>
#include <array>
#include <utility>

namespace lembrix::smtp {

namespace {

// A whole text of ASCII digits read as a number; 0 for anything else (also for "").
int digitsValue(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
        // For example, "550" builds 5, then 55, then 550.
        value = value * 10 + (c - '0');
    }
    return value;
}

struct StatusDescription {
    std::string_view key;
    std::string_view text;
};

// Keys are the second and third parts of an enhanced status joined by "."; enhCodeString searches
// them one by one.
constexpr std::array<StatusDescription, 49> kStatusDescriptions{{
    {"0.0", "Other undefined Status"},
    {"1.0", "Other address status"},
    {"1.1", "Bad destination mailbox address"},
    {"1.2", "Bad destination system address"},
    {"1.3", "Bad destination mailbox address syntax"},
    {"1.4", "Destination mailbox address ambiguous"},
    {"1.5", "Destination mailbox address valid"},
    {"1.6", "Mailbox has moved"},
    {"1.7", "Bad sender's mailbox address syntax"},
    {"1.8", "Bad sender's system address"},
    {"2.0", "Other or undefined mailbox status"},
    {"2.1", "Mailbox disabled, not accepting messages"},
    {"2.2", "Mailbox full"},
    {"2.3", "Message Length exceeds administrative limit"},
    {"2.4", "Mailing list expansion problem"},
    {"3.0", "Other or undefined mail system status"},
    {"3.1", "Mail system full"},
    {"3.2", "System not accepting network messages"},
    {"3.3", "System not capable of selected features"},
    {"3.4", "Message too big for system"},
    {"3.5", "System incorrectly configured"},
    {"4.0", "Other or undefined network or routing status"},
    {"4.1", "No answer from host"},
    {"4.2", "Bad connection"},
    {"4.3", "Routing server failure"},
    {"4.4", "Unable to route"},
    {"4.5", "Network congestion"},
    {"4.6", "Routing loop detected"},
    {"4.7", "Delivery time expired"},
    {"5.0", "Other or undefined protocol status"},
    {"5.1", "Invalid command"},
    {"5.2", "Syntax error"},
    {"5.3", "Too many recipients"},
    {"5.4", "Invalid command arguments"},
    {"5.5", "Wrong protocol version"},
    {"6.0", "Other or undefined media error"},
    {"6.1", "Media not supported"},
    {"6.2", "Conversion required and prohibited"},
    {"6.3", "Conversion required but not supported"},
    {"6.4", "Conversion with loss performed"},
    {"6.5", "Conversion failed"},
    {"7.0", "Other or undefined security status"},
    {"7.1", "Delivery not authorized, message refused"},
    {"7.2", "Mailing list expansion prohibited"},
    {"7.3", "Security conversion required but not possible"},
    {"7.4", "Security features not supported"},
    {"7.5", "Cryptographic failure"},
    {"7.6", "Cryptographic algorithm not supported"},
    {"7.7", "Message integrity failure"},
}};

}  // namespace

EnhancedStatus parseEnhancedStatus(std::string_view line) {
    // Skips the code and its separator. For "550 5.1.1 User unknown" the rest is "5.1.1 User
    // unknown", so a is "5", b is "1", and c, cut at the blank, is "1", which gives {5, 1, 1}.
    std::string rest = line.size() > 4 ? std::string(line.substr(4)) : std::string();

    const std::string a = textutil::trim(textutil::textBefore(rest, "."));
    rest = textutil::trim(textutil::textAfter(rest, "."));
    // The class must be one non-zero digit; "0" fails as well, because digitsValue gives 0 for it.
    if (a.size() != 1 || digitsValue(a) == 0) {
        return {};
    }
    const std::string b = textutil::trim(textutil::textBefore(rest, "."));
    rest = textutil::trim(textutil::textAfter(rest, "."));
    if (b.empty() || b.size() > 3) {
        return {};
    }
    const std::string c = textutil::trim(textutil::textBefore(rest, " "));
    if (c.empty() || c.size() > 3) {
        return {};
    }
    return {digitsValue(a), digitsValue(b), digitsValue(c)};
}

std::string enhCodeString(const EnhancedStatus& status) {
    std::string result;
    switch (status.code1) {
        case 2:
            result = "Success-";
            break;
        case 4:
            result = "Persistent Transient Failure-";
            break;
        case 5:
            result = "Permanent Failure-";
            break;
        default:
            result =
                "??"
                "?-";
            break;
    }
    // For example, {5, 1, 1} looks up "1.1" and yields "Permanent Failure-Bad destination mailbox
    // address". A key that is not listed leaves only the class prefix.
    const std::string key = std::to_string(status.code2) + "." + std::to_string(status.code3);
    const auto* found =
        std::find_if(kStatusDescriptions.begin(), kStatusDescriptions.end(),
                     [&key](const StatusDescription& entry) { return entry.key == key; });
    if (found != kStatusDescriptions.end()) {
        result += found->text;
    }
    return result;
}

int replyCodeOf(std::string_view line) {
    // Only the first three bytes are read, so "25" and "2x0" both give 0.
    return line.size() < 3 ? 0 : digitsValue(line.substr(0, 3));
}

bool isContinuationLine(std::string_view line) {
    // True only when the first '-' sits right after the code: "250-SIZE" goes on, while "250 a-b"
    // ends the reply.
    return line.find('-') == 3;
}

StringList capabilitiesOf(const StringList& ehloReply) {
    StringList capabilities;
    // Starting at 1 skips the greeting line. Each later line loses its code and separator, so
    // "250-SIZE 1000" gives "SIZE 1000", and a line of four bytes or fewer gives an empty entry.
    for (std::size_t i = 1; i < ehloReply.size(); ++i) {
        const std::string& line = ehloReply[i];
        capabilities.push_back(line.size() > 4 ? line.substr(4) : std::string());
    }
    return capabilities;
}

std::string findCap(const StringList& capabilities, std::string_view value) {
    const int index = textutil::findItemStartingWith(value, capabilities);
    // Returns the whole capability with its parameters, or empty when the lookup reports a
    // negative index.
    return index < 0 ? std::string() : capabilities[static_cast<std::size_t>(index)];
}

ReplyCollector::Step ReplyCollector::addLine(std::string line) {
    // Each line is counted with the two bytes of its terminator.
    const std::size_t size = line.size() + 2;
    // A refused line is neither counted nor stored. With a limit of 1000 and 990 bytes so far, a
    // 9-byte line counts 11 and is refused.
    if (bytes_ + size > maxBytes_) {
        return Step::TooLarge;
    }
    bytes_ += size;
    const bool more = isContinuationLine(line);
    lines_.push_back(std::move(line));
    return more ? Step::More : Step::Complete;
}

}  // namespace lembrix::smtp
