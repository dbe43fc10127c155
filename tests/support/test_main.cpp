#include "core/app_log.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Widget tests need a QApplication; offscreen keeps them independent of a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppLog::instance().setConsoleEnabled(qEnvironmentVariableIsSet("MIROHOST_TEST_LOG_CONSOLE"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
