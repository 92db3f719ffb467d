#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "config/settingskeys.h"
#include "textutil/error.h"
#include "textutil/text.h"

namespace lembrix::config {

namespace {

constexpr std::string_view kSection = "LEMBRIX";
constexpr std::string_view kMarker = "@Text(";

[[noreturn]] void failRead(const std::filesystem::path& path, const std::string& reason) {
    throw Error("Não foi possível ler o arquivo de configuração " + path.string() + ": " + reason);
}

// Reads the whole file; nullopt when it does not exist. Throws when it exists but cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        failRead(path, std::strerror(errno));
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const std::string reason = std::strerror(errno);
            ::close(fd);
            failRead(path, reason);
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

[[noreturn]] void failWrite(const std::filesystem::path& path, const std::string& reason) {
    throw Error("Não foi possível gravar o arquivo de configuração " + path.string() + ": " +
                reason);
}

std::string errnoText() {
    return std::strerror(errno);
}

// Writes all of `bytes` at `offset`; false with errno set when a write fails.
bool writeAllAt(int fd, std::string_view bytes, off_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Rewrites the file through its own descriptor, for a folder that refuses new files (a program
// folder shared with the ERP, owned by another account): owner, group, mode and links stay as
// they are. The old bytes are kept until the new ones are on disk and are put back when any
// step fails, so the file is never left cut short.
void writeInPlace(const std::filesystem::path& target, const std::filesystem::path& path,
                  const std::string& bytes, const std::string& old) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        failWrite(target, errnoText());
    }
    const bool written = writeAllAt(fd, bytes, 0) &&
                         ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0;
    if (!written) {
        const std::string reason = errnoText();
        if (writeAllAt(fd, old, 0)) {
            (void)::ftruncate(fd, static_cast<off_t>(old.size()));
            (void)::fsync(fd);
        }
        ::close(fd);
        failWrite(target, reason);
    }
    if (::close(fd) != 0) {
        failWrite(target, errnoText());
    }
}

// Writes the bytes to a temporary file beside the target, syncs it to disk and renames it over
// the target, so that a failure at any point leaves the old file whole. The new file gets the
// old one's owner, group and mode. When the folder refuses the temporary file, or the old
// owner cannot be given to it, an existing file is rewritten in place instead.
void writeFileSafely(const std::filesystem::path& target, const std::string& bytes,
                     const std::optional<std::string>& old) {
    std::error_code ec;
    // Replace the file a link points to, not the link.
    const auto path =
        std::filesystem::is_symlink(target, ec) ? std::filesystem::canonical(target, ec) : target;

    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        failWrite(target, "não é um arquivo comum");
    }
    // A locked file stays locked: a folder that lets us make files must not let us replace it.
    if (exists && !writeAllowed(existing.st_mode, ::geteuid() == 0,
                                ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0)) {
        failWrite(target, "o arquivo está protegido contra gravação (sem permissão de escrita)");
    }
    const auto inPlaceOr = [&](const std::string& reason) {
        if (!exists || !old) {
            failWrite(target, reason);
        }
        writeInPlace(target, path, bytes, *old);
    };

    std::string hidden = path.filename().string();
    hidden.insert(0, 1, '.');
    hidden += ".XXXXXX";
    std::string temp = (path.parent_path() / hidden).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        inPlaceOr(errnoText());
        return;
    }
    const auto discard = [&] {
        ::close(fd);
        ::unlink(temp.c_str());
    };
    const auto abandon = [&](const std::string& reason) {
        discard();
        failWrite(target, reason);
    };
    if (exists) {
        struct stat made {};
        if (::fstat(fd, &made) != 0) {
            abandon(errnoText());
        }
        if ((made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) &&
            ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            discard();
            inPlaceOr(errnoText());
            return;
        }
    }
    // The temporary file is private; the result gets the old file's mode, or a new file's.
    mode_t mode = existing.st_mode & 07777;
    if (!exists) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) {
        abandon(errnoText());
    }
    if (!writeAllAt(fd, bytes, 0)) {
        abandon(errnoText());
    }
    if (::fsync(fd) != 0) {
        abandon(errnoText());
    }
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        failWrite(target, errnoText());
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string reason = errnoText();
        ::unlink(temp.c_str());
        failWrite(target, reason);
    }
    // Make the rename itself durable; the new file is in place whatever this returns.
    const int dirFd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

std::string readText(const IniDocument& doc, std::string_view key, const std::string& fallback) {
    const auto value = doc.value(kSection, key);
    return value ? decodeIniText(*value) : fallback;
}

// One key of the table into `s`; a key missing from the file, or an integer the file does not
// spell as one, leaves the default that `s` holds.
void readKey(const IniDocument& doc, const SettingKey& key, Settings& s) {
    switch (key.type) {
        case KeyType::Integer: {
            int& value = valueOf<int>(key, s);
            if (const auto text = doc.value(kSection, key.name)) {
                value = parseIniInteger(*text).value_or(value);
            }
            value = std::max(key.minimum, value);
            return;
        }
        case KeyType::Boolean: {
            bool& value = valueOf<bool>(key, s);
            if (const auto text = doc.value(kSection, key.name)) {
                value = parseIniInteger(*text).value_or(value ? 1 : 0) != 0;
            }
            return;
        }
        case KeyType::Text: {
            std::string& value = valueOf<std::string>(key, s);
            value = readText(doc, key.name, value);
            return;
        }
    }
}

// Whether the file's line already reads as the value: a save leaves such a line alone, so that
// it changes no more of the file than it must.
bool reads(const std::optional<std::string>& current, const SettingKey& key, const Settings& s) {
    if (!current) {
        return false;
    }
    switch (key.type) {
        case KeyType::Integer:
            return parseIniInteger(*current) == valueOf<int>(key, s);
        case KeyType::Boolean: {
            const std::optional<int> number = parseIniInteger(*current);
            return number.has_value() && (*number != 0) == valueOf<bool>(key, s);
        }
        case KeyType::Text:
            return decodeIniText(*current) == valueOf<std::string>(key, s);
    }
    return false;
}

bool sameValue(const SettingKey& key, const Settings& a, const Settings& b) {
    switch (key.type) {
        case KeyType::Integer:
            return valueOf<int>(key, a) == valueOf<int>(key, b);
        case KeyType::Boolean:
            return valueOf<bool>(key, a) == valueOf<bool>(key, b);
        case KeyType::Text:
            return valueOf<std::string>(key, a) == valueOf<std::string>(key, b);
    }
    return false;
}

std::string fileText(const SettingKey& key, const Settings& s, IniEncoding encoding) {
    switch (key.type) {
        case KeyType::Integer:
            return std::to_string(valueOf<int>(key, s));
        case KeyType::Boolean:
            return valueOf<bool>(key, s) ? "1" : "0";
        case KeyType::Text:
            return encodeIniText(valueOf<std::string>(key, s), encoding);
    }
    return {};
}

void writeKey(IniDocument& doc, const SettingKey& key, const Settings& s, const Settings& d) {
    const auto current = doc.value(kSection, key.name);
    switch (key.written) {
        case Written::Never:
            return;
        case Written::OnceUsed:
            // A key newer than the file format the ERP's programs know: an untouched file
            // stays as it was.
            if (!current && sameValue(key, s, d)) {
                return;
            }
            break;
        case Written::Always:
            break;
    }
    if (!reads(current, key, s)) {
        doc.setValue(kSection, key.name, fileText(key, s, doc.encoding()));
    }
}

}  // namespace

bool writeAllowed(unsigned mode, bool root, bool accessAllows) {
    return root ? (mode & 0222U) != 0 : accessAllows;
}

std::optional<int> parseIniInteger(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    bool negative = false;
    if (!value.empty() && (value.front() == '-' || value.front() == '+')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    int base = 10;
    if (value.starts_with("0x") || value.starts_with("0X")) {
        base = 16;
        value.remove_prefix(2);
    } else if (value.starts_with("$")) {
        base = 16;
        value.remove_prefix(1);
    }
    if (value.empty()) {
        return std::nullopt;
    }
    long long magnitude = 0;
    const auto [end, ec] =
        std::from_chars(value.data(), value.data() + value.size(), magnitude, base);
    if (ec != std::errc{} || end != value.data() + value.size() || magnitude < 0) {
        return std::nullopt;
    }
    // Hexadecimal values cover the whole 32-bit pattern ($FFFFFFFF is -1), as the ERP's
    // programs read them.
    if (base == 16 && !negative && magnitude <= 0xFFFFFFFFLL) {
        return static_cast<int>(static_cast<std::uint32_t>(magnitude));
    }
    const long long signedValue = negative ? -magnitude : magnitude;
    if (signedValue < std::numeric_limits<int>::min() ||
        signedValue > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(signedValue);
}

std::string encodeIniText(std::string_view text, IniEncoding encoding) {
    bool escape = text.starts_with(kMarker) || text.starts_with(' ') || text.ends_with(' ');
    std::string body;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        if (const auto decoded = decodeUtf8(text, pos)) {
            cp = *decoded;
        } else {
            // A byte that is no valid UTF-8 is taken as the character of the same number.
            cp = static_cast<unsigned char>(text[pos++]);
            escape = true;
        }
        std::string character;
        appendUtf8(character, cp);
        switch (cp) {
            case '\\':
                body += "\\\\";
                continue;
            case '\n':
                body += "\\n";
                escape = true;
                continue;
            case '\r':
                body += "\\r";
                escape = true;
                continue;
            case '\t':
                body += "\\t";
                escape = true;
                continue;
            default:
                break;
        }
        const bool representable =
            encoding == IniEncoding::Utf8 || utf8ToWindows1252(character).has_value();
        if (cp < 0x20 || cp == 0x7F || !representable) {
            char hex[16];
            const auto [end, ec] =
                std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(cp), 16);
            (void)ec;
            body += "\\u{" + std::string(hex, end) + "}";
            escape = true;
            continue;
        }
        body += character;
    }
    if (!escape) {
        return std::string(text);
    }
    return std::string(kMarker) + body + ")";
}

std::string decodeIniText(std::string_view value) {
    if (!value.starts_with(kMarker) || !value.ends_with(')')) {
        return std::string(value);
    }
    const std::string_view body = value.substr(kMarker.size(), value.size() - kMarker.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            out += body[i];
            continue;
        }
        const char next = body[i + 1];
        if (next == '\\') {
            out += '\\';
        } else if (next == 'n') {
            out += '\n';
        } else if (next == 'r') {
            out += '\r';
        } else if (next == 't') {
            out += '\t';
        } else if (next == 'u' && i + 2 < body.size() && body[i + 2] == '{') {
            const auto close = body.find('}', i + 3);
            char32_t cp = 0;
            bool valid = close != std::string_view::npos && close > i + 3 && close - (i + 3) <= 6;
            for (std::size_t j = i + 3; valid && j < close; ++j) {
                const int d = textutil::hexDigitValue(body[j]);
                valid = d >= 0;
                cp = cp * 16 + static_cast<char32_t>(d < 0 ? 0 : d);
            }
            if (!valid || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                out += body[i];
                continue;
            }
            appendUtf8(out, cp);
            i = close;
            continue;
        } else {
            // Not an escape of ours: keep it as written.
            out += body[i];
            continue;
        }
        ++i;
    }
    return out;
}

bool Settings::usesOAuth2() const {
    return textutil::asciiUpper(textutil::trim(autenticacao)) == "OAUTH2";
}

SettingsFile::SettingsFile(std::filesystem::path path) : path_(std::move(path)) {}

std::filesystem::path SettingsFile::defaultPath() {
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "ERP.INI";
}

Settings::Settings() {
    for (const SettingKey& key : settingKeys()) {
        switch (key.type) {
            case KeyType::Integer:
                valueOf<int>(key, *this) = parseIniInteger(key.fallback).value_or(0);
                break;
            case KeyType::Boolean:
                valueOf<bool>(key, *this) = key.fallback == "1";
                break;
            case KeyType::Text:
                valueOf<std::string>(key, *this) = std::string(key.fallback);
                break;
        }
    }
}

Settings SettingsFile::load() const {
    // A file that exists but cannot be read is an error: its defaults would send with another
    // office's settings, and a save would overwrite what the file holds.
    IniDocument doc;
    if (const auto bytes = readFile(path_)) {
        doc = IniDocument::fromBytes(*bytes);
    }
    Settings s;
    for (const SettingKey& key : settingKeys()) {
        if (!key.name.empty()) {
            readKey(doc, key, s);
        }
    }
    return s;
}

void SettingsFile::save(const Settings& s, PlainSmtpPassword plain) const {
    // Read the file afresh: whatever another program wrote since our load stays.
    const std::optional<std::string> old = readFile(path_);
    IniDocument doc;
    if (old) {
        doc = IniDocument::fromBytes(*old);
    }
    if (plain == PlainSmtpPassword::Remove) {
        doc.removeKey(kSection, "SENHAEMAIL");
    }
    const Settings defaults;
    for (const SettingKey& key : settingKeys()) {
        writeKey(doc, key, s, defaults);
    }

    std::string bytes = doc.toBytes();
    // Nothing changed: the file, its time stamp and whatever other programs watch stay as
    // they are.
    if (old && *old == bytes) {
        return;
    }
    writeFileSafely(path_, bytes, old);
}

}  // namespace lembrix::config
