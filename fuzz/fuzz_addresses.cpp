// Recipient lists typed as one line, and the addresses taken out of their entries. Input: a
// mode byte, then
//   even mode: any text, given to the mail component as a recipient list;
//   odd mode:  a delimiter byte (",", ";" or "|" by its value modulo 3), then entries, one a
//              line, each "name<TAB>address" or "address"; the entries are written as a user
//              types them ("name" <address>) and the list is given to the mail component.
// Every entry must name exactly the address it was given, no entry may be empty, and a list
// split, joined and split again is the same list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzcheck.h"
#include "mail/mailer.h"
#include "textutil/text.h"

using namespace lembrix;
using lembrix::fuzz::check;

namespace {

struct Entry {
    std::string name;
    std::string address;
};

// A plain address: letters, digits and ".@_+-".
std::string plainAddress(std::string_view text) {
    std::string address;
    for (const char c : text) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || std::string_view(".@_+-").find(c) != std::string_view::npos) {
            address += c;
        }
    }
    return address;
}

// A display name as a user types it between quotes: no quote, angle bracket, backslash or
// control character (names holding those are a question of their own).
std::string plainName(std::string_view text) {
    std::string name;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte != 127 &&
            std::string_view("\"<>\\").find(c) == std::string_view::npos) {
            name += c;
        }
    }
    return textutil::trim(name).empty() ? std::string{} : name;
}

textutil::StringList split(std::string_view text, char delimiter) {
    textutil::StringList list;
    textutil::addDelimitedList(text, delimiter, list, '"');
    return list;
}

// Split, join, split: the same list; and a list of the component joins and splits back.
void checkRoundTrips(std::string_view text, const textutil::StringList& replyTo) {
    for (const char delimiter : {',', ';', '|'}) {
        const textutil::StringList once = split(text, delimiter);
        const textutil::StringList twice =
            split(textutil::delimitedText(once, delimiter, '"'), delimiter);
        check(twice == once, "a split list joins and splits back to itself", text);
    }
    check(split(textutil::delimitedText(replyTo, ';', '"'), ';') == replyTo,
          "the reply-to list joins and splits back", text);
}

void checkEntries(const textutil::StringList& entries, std::string_view text) {
    for (const std::string& entry : entries) {
        check(!textutil::trim(entry).empty(), "no empty entry", text);
        check(!textutil::extractMailAddress(entry).empty(), "every entry names an address", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t mode = input.byte();

    if (mode % 2 == 0) {
        const std::string text(input.rest());
        mail::Mailer mailer;
        try {
            mailer.addAddress(text);
            mailer.addReplyTo(text);
            mailer.addBCC(text);
        } catch (const Error&) {
            return 0;  // an address the SMTP commands could not carry is refused
        }
        checkEntries(mailer.mimeMessage().header().toList(), text);
        checkEntries(mailer.bcc(), text);
        checkRoundTrips(text, mailer.replyTo());
        return 0;
    }

    static constexpr std::string_view kDelimiters = ",;|";
    const char delimiter = kDelimiters[input.byte() % 3];
    std::vector<Entry> entries;
    while (!input.empty()) {
        const std::string line = input.field('\n');
        const std::size_t tab = line.find('\t');
        Entry entry;
        entry.address = plainAddress(tab == std::string::npos ? line : line.substr(tab + 1));
        entry.name = tab == std::string::npos ? std::string{} : plainName(line.substr(0, tab));
        if (!entry.address.empty()) {
            entries.push_back(std::move(entry));
        }
    }
    if (entries.empty()) {
        return 0;
    }
    std::string text;
    for (const Entry& entry : entries) {
        if (!text.empty()) {
            text += delimiter;
            text += ' ';
        }
        text +=
            entry.name.empty() ? entry.address : "\"" + entry.name + "\" <" + entry.address + ">";
    }

    mail::Mailer mailer;
    mailer.addAddress(text);
    mailer.addReplyTo(text);
    const textutil::StringList& to = mailer.mimeMessage().header().toList();
    check(to.size() == entries.size(), "one entry per address given", text);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        check(textutil::extractMailAddress(to[i]) == entries[i].address,
              "every entry names exactly the address it was given", to[i]);
    }
    checkEntries(to, text);
    checkRoundTrips(text, mailer.replyTo());
    return 0;
}
