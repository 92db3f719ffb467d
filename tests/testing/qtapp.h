#pragma once

// One Qt application object for a whole test program, created before the first test (the
// credential store's jobs and the window need it). Define LEMBRIX_TEST_WIDGETS for a
// QApplication, otherwise a QCoreApplication is made.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#ifdef LEMBRIX_TEST_WIDGETS
#include <QApplication>
using LembrixTestApplication = QApplication;
#else
#include <QCoreApplication>
using LembrixTestApplication = QCoreApplication;
#endif

namespace lembrix::testbed {

class QtApplicationEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "lembrix-tests";
        static char* argv[] = {name, nullptr};
#ifdef LEMBRIX_TEST_WIDGETS
        // Windows are made off screen unless a display platform was asked for.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
        app_ = std::make_unique<LembrixTestApplication>(argc, argv);
    }
    void TearDown() override {
        app_.reset();
    }

  private:
    std::unique_ptr<LembrixTestApplication> app_;
};

// Include once per test program, in one of its sources.
#define LEMBRIX_TEST_QT_APPLICATION()                                            \
    [[maybe_unused]] static ::testing::Environment* const lembrixQtEnvironment = \
        ::testing::AddGlobalTestEnvironment(new ::lembrix::testbed::QtApplicationEnvironment)

}  // namespace lembrix::testbed
