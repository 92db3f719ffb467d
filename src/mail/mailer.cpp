#include "mail/mailer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>

#include "mime/inlinewords.h"
#include "textutil/codecs.h"
#include "textutil/maildate.h"

namespace lembrix::mail {

namespace {

bool isControl(unsigned char c) {
    return c < 32 || c == 127;
}

// Display names lose their control characters, so none can break a header line.
std::string withoutControls(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (!isControl(static_cast<unsigned char>(c))) {
            clean += c;
        }
    }
    return clean;
}

// A bare address goes into headers and SMTP commands as it is: it must not be able to end a
// line or an angle-bracket pair, and it cannot be encoded, so it is ASCII.
void checkBareAddress(std::string_view address) {
    for (char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (isControl(byte) || byte > 127 || c == '<' || c == '>') {
            throw InvalidAddress("Invalid e-mail address \"" + textutil::printableText(address) +
                                 "\": it must not contain control characters, characters "
                                 "outside ASCII, \"<\" or \">\"");
        }
    }
}

// A recipient's address is checked as a bare address, and an entry that names none ("Ana <>")
// is refused rather than sent to an empty path.
void checkRecipientAddress(std::string_view address, std::string_view entry) {
    if (textutil::trim(address).empty()) {
        throw InvalidAddress("Invalid e-mail address \"" + textutil::printableText(entry) +
                             "\": it names no address");
    }
    checkBareAddress(address);
}

// The Content-ID an HTML text refers to as "cid:<description>". It is a header's message
// identifier, so it is one ASCII line: a description's control and 8-bit bytes are written as
// %HH, the way a "cid:" URL carries them. A long one is folded onto a line of its own, and one
// too long even for that gets none (empty): the part still goes, as an attachment a reader lists.
std::string contentIdFor(std::string_view description) {
    static constexpr std::size_t kRoom = 998 - std::string_view(" <>").size();
    const std::string id = textutil::hexEscape(description, '%', textutil::nonAsciiBytes());
    return id.size() > kRoom ? std::string() : "<" + id + ">";
}

std::string fileNameWithoutDirectory(const std::string& fileName) {
    const std::size_t separator = fileName.find_last_of("/\\");
    return separator == std::string::npos ? fileName : fileName.substr(separator + 1);
}

std::string joinedWithCrLf(const textutil::StringList& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// The rest of a stream; sizeHint (the expected size, or 0) saves the regrowth of the buffer.
std::string readAll(std::istream& in, std::uintmax_t sizeHint) {
    std::string content;
    content.reserve(static_cast<std::size_t>(sizeHint));
    std::array<char, 64 * 1024> chunk{};
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
        content.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    return content;
}

// "file_" + hhnnsszzz of the current local time.
std::string timeStampedName() {
    const textutil::LocalDateTime now = textutil::localNow();
    std::array<char, 16> stamp{};
    std::snprintf(stamp.data(), stamp.size(), "%02d%02d%02d%03d", now.hour, now.minute, now.second,
                  now.millisecond);
    return "file_" + std::string(stamp.data());
}

}  // namespace

MailAttachment::MailAttachment(std::string fileName, std::string description,
                               AttachmentDisposition disposition, std::string content)
    : fileName_(std::move(fileName)),
      description_(std::move(description)),
      disposition_(disposition),
      content_(std::make_shared<const std::string>(std::move(content))) {}

Mailer::Mailer() = default;

void Mailer::setAttempts(std::uint8_t attempts) {
    attempts_ = attempts <= 1 ? 1 : attempts;
}

void Mailer::setFrom(std::string address) {
    checkBareAddress(address);
    from_ = std::move(address);
}

void Mailer::mailProcess(MailStatus status) {
    if (onMailProcess) {
        onMailProcess(*this, status);
    }
}

void Mailer::deliverException(const Error& error) {
    if (onMailException) {
        bool throwIt = true;
        onMailException(*this, error, throwIt);
        if (!throwIt) {
            throw SilentAbort();
        }
    }
    throw error;
}

void Mailer::addAddressList(const std::string& text, textutil::StringList& list) {
    // Each piece becomes one entry of the list's own form, so that the address the envelope and
    // the headers use is the one in the piece and a name is never read for an address. All
    // pieces are checked before any is added, so a refused text adds nothing.
    textutil::StringList entries;
    for (const std::string& piece : textutil::splitAddressList(text)) {
        if (std::any_of(piece.begin(), piece.end(),
                        [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
            checkBareAddress(piece);
        }
        const textutil::MailboxEntry parts = textutil::splitMailboxEntry(piece);
        checkRecipientAddress(parts.address, piece);
        entries.push_back(textutil::mailboxEntry(parts.name, parts.address));
    }
    list.insert(list.end(), entries.begin(), entries.end());
}

void Mailer::addNamedOrList(const std::string& email, const std::string& name,
                            textutil::StringList& list) {
    const std::string cleanName = withoutControls(name);
    if (textutil::trim(cleanName).empty()) {
        addAddressList(email, list);
        return;
    }
    checkRecipientAddress(email, email);
    list.push_back(textutil::mailboxEntry(cleanName, email));
}

void Mailer::addAddress(const std::string& email, const std::string& name) {
    addNamedOrList(email, name, mimeMessage_.header().toList());
}

void Mailer::addReplyTo(const std::string& email, const std::string& name) {
    addNamedOrList(email, name, replyTo_);
}

void Mailer::addCC(const std::string& email, const std::string& name) {
    addNamedOrList(email, name, mimeMessage_.header().ccList());
}

void Mailer::addBCC(const std::string& email) {
    addAddressList(email, bcc_);
}

void Mailer::appendAttachment(std::string fileName, std::string description,
                              AttachmentDisposition disposition, std::string content) {
    attachments_.emplace_back(std::move(fileName), std::move(description), disposition,
                              std::move(content));
}

void Mailer::addAttachment(const std::string& fileName, const std::string& description,
                           AttachmentDisposition disposition) {
    std::error_code ignored;
    if (fileName.empty() || !std::filesystem::is_regular_file(fileName, ignored)) {
        deliverException(Error("Add Attachment: File not Exists."));
    }
    std::ifstream file(fileName, std::ios::binary);
    if (!file) {
        deliverException(Error("Add Attachment: File not Exists."));
    }
    const std::uintmax_t size = std::filesystem::file_size(fileName, ignored);
    std::string content = readAll(file, size == static_cast<std::uintmax_t>(-1) ? 0 : size);
    appendAttachment(fileName,
                     description.empty() ? fileNameWithoutDirectory(fileName) : description,
                     disposition, std::move(content));
}

void Mailer::addAttachment(std::istream* stream, const std::string& description,
                           AttachmentDisposition disposition) {
    if (stream == nullptr) {
        deliverException(Error("Add Attachment: Access Violation."));
    }
    stream->clear();
    stream->seekg(0);
    addAttachmentBytes(readAll(*stream, 0), description, disposition);
}

void Mailer::addAttachmentBytes(std::string content, const std::string& description,
                                AttachmentDisposition disposition) {
    const std::string name = textutil::trim(description).empty() ? timeStampedName() : description;
    appendAttachment(name, name, disposition, std::move(content));
}

void Mailer::clear() {
    attachments_.clear();
    mimeMessage_.clear();
    replyTo_.clear();
    bcc_.clear();
    body_.clear();
    altBody_.clear();
    subject_.clear();
}

std::string Mailer::senderText() const {
    const std::string name = withoutControls(fromName_);
    return textutil::mailboxEntry(textutil::trim(name).empty() ? std::string() : name, from_);
}

void Mailer::giveCharsets(mime::MimePart& part) const {
    part.setCharsetCode(defaultCharset_);
    part.setTargetCharset(textCharset_);
    part.setConvertCharset(defaultCharset_ != textCharset_);
}

void Mailer::addTextPart(mime::MimePart& parent, const textutil::StringList& lines,
                         const char* subtype, const char* description) {
    mime::MimePart& part = mimeMessage_.addPart(&parent);
    std::string content;
    for (const std::string& line : lines) {
        content += mime::textToCharset(line, textCharset_);
        content += "\r\n";
    }
    part.setDecodedContent(std::move(content));
    part.setPrimary("text");
    part.setSecondary(subtype);
    part.setDescription(description);
    part.setDisposition("inline");
    giveCharsets(part);
    part.setEncodingCode(mime::MimeEncoding::ME_BASE64);
    part.encodePart();
    part.encodePartHeader();
}

void Mailer::buildMimeMessage() {
    if (onBeforeMailProcess) {
        onBeforeMailProcess(*this);
    }
    mailProcess(MailStatus::pmsStartProcess);
    mailProcess(MailStatus::pmsConfigHeaders);

    mime::MessageHeader& header = mimeMessage_.header();
    header.setCharsetCode(defaultCharset_);
    header.setTargetCharset(textCharset_);
    header.setSubject(subject_);
    header.setPriority(priority_);
    const std::string sender = senderText();
    header.setFrom(sender);
    if (!replyTo_.empty()) {
        // Only the addresses go out on the Reply-To line, so only they are handed over.
        textutil::StringList addresses;
        for (const std::string& entry : replyTo_) {
            addresses.push_back(textutil::splitMailboxEntry(entry).address);
        }
        header.setReplyTo(textutil::delimitedText(addresses, ';', '"'));
    }
    // The notification lines name the sender the way the From line does: encoded words, never
    // raw 8-bit text.
    const std::string renderedSender =
        mime::inlineCodeAddress(sender, textCharset_, defaultCharset_);
    auto& custom = header.customHeaders();
    if (readingConfirmation_) {
        custom.insert(custom.begin(), "Disposition-Notification-To: " + renderedSender);
    }
    if (deliveryConfirmation_) {
        custom.insert(custom.begin(), "Return-Receipt-To: " + renderedSender);
    }
    header.setXMailer("Lembrix Mailer");
    mailProcess(MailStatus::pmsAddingMimeParts);

    const bool alternative = isHTML_ && !body_.empty() && !altBody_.empty();
    mime::MimePart* parent =
        &mimeMessage_.addPartMultipart(alternative ? "alternative" : "mixed", nullptr);
    giveCharsets(*parent);

    if (!altBody_.empty()) {
        addTextPart(*parent, altBody_, "plain", "Message text");
    }
    if (alternative) {
        parent = &mimeMessage_.addPartMultipart("related", parent);
        giveCharsets(*parent);
    }
    if (isHTML_ && !body_.empty()) {
        addTextPart(*parent, body_, "html", "HTML text");
    }

    const std::string bodyText = textutil::asciiLower(joinedWithCrLf(body_));
    for (const MailAttachment& attachment : attachments_) {
        std::string reference = textutil::asciiLower(attachment.description());
        reference.insert(0, 1, ':');
        const bool referenced = bodyText.find(reference) != std::string::npos;
        mime::MimePart& part = mimeMessage_.addPart(parent);
        part.setDecodedContent(attachment.sharedContent());
        part.setDescription(attachment.description());
        part.setDisposition(
            attachment.disposition() == AttachmentDisposition::adInline ? "inline" : "attachment");
        if (isHTML_ && referenced) {
            part.setContentId(contentIdFor(attachment.description()));
        }
        part.setFileName(fileNameWithoutDirectory(attachment.fileName()));
        part.setEncodingCode(mime::MimeEncoding::ME_BASE64);
        part.setPrimaryCode(mime::MimePrimary::MP_BINARY);
        part.setCharsetCode(textCharset_);
        part.setTargetCharset(textCharset_);
        part.setConvertCharset(false);
        part.mimeTypeFromExt(attachment.fileName());
        part.encodePart();
        part.encodePartHeader();
    }

    mimeMessage_.encodeMessage();
    messageLines_ = mimeMessage_.lines();
}

void Mailer::saveToFile(const std::string& fileName) {
    buildMimeMessage();
    if (!fileName.empty()) {
        std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
        messageLines_.writeTo(file);
        file.close();
        if (!file) {
            throw Error("Cannot write the message to \"" + fileName + "\"");
        }
    }
    clear();
}

bool Mailer::saveToStream(std::ostream& stream) const {
    try {
        messageLines_.writeTo(stream);
        return static_cast<bool>(stream);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace lembrix::mail
