#pragma once

// The outgoing message: its header, its part tree and the composed text lines.

#include <memory>
#include <string_view>

#include "mime/header.h"
#include "mime/lines.h"
#include "mime/part.h"

namespace lembrix::mime {

class MimeMessage {
  public:
    MimeMessage();
    // Plugs in a header of a derived class.
    explicit MimeMessage(std::unique_ptr<MessageHeader> header);
    virtual ~MimeMessage();
    MimeMessage(const MimeMessage&) = delete;
    MimeMessage& operator=(const MimeMessage&) = delete;

    // Empties the part tree, the lines and the header (the date included).
    virtual void clear();
    // Header lines, the root's content lines, then the composed part tree -> lines().
    virtual void encodeMessage();

    // A cleared part: a new child of `parent`, or the root itself when parent is null.
    MimePart& addPart(MimePart* parent);
    // addPart, typed Multipart/<multipartType> with a fresh boundary and its header encoded.
    MimePart& addPartMultipart(std::string_view multipartType, MimePart* parent);

    [[nodiscard]] MimePart& messagePart() { return messagePart_; }
    [[nodiscard]] const MimePart& messagePart() const { return messagePart_; }
    [[nodiscard]] MessageHeader& header() { return *header_; }
    [[nodiscard]] const MessageHeader& header() const { return *header_; }
    [[nodiscard]] const LineList& lines() const { return lines_; }

    void setBoundarySource(std::shared_ptr<BoundarySource> source);

  private:
    MimePart messagePart_;
    LineList lines_;
    std::unique_ptr<MessageHeader> header_;
    std::shared_ptr<BoundarySource> boundarySource_;
};

}  // namespace lembrix::mime
