// Which ERP.INI a program reads when no --config names one: a copied install's file beside the
// executable first, then the packaged install's per-user or system-wide file.

#include "config/settingslocation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/tempdir.h"

namespace lembrix::config {
namespace {

namespace fs = std::filesystem;

enum class Beside { Nothing, File, Folder };

struct LocationCase {
    const char* name;
    SettingsUser user;
    Beside beside;
    std::string xdgConfigHome;
    std::string home;
    std::string expected;  // "@" stands for the executable's folder
};

void PrintTo(const LocationCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsLocationTest : public ::testing::TestWithParam<LocationCase> {
  protected:
    testbed::TempDir exeDir_;
};

TEST_P(SettingsLocationTest, ChoosesTheFile) {
    const LocationCase& c = GetParam();
    const fs::path beside = exeDir_.path() / "ERP.INI";
    if (c.beside == Beside::File) {
        std::ofstream(beside) << "[LEMBRIX]\n";
    } else if (c.beside == Beside::Folder) {
        fs::create_directory(beside);
    }
    std::string expected = c.expected;
    if (expected.starts_with('@')) {
        expected = exeDir_.path().string() + expected.substr(1);
    }

    EXPECT_EQ(settingsPath(c.user, {exeDir_.path(), c.xdgConfigHome, c.home}), fs::path(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLocationTest,
    ::testing::Values(
        // A copied install: the file beside the executable wins for both programs.
        LocationCase{"WindowCopiedInstall", SettingsUser::Window, Beside::File, "/x", "/home/ana",
                     "@/ERP.INI"},
        LocationCase{"DispatchCopiedInstall", SettingsUser::Dispatch, Beside::File, "", "/root",
                     "@/ERP.INI"},
        // A packaged install.
        LocationCase{"DispatchSystemFile", SettingsUser::Dispatch, Beside::Nothing, "/x",
                     "/home/ana", "/etc/lembrix/ERP.INI"},
        LocationCase{"WindowXdgConfigHome", SettingsUser::Window, Beside::Nothing, "/srv/cfg",
                     "/home/ana", "/srv/cfg/lembrix/ERP.INI"},
        LocationCase{"WindowHomeConfig", SettingsUser::Window, Beside::Nothing, "", "/home/ana",
                     "/home/ana/.config/lembrix/ERP.INI"},
        LocationCase{"WindowRelativeXdgIgnored", SettingsUser::Window, Beside::Nothing, "cfg",
                     "/home/ana", "/home/ana/.config/lembrix/ERP.INI"},
        // Only a file counts as a copied install's settings.
        LocationCase{"FolderBesideIsNoSettingsFile", SettingsUser::Window, Beside::Folder, "",
                     "/home/ana", "/home/ana/.config/lembrix/ERP.INI"},
        // Nowhere else to look: the old place.
        LocationCase{"WindowWithoutHome", SettingsUser::Window, Beside::Nothing, "", "",
                     "@/ERP.INI"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lembrix::config
