#include "app/settings.h"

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

#include "textutil/error.h"
#include "textutil/text.h"

namespace lembrix::app {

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

int readInteger(const IniDocument& doc, std::string_view key, int fallback) {
    const auto value = doc.value(kSection, key);
    if (!value) {
        return fallback;
    }
    return parseIniInteger(*value).value_or(fallback);
}

bool readBoolean(const IniDocument& doc, std::string_view key, bool fallback) {
    return readInteger(doc, key, fallback ? 1 : 0) != 0;
}

std::string readText(const IniDocument& doc, std::string_view key, const std::string& fallback) {
    const auto value = doc.value(kSection, key);
    return value ? decodeIniText(*value) : fallback;
}

// Each writer leaves a line alone when it already reads as the value, so that a save changes no
// more of the file than it must.
void writeInteger(IniDocument& doc, std::string_view key, int value) {
    const auto current = doc.value(kSection, key);
    if (current && parseIniInteger(*current) == value) {
        return;
    }
    doc.setValue(kSection, key, std::to_string(value));
}

void writeBoolean(IniDocument& doc, std::string_view key, bool value) {
    const auto current = doc.value(kSection, key);
    if (current && parseIniInteger(*current).has_value() &&
        (*parseIniInteger(*current) != 0) == value) {
        return;
    }
    doc.setValue(kSection, key, value ? "1" : "0");
}

// The keys added after the first release stay out of a file that lacks them while they hold
// their defaults, so that saving an older file adds nothing to it.
void writeNewBoolean(IniDocument& doc, std::string_view key, bool value, bool fallback) {
    if (doc.value(kSection, key) || value != fallback) {
        writeBoolean(doc, key, value);
    }
}

void writeText(IniDocument& doc, std::string_view key, const std::string& value) {
    const auto current = doc.value(kSection, key);
    if (current && decodeIniText(*current) == value) {
        return;
    }
    doc.setValue(kSection, key, encodeIniText(value, doc.encoding()));
}

// A key newer than the file format the ERP's programs know: written once it leaves its default
// or the file already has it, so that an untouched file stays as it was.
void writeNewText(IniDocument& doc, std::string_view key, const std::string& value,
                  const std::string& fallback) {
    if (doc.value(kSection, key) || value != fallback) {
        writeText(doc, key, value);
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

Settings SettingsFile::load() const {
    // A file that exists but cannot be read is an error: its defaults would send with another
    // office's settings, and a save would overwrite what the file holds.
    IniDocument doc;
    if (const auto bytes = readFile(path_)) {
        doc = IniDocument::fromBytes(*bytes);
    }
    const Settings d;
    Settings s;
    s.empresa = readInteger(doc, "EMPRESA", d.empresa);
    s.usuario = readInteger(doc, "USUARIO", d.usuario);
    s.host = readText(doc, "HOST", d.host);
    s.banco = readText(doc, "BANCO", d.banco);
    s.porta = readText(doc, "PORTA", d.porta);
    s.usuarioBanco = readText(doc, "USUARIOBANCO", d.usuarioBanco);
    s.hostEmail = readText(doc, "HOSTEMAIL", d.hostEmail);
    s.portaEmail = readText(doc, "PORTAEMAIL", d.portaEmail);
    s.usuarioEmail = readText(doc, "USUARIOEMAIL", d.usuarioEmail);
    s.senhaEmail = readText(doc, "SENHAEMAIL", d.senhaEmail);
    s.ssl = readBoolean(doc, "SSL", d.ssl);
    s.tls = readBoolean(doc, "TLS", d.tls);
    s.assunto = readText(doc, "ASSUNTO", d.assunto);
    s.titulo = readText(doc, "TITULO", d.titulo);
    s.rodape = readText(doc, "RODAPE", d.rodape);
    s.dispararAoAbrir = readBoolean(doc, "DISPARARAOABRIR", d.dispararAoAbrir);
    s.continuarAposFalha = readBoolean(doc, "CONTINUARAPOSFALHA", d.continuarAposFalha);
    s.redirecionar = readText(doc, "REDIRECIONAR", d.redirecionar);
    s.umaConexao = readBoolean(doc, "UMACONEXAO", d.umaConexao);
    s.pipelining = readBoolean(doc, "PIPELINING", d.pipelining);
    // A negative rate means nothing sensible; it is no limit, as 0 is.
    s.maxPorMinuto = std::max(0, readInteger(doc, "MAXPORMINUTO", d.maxPorMinuto));
    s.agrupar = readBoolean(doc, "AGRUPAR", d.agrupar);
    s.autenticacao = readText(doc, "AUTENTICACAO", d.autenticacao);
    OAuth2Settings& o = s.oauth2;
    o.provedor = readText(doc, "OAUTH2PROVEDOR", d.oauth2.provedor);
    o.fluxo = readText(doc, "OAUTH2FLUXO", d.oauth2.fluxo);
    o.cliente = readText(doc, "OAUTH2CLIENTE", d.oauth2.cliente);
    o.locatario = readText(doc, "OAUTH2LOCATARIO", d.oauth2.locatario);
    o.escopo = readText(doc, "OAUTH2ESCOPO", d.oauth2.escopo);
    o.urlToken = readText(doc, "OAUTH2URLTOKEN", d.oauth2.urlToken);
    o.urlDispositivo = readText(doc, "OAUTH2URLDISPOSITIVO", d.oauth2.urlDispositivo);
    o.urlAutorizacao = readText(doc, "OAUTH2URLAUTORIZACAO", d.oauth2.urlAutorizacao);
    o.urlRevogacao = readText(doc, "OAUTH2URLREVOGACAO", d.oauth2.urlRevogacao);
    s.historico = readText(doc, "HISTORICO", d.historico);
    // A negative count keeps every row, as 0 does.
    s.historicoDias = std::max(0, readInteger(doc, "HISTORICODIAS", d.historicoDias));
    return s;
}

void SettingsFile::save(const Settings& s, PlainSmtpPassword plain) const {
    // Read the file afresh: whatever another program wrote since our load stays.
    const std::optional<std::string> old = readFile(path_);
    IniDocument doc;
    if (old) {
        doc = IniDocument::fromBytes(*old);
    }
    writeInteger(doc, "EMPRESA", s.empresa);
    writeInteger(doc, "USUARIO", s.usuario);
    writeText(doc, "HOST", s.host);
    writeText(doc, "BANCO", s.banco);
    writeText(doc, "PORTA", s.porta);
    writeText(doc, "USUARIOBANCO", s.usuarioBanco);
    writeText(doc, "HOSTEMAIL", s.hostEmail);
    writeText(doc, "PORTAEMAIL", s.portaEmail);
    writeText(doc, "USUARIOEMAIL", s.usuarioEmail);
    if (plain == PlainSmtpPassword::Remove) {
        doc.removeKey(kSection, "SENHAEMAIL");
    }
    writeBoolean(doc, "SSL", s.ssl);
    writeBoolean(doc, "TLS", s.tls);
    writeText(doc, "ASSUNTO", s.assunto);
    writeText(doc, "TITULO", s.titulo);
    writeText(doc, "RODAPE", s.rodape);
    const Settings d;
    writeNewBoolean(doc, "DISPARARAOABRIR", s.dispararAoAbrir, d.dispararAoAbrir);
    writeNewBoolean(doc, "CONTINUARAPOSFALHA", s.continuarAposFalha, d.continuarAposFalha);
    if (doc.value(kSection, "REDIRECIONAR") || !s.redirecionar.empty()) {
        writeText(doc, "REDIRECIONAR", s.redirecionar);
    }
    writeNewBoolean(doc, "UMACONEXAO", s.umaConexao, d.umaConexao);
    writeNewBoolean(doc, "PIPELINING", s.pipelining, d.pipelining);
    if (doc.value(kSection, "MAXPORMINUTO") || s.maxPorMinuto != d.maxPorMinuto) {
        writeInteger(doc, "MAXPORMINUTO", s.maxPorMinuto);
    }
    writeNewBoolean(doc, "AGRUPAR", s.agrupar, d.agrupar);
    writeNewText(doc, "AUTENTICACAO", s.autenticacao, d.autenticacao);
    const OAuth2Settings& o = s.oauth2;
    writeNewText(doc, "OAUTH2PROVEDOR", o.provedor, d.oauth2.provedor);
    writeNewText(doc, "OAUTH2FLUXO", o.fluxo, d.oauth2.fluxo);
    writeNewText(doc, "OAUTH2CLIENTE", o.cliente, d.oauth2.cliente);
    writeNewText(doc, "OAUTH2LOCATARIO", o.locatario, d.oauth2.locatario);
    writeNewText(doc, "OAUTH2ESCOPO", o.escopo, d.oauth2.escopo);
    writeNewText(doc, "OAUTH2URLTOKEN", o.urlToken, d.oauth2.urlToken);
    writeNewText(doc, "OAUTH2URLDISPOSITIVO", o.urlDispositivo, d.oauth2.urlDispositivo);
    writeNewText(doc, "OAUTH2URLAUTORIZACAO", o.urlAutorizacao, d.oauth2.urlAutorizacao);
    writeNewText(doc, "OAUTH2URLREVOGACAO", o.urlRevogacao, d.oauth2.urlRevogacao);
    writeNewText(doc, "HISTORICO", s.historico, d.historico);
    if (doc.value(kSection, "HISTORICODIAS") || s.historicoDias != d.historicoDias) {
        writeInteger(doc, "HISTORICODIAS", s.historicoDias);
    }

    std::string bytes = doc.toBytes();
    // Nothing changed: the file, its time stamp and whatever other programs watch stay as
    // they are.
    if (old && *old == bytes) {
        return;
    }
    writeFileSafely(path_, bytes, old);
}

}  // namespace lembrix::app
