/*
 * Test fakes and lookups for driving UI pages. RecordingEnv fills a UiEnv with lambdas that log
 * each request and answer from its public fields, and FakeSelfTest does the same for the self-test
 * banner. The free helpers find buttons, labels and open dialogs by text or object name, or read a
 * QR view back through the external zbarimg tool. The lambdas read the fields at call time, so a
 * test sets them before the page calls into env.
 */
#pragma once

#include "ui/ui_env.h"
#include "ui/ui_kit.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

// A self-test warning the banner shows, with its two buttons counted.
class FakeSelfTest : public SelfTestView {
public:
    // The warning the banner reads, where nullopt means none; change it through set() so views
    // hear changed().
    std::optional<QString> text;
    int reruns = 0;
    QStringList uploads;
    bool uploadSucceeds = true;
    std::optional<QString> warning() const override { return text; }
    // Counts each rerun and finishes without suspending.
    QCoro::Task<> rerun() override {
        ++reruns;
        co_return;
    }
    // Records each reason in call order and answers with uploadSucceeds.
    QCoro::Task<bool> uploadLog(QString reason) override {
        uploads << reason;
        co_return uploadSucceeds;
    }
    void set(std::optional<QString> t) {
        text = std::move(t);
        Q_EMIT changed();
    }
};

// Desktop and services that record what the pages ask of them.
struct RecordingEnv {
    FakeSelfTest selfTest;
    QStringList openedFolders, openedUrls, posts;
    QList<QByteArray> postBodies;
    QString folderToPick;
    int connectsPressed = 0;
    bool autoStart = false, autoStartCallsSucceed = true, logon = false, elevated = false;
    UiEnv::Reply postReply{200, R"({"logId":"L-42"})", {}};
    UiEnv env;

    // Every lambda captures this, so the object must stay where it was built; a copy's env would
    // still point at the original fields.
    RecordingEnv() {
        env.serverUrl = QStringLiteral("http://127.0.0.1:3999");
        env.selfTest = &selfTest;
        env.pickFolder = [this](QWidget*, const QString&) { return folderToPick; };
        env.openFolder = [this](const QString& p) {
            openedFolders << p;
            return true;
        };
        env.openUrl = [this](const QString& u) {
            openedUrls << u;
            return true;
        };
        env.autoStartEnabled = [this]() -> QCoro::Task<bool> { co_return autoStart; };
        // Enable and disable both answer autoStartCallsSucceed and leave autoStart unchanged.
        env.autoStartEnable = [this]() -> QCoro::Task<bool> { co_return autoStartCallsSucceed; };
        env.autoStartDisable = [this]() -> QCoro::Task<bool> { co_return autoStartCallsSucceed; };
        env.autoLogonEnabled = [this]() -> QCoro::Task<bool> { co_return logon; };
        env.autoLogonElevated = [this]() -> QCoro::Task<bool> { co_return elevated; };
        env.autoLogonDisable = []() -> QCoro::Task<bool> { co_return true; };
        // Succeeds exactly when the password is non-empty.
        env.autoLogonEnable = [](QString password) -> QCoro::Task<bool> { co_return !password.isEmpty(); };
        env.postText = [this](QString url, QByteArray body) -> QCoro::Task<UiEnv::Reply> {
            posts << url;
            postBodies << body;
            co_return postReply;
        };
        env.machineId = [] { return QStringLiteral("machine-0001"); };
    }
};

// Searches all descendants and returns the first button whose text matches exactly, or nullptr
// when none does.
inline QPushButton* buttonIn(const QWidget& root, const QString& text) {
    for (QPushButton* b : root.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// The texts of every label inside a widget.
inline QStringList labelTexts(const QWidget& root) {
    QStringList out;
    for (QLabel* l : root.findChildren<QLabel*>()) out << l->text();
    return out;
}

// The visible dialog with this object name, if one is open.
inline QDialog* openDialogNamed(const QString& name) {
    // Scans every widget in the application; the first one with this name that is not explicitly
    // hidden wins, and if it is not a QDialog the cast yields nullptr.
    for (QWidget* w : QApplication::allWidgets())
        if (w->objectName() == name && !w->isHidden()) return qobject_cast<QDialog*>(w);
    return nullptr;
}

// What a QR view shows, read back from its pixels by zbarimg ("" when nothing decodes).
inline QString decodeQr(const QLabel* view) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("qr.png"));
    view->pixmap().toImage().save(file);
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    // Also empty when zbarimg cannot start or runs past 10 seconds; the temporary PNG goes away
    // with dir on return.
    if (!zbar.waitForFinished(10'000)) return {};
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}
