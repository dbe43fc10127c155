#include "core/app_log.h"
#include "support/fake_tools.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Widget tests need a QApplication; offscreen keeps them independent of a display. MIROHOST_TEST_QPA names
    // another platform for the tests that need a real window system (OpenGL under Xvfb).
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsSet("MIROHOST_TEST_QPA") ? qgetenv("MIROHOST_TEST_QPA") : QByteArray("offscreen"));
    // Nothing a test does may power this machine off or change its real configuration: the
    // power tools on PATH are failing stand-ins, and "/" of the display managers' files is an
    // empty folder unless a test builds a tree of its own.
    installPowerToolGuard();
    QTemporaryDir systemRoot;
    qputenv("MIROHOST_CONFIG_ROOT", QDir(systemRoot.path()).absolutePath().toUtf8());
    QApplication app(argc, argv);
    AppLog::instance().setConsoleEnabled(qEnvironmentVariableIsSet("MIROHOST_TEST_LOG_CONSOLE"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
