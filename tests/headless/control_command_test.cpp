/*
 * Tests the headless control command line. parseCommandLine turns split words into a CommandLine
 * that either sends one command with one argument or carries a message and an exit code. Each
 * wrong line yields a one-line message with exit code 2, and runClient and ControlServer::handle
 * answer it with the same text and code. Help succeeds with usage() and sends nothing; an empty
 * line shows usage() as a mistake. Every name in commands() must appear in usage() and parse.
 */
#include "headless/control.h"
#include "host/host_test_support.h"

#include <QDir>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {
// Splits on single spaces and drops empty parts, so "scope /srv/my files" becomes three words,
// which the parser must rejoin into one argument.
QStringList words(const char* line) { return QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts); }
} // namespace

TEST(ControlCommandLine, GoodLinesBecomeOneRequest) {
    struct Case {
        const char* what;
        const char* line;
        const char* command;
        QString argument;
    };
    // A relative scope folder is expected resolved against this test process's current directory
    // and cleaned.
    const QString here = QDir::currentPath();
    const Case cases[] = {
        {"the state", "status", "status", ""},
        {"the codes as they are", "codes", "codes", ""},
        {"a fresh boot code", "codes new", "codes", "new"},
        {"approving the waiting request", "approve", "approve", ""},
        {"rejecting it", "reject", "reject", ""},
        {"going online", "online", "online", ""},
        {"going offline", "offline", "offline", ""},
        {"the shares", "shares", "shares", ""},
        {"the log's default length", "log", "log", ""},
        {"the log's last lines", "log 200", "log", "200"},
        {"the whole computer", "scope all", "scope", "all"},
        {"an absolute folder stays as it is", "scope /srv/files", "scope", "/srv/files"},
        {"a relative folder is the caller's, not the host's", "scope photos/2024", "scope", QDir::cleanPath(here + "/photos/2024")},
        {"a folder with spaces is one argument", "scope /srv/my files", "scope", "/srv/my files"},
        {"dots are resolved", "scope /srv/a/../b/", "scope", "/srv/b"},
    };
    for (const Case& c : cases) {
        const Control::CommandLine got = Control::parseCommandLine(words(c.line));
        EXPECT_TRUE(got.sends()) << c.what << ": " << got.message.toStdString();
        EXPECT_EQ(got.command, QString::fromUtf8(c.command)) << c.what;
        EXPECT_EQ(got.argument, c.argument) << c.what;
    }
}

TEST(ControlCommandLine, MistakesGetOneLineAndExitCodeTwo) {
    struct Case {
        const char* what;
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {"an unknown command", "restart", "unknown command: restart (mirohost ctl help lists them)"},
        {"commands are lower case", "STATUS", "unknown command: STATUS (mirohost ctl help lists them)"},
        {"an option is no command", "--status", "unknown command: --status (mirohost ctl help lists them)"},
        {"status takes nothing", "status now", "status takes no argument"},
        {"approve names no one: the waiting request is approved", "approve 1234", "approve takes no argument"},
        {"reject likewise", "reject all", "reject takes no argument"},
        {"online takes nothing", "online 30", "online takes no argument"},
        {"offline takes nothing", "offline now", "offline takes no argument"},
        {"shares takes nothing", "shares list", "shares takes no argument"},
        {"codes know only new", "codes old", "codes takes nothing or \"new\""},
        {"codes new takes nothing more", "codes new now", "codes takes nothing or \"new\""},
        {"scope needs its folder", "scope", "scope takes \"all\" or a folder"},
        {"log lines are a number", "log ten", "log takes a number of lines"},
        {"log lines are positive", "log 0", "log takes a number of lines"},
        {"negative lines likewise", "log -5", "log takes a number of lines"},
        {"one number only", "log 5 6", "log takes a number of lines"},
    };
    // The test-support Host supplies the controller the server dispatches to; the server gets an
    // empty option set.
    Host h;
    ControlServer server(h.controller, {});
    for (const Case& c : cases) {
        const Control::CommandLine got = Control::parseCommandLine(words(c.line));
        EXPECT_FALSE(got.sends()) << c.what;
        EXPECT_EQ(got.exitCode, 2) << c.what;
        EXPECT_EQ(got.message, QString::fromUtf8(c.error)) << c.what;
        EXPECT_FALSE(got.message.contains('\n')) << c.what;
        // The command itself says the same and ends with 2, before it looks for a host.
        EXPECT_EQ(Control::runClient(QStringList{"mirohost", "ctl"} + words(c.line)), 2) << c.what;
        // A host asked the same over its socket refuses it alike, in case the request came from elsewhere.
        const QStringList parts = words(c.line);
        std::optional<ControlServer::Answer> answer;
        // handle gets the command and the remaining words rejoined with spaces; the answer is
        // checked right after the call, so it must be given before handle returns.
        server.handle(parts.value(0), parts.mid(1).join(' '), [&](ControlServer::Answer a) { answer = a; });
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->code, 2) << c.what;
        EXPECT_EQ(answer->text, QString::fromUtf8(c.error)) << c.what;
    }
}

TEST(ControlCommandLine, HelpIsTheOnlyLineThatSendsNothingAndSucceeds) {
    for (const char* line : {"help", "--help"}) {
        const Control::CommandLine got = Control::parseCommandLine(words(line));
        EXPECT_FALSE(got.sends()) << line;
        EXPECT_EQ(got.exitCode, 0) << line;
        EXPECT_EQ(got.message, Control::usage()) << line;
    }
    // Every command the help names is one the parser takes.
    for (const QString& command : Control::commands()) {
        EXPECT_TRUE(Control::usage().contains(QRegularExpression("\\b" + command + "\\b"))) << command.toStdString();
        // Each command is tried with a second word, "all" for scope and an empty string otherwise,
        // so an empty word must count as no argument.
        const Control::CommandLine got = Control::parseCommandLine({command, command == "scope" ? "all" : ""});
        EXPECT_TRUE(got.sends()) << command.toStdString() << ": " << got.message.toStdString();
    }
    // Nothing at all: the help, as a mistake.
    const Control::CommandLine empty = Control::parseCommandLine({});
    EXPECT_FALSE(empty.sends());
    EXPECT_EQ(empty.exitCode, 2);
    EXPECT_EQ(empty.message, Control::usage());
}
