/*
 * Runs a silent self-upgrade from start to finish: it checks that the program may replace itself,
 * recreates the updater folder, downloads the package, verifies its MD5 (refetching the package
 * information after a mismatch), unpacks it into "new", lifts a lone outer folder, writes the
 * platform's replacement files and starts the script. Blocking file work goes through onWorker on
 * Qt's thread pool, while the download streams into a SerialQueue whose pending bytes throttle
 * socket reads. Each step logs its failure and returns false, and runSilentUpgrade then removes
 * the updater folder. Only a started script leaves that folder in place.
 */
#include "maintenance/silent_updater.h"

#include "core/app_log.h"
#include "core/cancelled.h"
#include "core/clock.h"
#include "core/file_table.h"
#include "core/serial_queue.h"
#include "core/wakeup.h"
#include "platform/platform.h"
#include "platform/upgrade.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <zip.h>

#include <exception>
#include <memory>

namespace {

// One read from the reply per step. The reply's read buffer holds four blocks, which is 1 MiB.
constexpr qint64 kBlock = 256 * 1024;
// What the download may hold in memory at most: read from the socket but not yet on disk.
constexpr qint64 kInFlightLimit = 4 * 1024 * 1024;

// Used as the log message, with the specific reason as the detail.
const QString kFailed = QStringLiteral("静默升级失败");

// Suspends until the reply has data to read or has finished. Resumes from an event of its own.
QCoro::Task<> readyOrFinished(QNetworkReply* reply) {
    // Returns at once when data or completion already happened, because waiting for a signal that
    // has already been emitted would never resume.
    if (reply->isFinished() || reply->bytesAvailable() > 0) co_return;
    // The connections are tied to this local object, so they are dropped when the task returns,
    // and later readyRead signals reach no stale waiter.
    QObject context;
    const Wakeup wake;
    const auto fire = [wake] {
        // Posts the resume to the application object, so the coroutine continues from a later
        // event-loop turn and not inside the reply's own signal emission.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [wake] { wake.fire(); }, Qt::QueuedConnection);
    };
    QObject::connect(reply, &QNetworkReply::readyRead, &context, fire);
    QObject::connect(reply, &QNetworkReply::finished, &context, fire);
    co_await wake;
}

// The file a download writes, touched only by jobs on its queue.
struct DownloadSink {
    QFile file;
    std::optional<QString> error;
};

template <class T>
QCoro::Task<T> onWorker(std::function<T()> work) {
    auto future = QtConcurrent::run(std::move(work));
    T result = co_await future;
    co_return result;
}

// A folder that is already absent counts as removed. Failure is only logged, never returned or
// thrown.
QCoro::Task<> discardUpdaterDir(QString dir) {
    auto removed = onWorker<bool>([dir] {
        QDir d(dir);
        return !d.exists() || d.removeRecursively();
    });
    const bool ok = co_await std::move(removed);
    if (!ok) AppLog::w(kUpdateTag, QStringLiteral("清理升级临时目录失败（忽略）"), dir);
}

QString zipErrorText(zip_error_t* error) { return QString::fromUtf8(zip_error_strerror(error)); }

} // namespace

// ---------------------------------------------------------------------------------------
// Download

QCoro::Task<std::optional<QString>> downloadUpgradeZip(QString baseUrl, QString url, QString file, Clock& clock,
                                                       std::function<void(qint64, qint64)> onProgress, DownloadLimits limits) {
    // A client of its own, closed in every case; the file is written on a queue of its own.
    auto http = std::make_unique<QNetworkAccessManager>();
    auto queue = std::make_unique<SerialQueue>();
    auto sink = std::make_shared<DownloadSink>();
    // Queued first, so every later write job runs after the open. A failed open leaves error set,
    // and all writes become no-ops.
    queue->post([sink, file] {
        sink->file.setFileName(file);
        if (!sink->file.open(QIODevice::WriteOnly | QIODevice::Truncate)) sink->error = file + QStringLiteral(": ") + sink->file.errorString();
    });

    QNetworkReply* reply = http->get(QNetworkRequest(QUrl(baseUrl + url)));
    // The socket is read only as fast as the disk takes it.
    reply->setReadBufferSize(kBlock * 4);
    bool connectTimedOut = false;
    bool watchdogFired = false;
    // Aborts if no headers arrive within connectMs. The flag, read by reference, is safe because
    // both timers are reset before the function returns. It lets the error text name the right
    // limit.
    std::unique_ptr<ClockTimer> connectLimit = clock.once(limits.connectMs, reply, [reply, &connectTimedOut] {
        connectTimedOut = true;
        reply->abort();
    });
    std::unique_ptr<ClockTimer> watchdog = clock.once(limits.totalMs, reply, [reply, &watchdogFired] {
        watchdogFired = true;
        reply->abort();
    });
    // Headers have arrived, so only the total limit keeps running.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&connectLimit] {
        if (connectLimit) connectLimit->stop();
    });

    std::optional<QString> error;
    qint64 received = 0;
    // Stays at −1 until the first block, when Content-Length is read once. Without that header it
    // stays −1.
    qint64 total = -1;
    for (;;) {
        auto ready = readyOrFinished(reply);
        co_await std::move(ready);
        // The status is 0 while no headers are known. Any other status than 200 ends the download,
        // including redirects: a 404 gives "HTTP 404".
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 0 && status != 200) {
            error = QStringLiteral("下载失败: HTTP %1").arg(status);
            break;
        }
        // After an abort the reply is closed, so the block is empty and the finished branch
        // decides the error.
        const QByteArray block = reply->isOpen() ? reply->read(kBlock) : QByteArray();
        if (!block.isEmpty()) {
            if (total < 0) {
                const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                total = length.isValid() ? length.toLongLong() : -1;
            }
            received += block.size();
            // The block's size is the job's cost. The room wait below suspends until the queued,
            // unwritten bytes fit under kInFlightLimit (4 MiB, sixteen blocks).
            queue->post([sink, block] {
                if (!sink->error && sink->file.write(block) != block.size()) sink->error = sink->file.errorString();
            }, block.size());
            if (onProgress) onProgress(received, total);
            auto room = queue->room(kInFlightLimit);
            co_await std::move(room);
            continue;
        }
        // No data and finished: both timeouts abort the reply, so the flags tell them apart, and
        // the total limit is checked first. A reply without error is a completed download.
        if (reply->isFinished()) {
            if (reply->error() != QNetworkReply::NoError) {
                if (watchdogFired) error = QStringLiteral("下载超时（%1s）").arg(limits.totalMs / 1000);
                else if (connectTimedOut) error = QStringLiteral("连接超时（%1s）").arg(limits.connectMs / 1000);
                else error = reply->errorString();
            }
            break;
        }
    }
    // Timers go first so that no callback touches the reply or these locals afterwards. The reply
    // is then cut loose and deleted later.
    connectLimit.reset();
    watchdog.reset();
    reply->disconnect();
    reply->abort();
    reply->deleteLater();
    // Runs after every queued write, so the file is flushed and closed only once all blocks are on
    // disk.
    queue->post([sink] {
        if (sink->file.isOpen()) {
            if (!sink->file.flush() && !sink->error) sink->error = sink->file.errorString();
            sink->file.close();
        }
    });
    // Waits for the whole queue. A network error takes precedence over a disk error.
    auto drained = queue->drained();
    co_await std::move(drained);
    if (!error && sink->error) error = sink->error;
    co_return error;
}

// ---------------------------------------------------------------------------------------
// Verification and unpacking (workers)

std::optional<QString> md5OfFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Md5);
    // Reads the whole file through the device and returns none if a read fails. toHex gives
    // lower-case hex.
    if (!hash.addData(&f)) return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

// For example, "a/../b" and "a/.." are rejected, and so is "C:x", while "..foo" and "a/b" pass.
bool isSuspiciousEntryName(const QString& name) {
    if (name.startsWith(QLatin1Char('/')) || name.contains(QStringLiteral("../"))) return true;
    // A drive letter ("C:", "C:/…"): absolute, or relative to that drive's current folder.
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (drive.match(name).hasMatch()) return true;
    // ".." as the last segment, or the whole name.
    return name == QStringLiteral("..") || name.endsWith(QStringLiteral("/.."));
}

std::optional<QString> unpackUpgradeZip(const QString& zipPath, const QString& destDir) {
    int openError = 0;
    // ZIP_CHECKCONS asks libzip to check the archive's consistency when it opens it.
    zip_t* archive = zip_open(QFile::encodeName(zipPath).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &openError);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        const QString text = QStringLiteral("升级包不是有效的 ZIP: ") + zipErrorText(&error);
        zip_error_fini(&error);
        return text;
    }
    // zip_discard closes the archive without writing anything back, on every return path.
    const std::unique_ptr<zip_t, void (*)(zip_t*)> closer(archive, [](zip_t* a) { zip_discard(a); });
    const QDir dest(destDir);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    // One 64 KiB buffer is reused for every entry.
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &st) != 0) return QStringLiteral("升级包条目无法读取: ") + zipErrorText(zip_get_error(archive));
        const QString name = QString::fromUtf8(st.name).replace(QLatin1Char('\\'), QLatin1Char('/'));
        // Folders are skipped because mkpath below creates each file's parent folders.
        if (name.isEmpty() || name.endsWith(QLatin1Char('/'))) continue;  // folders come with their files
        if (isSuspiciousEntryName(name)) {
            AppLog::w(kUpdateTag, QStringLiteral("跳过可疑路径条目: ") + name);
            continue;
        }
        // Permission bits are only trusted from archives made on Unix. Otherwise the mode stays 0,
        // so neither the link check nor the exec bits apply.
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        quint32 mode = 0;
        if (zip_file_get_external_attributes(archive, zip_uint64_t(i), 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX)
            mode = attributes >> 16;
        // A link could point anywhere; the package holds real files only.
        if ((mode & 0170000) == 0120000) {
            AppLog::w(kUpdateTag, QStringLiteral("跳过可疑路径条目: ") + name);
            continue;
        }
        const QString target = dest.filePath(name);
        // An early return leaves the files already written in place. The caller's cleanup removes
        // the whole updater folder.
        if (!QDir().mkpath(QFileInfo(target).absolutePath())) return QStringLiteral("无法创建目录: ") + QFileInfo(target).absolutePath();
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return target + QStringLiteral(": ") + out.errorString();
        zip_file_t* entry = zip_fopen_index(archive, zip_uint64_t(i), 0);
        if (!entry) return QStringLiteral("升级包条目无法打开: %1: %2").arg(name, zipErrorText(zip_get_error(archive)));
        const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entryCloser(entry, zip_fclose);
        for (;;) {
            const zip_int64_t n = zip_fread(entry, buffer.data(), zip_uint64_t(buffer.size()));
            if (n < 0) return QStringLiteral("升级包条目损坏: %1: %2").arg(name, zipErrorText(zip_file_get_error(entry)));
            if (n == 0) break;
            if (out.write(buffer.constData(), n) != n) return target + QStringLiteral(": ") + out.errorString();
        }
        if (!out.flush()) return target + QStringLiteral(": ") + out.errorString();
        out.close();
        // Any execute bit in the archive (0111) makes the file executable for everyone.
        if (mode & 0111) {
            out.setPermissions(out.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser | QFileDevice::ExeGroup |
                               QFileDevice::ExeOther);
        }
    }
    return std::nullopt;
}

namespace {
// folder is set when a lift was attempted, even if it failed. exeFound is checked after any lift.
struct LiftResult {
    std::optional<QString> folder;
    std::optional<QString> error;
    bool exeFound = false;
};

LiftResult liftAndCheck(const QString& dir, const QString& exeName) {
    LiftResult result;
    const QDir root(dir);
    // Only lifts when the executable is missing at the top and there is exactly one folder, hidden
    // ones included, that holds it directly. Other top-level files stay, and the inner folder
    // itself is not removed.
    if (!QFileInfo(root.filePath(exeName)).isFile()) {
        const QStringList folders = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        if (folders.size() == 1 && QFileInfo(root.filePath(folders.front() + QLatin1Char('/') + exeName)).isFile()) {
            const QDir inner(root.filePath(folders.front()));
            QDirIterator it(inner.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            // Stops at the first failed copy. An existing target is removed first because
            // QFile::copy does not overwrite.
            while (it.hasNext() && !result.error) {
                const QString from = it.next();
                const QString to = root.filePath(inner.relativeFilePath(from));
                QDir().mkpath(QFileInfo(to).absolutePath());
                if (QFileInfo::exists(to)) QFile::remove(to);
                QFile source(from);
                if (!source.copy(to)) result.error = QStringLiteral("复制 %1 失败: %2").arg(from, source.errorString());
            }
            result.folder = folders.front();
        }
    }
    result.exeFound = QFileInfo(root.filePath(exeName)).isFile();
    return result;
}
} // namespace

// Keeps only the folder's name and drops the copy error and the executable check.
std::optional<QString> liftOuterFolder(const QString& dir, const QString& exeName) { return liftAndCheck(dir, exeName).folder; }

// ---------------------------------------------------------------------------------------
// The whole upgrade

SilentUpgradeSetup SilentUpgradeSetup::forThisProgram(const QString& baseUrl, Clock& clock) {
    // The scope, the start function, the limits and the retry wait keep their defaults.
    SilentUpgradeSetup setup;
    setup.baseUrl = baseUrl;
    setup.clock = &clock;
    const QFileInfo exe(Platform::executablePath());
    setup.programDir = exe.absolutePath();
    setup.exeName = exe.fileName();
    setup.updaterDir = FileTable::updaterTempDir();
    setup.processId = QCoreApplication::applicationPid();
    // Drops the program path itself.
    setup.arguments = QCoreApplication::arguments().mid(1);
    return setup;
}

namespace {
// url and md5 are taken by value because a refetch replaces them.
QCoro::Task<bool> runUpgradeSteps(const SilentUpgradeSetup& setup, QString url, std::optional<QString> md5,
                                  const UpdatePhaseCallback& onPhase, const UpdateRefetch& refetch) {
    Clock& clock = *setup.clock;
    // Without an owner's scope the pauses belong to this run alone.
    TaskScope ownPauses;
    TaskScope& pauses = setup.scope ? *setup.scope : ownPauses;
    const QString updaterDir = setup.updaterDir;
    const QString zipFile = updaterDir + QStringLiteral("/mirohost.zip");
    const QString newDir = updaterDir + QStringLiteral("/new");
    const auto phase = [&onPhase](UpdatePhase p, std::optional<double> fraction, const QString& text) {
        if (onPhase) onPhase(p, fraction, text);
    };
    // Captures url by reference, so a retry downloads the refetched address. A total below 1
    // (unknown length, or 0) gives no fraction, which avoids a division by zero.
    const auto download = [&](QString text) {
        return downloadUpgradeZip(setup.baseUrl, url, zipFile, clock,
                                  [phase, text](qint64 received, qint64 total) {
                                      phase(UpdatePhase::downloading, total < 1 ? std::nullopt : std::optional<double>(double(received) / double(total)), text);
                                  },
                                  setup.limits);
    };

    if (setup.checkInstallation) {
        auto refusal = Platform::selfReplaceRefusal(setup.programDir, setup.programDir + QLatin1Char('/') + setup.exeName);
        const std::optional<QString> why = co_await std::move(refusal);
        if (why) {
            AppLog::e(kUpdateTag, kFailed, *why);
            co_return false;
        }
    }

    // Leftovers from an earlier run are removed, so unpacking starts in an empty folder.
    auto fresh = onWorker<bool>([updaterDir] {
        QDir d(updaterDir);
        if (d.exists() && !d.removeRecursively()) return false;
        return QDir().mkpath(updaterDir);
    });
    if (!co_await std::move(fresh)) {
        AppLog::e(kUpdateTag, kFailed, QStringLiteral("无法创建升级临时目录: ") + updaterDir);
        co_return false;
    }

    const QString downloading = QStringLiteral("正在下载升级包…");
    phase(UpdatePhase::downloading, 0.0, downloading);
    auto first = download(downloading);
    if (const std::optional<QString> error = co_await std::move(first)) {
        AppLog::e(kUpdateTag, kFailed, *error);
        co_return false;
    }

    // i counts mismatches. The first and second mismatches (i = 0, 1) refetch, wait and download
    // again, and the third (i = 2) gives up.
    for (int i = 0;;) {
        // Normalised to match md5OfFile's lower-case hex. A missing or blank MD5 refuses the
        // upgrade.
        const QString expected = md5.value_or(QString()).trimmed().toLower();
        if (expected.isEmpty()) {
            AppLog::e(kUpdateTag, QStringLiteral("服务器未提供升级包 MD5，拒绝静默升级"));
            co_return false;
        }
        phase(UpdatePhase::verifying, std::nullopt, QStringLiteral("正在校验升级包完整性…"));
        auto hashing = onWorker<std::optional<QString>>([zipFile] { return md5OfFile(zipFile); });
        const std::optional<QString> digest = co_await std::move(hashing);
        if (!digest) {
            AppLog::e(kUpdateTag, kFailed, QStringLiteral("无法读取升级包: ") + zipFile);
            co_return false;
        }
        if (*digest == expected) {
            AppLog::i(kUpdateTag, QStringLiteral("MD5 校验通过: ") + *digest);
            break;
        }
        AppLog::e(kUpdateTag, QStringLiteral("MD5 校验失败（第 %1/3 次）: 期望 %2 实际 %3").arg(i + 1).arg(expected, *digest));
        if (i == 2) co_return false;
        ++i;
        std::optional<UpdateInfo> info;
        if (refetch) {
            auto again = refetch();
            info = co_await std::move(again);
        }
        // No refetch function, or information without a URL or MD5, ends the upgrade.
        if (!info || !info->url || !info->md5 || info->md5->isEmpty()) {
            AppLog::e(kUpdateTag, QStringLiteral("重试时无法获取最新升级信息，放弃静默升级"));
            co_return false;
        }
        url = *info->url;
        md5 = info->md5;
        phase(UpdatePhase::verifying, std::nullopt, QStringLiteral("升级包校验不一致，正在获取最新升级包（第 %1 次重试）…").arg(i));
        // The pause runs in the owner's scope when one is given, so ending that scope ends the
        // upgrade here.
        auto pause = pauses.sleep(clock, setup.retryWaitMs);
        co_await std::move(pause);
        // When the new MD5 equals the file already downloaded, the loop re-checks it without
        // downloading again, and the next pass matches.
        if (*digest == *md5) {
            AppLog::i(kUpdateTag, QStringLiteral("已下载升级包即为最新包（服务器信息滞后），直接复用"));
            continue;
        }
        const QString redownloading = QStringLiteral("正在重新下载升级包…");
        phase(UpdatePhase::downloading, 0.0, redownloading);
        auto retry = download(redownloading);
        if (const std::optional<QString> error = co_await std::move(retry)) {
            AppLog::e(kUpdateTag, kFailed, *error);
            co_return false;
        }
    }

    phase(UpdatePhase::extracting, std::nullopt, QStringLiteral("正在解压升级包…"));
    const QString exeName = setup.exeName;
    auto unpacking = onWorker<std::optional<QString>>([zipFile, newDir] {
        if (!QDir().mkpath(newDir)) return std::optional<QString>(QStringLiteral("无法创建目录: ") + newDir);
        return unpackUpgradeZip(zipFile, newDir);
    });
    if (const std::optional<QString> error = co_await std::move(unpacking)) {
        AppLog::e(kUpdateTag, kFailed, *error);
        co_return false;
    }
    // Lifting follows unpacking and must finish before the executable is checked.
    auto lifting = onWorker<LiftResult>([newDir, exeName] { return liftAndCheck(newDir, exeName); });
    const LiftResult lifted = co_await std::move(lifting);
    if (lifted.error) {
        AppLog::e(kUpdateTag, kFailed, *lifted.error);
        co_return false;
    }
    if (lifted.folder && lifted.exeFound)
        AppLog::w(kUpdateTag, QStringLiteral("升级包含外层文件夹 %1，已提升内容").arg(*lifted.folder));
    if (!lifted.exeFound) {
        AppLog::e(kUpdateTag, QStringLiteral("升级包缺少 %1，拒绝升级").arg(exeName));
        co_return false;
    }

    phase(UpdatePhase::launching, std::nullopt, QStringLiteral("正在准备重启…"));
    // The first file is the one named as the script in the log below.
    const Platform::UpgradeLaunch launch =
        Platform::upgradeLaunch({setup.programDir, updaterDir, setup.exeName, setup.processId, setup.arguments});
    auto writing = onWorker<std::optional<QString>>([files = launch.files]() -> std::optional<QString> {
        for (const Platform::UpgradeFile& f : files) {
            QFile out(f.path);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(f.content) != f.content.size() || !out.flush())
                return f.path + QStringLiteral(": ") + out.errorString();
            out.close();
            // Only owner and user execute bits are added here.
            if (f.executable) out.setPermissions(out.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
        }
        return std::nullopt;
    });
    if (const std::optional<QString> error = co_await std::move(writing)) {
        AppLog::e(kUpdateTag, kFailed, *error);
        co_return false;
    }
    const QString script = launch.files.empty() ? QString() : QFileInfo(launch.files.front().path).fileName();
    AppLog::i(kUpdateTag, QStringLiteral("静默升级编排完成，程序即将退出，由 %1 完成替换重启").arg(script));
    // The start function can be replaced. Any error it returns counts as a failed upgrade.
    const auto start = setup.start ? setup.start : Platform::startDetachedProgram;
    if (const std::optional<QString> error = start(launch.program, launch.arguments)) {
        AppLog::e(kUpdateTag, kFailed, *error);
        co_return false;
    }
    // The script is running: the caller must end the process, and the updater folder is kept for
    // the script.
    co_return true;
}
} // namespace

QCoro::Task<bool> runSilentUpgrade(SilentUpgradeSetup setup, QString url, std::optional<QString> md5, UpdatePhaseCallback onPhase,
                                   UpdateRefetch refetch) {
    // Exceptions from any step become a logged failure and the same cleanup as a returned false.
    bool launched = false;
    try {
        auto steps = runUpgradeSteps(setup, std::move(url), std::move(md5), onPhase, refetch);
        launched = co_await std::move(steps);
    } catch (const std::exception& e) {
        AppLog::e(kUpdateTag, kFailed, QString::fromUtf8(e.what()));
    } catch (...) {
        rethrowCancellation();
        AppLog::e(kUpdateTag, kFailed, QStringLiteral("unknown error"));
    }
    if (launched) co_return true;
    auto cleanup = discardUpdaterDir(setup.updaterDir);
    co_await std::move(cleanup);
    co_return false;
}
