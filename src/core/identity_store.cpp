/*
 * Reads and writes the small files of the settings folder through two helpers: readTrimmed, which
 * tells a missing file from an unreadable one, and writeWhole, which makes the file's folder and
 * then replaces the file in one step. Every public reader goes back to the file on each call and
 * falls back to a default (a fresh token, the default device name, ask, false) instead of failing.
 * Write failures are logged and reported to the caller as an empty token or false.
 */
#include "core/identity_store.h"

#include "core/app_log.h"
#include "core/file_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>

namespace IdentityStore {

namespace {
const QString kHost = QStringLiteral("host");

// For a missing file, exists stays false and text empty; exists is true with error set when
// opening failed. Callers can then log a real read failure and say nothing about a file that was
// never written.
struct ReadResult {
    bool exists = false;
    QString text;      // trimmed
    QString error;     // set when it exists but could not be read
};

ReadResult readTrimmed(const QString& path) {
    ReadResult r;
    QFile f(path);
    if (!f.exists()) return r;
    r.exists = true;
    if (!f.open(QIODevice::ReadOnly)) {
        r.error = f.errorString();
        return r;
    }
    r.text = QString::fromUtf8(f.readAll()).trimmed();
    return r;
}

// Returns "" on success, else the error text. QSaveFile writes to a temporary file and only
// commit() replaces the target, so a failed write leaves the old content in place. Permissions are
// applied only when some were asked for.
QString writeWhole(const QString& path, const QByteArray& bytes, QFile::Permissions perms = {}) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return QStringLiteral("无法创建目录 ") + QFileInfo(path).absolutePath();
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return f.errorString();
    if (perms) f.setPermissions(perms);
    if (f.write(bytes) != bytes.size()) return f.errorString();
    if (!f.commit()) return f.errorString();
    return {};
}
} // namespace

QString loadOrCreateHostToken() {
    const QString path = FileTable::hostTokenFile();
    const ReadResult existing = readTrimmed(path);
    // A missing, unreadable or too short file gets a new token that overwrites it; a file holding
    // 10 characters is replaced by 32 new digits.
    if (existing.text.size() >= 16) return existing.text;
    QString token;
    token.reserve(32);
    auto* rng = QRandomGenerator::system();
    // bounded(16) gives an index from 0 to 15 into the sixteen hex digits.
    for (int n = 0; n < 32; ++n) token += QLatin1Char("0123456789abcdef"[rng->bounded(16)]);
    // The token is a credential: only its owner may read it.
    const QString error = writeWhole(path, token.toLatin1(), QFile::ReadOwner | QFile::WriteOwner);
    if (!error.isEmpty()) {
        AppLog::w(kHost, QStringLiteral("生成主机令牌失败"), error);
        return {};
    }
    return token;
}

QString deviceName() {
    const ReadResult r = readTrimmed(FileTable::deviceNameFile());
    if (!r.text.isEmpty()) return r.text;
    if (!r.error.isEmpty()) AppLog::w(kHost, QStringLiteral("读取设备备注名失败"), r.error);
    // An empty file and a missing one both give the default name; only an unreadable file is
    // logged.
    return QString::fromUtf8(kDefaultDeviceName);
}

bool writeDeviceName(const QString& name) {
    const QString error = writeWhole(FileTable::deviceNameFile(), name.toUtf8());
    if (!error.isEmpty()) {
        AppLog::e(kHost, QStringLiteral("保存设备备注名失败"), error);
        return false;
    }
    AppLog::i(kHost, QStringLiteral("设备备注名已保存: ") + name);
    return true;
}

QString closeActionText(CloseAction action) {
    switch (action) {
    case CloseAction::minimize: return QStringLiteral("minimize");
    case CloseAction::quit: return QStringLiteral("quit");
    // ask, and any value outside the enum, both end as "ask" after the switch.
    case CloseAction::ask: break;
    }
    return QStringLiteral("ask");
}

std::optional<CloseAction> closeActionFromText(const QString& text) {
    for (CloseAction a : {CloseAction::ask, CloseAction::minimize, CloseAction::quit})
        if (text == closeActionText(a)) return a;
    return std::nullopt;
}

CloseAction closeAction() {
    const ReadResult r = readTrimmed(FileTable::closeActionFile());
    if (const auto stored = closeActionFromText(r.text)) return *stored;
    if (!r.error.isEmpty()) AppLog::w(kHost, QStringLiteral("读取关闭窗口行为失败"), r.error);
    return CloseAction::ask;
}

bool setCloseAction(const QString& raw) {
    const QString action = raw.trimmed();
    if (!closeActionFromText(action)) return false;
    QString error;
    const QString path = FileTable::closeActionFile();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        error = QStringLiteral("无法创建目录 ") + QFileInfo(path).absolutePath();
    } else if (action == QLatin1String("ask")) {
        QFile f(path);
        if (f.exists() && !f.remove()) error = f.errorString();
    } else {
        error = writeWhole(path, action.toUtf8());
    }
    if (!error.isEmpty()) {
        AppLog::e(kHost, QStringLiteral("保存关闭窗口行为失败"), error);
        return false;
    }
    AppLog::i(kHost, QStringLiteral("关闭窗口行为已保存: ") + action);
    return true;
}

// Only the exact trimmed text "1" counts; any other text, or a missing or unreadable file, gives
// false.
bool autoConnect() { return readTrimmed(FileTable::autoConnectFile()).text == QLatin1String(kAutoConnectOn); }

} // namespace IdentityStore
