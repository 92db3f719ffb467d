#pragma once

// One node of an outgoing message's part tree: its media type, transfer encoding, charsets,
// descriptive texts and raw content, and the three steps that turn it into text lines
// (encodePart, encodePartHeader, composeParts). Also the boundary generator and the
// extension-to-type table used for attachments.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "mime/charset.h"
#include "mime/lines.h"
#include "textutil/text.h"

namespace lembrix::mime {

enum class MimePrimary : std::uint8_t { MP_TEXT, MP_MULTIPART, MP_MESSAGE, MP_BINARY };

enum class MimeEncoding : std::uint8_t {
    ME_7BIT,
    ME_8BIT,
    ME_QUOTED_PRINTABLE,
    ME_BASE64,
    ME_UU,
    ME_XX,
};

// Content bytes shared between their owner (an attachment record, say) and the part, so that
// a large content is held once.
using SharedBytes = std::shared_ptr<const std::string>;

class MimePart {
  public:
    MimePart();
    ~MimePart();
    MimePart(const MimePart&) = delete;
    MimePart& operator=(const MimePart&) = delete;

    // Empties the content, texts and sub-parts; keeps lines(), defaultCharset(),
    // maxLineLength(), subLevel() and maxSubLevel().
    void clear();

    // Setting the primary type or the encoding text re-derives its code.
    void setPrimary(std::string value);
    [[nodiscard]] const std::string& primary() const { return primary_; }
    void setPrimaryCode(MimePrimary code) { primaryCode_ = code; }
    [[nodiscard]] MimePrimary primaryCode() const { return primaryCode_; }
    void setSecondary(std::string value) { secondary_ = std::move(value); }
    [[nodiscard]] const std::string& secondary() const { return secondary_; }
    void setEncoding(std::string value);
    [[nodiscard]] const std::string& encoding() const { return encoding_; }
    void setEncodingCode(MimeEncoding code) { encodingCode_ = code; }
    [[nodiscard]] MimeEncoding encodingCode() const { return encodingCode_; }

    [[nodiscard]] const std::string& defaultCharset() const { return defaultCharset_; }
    void setCharset(std::string value) { charset_ = std::move(value); }
    [[nodiscard]] const std::string& charset() const { return charset_; }
    // The charset the part is sent in, and the one its content and texts are held in.
    void setCharsetCode(CharsetCode code) { charsetCode_ = code; }
    [[nodiscard]] CharsetCode charsetCode() const { return charsetCode_; }
    void setTargetCharset(CharsetCode code) { targetCharset_ = code; }
    [[nodiscard]] CharsetCode targetCharset() const { return targetCharset_; }
    void setConvertCharset(bool convert) { convertCharset_ = convert; }
    [[nodiscard]] bool convertCharset() const { return convertCharset_; }

    void setDescription(std::string value) { description_ = std::move(value); }
    [[nodiscard]] const std::string& description() const { return description_; }
    void setDisposition(std::string value) { disposition_ = std::move(value); }
    [[nodiscard]] const std::string& disposition() const { return disposition_; }
    // Written verbatim: the caller supplies the angle brackets.
    void setContentId(std::string value) { contentId_ = std::move(value); }
    [[nodiscard]] const std::string& contentId() const { return contentId_; }
    void setBoundary(std::string value) { boundary_ = std::move(value); }
    [[nodiscard]] const std::string& boundary() const { return boundary_; }
    void setFileName(std::string value) { fileName_ = std::move(value); }
    [[nodiscard]] const std::string& fileName() const { return fileName_; }

    void setMaxLineLength(int length) { maxLineLength_ = length; }
    [[nodiscard]] int maxLineLength() const { return maxLineLength_; }
    [[nodiscard]] int subLevel() const { return subLevel_; }
    void setMaxSubLevel(int level) { maxSubLevel_ = level; }
    [[nodiscard]] int maxSubLevel() const { return maxSubLevel_; }

    // The raw content, in targetCharset() for text.
    void setDecodedContent(std::string bytes);
    void setDecodedContent(SharedBytes bytes);
    [[nodiscard]] std::string_view decodedContent() const;

    [[nodiscard]] const LineList& lines() const { return lines_; }
    [[nodiscard]] const LineList& partBody() const { return partBody_; }
    [[nodiscard]] const textutil::StringList& headers() const { return headers_; }
    void setHeaders(textutil::StringList headers) { headers_ = std::move(headers); }
    [[nodiscard]] textutil::StringList& prePart() { return prePart_; }
    [[nodiscard]] textutil::StringList& postPart() { return postPart_; }

    // A new child, appended, with this part's default charset and the next level.
    MimePart& addSubPart();
    [[nodiscard]] std::size_t subPartCount() const { return subParts_.size(); }
    // nullptr when index is not below subPartCount().
    [[nodiscard]] MimePart* subPart(std::size_t index);
    void deleteSubPart(std::size_t index);
    void clearSubParts() { subParts_.clear(); }

    // Content -> partBody(), converting text content to charsetCode() when asked.
    void encodePart();
    // The part's Content-* lines -> headers().
    void encodePartHeader();
    // Folded headers, blank line, then body or sub-parts between boundary lines -> lines().
    void composeParts();

    // Sets primary() and secondary() from the extension of a file name or path;
    // application/octet-stream for an unknown one.
    void mimeTypeFromExt(std::string_view fileName);

  private:
    std::string primary_;
    MimePrimary primaryCode_ = MimePrimary::MP_TEXT;
    std::string secondary_;
    std::string encoding_;
    MimeEncoding encodingCode_ = MimeEncoding::ME_7BIT;
    std::string defaultCharset_;
    std::string charset_;
    CharsetCode charsetCode_ = CharsetCode::ISO_8859_1;
    CharsetCode targetCharset_;
    std::string description_;
    std::string disposition_;
    std::string contentId_;
    std::string boundary_;
    std::string fileName_;
    LineList lines_;
    LineList partBody_;
    textutil::StringList headers_;
    textutil::StringList prePart_;
    textutil::StringList postPart_;
    SharedBytes decoded_;
    std::vector<std::unique_ptr<MimePart>> subParts_;
    int maxLineLength_ = 78;
    int subLevel_ = 0;
    int maxSubLevel_ = -1;
    bool convertCharset_ = true;
};

// Where a boundary's two numbers come from.
class BoundarySource {
  public:
    virtual ~BoundarySource() = default;
    // A millisecond tick that differs from the tick of the previous boundary made from this
    // source, so that two boundaries never share it.
    [[nodiscard]] virtual std::uint32_t nextTick() = 0;
    // Uniform in 0..2147483646.
    [[nodiscard]] virtual std::uint32_t nextRandom() = 0;
};

// Ticks from a millisecond clock, random values from a generator seeded from the system. Each
// tick is handed out once, and never waited for: while the clock still shows the tick of the
// previous boundary (or one before it), nextTick hands out the tick after that boundary's, so a
// burst of messages composed within one millisecond runs ahead of the clock by as many ticks
// as it has messages, and the clock catches up. Usable from several threads at once.
class ClockBoundarySource final : public BoundarySource {
  public:
    struct Clock {
        std::function<std::uint32_t()> read;  // the current tick
    };

    ClockBoundarySource();  // textutil's monotonic tick
    explicit ClockBoundarySource(Clock clock);

    [[nodiscard]] std::uint32_t nextTick() override;
    [[nodiscard]] std::uint32_t nextRandom() override;

  private:
    Clock clock_;
    std::mutex mutex_;
    std::mt19937 generator_;
    bool issued_ = false;
    std::uint32_t lastTick_ = 0;
};

// The process's one ClockBoundarySource on the monotonic clock: no two boundaries made in this
// process share a tick.
[[nodiscard]] std::shared_ptr<BoundarySource> systemBoundarySource();

// Tick as 8 upper-case hex digits, "_", the random value as 8, "_Lembrix_boundary": 34 chars.
[[nodiscard]] std::string makeBoundary(BoundarySource& source);
[[nodiscard]] std::string makeBoundary();

}  // namespace lembrix::mime
