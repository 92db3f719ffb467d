// No credential store reachable: the passwords live for the session only, a log line says so,
// and nothing of them reaches the settings file or any message.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/credentialstore.h"
#include "config/settingsstore.h"
#include "support/files.h"
#include "testing/qtapp.h"
#include "testing/tempdir.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::config {
namespace {

using Status = CredentialStore::Status;

// Either way to have no session bus: none named at all, or one named that is not there.
class UnreachableStoreTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        unsetenv("DISPLAY");  // no bus started on demand for an X session either
        unsetenv("XDG_RUNTIME_DIR");
        if (GetParam() == nullptr) {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        } else {
            setenv("DBUS_SESSION_BUS_ADDRESS", GetParam(), 1);
        }
    }
    testbed::TempDir dir_;
};

TEST_P(UnreachableStoreTest, StoreReportsItselfUnavailable) {
    const CredentialStore store("LembrixTest-unreachable");
    const auto read = store.read(CredentialStore::kSmtpPasswordKey);
    EXPECT_EQ(read.status, Status::Unavailable);
    // The operator's language first, the store's own words after it.
    EXPECT_TRUE(read.error.starts_with("o cofre de senhas ") ||
                read.error.starts_with("não há cofre de senhas "))
        << read.error;
    EXPECT_NE(read.error.find(" — "), std::string::npos) << read.error;
    const auto write = store.write(CredentialStore::kSmtpPasswordKey, "segredo-1");
    EXPECT_EQ(write.status, Status::Unavailable);
    EXPECT_EQ(write.error.find("segredo-1"), std::string::npos) << write.error;
}

TEST_P(UnreachableStoreTest, PasswordsAreForTheSessionOnly) {
    const auto ini = dir_.path() / "ERP.INI";
    const std::string file = "[LEMBRIX]\nSENHAEMAIL=antiga\nHOST=db\n";
    std::ofstream(ini) << file;

    SettingsStore settings{SettingsFile(ini), CredentialStore("LembrixTest-unreachable")};
    auto loaded = settings.load();
    EXPECT_EQ(loaded.settings.senhaEmail, "antiga");
    EXPECT_TRUE(settings.sessionOnlyPasswords());
    ASSERT_EQ(loaded.notices.size(), 1u);
    EXPECT_NE(loaded.notices[0].find("somente nesta sessão"), std::string::npos)
        << loaded.notices[0];
    EXPECT_EQ(loaded.notices[0].find("antiga"), std::string::npos);

    loaded.settings.senhaEmail = "nova-smtp";
    loaded.settings.senhaBanco = "nova-banco";
    loaded.settings.host = "db2";
    for (const auto& notice : settings.save(loaded.settings)) {
        EXPECT_EQ(notice.find("nova-"), std::string::npos) << notice;
    }
    const std::string bytes = testsupport::readFileBytes(ini);
    EXPECT_NE(bytes.find("HOST=db2\n"), std::string::npos);
    // The old plain value stays as it was (it is all the operator has), nothing new is added.
    EXPECT_TRUE(bytes.starts_with("[LEMBRIX]\nSENHAEMAIL=antiga\nHOST=db2\n")) << bytes;
    EXPECT_EQ(bytes.find("nova-"), std::string::npos) << bytes;
}

INSTANTIATE_TEST_SUITE_P(NoSessionBus, UnreachableStoreTest,
                         ::testing::Values(nullptr, "unix:path=/nonexistent/lembrix-bus"),
                         [](const auto& info) {
                             return std::string(info.param == nullptr ? "Unset" : "Dead");
                         });

}  // namespace
}  // namespace lembrix::config
