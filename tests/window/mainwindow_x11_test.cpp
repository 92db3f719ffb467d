// The main window on a real X server without a window manager (a bare Xvfb, as on a kiosk or a
// server's virtual display): opening it as the program does must still activate it, so that the
// start-up run begins; the message box of a run must not start another.

#include <gtest/gtest.h>

#include <fstream>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "support/childprocess.h"
#include "testing/tempdir.h"
#include "window/mainwindow.h"

namespace lembrix::window {
namespace {

using config::CredentialStore;
using config::SettingsFile;
using config::SettingsStore;

// Xvfb on a display number of its own choosing, then the application on the xcb platform.
class XvfbEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // The server writes its display number to fd 3, here its only output.
        xvfb_.emplace(std::vector<std::string>{
            "sh", "-c",
            "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>&1 2>/dev/null"});
        ASSERT_TRUE(xvfb_->waitForOutput("\n")) << "Xvfb did not start";
        const std::string display = ":" + xvfb_->output().substr(0, xvfb_->output().find('\n'));
        setenv("DISPLAY", display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("WAYLAND_DISPLAY");
        // No credential store: the passwords stay in the session.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lembrix-bus", 1);
        static int argc = 1;
        static char name[] = "lembrix-x11-tests";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override {
        application_.reset();
        xvfb_.reset();
    }

  private:
    std::optional<testsupport::ChildProcess> xvfb_;
    std::unique_ptr<QApplication> application_;
};

[[maybe_unused]] ::testing::Environment* const xvfbEnvironment =
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

class CountingWindow : public MainWindow {
  public:
    using MainWindow::MainWindow;
    int runs = 0;

  protected:
    void dispararAvisos() override {
        ++runs;
        if (runs == 1) {
            // The failure box of a run; closed as soon as it is up.
            QTimer::singleShot(0, [] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    box->accept();
                }
            });
            showMessage("Erro ao disparar email de aviso: teste");
        }
    }
};

TEST(MainWindowX11Test, OpeningActivatesTheWindowOnceWithoutAWindowManager) {
    testbed::TempDir dir;
    std::ofstream(dir.path() / "ERP.INI") << "[LEMBRIX]\n";
    CountingWindow window{
        SettingsStore{SettingsFile(dir.path() / "ERP.INI"), CredentialStore("LembrixTest-x11")}};

    window.showAndActivate();

    // The bounds only end the wait for a broken program.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.runs > 0; }, 60000))
        << "the window was never activated, so the start-up run did not begin";
    EXPECT_EQ(window.runs, 1);
    EXPECT_FALSE(window.runInProgress());
    // The closed box gives the focus back to the window: no second run.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(window.runs, 1);
}

}  // namespace
}  // namespace lembrix::window
