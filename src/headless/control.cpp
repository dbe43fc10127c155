/*
 * Implements both ends of the local control command. The client side parses the words after "ctl",
 * sends one compact JSON line over a QLocalSocket and prints the line it gets back. ControlServer
 * listens on the same path, takes one line per connection and passes it to handle(). handle()
 * replies at once for status, shares, codes, approve and reject. For log, online, offline and
 * scope it replies later from a detached coroutine. argumentError runs on both sides. Each reply
 * writes one JSON line and disconnects, and awaitOnline holds an online or offline answer until
 * the host's state settles or a timeout passes.
 */
#include "headless/control.h"

#include "core/app_log.h"
#include "core/async.h"
#include "files/transfer_item.h"
#include "core/file_table.h"
#include "host/host_controller.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace {

const QString kTag = QStringLiteral("ctl");
// A request is one short line; anything longer is not one of ours.
constexpr qint64 kMaxRequestBytes = 4096;
// This is the number of lines `log` returns when no count is given.
constexpr int kDefaultLogLines = 40;

// Compact JSON puts the whole answer on one line, because any newlines in the text are escaped
// inside the string. The client reads only up to the first newline, so this matters.
QByteArray answerLine(const ControlServer::Answer& a) {
    return QJsonDocument(QJsonObject{{QStringLiteral("code"), a.code}, {QStringLiteral("text"), a.text}}).toJson(QJsonDocument::Compact) + '\n';
}

// Values outside the four handled states fall through to an empty string.
QString stateText(HostState state) {
    switch (state) {
    case HostState::idle: return QStringLiteral("not connected (未连接)");
    case HostState::registered: return QStringLiteral("online, waiting for phones (在线)");
    case HostState::peerConnected: return QStringLiteral("online, phones connected (手机已连接)");
    case HostState::offline: return QStringLiteral("offline (离线)");
    }
    return {};
}

// Answers once the host is where `on` asked (online: registered with the server; offline at once), or has failed,
// or after kOnlineWaitMs.
constexpr int kOnlineWaitMs = 20000;
// For `offline`, settled accepts any state that isOnline rejects, such as idle or offline. A
// failure is reported only when going online and the host is idle with a failureReason; the answer
// is then code 1 with the idle text, ": " and the reason.
void awaitOnline(HostController& c, bool on, std::function<void(ControlServer::Answer)> reply) {
    const auto settled = [&c, on]() -> std::optional<ControlServer::Answer> {
        const HostModel& m = c.model();
        if (Control::isOnline(m.state) == on) return ControlServer::Answer{0, stateText(m.state)};
        if (on && m.state == HostState::idle && m.failureReason) return ControlServer::Answer{1, stateText(m.state) + QStringLiteral(": ") + *m.failureReason};
        return std::nullopt;
    };
    // When the state already fits, the reply is sent at once and no watcher is created.
    if (const auto now = settled()) return reply(*now);
    // The watcher is parented to the controller, so its connection and timer end with it. Deleting
    // it later cancels both.
    auto* watch = new QObject(&c);
    const auto finish = [watch, reply](ControlServer::Answer a) {
        // The "done" flag lets only the first of a state change and the timeout reply, including
        // one that arrives before deleteLater takes effect.
        if (watch->property("done").toBool()) return;
        watch->setProperty("done", true);
        watch->deleteLater();
        reply(std::move(a));
    };
    QObject::connect(&c, &HostController::stateChanged, watch, [settled, finish] {
        if (const auto now = settled()) finish(*now);
    });
    // The timeout answer is code 1 and includes the state the host is in at that moment.
    QTimer::singleShot(kOnlineWaitMs, watch, [finish, &c] { finish({1, QStringLiteral("still not there: ") + stateText(c.model().state)}); });
}

} // namespace

namespace Control {

// The steps are powers of 1024. For example, 1536 gives "1.5 KB", 1024 gives "1.0 KB" and 1023
// gives "1023 B". Gigabytes get two decimals.
QString sizeText(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1024 * 1024) return QString::number(double(bytes) / 1024, 'f', 1) + QStringLiteral(" KB");
    if (bytes < 1024LL * 1024 * 1024) return QString::number(double(bytes) / (1024 * 1024), 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(bytes) / (1024.0 * 1024 * 1024), 'f', 2) + QStringLiteral(" GB");
}

bool isOnline(HostState state) { return state == HostState::registered || state == HostState::peerConnected; }

// The list is built once. argumentError uses it to recognise commands, so "help" is not in it and
// parseCommandLine handles help before any check.
const QStringList& commands() {
    static const QStringList list{QStringLiteral("status"), QStringLiteral("codes"), QStringLiteral("approve"), QStringLiteral("reject"),
                                  QStringLiteral("online"), QStringLiteral("offline"), QStringLiteral("scope"), QStringLiteral("shares"),
                                  QStringLiteral("log")};
    return list;
}

QString usage() {
    return QStringLiteral(
        "usage: mirohost ctl COMMAND\n"
        "  status            state, pairing code, phones, transfers, a waiting administrator request\n"
        "  codes [new]       the pairing and boot codes with their QR codes; new: a fresh boot code\n"
        "                    (or, with an administrator, a code to hand the administrator role over)\n"
        "  approve | reject  the waiting administrator request\n"
        "  online | offline  take the host online or offline\n"
        "  scope all|FOLDER  what phones may browse: the whole computer or one folder\n"
        "  shares            the shared folders\n"
        "  log [LINES]       the newest lines of the host's log (default 40)\n");
}

// The client and the server both call this, so under the same user and environment they arrive at
// the same path.
QString socketPath() {
#ifdef Q_OS_WIN
    // A named pipe; QLocalServer's user-only option limits it to this user.
    return QStringLiteral("mirohost-control-") + qEnvironmentVariable("USERNAME");
#else
    // The login session's runtime folder, the user's own; without one (a service started before any login, a
    // shell under su) the settings folder, which is the user's too. Both sides of the command find the same one.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The runtime folder is used only when it is set and is an existing folder. listen() creates
    // the "mirohost-control" folder under the chosen base.
    const QString base = !runtime.isEmpty() && QFileInfo(runtime).isDir() ? runtime : FileTable::settingsDir();
    return QDir(base).filePath(QStringLiteral("mirohost-control/control"));
#endif
}

// The checks run in order: unknown command, stray argument, log count, codes word, missing scope
// argument. The first one that fails is returned.
std::optional<QString> argumentError(const QString& command, const QString& argument) {
    static const QStringList kNoArgument{QStringLiteral("status"), QStringLiteral("shares"), QStringLiteral("approve"),
                                         QStringLiteral("reject"), QStringLiteral("online"), QStringLiteral("offline")};
    if (!commands().contains(command)) return QStringLiteral("unknown command: ") + command + QStringLiteral(" (mirohost ctl help lists them)");
    if (kNoArgument.contains(command) && !argument.isEmpty()) return command + QStringLiteral(" takes no argument");
    if (command == QLatin1String("log") && !argument.isEmpty()) {
        bool ok = false;
        const int lines = argument.toInt(&ok);
        // "20" passes, while "0", "-3" and "abc" fail.
        if (!ok || lines <= 0) return QStringLiteral("log takes a number of lines");
    }
    if (command == QLatin1String("codes") && !argument.isEmpty() && argument != QLatin1String("new"))
        return QStringLiteral("codes takes nothing or \"new\"");
    if (command == QLatin1String("scope") && argument.isEmpty()) return QStringLiteral("scope takes \"all\" or a folder");
    return std::nullopt;
}

CommandLine parseCommandLine(const QStringList& words) {
    CommandLine line;
    const QString command = words.value(0);
    // An empty command line prints the usage to stderr with exit code 2.
    if (command.isEmpty()) {
        line.exitCode = 2;
        line.message = usage();
        return line;
    }
    // Help leaves the command empty, so sends() is false and the usage goes to stdout with exit
    // code 0.
    if (command == QLatin1String("help") || command == QLatin1String("--help")) {
        line.message = usage();
        return line;
    }
    // A folder may hold spaces: everything after the command is its one argument.
    QString argument = words.mid(1).join(QLatin1Char(' ')).trimmed();
    if (const std::optional<QString> error = argumentError(command, argument)) {
        line.exitCode = 2;
        line.message = *error;
        return line;
    }
    if (command == QLatin1String("scope") && argument != QLatin1String("all"))
        argument = QDir::cleanPath(QDir::current().absoluteFilePath(argument));
    line.command = command;
    line.argument = argument;
    return line;
}

int runClient(const QStringList& arguments) {
    // arguments: the program, "ctl", the command, its argument.
    const CommandLine line = parseCommandLine(arguments.mid(2));
    // Help and mistakes are handled without the socket. The text gets a final newline and goes to
    // stdout only for exit code 0.
    if (!line.sends()) {
        const QString text = line.message.endsWith(QLatin1Char('\n')) ? line.message : line.message + QLatin1Char('\n');
        std::fputs(text.toLocal8Bit().constData(), line.exitCode == 0 ? stdout : stderr);
        return line.exitCode;
    }
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    // The connection gets 3 seconds. A failure usually means no host is listening at this user's
    // path.
    if (!socket.waitForConnected(3000)) {
        std::fprintf(stderr, "no running host without a window for this user (%s): %s\n", socketPath().toLocal8Bit().constData(),
                     socket.errorString().toLocal8Bit().constData());
        return 1;
    }
    const QJsonObject request{{QStringLiteral("command"), line.command}, {QStringLiteral("argument"), line.argument}};
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();
    // Going online or offline takes a moment; nothing takes longer than this.
    const QDeadlineTimer deadline(30000);
    QByteArray got;
    // Reading stops at the first newline, at the deadline or when the host disconnects, whichever
    // comes first.
    while (!got.contains('\n') && !deadline.hasExpired() && socket.state() == QLocalSocket::ConnectedState) {
        // The wait is at least 1 ms, so it never gets a zero or negative timeout.
        if (socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) got += socket.readAll();
    }
    // This final read collects any bytes that came in with the disconnect.
    got += socket.readAll();
    // A line that does not parse, or is not a JSON object, gives an empty object and is reported
    // as no answer.
    const QJsonObject answer = QJsonDocument::fromJson(got.left(got.indexOf('\n'))).object();
    if (answer.isEmpty()) {
        std::fprintf(stderr, "the host did not answer\n");
        return 1;
    }
    const QString text = answer.value(QLatin1String("text")).toString();
    // A missing or non-numeric code counts as a failure, code 1.
    const int code = answer.value(QLatin1String("code")).toInt(1);
    if (!text.isEmpty()) {
        const QByteArray out = (text.endsWith(QLatin1Char('\n')) ? text : text + QLatin1Char('\n')).toLocal8Bit();
        std::fputs(out.constData(), code == 0 ? stdout : stderr);
    }
    return code;
}

} // namespace Control

ControlServer::ControlServer(HostController& controller, Hooks hooks, QObject* parent)
    : QObject(parent), m_controller(controller), m_hooks(std::move(hooks)) {}

ControlServer::~ControlServer() {
    // The server is a child of this object and is deleted with it. Closing it here stops listening
    // first.
    if (m_server) m_server->close();
}

// On Unix the control folder is created and set to owner-only access before anything else. Failing
// either step returns an error.
std::optional<QString> ControlServer::listen() {
    m_path = Control::socketPath();
#ifndef Q_OS_WIN
    const QFileInfo dir(QFileInfo(m_path).path());
    if (!QDir().mkpath(dir.filePath()) || !QFile::setPermissions(dir.filePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return QStringLiteral("cannot make the control folder ") + dir.filePath();
#endif
    // A socket that answers belongs to a host that runs: two hosts on one profile would fight over it.
    {
        QLocalSocket probe;
        probe.connectToServer(m_path);
        // The probe socket goes away at the end of this block, before removeServer runs.
        if (probe.waitForConnected(500)) return QStringLiteral("another host of this user already runs (") + m_path + QLatin1Char(')');
    }
    // An earlier host may have left its socket file behind. With no listener answering the probe,
    // that stale file is removed so listen() can use the path.
    QLocalServer::removeServer(m_path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) return QStringLiteral("cannot listen on ") + m_path + QStringLiteral(": ") + m_server->errorString();
#ifndef Q_OS_WIN
    // The return value of this permission change is ignored, so listening goes ahead even if it
    // fails.
    QFile::setPermissions(m_server->fullServerName(), QFile::ReadOwner | QFile::WriteOwner);
#endif
    connect(m_server, &QLocalServer::newConnection, this, &ControlServer::onConnection);
    AppLog::i(kTag, QStringLiteral("本地控制命令已就绪: ") + m_server->fullServerName());
    return std::nullopt;
}

void ControlServer::onConnection() {
    // Every waiting connection is taken in one pass, and each socket deletes itself when it
    // disconnects.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // After the first request is answered, further data on that connection is ignored.
            if (socket->property("answered").toBool()) return;
            // The server waits until a whole line has arrived. More than kMaxRequestBytes buffered
            // aborts the connection, even when a newline is among them; for example, 5000 bytes
            // with no newline is dropped.
            if (socket->bytesAvailable() > kMaxRequestBytes || !socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxRequestBytes) socket->abort();
                return;
            }
            socket->setProperty("answered", true);
            // Bad JSON gives an empty command, which argumentError rejects as unknown with code 2.
            const QJsonObject request = QJsonDocument::fromJson(socket->readLine().trimmed()).object();
            const QString command = request.value(QLatin1String("command")).toString();
            const QString argument = request.value(QLatin1String("argument")).toString().trimmed();
            // The reply may come long after the client has gone and the socket was deleted. The
            // guarded pointer then turns the reply into a no-op.
            const QPointer<QLocalSocket> to(socket);
            handle(command, argument, [to](Answer a) {
                if (!to) return;
                to->write(answerLine(a));
                to->flush();
                // After the single answer is flushed, the server closes the connection.
                to->disconnectFromServer();
            });
        });
    }
}

// argumentError has already accepted the command, so each valid one reaches a branch. log and
// online/offline pass a failure handler to detach that answers with code 1, while the scope
// coroutines pass none.
void ControlServer::handle(const QString& command, const QString& argument, std::function<void(Answer)> reply) {
    HostModel& m = m_controller.model();
    // The client checked the line already; a request may come from elsewhere on this user's account.
    if (const std::optional<QString> error = Control::argumentError(command, argument)) return reply({2, *error});
    if (command == QLatin1String("status")) return reply({0, statusText()});
    if (command == QLatin1String("shares")) return reply({0, sharesText()});
    if (command == QLatin1String("log")) {
        // The count is capped at 5000 when it is handed to the reader coroutine.
        const int lines = argument.isEmpty() ? kDefaultLogLines : argument.toInt();
        // Read off the event loop, as the log's own reader does.
        detach([](int lines, std::function<void(Answer)> reply) -> QCoro::Task<> {
            auto reading = AppLog::instance().readLog();
            const QString text = co_await std::move(reading);
            QStringList all = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            if (all.size() > lines) all = all.mid(all.size() - lines);
            reply({0, all.join(QLatin1Char('\n'))});
        }(std::min(lines, 5000), reply),
               [reply](const QString& error) { reply({1, error}); });
        return;
    }
    if (command == QLatin1String("codes")) {
        if (argument == QLatin1String("new")) {
            // When an administrator exists, the reply is a one-off transfer code instead of the
            // codes text.
            if (m.hasAdmin()) {
                const QString code = m_controller.codes().generateTransferCode();
                return reply({0, QStringLiteral("code to hand the administrator role to another phone: ") + code +
                                     QStringLiteral("\n(the administrator's phone confirms the change)\n")});
            }
            // With no administrator, the current boot code is revoked and cleared. The reply then
            // shows whatever codesText returns afterwards.
            if (m.bootAdminCode) m_controller.codes().revokeActCode(*m.bootAdminCode);
            m.bootAdminCode.reset();
            AppLog::i(kTag, QStringLiteral("按本地命令更换了激活码"));
        }
        // When no codesText hook is set, the answer is code 0 with empty text.
        return reply({0, m_hooks.codesText ? m_hooks.codesText() : QString()});
    }
    if (command == QLatin1String("approve") || command == QLatin1String("reject")) {
        if (!m.pendingAdminRequest) return reply({1, QStringLiteral("no administrator request is waiting")});
        // The request is identified by its deviceId. The name is used only in the log and in the
        // answer.
        const QString deviceId = m.pendingAdminRequest->value(QLatin1String("deviceId")).toString();
        const QString name = m.pendingAdminRequest->value(QLatin1String("name")).toString();
        if (command == QLatin1String("approve")) m_controller.users().approveAdmin(deviceId);
        else m_controller.users().rejectAdmin(deviceId);
        AppLog::i(kTag, QStringLiteral("本地命令%1了管理员申请: %2 (%3)")
                            .arg(command == QLatin1String("approve") ? QStringLiteral("同意") : QStringLiteral("拒绝"), name, deviceId));
        m_controller.notify(HostChange::users);
        return reply({0, (command == QLatin1String("approve") ? QStringLiteral("approved: ") : QStringLiteral("rejected: ")) + name});
    }
    if (command == QLatin1String("online") || command == QLatin1String("offline")) {
        const bool on = command == QLatin1String("online");
        detach([](HostController& c, bool on, std::function<void(Answer)> reply) -> QCoro::Task<> {
            // The reply is not sent when setOnline finishes. It is moved into awaitOnline, which
            // waits for the resulting state.
            auto change = c.setOnline(on);
            co_await std::move(change);
            // Going online ends with the server's registration (or a failure), which comes later.
            awaitOnline(c, on, std::move(reply));
        }(m_controller, on, reply),
               [reply](const QString& error) { reply({1, error}); });
        return;
    }
    if (command == QLatin1String("scope")) {
        FileBrowser& files = m_controller.fileBrowser();
        // The "all" case answers code 0 once the whole computer is restored.
        if (argument == QLatin1String("all")) {
            detach([](FileBrowser& f, std::function<void(Answer)> reply) -> QCoro::Task<> {
                auto restore = f.restoreMyComputer();
                co_await std::move(restore);
                AppLog::i(kTag, QStringLiteral("本地命令：手机端可见范围改为整台电脑"));
                reply({0, QStringLiteral("phones see the whole computer")});
            }(files, reply));
            return;
        }
        // The client has already made the path absolute. A relative path from another sender
        // resolves against the host's own folder.
        const QString folder = QDir::cleanPath(QDir::current().absoluteFilePath(argument));
        // A path that is not a folder is refused with code 1 before any change is made.
        if (!QFileInfo(folder).isDir()) return reply({1, QStringLiteral("not a folder: ") + folder});
        detach([](FileBrowser& f, QString folder, std::function<void(Answer)> reply) -> QCoro::Task<> {
            // The folder comes from the command, not from a dialog.
            f.setFolderPicker([folder] { return folder; });
            auto pick = f.pickSharedDir();
            co_await std::move(pick);
            // The picker is cleared after this pick so the fixed folder is not used by later
            // picks.
            f.setFolderPicker({});
            // Success is judged by the resulting state: whole-computer mode must be off and the
            // shared folder must equal the requested one.
            const bool set = !f.allDisks && f.sharedDir == folder;
            if (set) AppLog::i(kTag, QStringLiteral("本地命令：手机端可见范围改为 ") + folder);
            reply({set ? 0 : 1, set ? QStringLiteral("phones see only ") + folder : QStringLiteral("could not set the folder ") + folder});
        }(files, folder, reply));
        return;
    }
}

QString ControlServer::statusText() const {
    const HostModel& m = m_controller.model();
    QString out = QStringLiteral("state: ") + stateText(m.state) + QLatin1Char('\n');
    if (!m.pairCode.isEmpty()) out += QStringLiteral("pairing code: ") + m.pairCode + QLatin1Char('\n');
    if (m.failureReason) out += QStringLiteral("last failure: ") + *m.failureReason + QLatin1Char('\n');
    const FileBrowser& files = m_controller.fileBrowser();
    // The host reports the whole computer when allDisks is on or when no shared folder is set.
    out += QStringLiteral("phones see: ") + (files.allDisks || !files.sharedDir ? QStringLiteral("the whole computer") : *files.sharedDir) + QLatin1Char('\n');
    int online = 0;
    // A user counts as connected when it has a non-empty clientId. The list below marks such users
    // with "*" and the rest with "-".
    for (const HostUser& u : m.users) online += u.clientId.isEmpty() ? 0 : 1;
    out += QStringLiteral("phones: %1 known, %2 connected\n").arg(m.users.size()).arg(online);
    for (const HostUser& u : m.users)
        out += QStringLiteral("  %1 %2 (%3)%4\n")
                   .arg(u.clientId.isEmpty() ? QStringLiteral("-") : QStringLiteral("*"), u.displayName(), u.deviceId,
                        u.isAdmin ? QStringLiteral(" administrator") : QString());
    if (m.pendingAdminRequest)
        out += QStringLiteral("administrator request waiting: %1 (%2): mirohost ctl approve | reject\n")
                   .arg(m.pendingAdminRequest->value(QLatin1String("name")).toString(),
                        m.pendingAdminRequest->value(QLatin1String("deviceId")).toString());
    QString moving;
    // Only transfers still "transferring" are listed, with an up arrow for uploads and a down
    // arrow for everything else.
    for (const auto& t : m_controller.transferLog().transfers()) {
        if (t->status != QLatin1String("transferring")) continue;
        moving += QStringLiteral("  %1 %2 %3 / %4 %5\n")
                      .arg(t->direction == QLatin1String("upload") ? QStringLiteral("↑") : QStringLiteral("↓"), t->fileName,
                           Control::sizeText(t->transferred), Control::sizeText(t->total), t->clientName);
    }
    out += moving.isEmpty() ? QStringLiteral("transfers: none running\n") : QStringLiteral("transfers:\n") + moving;
    return out;
}

QString ControlServer::sharesText() const {
    const HostModel& m = m_controller.model();
    // With no shares, a single line says so.
    if (m.shares.empty()) return QStringLiteral("no shared folders\n");
    QString out;
    // Each share is one line: its name, its folder, its permissions joined by commas and, when
    // set, its target phone.
    for (const auto& s : m.shares)
        out += QStringLiteral("%1  %2  [%3]%4\n")
                   .arg(s->name(), s->folder, s->perms.join(QLatin1Char(',')),
                        s->targetPhone ? QStringLiteral("  for ") + *s->targetPhone : QString());
    return out;
}
