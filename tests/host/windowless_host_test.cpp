// The host on its own, in a program with no widgets linked and no QApplication, as the host without a window runs:
// it goes online, admits a phone with the boot code as its administrator and serves it a folder's listing.
#include "core/app_log.h"
#include "host/host_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(WindowlessHost, AdmitsTheAdministratorAndServesAListingWithoutAnyWidget) {
    ASSERT_FALSE(QCoreApplication::instance()->inherits("QGuiApplication"));
#ifdef Q_OS_LINUX
    // Nothing the host needs brought the widget library in.
    QFile maps(QStringLiteral("/proc/self/maps"));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    EXPECT_FALSE(maps.readAll().contains("libQt6Widgets"));
#endif
    Host h;
    ASSERT_TRUE(h.connect());
    h.link->serverSays("host:registered", QJsonObject{{"pairCode", "PAIR1234"}});
    ASSERT_TRUE(spinUntil([&] { return h.controller.model().state == HostState::registered; }, 2000));
    const auto code = h.controller.codes().ensureBootAdminCode();
    ASSERT_TRUE(code);
    ASSERT_TRUE(h.join("c1", "dev-1", code));
    ASSERT_TRUE(h.controller.model().hasAdmin());
    EXPECT_EQ(h.controller.model().adminDeviceId, "dev-1");

    Host::write(h.home.file("docs/笔记.txt"), "hello");
    h.deliver("c1", {{"type", "file:list"}, {"path", h.home.file("docs")}, {"requestId", "r1"}});
    ASSERT_TRUE(spinUntil([&] { return !h.last("c1", "file-list-result").isEmpty(); }, 5000));
    const QJsonObject listing = h.last("c1", "file-list-result");
    EXPECT_FALSE(listing.contains("error")) << listing.value("error").toString().toStdString();
    const QJsonArray files = listing.value("files").toArray();
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files.at(0).toObject().value("name"), "笔记.txt");
}

int main(int argc, char** argv) {
    // "/" of the system's own settings files is an empty folder here.
    QTemporaryDir systemRoot;
    qputenv("MIROHOST_CONFIG_ROOT", QDir(systemRoot.path()).absolutePath().toUtf8());
    QCoreApplication app(argc, argv);
    AppLog::instance().setConsoleEnabled(qEnvironmentVariableIsSet("MIROHOST_TEST_LOG_CONSOLE"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
