/*
 * Checks how Startup reads command-line flags and how AppConfig layers its sources: built-in
 * defaults first, then the settings ini, then environment variables over both.
 */
#include "core/config.h"
#include "app/startup.h"
#include "core/file_table.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

// The self-test flag must match exactly and case-sensitively, with no "=value", and argument 0
// (the program's name) is never checked.
TEST(StartupArguments, SelfTestFlagAnywhereAndExact) {
    struct Case { QStringList args; bool child; };
    const Case cases[] = {
        {{"mirohost"}, false},
        {{"mirohost", "--webrtc-selftest"}, true},
        {{"mirohost", "--x", "--webrtc-selftest", "--y"}, true},
        {{"mirohost", "--WEBRTC-SELFTEST"}, false},
        {{"mirohost", "--webrtc-selftest=1"}, false},
        {{"--webrtc-selftest"}, false},  // the program's own name is not an argument
    };
    for (const Case& c : cases) EXPECT_EQ(Startup::isSelfTestChild(c.args), c.child) << c.args.join(' ').toStdString();
    EXPECT_TRUE(Startup::connectAtStart({"mirohost", "--connect"}));
    EXPECT_FALSE(Startup::connectAtStart({"mirohost"}));
}

// The temporary home holds no ini and the variables are cleared, so the first load shows only the
// defaults.
TEST(Configuration, DefaultsIniAndEnvironment) {
    TempHome home;
    for (const char* v : {"MIROHOST_SERVER_URL", "MIROHOST_WEBSITE_URL", "MIROHOST_STUN_HOSTS_19302", "MIROHOST_STUN_HOSTS_3478",
                          "MIROHOST_DOUBAN_URL"})
        qunsetenv(v);
    AppConfig c = AppConfig::load();
    EXPECT_EQ(c.serverUrl, "http://127.0.0.1:3000");
    // With nothing setting the website, it falls back to the server URL.
    EXPECT_EQ(c.websiteUrl, c.serverUrl);
    EXPECT_EQ(c.stunHosts19302.size(), 2);

    QDir().mkpath(FileTable::settingsDir());
    {
        QFile ini(FileTable::settingsIniFile());
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        // Both URLs carry a trailing slash, which the loaded values drop.
        ini.write("[server]\nurl=http://10.9.8.7:3000/\n[stun]\nhosts3478=a.example\n[website]\nurl=https://site.example/\n");
    }
    c = AppConfig::load();
    EXPECT_EQ(c.serverUrl, "http://10.9.8.7:3000");
    EXPECT_EQ(c.websiteUrl, "https://site.example");
    EXPECT_EQ(c.stunHosts3478, QStringList({"a.example", "a.example"}));

    // Environment values win over the ini; a comma-and-space list is split and trimmed into two
    // names.
    qputenv("MIROHOST_SERVER_URL", "http://127.0.0.1:4000/");
    qputenv("MIROHOST_STUN_HOSTS_19302", "127.0.0.1, 127.0.0.2");
    c = AppConfig::load();
    EXPECT_EQ(c.serverUrl, "http://127.0.0.1:4000");
    EXPECT_EQ(c.stunHosts19302, QStringList({"127.0.0.1", "127.0.0.2"}));
    // Cleared so later tests do not see these overrides.
    qunsetenv("MIROHOST_SERVER_URL");
    qunsetenv("MIROHOST_STUN_HOSTS_19302");
}
