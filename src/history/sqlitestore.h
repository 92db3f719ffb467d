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

    // Opens the file, creating it (and its folders) when missing, and brings its schema up to
    // date. Throws lembrix::Error when the file cannot be created, opened or upgraded, or was
    // written by a newer version.
    explicit SqliteStore(const std::filesystem::path& file);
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

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lembrix::history
