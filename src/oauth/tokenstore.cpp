/*
 * Keeps one Grant, serialized as a compact version-1 JSON object, either in a private file
 * (FileTokenStore) or through read, write and erase callbacks supplied by the caller
 * (SecretTokenStore). Both stores lock with FileLock, an exclusive flock on a separate lock file.
 * The lock is retried until the store's lockWait runs out and is held for as long as the returned
 * Lock object lives. The file store writes through a temporary file, fsync, rename and a folder
 * fsync. It refuses to read a file that is not a regular file, is open to group or others, or
 * exceeds 256 KiB. Failures are raised as OAuthError of kind Store.
 */
#include "oauth/tokenstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <thread>

#include "oauth/durationtext.h"
#include "oauth/oautherror.h"

namespace lembrix::oauth {

namespace {

// Larger than any grant; a bigger file is not one.
constexpr off_t kMaxGrantFileSize = 256 * 1024;

[[noreturn]] void storeFailure(const std::string& message) {
    throw OAuthError(OAuthError::Kind::Store, message);
}

std::string systemError(int error) {
    return std::strerror(error);
}

class Descriptor {
  public:
    // Owns the descriptor and closes it on destruction; a negative fd, as left by a failed open,
    // is never closed.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    // Closes now, reporting the close's own failure (a write may only fail there).
    int close() {
        // Setting fd_ to -1 keeps the destructor from closing the same number again, which by then
        // may belong to another file.
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

// flock on a lock file that is created 0600 and never removed (removing it would let a
// later process lock a different file than one still holding the old).
class FileLock : public TokenStore::Lock {
  public:
    FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_.get() < 0) {
            storeFailure("Não foi possível abrir o arquivo de bloqueio " + path.string() + ": " +
                         systemError(errno) + ".");
        }
        const auto deadline = std::chrono::steady_clock::now() + wait;
        // Each attempt is non-blocking: EINTR retries at once, EWOULDBLOCK retries every 20 ms
        // until the deadline, and any other error fails at once. With a wait of zero, the first
        // EWOULDBLOCK already fails.
        while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error != EWOULDBLOCK) {
                storeFailure("Não foi possível bloquear " + path.string() + ": " +
                             systemError(error) + ".");
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                storeFailure("A autorização OAuth 2.0 continua em uso por outro processo (" +
                             path.string() + " bloqueado por mais de " +
                             detail::durationText(wait) + ").");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

  private:
    // The lock lasts as long as this descriptor: destroying the FileLock closes it, and that
    // releases the flock.
    Descriptor fd_;
};

std::filesystem::path folderOf(const std::filesystem::path& file) {
    // A bare file name such as grant.json has no parent path, so its folder is the current
    // directory.
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// A rename or unlink lasts only once the folder itself is on disk.
void syncFolder(const std::filesystem::path& folder, const std::string& what) {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure of either the open or the fsync is reported with the errno that call left.
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        storeFailure("Não foi possível confirmar no disco " + what + " (pasta " + folder.string() +
                     "): " + systemError(errno) + ".");
    }
}

std::string wrapped(const std::exception& error, const std::string& doing,
                    const std::string& where) {
    return "Não foi possível " + doing + " a autorização OAuth 2.0 em " + where + ": " +
           error.what();
}

}  // namespace

std::string grantToJson(const Grant& grant) {
    QJsonObject object;
    // version 1 is the only value grantFromJson accepts; any other reads as an unreadable grant.
    object.insert(QStringLiteral("version"), 1);
    object.insert(QStringLiteral("refresh_token"), QString::fromStdString(grant.refreshToken));
    object.insert(QStringLiteral("access_token"), QString::fromStdString(grant.accessToken));
    object.insert(QStringLiteral("access_expires_at"), static_cast<qint64>(grant.accessExpiresAt));
    object.insert(QStringLiteral("account"), QString::fromStdString(grant.account));
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

Grant grantFromJson(std::string_view text, const std::string& where) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(text.data(), static_cast<qsizetype>(text.size())), &error);
    const QJsonObject object = document.object();
    const auto isText = [&](const char* key) {
        const QJsonValue value = object.value(QLatin1String(key));
        return value.isUndefined() || value.isString();
    };
    // The three text fields may be missing or strings but no other JSON type; access_expires_at is
    // not checked and reads as 0 when missing or not a number.
    if (error.error != QJsonParseError::NoError || !document.isObject() ||
        object.value(QStringLiteral("version")).toInt() != 1 || !isText("refresh_token") ||
        !isText("access_token") || !isText("account")) {
        storeFailure("A autorização OAuth 2.0 guardada em " + where +
                     " está ilegível: entre de novo (Configurações → Entrar ou "
                     "`lembrix-dispatch --oauth-login`).");
    }
    Grant grant;
    grant.refreshToken = object.value(QStringLiteral("refresh_token")).toString().toStdString();
    grant.accessToken = object.value(QStringLiteral("access_token")).toString().toStdString();
    grant.accessExpiresAt =
        static_cast<std::int64_t>(object.value(QStringLiteral("access_expires_at")).toDouble());
    grant.account = object.value(QStringLiteral("account")).toString().toStdString();
    return grant;
}

// --- FileTokenStore ---------------------------------------------------------------------

FileTokenStore::FileTokenStore(std::filesystem::path file, std::chrono::milliseconds lockWait)
    : file_(std::move(file)), lockWait_(lockWait) {}

std::filesystem::path FileTokenStore::lockFile() const {
    return std::filesystem::path(file_.string() + ".lock");
}

std::string FileTokenStore::where() const {
    return "o arquivo " + file_.string();
}

std::optional<Grant> FileTokenStore::load() {
    Descriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing file means no grant yet, not a failure; any other open error fails the load.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        storeFailure("Não foi possível ler o arquivo de autorização " + file_.string() + ": " +
                     systemError(errno) + ".");
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        storeFailure("Não foi possível ler o arquivo de autorização " + file_.string() + ": " +
                     systemError(errno) + ".");
    }
    // The checks run on the opened descriptor, so they apply to the very file that is then read.
    if (!S_ISREG(status.st_mode)) {
        storeFailure("O arquivo de autorização " + file_.string() + " não é um arquivo comum.");
    }
    // Any permission bit for group or others fails the load, so a 0640 file is refused while 0600
    // and 0400 pass.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        storeFailure("O arquivo de autorização " + file_.string() +
                     " pode ser lido ou alterado por outros usuários; restrinja-o com chmod 600 " +
                     file_.string() + ".");
    }
    // The size is checked before reading and again while reading, since the file can grow between
    // fstat and the reads.
    if (status.st_size > kMaxGrantFileSize) {
        storeFailure("O arquivo de autorização " + file_.string() +
                     " é grande demais para ser uma autorização OAuth 2.0.");
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            storeFailure("Não foi possível ler o arquivo de autorização " + file_.string() + ": " +
                         systemError(errno) + ".");
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > static_cast<std::size_t>(kMaxGrantFileSize)) {
            storeFailure("O arquivo de autorização " + file_.string() +
                         " é grande demais para ser uma autorização OAuth 2.0.");
        }
    }
    // An empty or whitespace-only file reads as no grant.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return std::nullopt;
    }
    return grantFromJson(text, where());
}

void FileTokenStore::save(const Grant& grant) {
    const std::filesystem::path folder = folderOf(file_);
    // The temporary file sits in the same folder, hidden by a leading dot, so the rename stays
    // within one file system and swaps the grant in one step; for grant.json the pattern is
    // .grant.json.XXXXXX.
    std::string pattern = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file 0600.
    const int raw = ::mkstemp(pattern.data());
    if (raw < 0) {
        storeFailure("Não foi possível criar um arquivo temporário em " + folder.string() +
                     " para gravar a autorização OAuth 2.0: " + systemError(errno) + ".");
    }
    Descriptor fd(raw);
    const std::string temporary = pattern;
    // Each failure after mkstemp unlinks the temporary file, so no partial copy is left beside the
    // grant.
    const auto fail = [&](const std::string& doing, int error) {
        ::unlink(temporary.c_str());
        storeFailure("Não foi possível gravar a autorização OAuth 2.0 em " + file_.string() + " (" +
                     doing + "): " + systemError(error) + ".");
    };
    const std::string text = grantToJson(grant) + "\n";
    std::size_t written = 0;
    // write may take fewer bytes than asked; the loop resumes at the first byte not yet written.
    while (written < text.size()) {
        const ssize_t put = ::write(fd.get(), text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            fail("escrita", errno);
        }
        written += static_cast<std::size_t>(put);
    }
    // The data reaches the disk before the rename, so the grant's name never points at an
    // unwritten file.
    if (::fsync(fd.get()) != 0) {
        fail("fsync", errno);
    }
    // Closed explicitly so that a write error reported only at close still stops the save before
    // the rename.
    if (fd.close() != 0) {
        fail("fechamento", errno);
    }
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
        fail("troca pelo arquivo novo", errno);
    }
    syncFolder(folder, "a autorização OAuth 2.0 gravada em " + file_.string());
}

void FileTokenStore::remove() {
    // A missing file already means no stored grant, so ENOENT returns without syncing the folder.
    if (::unlink(file_.c_str()) != 0) {
        if (errno == ENOENT) {
            return;
        }
        storeFailure("Não foi possível apagar o arquivo de autorização " + file_.string() + ": " +
                     systemError(errno) + ".");
    }
    syncFolder(folderOf(file_), "a remoção de " + file_.string());
}

std::unique_ptr<TokenStore::Lock> FileTokenStore::lock() {
    // The lock file is the grant file's path with .lock appended, in the same folder.
    return std::make_unique<FileLock>(lockFile(), lockWait_);
}

// --- SecretTokenStore -------------------------------------------------------------------

SecretTokenStore::SecretTokenStore(std::function<std::optional<std::string>()> read,
                                   std::function<void(const std::string&)> write,
                                   std::function<void()> erase, std::filesystem::path lockFile,
                                   std::string where, std::chrono::milliseconds lockWait)
    : read_(std::move(read)),
      write_(std::move(write)),
      erase_(std::move(erase)),
      lockFile_(std::move(lockFile)),
      where_(std::move(where)),
      lockWait_(lockWait) {}

std::optional<Grant> SecretTokenStore::load() {
    std::optional<std::string> text;
    try {
        // An OAuthError from the callback passes through unchanged; another std::exception becomes
        // a Store error naming the action and where_; an exception of any other type propagates as
        // it is.
        text = read_();
    } catch (const OAuthError&) {
        throw;
    } catch (const std::exception& error) {
        storeFailure(wrapped(error, "ler", where_) + ".");
    }
    // No value, an empty string or whitespace alone all mean that no grant is stored.
    if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) {
        return std::nullopt;
    }
    return grantFromJson(*text, where_);
}

void SecretTokenStore::save(const Grant& grant) {
    try {
        write_(grantToJson(grant));
    } catch (const OAuthError&) {
        throw;
    } catch (const std::exception& error) {
        storeFailure(wrapped(error, "guardar", where_) + ".");
    }
}

void SecretTokenStore::remove() {
    try {
        erase_();
    } catch (const OAuthError&) {
        throw;
    } catch (const std::exception& error) {
        storeFailure(wrapped(error, "apagar", where_) + ".");
    }
}

std::unique_ptr<TokenStore::Lock> SecretTokenStore::lock() {
    // The secret lives behind the callbacks, but exclusion between processes still comes from a
    // flock on lockFile_.
    return std::make_unique<FileLock>(lockFile_, lockWait_);
}

std::string SecretTokenStore::where() const {
    return where_;
}

}  // namespace lembrix::oauth
