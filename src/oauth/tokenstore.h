#pragma once

// Where the OAuth 2.0 authorization (the grant) is kept between runs: like a password. A store
// also gives the lock under which a refresh happens, so that two processes never spend the same
// refresh token.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lembrix::oauth {

struct Grant {
    std::string refreshToken;  // empty when the provider gave none
    std::string accessToken;
    std::int64_t accessExpiresAt = 0;  // Unix time, seconds
    std::string account;               // who signed in (from the id_token), else empty
};

// The grant as the small JSON text the stores keep, and back. grantFromJson throws OAuthError
// (kind Store, naming `where`) for a text that is not such a grant.
[[nodiscard]] std::string grantToJson(const Grant& grant);
[[nodiscard]] Grant grantFromJson(std::string_view text, const std::string& where);

class TokenStore {
  public:
    virtual ~TokenStore() = default;

    // The stored grant; nullopt when none is stored. Throws OAuthError (kind Store).
    virtual std::optional<Grant> load() = 0;
    // Replaces the stored grant, whole or not at all. Throws OAuthError (kind Store).
    virtual void save(const Grant& grant) = 0;
    // Removes the stored grant; nothing stored is not an error. Throws OAuthError (kind Store).
    virtual void remove() = 0;

    // Held while it lives.
    class Lock {
      public:
        virtual ~Lock() = default;
    };
    // Exclusive across processes; waits for another holder, within a bound, then throws
    // OAuthError (kind Store).
    virtual std::unique_ptr<Lock> lock() = 0;

    // Portuguese, for "autorização guardada em …": "o arquivo /x/y", "o cofre de senhas".
    [[nodiscard]] virtual std::string where() const = 0;
};

// How long lock() waits for another process by default: longer than one whole refresh.
inline constexpr std::chrono::milliseconds kDefaultLockWait{45'000};

// A file, for unattended runs (lembrix-dispatch --oauth-token-file). Created 0600; a file that
// other users may read or write is refused (the error names the file and `chmod 600`). Saved
// atomically: a temporary 0600 file in the same folder, fsync, rename, fsync of the folder.
// The lock is flock on FILE.lock beside it. An empty file holds no grant.
class FileTokenStore : public TokenStore {
  public:
    explicit FileTokenStore(std::filesystem::path file,
                            std::chrono::milliseconds lockWait = kDefaultLockWait);

    std::optional<Grant> load() override;
    void save(const Grant& grant) override;
    void remove() override;
    std::unique_ptr<Lock> lock() override;
    [[nodiscard]] std::string where() const override;

    [[nodiscard]] const std::filesystem::path& file() const { return file_; }
    [[nodiscard]] std::filesystem::path lockFile() const;

  private:
    std::filesystem::path file_;
    std::chrono::milliseconds lockWait_;
};

// A secret store given as three functions (the program plugs its credential store in), which
// keeps the grant as its JSON text; the lock is flock on lockFile. `read` returns nullopt (or
// an empty text) when nothing is stored; the functions report failures by throwing, which
// becomes an OAuthError (kind Store) naming `where`.
class SecretTokenStore : public TokenStore {
  public:
    SecretTokenStore(std::function<std::optional<std::string>()> read,
                     std::function<void(const std::string&)> write, std::function<void()> erase,
                     std::filesystem::path lockFile, std::string where,
                     std::chrono::milliseconds lockWait = kDefaultLockWait);

    std::optional<Grant> load() override;
    void save(const Grant& grant) override;
    void remove() override;
    std::unique_ptr<Lock> lock() override;
    [[nodiscard]] std::string where() const override;

  private:
    std::function<std::optional<std::string>()> read_;
    std::function<void(const std::string&)> write_;
    std::function<void()> erase_;
    std::filesystem::path lockFile_;
    std::string where_;
    std::chrono::milliseconds lockWait_;
};

}  // namespace lembrix::oauth
