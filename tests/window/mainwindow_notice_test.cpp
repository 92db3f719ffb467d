// A credential-store notice raised while "Fechar" saves the settings: the store answered when
// the window opened and refuses the passwords when it closes (its storage folder is gone). The
// notice is logged with the time stamp of every other line and shown in a box before the window
// goes, since its log goes with it. The test starts its own private bus and keyring and stops
// them by their pids.

#define LEMBRIX_TEST_WIDGETS
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <regex>

#include "support/childprocess.h"
#include "testing/qtapp.h"
#include "testing/serviceenv.h"
#include "testing/tempdir.h"
#include "window/mainwindow.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::window {
namespace {

using config::CredentialStore;
using config::SettingsFile;
using config::SettingsStore;

namespace fs = std::filesystem;

const std::string kKeyringScript = LEMBRIX_SOURCE_DIR "/tests/support/services/keyring.sh";

class ClosingNoticeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string output;
        ASSERT_EQ(testsupport::ChildProcess::run({kKeyringScript, "start", state()}, &output), 0)
            << output;
        env_ = readKeyringEnv();
        unsetenv("DISPLAY");
        setenv("DBUS_SESSION_BUS_ADDRESS", env_.at("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
    }

    void TearDown() override {
        std::string output;
        EXPECT_EQ(testsupport::ChildProcess::run({kKeyringScript, "stop", state()}, &output), 0)
            << output;
    }

    [[nodiscard]] std::string state() const { return (dir_.path() / "keyring").string(); }

    [[nodiscard]] testbed::ServiceEnv readKeyringEnv() const {
        const std::string file = state() + "/env";
        setenv("LEMBRIX_NOTICE_KEYRING_ENV", file.c_str(), 1);
        return testbed::readServiceEnv("LEMBRIX_NOTICE_KEYRING_ENV");
    }

    // Puts a plain file where the keyring keeps its collections: it still answers, but can no
    // longer store anything. (Stopping the bus instead would end this process: the bus
    // connection of the store's library raises SIGTERM when the bus goes away.)
    void breakStorage() const {
        const fs::path keyrings =
            fs::path(env_.at("LEMBRIX_KEYRING_RUNDIR")) / "home/.local/share/keyrings";
        fs::remove_all(keyrings);
        std::ofstream(keyrings) << "";
    }

    testbed::TempDir dir_;
    testbed::ServiceEnv env_;
};

TEST_F(ClosingNoticeTest, NoticeAtCloseIsStampedAndShownInABox) {
    std::ofstream(dir_.path() / "ERP.INI") << "[LEMBRIX]\n";
    MainWindow w{SettingsStore{SettingsFile(dir_.path() / "ERP.INI"),
                               CredentialStore("LembrixTest-closing-notice")}};
    auto* log = w.findChild<QPlainTextEdit*>("mlogs");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->toPlainText().toStdString().find("Cofre"), std::string::npos)
        << "the store answered at the start";

    breakStorage();
    std::vector<std::string> boxes;
    QTimer closer;
    closer.setInterval(5);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxes.push_back(box->text().toStdString());
            box->accept();
        }
    });
    closer.start();
    QTest::mouseClick(w.findChild<QPushButton*>("Button1"), Qt::LeftButton);

    EXPECT_FALSE(w.isVisible());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].starts_with("Cofre de senhas indisponível")) << boxes[0];
    EXPECT_NE(boxes[0].find("somente nesta sessão"), std::string::npos) << boxes[0];
    const std::string logged = log->toPlainText().toStdString();
    EXPECT_TRUE(std::regex_search(
        logged, std::regex("[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} - Cofre de "
                           "senhas indisponível")))
        << logged;
}

}  // namespace
}  // namespace lembrix::window
