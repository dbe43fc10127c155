// One of the host's data files with any content, loaded by the area that owns it, the way
// the host loads it when it starts: users, the administrator file, removed devices, codes,
// shares, transfer records, the wall's config and cache, and the photo-backup setting. The
// first byte picks the file; the rest is its content.
#include "fuzz_support.h"

#include "core/clock.h"
#include "core/file_queue.h"
#include "core/file_table.h"
#include "host/host_context.h"
#include "host/host_model.h"
#include "core/ordered_json.h"
#include "files/backup_service.h"
#include "files/transfer_log.h"
#include "host/codes.h"
#include "host/shares.h"
#include "host/users.h"
#include "media/media_access.h"
#include "media/wall_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QCoroTask>

namespace {

// Messages to phones go nowhere.
class Nowhere final : public Outbox {
public:
    using Outbox::send;
    void send(const QString&, const QJsonObject&) override {}
    void sendText(const QString&, const QByteArray&) override {}
};
Nowhere g_nowhere;

// The host as the areas see it: a real model, clock and file queue; everything aimed at
// phones and the service goes nowhere.
class LoadingHost final : public HostContext {
public:
    explicit LoadingHost(FileQueue& files) : m_files(files) {}
    HostModel& model() override { return m_model; }
    Clock& clock() override { return Clock::system(); }
    FileQueue& fileQueue() override { return m_files; }
    void notify(HostChanges) override {}
    Outbox& outbox() override { return g_nowhere; }
    HostUser* userByClientId(const QString& clientId) override {
        for (HostUser& u : m_model.users)
            if (u.clientId == clientId) return &u;
        return nullptr;
    }
    bool isAdmin(const QString&) override { return false; }
    SharePtr checkShare(const QString&, const QString&) override { return nullptr; }
    QString deviceName() const override { return QStringLiteral("PC"); }
    void kickClient(const QString&, bool) override {}
    void syncActCodes(const QJsonArray&) override {}
    void syncSharesToServer(const QJsonArray&) override {}
    void cleanupBootCodes() override {}
    void revokeActCode(const QString&) override {}
    void revokeTransferCode(const QString&) override {}
    void persistShares() override {}
    void saveUsers() override {}
    void dropPeer(const QString&) override {}

private:
    HostModel m_model;
    FileQueue& m_files;
};

class NoMedia final : public MediaAccess {
public:
    FileLookup findFile(const QString&, const QString&, const QString&) override { return {}; }
    Outbox& outbox() override { return g_nowhere; }
    Clock& clock() override { return Clock::system(); }
};

void put(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) fuzzFail("cannot write the data file");
}

// A user and a share in memory before a load, so loads that relink or replace them have
// something to work on.
void seed(HostModel& m) {
    auto share = std::make_shared<ShareConfig>();
    share->token = QStringLiteral("tok1");
    share->folder = QStringLiteral("/srv/films");
    share->perms = {QStringLiteral("download")};
    m.shares.push_back(share);
    HostUser u;
    u.deviceId = QStringLiteral("dev-1");
    u.isAdmin = true;
    u.shares.push_back(share);
    m.users.push_back(u);
    m.adminDeviceId = u.deviceId;
    m.grantedDevices << QStringLiteral("dev-2");
}

// The records as the host holds them after a load, in their stored forms.
QByteArray records(const HostModel& m) {
    QByteArray out;
    for (const HostUser& u : m.users) out += OrderedJson(u.storedFields()).text() + '\n';
    for (const SharePtr& s : m.shares) out += s->toJson().text() + '\n';
    return out;
}

// Loads one file into a freshly seeded host and writes users and shares back the way the host saves them;
// returns the records it held after the load.
QByteArray loadAndSave(FileQueue& files, int which) {
    LoadingHost host(files);
    seed(host.model());
    HostUsers users(host);
    HostCodes codes(host);
    HostShares shares(host);
    switch (which) {
    case 0: QCoro::waitFor(users._loadAdminState()); break;
    case 1: QCoro::waitFor(users._loadUsers()); break;
    case 2: QCoro::waitFor(users._loadRemovedDevices()); break;
    case 3: QCoro::waitFor(codes._loadActCodes()); break;
    case 4: QCoro::waitFor(shares._loadShares()); break;
    }
    const QByteArray held = records(host.model());
    users._saveUsers();
    shares._persistShares();
    QCoro::waitFor(files.drained());
    return held;
}

void loadHostFile(FileQueue& files, int which) {
    (void)loadAndSave(files, which);
    // A file the host wrote itself loads back to the records it wrote, and writing them again changes nothing. (The first
    // load of an outside file may still differ from the second: a record the load corrects — an administrator mark on a
    // second device becomes an ordinary user — is dropped by the next start, as ordinary users without a grant are.)
    if (which == 1 || which == 4) {
        const QByteArray saved = loadAndSave(files, which);
        const QByteArray again = loadAndSave(files, which);
        if (again != saved) fuzzFail(("a file the host saved loads back differently:\n" + saved + "---\n" + again).constData());
    }
}

struct DataFile {
    QString (*path)();
    int kind;  // 0-4: host areas, 5: transfers, 6: wall, 7: backup
};
const DataFile kFiles[] = {
    {&FileTable::adminFile, 0},       {&FileTable::usersFile, 1},       {&FileTable::removedDevicesFile, 2},
    {&FileTable::actCodesFile, 3},    {&FileTable::sharesFile, 4},      {&FileTable::transfersFile, 5},
    {&FileTable::wallConfigFile, 6},  {&FileTable::wallCacheFile, 6},   {&FileTable::backupConfigFile, 7},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzSetUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static FileQueue files;
    const DataFile& file = kFiles[data[0] % std::size(kFiles)];
    const QString path = file.path();
    put(path, fuzzBytes(data + 1, size - 1));
    switch (file.kind) {
    case 5: {
        TransferLog log(Clock::system(), files, {});
        log._loadTransfers();
        log._saveTransfers();
        break;
    }
    case 6: {
        WallOptions options;
        options.scrapeAfterScan = false;
        NoMedia media;
        WallLibrary wall(media, files, Clock::system(), {}, std::move(options));
        QCoro::waitFor(wall.init());
        (void)wall.items();
        break;
    }
    case 7: {
        BackupConfig backup(files, QDir::home().filePath(QStringLiteral("backup")));
        QCoro::waitFor(backup.init());
        break;
    }
    default: loadHostFile(files, file.kind); break;
    }
    QCoro::waitFor(files.drained());
    // Every file back to absent, so one input never changes how the next one loads.
    for (const DataFile& f : kFiles) QFile::remove(f.path());
    return 0;
}
