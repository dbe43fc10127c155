// Times "file:list" handling of one large folder as the host does it: the request goes
// through FileBrowser (permission, path resolution), the folder is listed, every file
// measured, the entries sorted and the reply's JSON text built on a worker, and the reply
// handed back on the event loop. Prints the best of N runs in milliseconds, plus the
// phases (list+stat, sort, JSON) measured directly, for orientation.
#include "files/file_access.h"
#include "files/file_browser.h"
#include "files/file_entry.h"
#include "core/app_log.h"
#include "core/clock.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

class BenchAccess final : public FileAccess, public Outbox {
public:
    QByteArray reply;
    bool answered = false;
    bool isAdmin(const QString&) override { return true; }
    std::optional<ShareRef> checkShare(const QString&, const QString&) override { return std::nullopt; }
    Outbox& outbox() override { return *this; }
    using Outbox::send;
    void send(const QString&, const QJsonObject&) override { answered = true; }
    void sendText(const QString&, const QByteArray& json) override {
        reply = json;
        answered = true;
    }
    void notify(HostChanges) override {}
    void notifyTransfer(const QString&) override {}
    void setStatusText(const QString&) override {}
    Clock& clock() override { return Clock::system(); }
};

double ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    AppLog::instance().setConsoleEnabled(false);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [RUNS]\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    const qsizetype expected =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).size();
    BenchAccess access;
    FileBrowser browser(access, FileBrowser::Options{Paths::nativeStyle(), [] { return QString(); }});
    std::vector<double> handler;
    qsizetype replyBytes = 0;
    for (int i = 0; i < runs; ++i) {
        access.answered = false;
        QElapsedTimer t;
        t.start();
        browser.handleFileListMessage(QStringLiteral("bench"), QJsonObject{{"path", folder}, {"requestId", "bench"}});
        // Blocks in the loop between events like the host does (no busy polling that would
        // take a core from the worker).
        QEventLoop loop;
        while (!access.answered) loop.processEvents(QEventLoop::WaitForMoreEvents);
        handler.push_back(ms(t));
        if (access.reply.isEmpty()) {
            std::fprintf(stderr, "no listing came back for %s\n", argv[1]);
            return 1;
        }
        // What was timed must be the whole listing: every entry of the folder, counted apart from the code.
        const QJsonObject reply = QJsonDocument::fromJson(access.reply).object();
        const qsizetype listed = reply.value(QStringLiteral("files")).toArray().size();
        if (reply.value(QStringLiteral("type")).toString() != QLatin1String("file-list-result") || listed != expected) {
            std::fprintf(stderr, "the listing has %lld entries of %lld: %.200s\n", static_cast<long long>(listed),
                         static_cast<long long>(expected), access.reply.constData());
            return 1;
        }
        replyBytes = access.reply.size();
    }

    // The phases on their own (same functions the handler's worker runs).
    double listStat = 1e18, sorting = 1e18, json = 1e18;
    qsizetype entries = 0;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        Platform::DirListing listing = Platform::listDirectory(folder, false);
        listStat = std::min(listStat, ms(t));
        std::vector<FileEntry> list;
        for (auto& c : listing.children) list.push_back({c.name, c.isDir, c.isDir ? std::nullopt : std::optional<qint64>(c.size), c.name});
        t.restart();
        FolderListing::sortEntries(list);
        sorting = std::min(sorting, ms(t));
        t.restart();
        const QByteArray text = FolderListing::arrayText(list);
        json = std::min(json, ms(t));
        entries = static_cast<qsizetype>(list.size());
    }

    std::printf("entries=%lld reply_bytes=%lld\n", static_cast<long long>(entries), static_cast<long long>(replyBytes));
    std::printf("phases_best_ms list+stat=%.1f sort=%.1f json=%.1f\n", listStat, sorting, json);
    std::printf("handler_best_ms=%.1f\n", *std::min_element(handler.begin(), handler.end()));
    return 0;
}
