/*
 * Each MimePart holds its type, encoding and charsets, its decoded content, its header lines and
 * its child parts. encodePart turns the content into body lines according to the encoding code.
 * encodePartHeader builds the header lines from the fields. composeParts folds the headers and
 * joins the body lines, recursing into children for multipart and message parts. Each part needs
 * encodePart and encodePartHeader before the root's composeParts runs. Boundaries join an
 * ever-increasing tick and a random number, both drawn under one mutex.
 */
#include "mime/part.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <utility>

#include "mime/inlinewords.h"
#include "textutil/codecs.h"
#include "textutil/ticks.h"

namespace lembrix::mime {

namespace {

// Base64 lines carry 54 content bytes, so every line but the last is 72 characters long.
constexpr std::size_t kBase64LineChars = 72;

// 1-based position of the last needle lying wholly within the first `limit` characters of text,
// 0 when there is none.
std::size_t lastPositionBefore(std::string_view needle, std::string_view text, std::size_t limit) {
    const std::size_t index = textutil::findLastBefore(needle, text, limit);
    // Being 1-based, 0 can mean "none"; callers subtract 1 to get the 0-based index of the needle.
    return index == std::string_view::npos ? 0 : index + 1;
}

// Splits bytes into lines at CR LF, CR or LF; a final line break does not open an empty line.
std::vector<std::string_view> splitLines(std::string_view bytes) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        // A CR LF pair counts as one break: "a\r\n\r\nb" gives "a", "", "b", while "a\n" gives
        // only "a" and empty input gives no line.
        const std::size_t brk = bytes.find_first_of("\r\n", start);
        if (brk == std::string_view::npos) {
            lines.push_back(bytes.substr(start));
            break;
        }
        lines.push_back(bytes.substr(start, brk - start));
        start = brk + 1;
        if (bytes[brk] == '\r' && start < bytes.size() && bytes[start] == '\n') {
            ++start;
        }
    }
    return lines;
}

// Cuts one escaped line into pieces; every piece but the last ends with a "=" soft break.
void appendQuotedPrintable(std::string_view item, std::size_t maxLength,
                           std::vector<std::string>& out) {
    const std::string escaped = textutil::quotedPrintableEscape(item);
    std::string_view rest(escaped);
    // An empty line still yields one empty output line, so blank lines of a text survive.
    if (rest.empty()) {
        out.emplace_back();
        return;
    }
    while (!rest.empty()) {
        if (rest.size() < maxLength) {
            out.emplace_back(rest);
            return;
        }
        // Cuts before the later of the last "=" and the last blank within maxLength. Cutting
        // before "=" keeps an "=XX" escape in one piece; cutting before a blank moves it to the
        // start of the next piece. Example: maxLength 76, 100 escaped characters, last "=" at
        // index 70 and last blank at 40 give d1 = 71 and d2 = 41. The cut is 70, so a 70-character
        // piece plus "=" goes out and the 30 remaining characters follow whole.
        const std::size_t d1 = lastPositionBefore("=", rest, maxLength);
        const std::size_t d2 = lastPositionBefore(" ", rest, maxLength);
        std::size_t cut = maxLength;
        if (d1 > d2) {
            cut = d1 - 1;
        } else if (d2 > 0) {
            cut = d2 - 1;
        }
        // A needle at index 0 would give an empty piece and no progress, so the cut falls back to
        // maxLength.
        if (cut == 0) {
            cut = maxLength;
        }
        std::string piece(rest.substr(0, cut));
        rest.remove_prefix(std::min(cut, rest.size()));
        if (!rest.empty()) {
            piece += '=';
        }
        out.push_back(std::move(piece));
    }
}

// Folds one logical header line at "; ", ", " or a blank so that pieces stay under maxLength
// where the text allows; a continuation line begins with the separator's blank.
void appendFolded(std::string_view line, std::size_t maxLength, LineList& out) {
    std::string_view rest = line;
    while (!rest.empty()) {
        if (rest.size() < maxLength) {
            out.push_back(rest);
            return;
        }
        // A separator is chosen by kind, not by position: "; " before ", " before a bare blank. ";
        // " and ", " keep their punctuation on the current piece; a bare blank starts the next
        // one.
        const std::size_t d1 = lastPositionBefore("; ", rest, maxLength);
        const std::size_t d2 = lastPositionBefore(" ", rest, maxLength);
        const std::size_t d3 = lastPositionBefore(", ", rest, maxLength);
        std::size_t cut = 0;
        // A separator at index 0 would give an empty piece, so there is none to use. The line is
        // then cut at its first later blank, or goes out whole even when too long.
        if (d1 <= 1 && d2 <= 1 && d3 <= 1) {
            const std::size_t blank = rest.find(' ', 1);
            cut = blank == std::string_view::npos ? rest.size() : blank;
        } else if (d1 > 0) {
            // Example with maxLength 30: "Content-type: text/plain; charset=utf-8" has "; " at
            // index 24, so d1 = 25. The piece is "Content-type: text/plain;" and " charset=utf-8"
            // follows as the next line.
            cut = d1;
        } else if (d3 > 0) {
            cut = d3;
        } else {
            cut = d2 - 1;
        }
        out.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut);
    }
}

// A parameter value as a quoted-string: a '"' of the name is escaped, so that it cannot end the
// value and start parameters of its own.
std::string quotedFileName(const std::string& fileName, CharsetCode source, CharsetCode target) {
    // Either the unchanged name or its encoded words ends up inside the quotes.
    return textutil::quotedString(inlineCodeInQuotes(fileName, source, target));
}

struct MimeTypeRow {
    std::string_view key;
    std::string_view primary;
    std::string_view secondary;
};

// Keys are upper-case extensions without the dot, compared exactly with the key mimeTypeFromExt
// builds; the first matching row wins. Primary and secondary values are written into the header as
// they stand here.
constexpr std::array kMimeTypeTable = {
    MimeTypeRow{"HTML", "text", "html"},
    MimeTypeRow{"HTM", "text", "html"},
    MimeTypeRow{"SHTML", "text", "html"},
    MimeTypeRow{"CSS", "text", "css"},
    MimeTypeRow{"XML", "text", "xml"},
    MimeTypeRow{"MML", "text", "mathml"},
    MimeTypeRow{"TXT", "text", "plain"},
    MimeTypeRow{"JAD", "text", "vnd.sun.j2me.app-descriptor"},
    MimeTypeRow{"WML", "text", "vnd.wap.wml"},
    MimeTypeRow{"HTC", "text", "x-component"},
    MimeTypeRow{"WBMP", "image", "vnd.wap.wbmp"},
    MimeTypeRow{"ICO", "image", "x-icon"},
    MimeTypeRow{"JNG", "image", "x-jng"},
    MimeTypeRow{"SVG", "image", "svg+xml"},
    MimeTypeRow{"BMP", "image", "x-ms-bmp"},
    MimeTypeRow{"GIF", "image", "GIF"},
    MimeTypeRow{"JPEG", "image", "JPEG"},
    MimeTypeRow{"JPG", "image", "JPEG"},
    MimeTypeRow{"PNG", "image", "PNG"},
    MimeTypeRow{"TIF", "image", "TIFF"},
    MimeTypeRow{"TIFF", "image", "TIFF"},
    MimeTypeRow{"AU", "audio", "basic"},
    MimeTypeRow{"SND", "audio", "basic"},
    MimeTypeRow{"MID", "audio", "midi"},
    MimeTypeRow{"MP2", "audio", "mpeg"},
    MimeTypeRow{"MP3", "audio", "mpeg"},
    MimeTypeRow{"RA", "audio", "x-realaudio"},
    MimeTypeRow{"WAV", "audio", "x-wav"},
    MimeTypeRow{"AVI", "video", "x-msvideo"},
    MimeTypeRow{"MOV", "video", "quicktime"},
    MimeTypeRow{"QT", "video", "quicktime"},
    MimeTypeRow{"MPEG", "video", "MPEG"},
    MimeTypeRow{"MPG", "video", "MPEG"},
    MimeTypeRow{"JS", "application", "x-javascript"},
    MimeTypeRow{"ATOM", "application", "atom+xml"},
    MimeTypeRow{"RSS", "application", "rss+xml"},
    MimeTypeRow{"JAR", "application", "java-archive"},
    MimeTypeRow{"WAR", "application", "java-archive"},
    MimeTypeRow{"EAR", "application", "java-archive"},
    MimeTypeRow{"HQX", "application", "mac-binhex40"},
    MimeTypeRow{"EPS", "application", "postscript"},
    MimeTypeRow{"AI", "application", "postscript"},
    MimeTypeRow{"PS", "application", "Postscript"},
    MimeTypeRow{"DOC", "application", "MSWord"},
    MimeTypeRow{"DOCX", "application",
                "vnd.openxmlformats-officedocument.wordprocessingml.document"},
    MimeTypeRow{"DOTX", "application",
                "vnd.openxmlformats-officedocument.wordprocessingml.template"},
    MimeTypeRow{"XLS", "application", "vnd.ms-excel"},
    MimeTypeRow{"XLAM", "application", "vnd.ms-excel.addin.macroEnabled.12"},
    MimeTypeRow{"XLSB", "application", "vnd.ms-excel.sheet.binary.macroEnabled.12"},
    MimeTypeRow{"XLSX", "application", "vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    MimeTypeRow{"XLTX", "application", "vnd.openxmlformats-officedocument.spreadsheetml.template"},
    MimeTypeRow{"PPT", "application", "vnd.ms-powerpoint"},
    MimeTypeRow{"PPTX", "application",
                "vnd.openxmlformats-officedocument.presentationml.presentation"},
    MimeTypeRow{"PPSX", "application",
                "vnd.openxmlformats-officedocument.presentationml.slideshow"},
    MimeTypeRow{"POTX", "application", "vnd.openxmlformats-officedocument.presentationml.template"},
    MimeTypeRow{"WMLC", "application", "vnd.wap.wmlc"},
    MimeTypeRow{"XHTML", "application", "vnd.wap.xhtml+xml"},
    MimeTypeRow{"KML", "application", "vnd.google-earth.kml+xml"},
    MimeTypeRow{"KMZ", "application", "vnd.google-earth.kmz"},
    MimeTypeRow{"7Z", "application", "x-7z-compressed"},
    MimeTypeRow{"TGZ", "application", "x-tar"},
    MimeTypeRow{"GZ", "application", "x-gzip"},
    MimeTypeRow{"BZ2", "application", "x-bzip2"},
    MimeTypeRow{"CCO", "application", "x-cocoa"},
    MimeTypeRow{"JARDIFF", "application", "x-java-archive-diff"},
    MimeTypeRow{"JNLP", "application", "x-java-jnlp-file"},
    MimeTypeRow{"RUN", "application", "x-makeself"},
    MimeTypeRow{"PL", "application", "x-perl"},
    MimeTypeRow{"PM", "application", "x-perl"},
    MimeTypeRow{"PRC", "application", "x-pilot"},
    MimeTypeRow{"PDB", "application", "x-pilot"},
    MimeTypeRow{"RAR", "application", "x-rar-compressed"},
    MimeTypeRow{"RPM", "application", "x-redhat-package-manager"},
    MimeTypeRow{"SEA", "application", "x-sea"},
    MimeTypeRow{"SWF", "application", "x-shockwave-flash"},
    MimeTypeRow{"SIT", "application", "x-stuffit"},
    MimeTypeRow{"TCL", "application", "x-tcl"},
    MimeTypeRow{"TK", "application", "x-tcl"},
    MimeTypeRow{"DER", "application", "x-x509-ca-cert"},
    MimeTypeRow{"PEM", "application", "x-x509-ca-cert"},
    MimeTypeRow{"CRT", "application", "x-x509-ca-cert"},
    MimeTypeRow{"XPI", "application", "x-xpinstall"},
    MimeTypeRow{"DTD", "application", "xml-dtd"},
    MimeTypeRow{"PDF", "application", "PDF"},
    MimeTypeRow{"RTF", "application", "RTF"},
    MimeTypeRow{"WPD", "application", "Wordperfect5.1"},
    MimeTypeRow{"ZIP", "application", "ZIP"},
};

}  // namespace

MimePart::MimePart()
    : defaultCharset_(mimeCharsetName(systemCharset())), targetCharset_(systemCharset()) {}

MimePart::~MimePart() = default;

// Keeps defaultCharset_, the nesting levels and the line length, so a cleared child stays at its
// depth. Destroying the children leaves earlier references from addSubPart dangling.
void MimePart::clear() {
    primary_.clear();
    encoding_.clear();
    charset_.clear();
    secondary_.clear();
    disposition_.clear();
    contentId_.clear();
    description_.clear();
    boundary_.clear();
    fileName_.clear();
    primaryCode_ = MimePrimary::MP_TEXT;
    encodingCode_ = MimeEncoding::ME_7BIT;
    charsetCode_ = CharsetCode::ISO_8859_1;
    targetCharset_ = systemCharset();
    convertCharset_ = true;
    partBody_.clear();
    headers_.clear();
    prePart_.clear();
    postPart_.clear();
    // Drops only this part's hold on the content; other holders of the same buffer keep it.
    decoded_.reset();
    subParts_.clear();
}

void MimePart::setPrimary(std::string value) {
    primary_ = std::move(value);
    // Prefixes are matched without regard to case. Any other value, the empty one included, counts
    // as binary: "multipart" gives MP_MULTIPART, "image" gives MP_BINARY.
    primaryCode_ = MimePrimary::MP_BINARY;
    if (textutil::startsWithNoCase(primary_, "TEXT")) {
        primaryCode_ = MimePrimary::MP_TEXT;
    } else if (textutil::startsWithNoCase(primary_, "MULTIPART")) {
        primaryCode_ = MimePrimary::MP_MULTIPART;
    } else if (textutil::startsWithNoCase(primary_, "MESSAGE")) {
        primaryCode_ = MimePrimary::MP_MESSAGE;
    }
}

void MimePart::setEncoding(std::string value) {
    encoding_ = std::move(value);
    // An unknown or empty value, like "7bit", leaves ME_7BIT.
    encodingCode_ = MimeEncoding::ME_7BIT;
    if (textutil::startsWithNoCase(encoding_, "8BIT")) {
        encodingCode_ = MimeEncoding::ME_8BIT;
    } else if (textutil::startsWithNoCase(encoding_, "QUOTED-PRINTABLE")) {
        encodingCode_ = MimeEncoding::ME_QUOTED_PRINTABLE;
    } else if (textutil::startsWithNoCase(encoding_, "BASE64")) {
        encodingCode_ = MimeEncoding::ME_BASE64;
    } else if (textutil::startsWithNoCase(encoding_, "X-UU")) {
        encodingCode_ = MimeEncoding::ME_UU;
    } else if (textutil::startsWithNoCase(encoding_, "X-XX")) {
        encodingCode_ = MimeEncoding::ME_XX;
    }
}

void MimePart::setDecodedContent(std::string bytes) {
    // The bytes are moved into a new shared buffer; the SharedBytes overload instead keeps the
    // caller's buffer, so the bytes are held once.
    decoded_ = std::make_shared<const std::string>(std::move(bytes));
}

void MimePart::setDecodedContent(SharedBytes bytes) {
    decoded_ = std::move(bytes);
}

std::string_view MimePart::decodedContent() const {
    // No content gives an empty view; the view stays valid while decoded_ holds the buffer.
    return decoded_ ? std::string_view(*decoded_) : std::string_view();
}

MimePart& MimePart::addSubPart() {
    // The child gets only defaultCharset_ and the nesting levels from its parent. Being held by
    // pointer, it keeps its address when the vector grows, until deleteSubPart or clear.
    auto child = std::make_unique<MimePart>();
    child->defaultCharset_ = defaultCharset_;
    child->subLevel_ = subLevel_ + 1;
    child->maxSubLevel_ = maxSubLevel_;
    subParts_.push_back(std::move(child));
    return *subParts_.back();
}

MimePart* MimePart::subPart(std::size_t index) {
    // An out-of-range index gives null rather than throwing.
    return index < subParts_.size() ? subParts_[index].get() : nullptr;
}

void MimePart::deleteSubPart(std::size_t index) {
    // An out-of-range index is ignored.
    if (index < subParts_.size()) {
        subParts_.erase(subParts_.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

void MimePart::encodePart() {
    if (encodingCode_ == MimeEncoding::ME_UU || encodingCode_ == MimeEncoding::ME_XX) {
        // Both the text and the code become base64, so the header written afterwards names Base64.
        setEncoding("base64");
    }
    partBody_.clear();
    const std::string_view content = decodedContent();

    // Content of these parts is split into lines as it stands, with no conversion or encoding.
    // composeParts writes a multipart's body lines after its closing boundary and never writes a
    // message part's.
    if (primaryCode_ == MimePrimary::MP_MULTIPART || primaryCode_ == MimePrimary::MP_MESSAGE) {
        for (std::string_view line : splitLines(content)) {
            partBody_.push_back(line);
        }
        return;
    }

    // Binary content is encoded straight from the stored bytes; only a converted text needs
    // a buffer of its own.
    std::string converted;
    std::string_view bytes = content;
    // Only a text part with an encoding other than 7bit is converted, from targetCharset_ (the
    // charset the text is held in) to charsetCode_ (the charset written), with that charset's BOM
    // in front.
    if (convertCharset_ && primaryCode_ == MimePrimary::MP_TEXT &&
        encodingCode_ != MimeEncoding::ME_7BIT) {
        converted = charsetBom(charsetCode_);
        converted += recodeText(content, targetCharset_, charsetCode_);
        bytes = converted;
    }

    if (encodingCode_ == MimeEncoding::ME_BASE64) {
        // 54 bytes give 72 Base64 characters. 100 bytes give 136 characters, so one line of 72 and
        // one of 64.
        partBody_ = LineList::fromFixedWidth(textutil::base64Encode(bytes), kBase64LineChars);
        return;
    }

    std::vector<std::string_view> items;
    // Binary content is not split at line breaks; it forms a single item.
    if (primaryCode_ == MimePrimary::MP_BINARY) {
        items.push_back(bytes);
    } else {
        items = splitLines(bytes);
    }
    // A length of 0 would make every cut in appendQuotedPrintable empty and its loop endless, so
    // values below 1 count as 1.
    const auto maxLength = static_cast<std::size_t>(std::max(maxLineLength_, 1));
    std::vector<std::string> lines;
    for (std::string_view item : items) {
        if (encodingCode_ == MimeEncoding::ME_QUOTED_PRINTABLE) {
            appendQuotedPrintable(item, maxLength, lines);
        } else {
            // Under 7bit and 8bit, lines go out as they are, with no cut at maxLength.
            lines.emplace_back(item);
        }
    }
    if (primaryCode_ == MimePrimary::MP_BINARY &&
        encodingCode_ == MimeEncoding::ME_QUOTED_PRINTABLE && !lines.empty()) {
        // Body lines are written with CR LF after them; a final "=" turns that last break into a
        // soft break, so a decoder adds no line end to the binary bytes.
        lines.back() += '=';
    }
    for (const std::string& line : lines) {
        partBody_.push_back(line);
    }
}

void MimePart::encodePartHeader() {
    if (secondary_.empty()) {
        // The default subtype is stored in secondary_ itself, not only written into the line.
        switch (primaryCode_) {
            case MimePrimary::MP_TEXT:
                secondary_ = "plain";
                break;
            case MimePrimary::MP_MULTIPART:
                secondary_ = "mixed";
                break;
            case MimePrimary::MP_MESSAGE:
                secondary_ = "rfc822";
                break;
            case MimePrimary::MP_BINARY:
                secondary_ = "octet-stream";
                break;
        }
    }

    // Built in reverse and turned around at the end: each line goes on top of the earlier ones.
    std::vector<std::string> reversed;
    if (!description_.empty()) {
        reversed.push_back("Content-Description: " +
                           inlineCodeText(description_, targetCharset_, charsetCode_));
    }
    if (!disposition_.empty()) {
        std::string line = "Content-Disposition: " + textutil::asciiLower(disposition_);
        if (!fileName_.empty()) {
            line += "; FileName=" + quotedFileName(fileName_, targetCharset_, charsetCode_);
        }
        reversed.push_back(std::move(line));
    }
    if (!contentId_.empty()) {
        reversed.push_back("Content-ID: " + contentId_);
    }
    // Multipart and message parts get no Content-Transfer-Encoding line.
    if (primaryCode_ == MimePrimary::MP_TEXT || primaryCode_ == MimePrimary::MP_BINARY) {
        std::string_view word;
        switch (encodingCode_) {
            case MimeEncoding::ME_8BIT:
                word = "8bit";
                break;
            case MimeEncoding::ME_QUOTED_PRINTABLE:
                word = "Quoted-printable";
                break;
            case MimeEncoding::ME_BASE64:
                word = "Base64";
                break;
            default:
                word = "7bit";
                break;
        }
        reversed.push_back("Content-Transfer-Encoding: " + std::string(word));
    }
    std::string type = primary_ + "/" + secondary_;
    if (primaryCode_ == MimePrimary::MP_TEXT) {
        // The charset named is charsetCode_, the one encodePart converts text into.
        type += "; charset=" + mimeCharsetName(charsetCode_);
    } else if (primaryCode_ == MimePrimary::MP_MULTIPART) {
        type += "; boundary=\"" + boundary_ + "\"";
    }
    if (!fileName_.empty()) {
        type += "; name=" + quotedFileName(fileName_, targetCharset_, charsetCode_);
    }
    reversed.push_back("Content-type: " + type);

    // The header list is replaced whole, so lines set earlier by other means are lost.
    headers_.assign(std::make_move_iterator(reversed.rbegin()),
                    std::make_move_iterator(reversed.rend()));
}

void MimePart::composeParts() {
    lines_.clear();
    const auto maxLength = static_cast<std::size_t>(std::max(maxLineLength_, 1));
    for (const std::string& header : headers_) {
        appendFolded(header, maxLength, lines_);
    }
    // The empty line separates the part's header lines from its body.
    lines_.push_back("");

    // The preamble comes first, then each child after a "--boundary" line, each child composed
    // before its lines are appended, then the closing "--boundary--" and the epilogue.
    if (primaryCode_ == MimePrimary::MP_MULTIPART) {
        for (const std::string& line : prePart_) {
            lines_.push_back(line);
        }
        const std::string delimiter = "--" + boundary_;
        for (auto& sub : subParts_) {
            lines_.push_back(delimiter);
            sub->composeParts();
            // Appending shares the child's composed blocks instead of copying their text.
            lines_.append(sub->lines());
        }
        if (subParts_.empty()) {
            // A multipart body holds at least one part: without any, one empty part (no
            // header lines, no content) stands in, so that readers find a well-formed body.
            lines_.push_back(delimiter);
            lines_.push_back("");
        }
        lines_.push_back(delimiter + "--");
        for (const std::string& line : postPart_) {
            lines_.push_back(line);
        }
    }
    if (primaryCode_ == MimePrimary::MP_MESSAGE) {
        // Only the first child is composed; further children and this part's own body lines are
        // not written.
        if (!subParts_.empty()) {
            subParts_.front()->composeParts();
            lines_.append(subParts_.front()->lines());
        }
    } else {
        // A multipart's own body lines (normally none) follow its closing boundary.
        lines_.append(partBody_);
    }
}

void MimePart::mimeTypeFromExt(std::string_view fileName) {
    // Resetting first lets a failed lookup fall through to the defaults below.
    setPrimary("");
    secondary_.clear();

    const std::size_t separator = fileName.find_last_of("/\\:");
    const std::size_t nameStart = separator == std::string_view::npos ? 0 : separator + 1;
    // A dot counts only within the last path component. For "C:\\dir.v2\\report.PDF" the key is
    // ".PDF" and then "PDF", which gives application/PDF. For "dir.v2\\README" the whole
    // upper-cased name is used, everything up to its first dot is erased, and "V2\\README" matches
    // no row.
    const std::size_t dot = fileName.rfind('.');
    std::string key = textutil::asciiUpper(
        dot != std::string_view::npos && dot >= nameStart ? fileName.substr(dot) : fileName);
    const std::size_t firstDot = key.find('.');
    if (firstDot != std::string::npos) {
        key.erase(0, firstDot + 1);
    }

    for (const MimeTypeRow& row : kMimeTypeTable) {
        if (row.key == key) {
            setPrimary(std::string(row.primary));
            secondary_ = row.secondary;
            break;
        }
    }
    // When no row matched, the result is application/octet-stream.
    if (primary_.empty()) {
        setPrimary("application");
    }
    if (secondary_.empty()) {
        secondary_ = "octet-stream";
    }
}

ClockBoundarySource::ClockBoundarySource() : ClockBoundarySource(Clock{textutil::readTickMs}) {}

ClockBoundarySource::ClockBoundarySource(Clock clock) : clock_(std::move(clock)) {
    // Mixing two random_device values with both halves of the high-resolution clock count gives
    // each instance its own sequence even where random_device alone repeats.
    std::random_device device;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    std::seed_seq seed{device(), device(), static_cast<std::uint32_t>(now),
                       static_cast<std::uint32_t>(now >> 32)};
    generator_.seed(seed);
}

// Returns strictly increasing ticks modulo 2^32. With a previous tick of 1000 and a clock reading
// of 1000, read - next is -1, so 1001 is returned; a reading of 5000 returns 5000. Across the
// wrap, a previous tick of 0xFFFFFFFF gives next 0, and a reading of 2 returns 2.
std::uint32_t ClockBoundarySource::nextTick() {
    const std::lock_guard lock(mutex_);
    const std::uint32_t read = clock_.read();
    const std::uint32_t next = lastTick_ + 1;
    // The clock's tick when it is past the previous boundary's (compared across the counter's
    // wrap), otherwise the one after the previous boundary's.
    const bool clockIsPast = !issued_ || static_cast<std::int32_t>(read - next) >= 0;
    // The first call takes the clock's reading whatever it is.
    issued_ = true;
    lastTick_ = clockIsPast ? read : next;
    return lastTick_;
}

std::uint32_t ClockBoundarySource::nextRandom() {
    const std::lock_guard lock(mutex_);
    // The generator is shared by every caller of this source, so draws are serialised by the
    // mutex; values range from 0 to 2147483646.
    return std::uniform_int_distribution<std::uint32_t>(0, 2147483646U)(generator_);
}

std::shared_ptr<BoundarySource> systemBoundarySource() {
    // One instance serves the whole process; the local static is initialised once, even when first
    // reached from several threads.
    static const auto source = std::make_shared<ClockBoundarySource>();
    return source;
}

std::string makeBoundary(BoundarySource& source) {
    const std::uint32_t tick = source.nextTick();
    const std::uint32_t random = source.nextRandom();
    std::array<char, 40> text{};
    // Two 8-digit hex fields, a "_" and "_Lembrix_boundary" make 34 characters, which fit the
    // 40-byte buffer with its terminator.
    std::snprintf(text.data(), text.size(), "%08X_%08X_Lembrix_boundary", tick, random);
    return text.data();
}

std::string makeBoundary() {
    return makeBoundary(*systemBoundarySource());
}

}  // namespace lembrix::mime
