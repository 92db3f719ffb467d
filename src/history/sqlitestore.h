#pragma once

// The embedded history: one SQLite file, in WAL mode with a busy time-out so that the window and
// the timer can write to it at once. A missing file is created readable by its owner only
// (0600) before SQLite opens it, in folders made 0700. Its schema carries a version number
// (PRAGMA user_version) and is brought up to date in place when the file is opened.

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "history/store.h"

namespace lembrix::history {

class SqliteStore : public Store {
  public:
    // The version this build writes: 1 the table and its time index, 2 the search column and
    // the customer index.
    static constexpr int kSchemaVersion = 2;
    // How long a write waits for another process's write to end.
    static constexpr std::chrono::milliseconds kBusyTimeout{10000};

    // How long a run's check of the file may take at most; past that the rest goes unchecked.
    static constexpr std::chrono::milliseconds kCheckBound{3000};

    enum class Check {
        None,
        // A run's: pages that are damaged (partly overwritten) make the file refused, so that
        // a run says so once instead of a later reading failing on them.
        Pages,
    };

    // Opens the file, creating it (and its folders) when missing, and brings its schema up to
    // date. Throws lembrix::Error, with the cause and what to do in the operator's words, when
    // the file cannot be created, opened or upgraded, was written by a newer version, or (with
    // Check::Pages) is damaged.
    explicit SqliteStore(const std::filesystem::path& file, Check check = Check::None);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    void record(const Entry& entry) override;
    // Many attempts in one transaction (an import, a benchmark's table).
    void recordAll(const std::vector<Entry>& entries);
    int removeBefore(const QDateTime& cutoff) override;
    [[nodiscard]] std::vector<Entry> entries(const Filter& filter, int offset, int limit) override;
    [[nodiscard]] int count(const Filter& filter) override;
    void visit(const Filter& filter, const std::function<void(const Entry&)>& each) override;
    [[nodiscard]] std::string where() const override;
    [[nodiscard]] bool amendable() const override { return true; }
    [[nodiscard]] std::int64_t lastRecorded() const override;
    void amend(std::int64_t id, const std::string& scope, const std::string& reason) override;
    [[nodiscard]] std::vector<Entry> pendingMarkings() override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lembrix::history
