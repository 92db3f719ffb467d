// The window and the timer write to one history file at once: two processes, each recording
// its attempts one by one while the other does, lose no row.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "history/sqlitestore.h"
#include "support/childprocess.h"
#include "testing/tempdir.h"

namespace lembrix::history {
namespace {

TEST(HistoryConcurrencyTest, TwoProcessesWritingAtOnceLoseNoRow) {
    testbed::TempDir dir;
    const std::string file = (dir.path() / "historico.sqlite").string();
    const std::string go = (dir.path() / "go").string();
    constexpr int kEach = 300;
    testsupport::ChildProcess janela(
        {LEMBRIX_HISTORY_WRITER, file, "janela", std::to_string(kEach), go});
    testsupport::ChildProcess timer(
        {LEMBRIX_HISTORY_WRITER, file, "timer", std::to_string(kEach), go});
    // Both have the file open before either writes.
    ASSERT_TRUE(janela.waitForOutput("ready")) << janela.output();
    ASSERT_TRUE(timer.waitForOutput("ready")) << timer.output();
    std::ofstream(go) << "go\n";
    EXPECT_EQ(janela.wait(), 0) << janela.output();
    EXPECT_EQ(timer.wait(), 0) << timer.output();

    SqliteStore store(file);
    EXPECT_EQ(store.count({}), 2 * kEach);
    EXPECT_EQ(store.count({std::nullopt, std::nullopt, "janela@"}), kEach);
    EXPECT_EQ(store.count({std::nullopt, std::nullopt, "timer@"}), kEach);
}

}  // namespace
}  // namespace lembrix::history
