#pragma once

#include "core/models.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class HostController;
class QLocalServer;
class QLocalSocket;

// The local control command of a host without a window: `mirohost ctl COMMAND [ARGUMENT]` talks to the running
// host over a local socket that only the same user can reach (a folder of mode 0700 in the user's runtime folder,
// the socket itself 0600). One request a connection: a line of JSON {"command", "argument"}; the answer is a line
// of JSON {"code", "text"}: 0 done, 1 refused or failed, 2 an unknown command.
namespace Control {

// The commands, as the help text lists them.
const QStringList& commands();
QString usage();
// Where the running host of this user listens.
QString socketPath();
// A size for a terminal line: "512 B", "1.5 KB", "3.2 MB", "1.25 GB".
QString sizeText(qint64 bytes);
// What a command line after "ctl" asks, read without the socket: a request to send, or the help, or a mistake.
struct CommandLine {
    QString command;    // set when a request is to be sent
    QString argument;
    int exitCode = 0;   // when nothing is sent: 0 for the help, 2 for a mistake
    QString message;    // when nothing is sent: the help text, or one line saying what is wrong
    bool sends() const { return !command.isEmpty(); }
};
// `words`: what follows "ctl". A relative folder for `scope` is made absolute here, against the caller's folder:
// the host runs in a folder of its own.
CommandLine parseCommandLine(const QStringList& words);
// Why `argument` does not fit `command` (an unknown command included); none when it does.
std::optional<QString> argumentError(const QString& command, const QString& argument);
// Registered with the server, with or without phones.
bool isOnline(HostState state);
// The client: runs one command and prints its answer; the process's exit code.
int runClient(const QStringList& arguments);

} // namespace Control

// The host's side: answers the commands with what the controller holds and does.
class ControlServer : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // The codes and their QR codes as the terminal shows them.
        std::function<QString()> codesText;
    };
    ControlServer(HostController& controller, Hooks hooks, QObject* parent = nullptr);
    ~ControlServer() override;

    // Listens; an error text when it cannot (another host of this user runs, no runtime folder).
    std::optional<QString> listen();

    struct Answer {
        int code = 0;
        QString text;
    };
    // One command; asynchronous commands (online, offline, scope) answer once done.
    void handle(const QString& command, const QString& argument, std::function<void(Answer)> reply);

private:
    void onConnection();
    QString statusText() const;
    QString sharesText() const;

    HostController& m_controller;
    Hooks m_hooks;
    QLocalServer* m_server = nullptr;
    QString m_path;
};
