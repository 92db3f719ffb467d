/*
 * Owns the root part, the header object and the composed lines. Parts are obtained through
 * addPart, which clears the part it returns; a null parent reuses the root. encodeMessage builds
 * the message header lines, appends the root's own content lines picked from its existing header
 * list, and replaces the root's headers with that block. It then composes the whole tree into
 * lines_. The root's content lines must therefore already be encoded (by encodePartHeader) when
 * encodeMessage runs. Boundaries come from a shared source that callers may replace.
 */
#include "mime/message.h"

#include <array>
#include <stdexcept>

namespace lembrix::mime {

MimeMessage::MimeMessage() : MimeMessage(std::make_unique<MessageHeader>()) {}

MimeMessage::MimeMessage(std::unique_ptr<MessageHeader> header)
    : header_(std::move(header)), boundarySource_(systemBoundarySource()) {
    // Every member that uses the header dereferences it without a check, so null is refused here.
    if (!header_) {
        throw std::invalid_argument("MimeMessage: a header is required");
    }
}

MimeMessage::~MimeMessage() = default;

void MimeMessage::setBoundarySource(std::shared_ptr<BoundarySource> source) {
    // addPartMultipart dereferences the source, so null is refused here.
    if (!source) {
        throw std::invalid_argument("MimeMessage: a boundary source is required");
    }
    boundarySource_ = std::move(source);
}

void MimeMessage::clear() {
    messagePart_.clear();
    lines_.clear();
    header_->clear();
}

MimePart& MimeMessage::addPart(MimePart* parent) {
    // With a null parent the root is returned and cleared, which discards every earlier child and
    // field of the root.
    MimePart& part = parent != nullptr ? parent->addSubPart() : messagePart_;
    part.clear();
    return part;
}

MimePart& MimeMessage::addPartMultipart(std::string_view multipartType, MimePart* parent) {
    MimePart& part = addPart(parent);
    part.setPrimary("Multipart");
    part.setSecondary(std::string(multipartType));
    part.setDescription("Multipart message");
    part.setBoundary(makeBoundary(*boundarySource_));
    part.encodePartHeader();
    return part;
}

void MimeMessage::encodeMessage() {
    textutil::StringList block;
    header_->encodeHeaders(block);

    // The root's own content lines follow the message header lines, in this fixed order.
    static constexpr std::array<std::string_view, 5> kContentPrefixes = {
        "CONTENT-TYPE", "CONTENT-DESCRIPTION", "CONTENT-DISPOSITION", "CONTENT-ID",
        "CONTENT-TRANSFER-ENCODING"};
    const textutil::StringList& rootHeaders = messagePart_.headers();
    for (std::string_view prefix : kContentPrefixes) {
        // Only the first line found for each prefix is kept; any other root line is dropped when
        // the headers are replaced below.
        const int index = textutil::findItemStartingWith(prefix, rootHeaders);
        if (index >= 0) {
            block.push_back(rootHeaders[static_cast<std::size_t>(index)]);
        }
    }
    // From here on the root's header list holds the message header lines as well as its content
    // lines.
    messagePart_.setHeaders(std::move(block));
    messagePart_.composeParts();
    // Copying the list shares the composed blocks instead of copying their text.
    lines_ = messagePart_.lines();
}

}  // namespace lembrix::mime
