// The silent upgrade: the replacement scripts' bytes, the unpacking rules on archives built
// here, and whole runs against the development service server (and a stalling one).

#include "maintenance/silent_updater.h"

#include "core/async.h"
#include "platform/upgrade.h"
#include "platform/upgrade_script_text.h"
#include "support/dev_server.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <zip.h>

#include <list>

#include <gtest/gtest.h>

namespace {

// Gives an empty array when the file cannot be opened, so a missing file compares unequal to any
// expected content instead of failing the test outright.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the parent folders first. Returns true only when the open succeeds and every byte is
// written, so a short write counts as failure.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// One archive member. A name ending in '/' becomes a folder entry and its bytes are ignored.
struct Entry {
    QString name;
    QByteArray bytes;
    // Octal Unix mode with the regular-file type bits: 0100644 is a plain rw-r--r-- file, and
    // 0100755 adds execute bits.
    quint32 mode = 0100644;
};

// A ZIP built with libzip, each entry with Unix permissions.
bool makeZip(const QString& path, const std::vector<Entry>& entries) {
    // ZIP_TRUNCATE lets the same path be rebuilt, which the broken-archive test relies on when it
    // writes broken.zip again.
    int error = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) return false;
    // libzip takes the bytes when the archive is closed: they must live until then.
    std::list<QByteArray> kept;
    for (const Entry& e : entries) {
        zip_int64_t index = -1;
        if (e.name.endsWith(QLatin1Char('/'))) {
            index = zip_dir_add(z, e.name.toUtf8().constData(), ZIP_FL_ENC_UTF_8);
        } else {
            // A std::list is used because its elements never move as it grows, so every pointer
            // already handed to zip_source_buffer stays valid until zip_close.
            const QByteArray& bytes = kept.emplace_back(e.bytes);
            // The last argument 0 tells libzip not to free the buffer, since `kept` owns it.
            zip_source_t* src = zip_source_buffer(z, bytes.constData(), zip_uint64_t(bytes.size()), 0);
            index = zip_file_add(z, e.name.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            // When zip_file_add fails, the source is not taken over by the archive and has to be
            // released here.
            if (index < 0) zip_source_free(src);
        }
        // Any failed entry drops the whole archive, so the caller never sees a half-written ZIP.
        if (index < 0) {
            zip_discard(z);
            return false;
        }
        // The Unix mode goes in the upper 16 bits of the external attributes. For example, 0100755
        // << 16 is what makes the unpacked file executable in the permission check below.
        zip_file_set_external_attributes(z, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, zip_uint32_t(e.mode) << 16);
    }
    // The bytes are read and written only here, which is why the buffers must outlive the loop. If
    // the close fails, the handle is still open and is discarded.
    const bool closed = zip_close(z) == 0;
    if (!closed) zip_discard(z);
    return closed;
}

// Lower-case hex, the same form the log line about a passed checksum is expected to contain.
QString md5Hex(const QByteArray& bytes) { return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()); }

// ---------------------------------------------------------------------------------------
// Scripts

TEST(UpgradeScripts, WindowsPowerShellScriptByteForByte) {
    // The expected script starts with the UTF-8 byte-order mark. Each single quote inside a path
    // is doubled, as PowerShell single-quoted strings need, so O'Brien becomes O''Brien. $newDir
    // and $zipFile are the updater folder plus \new and \mirohost.zip.
    const QByteArray expected =
        "\xEF\xBB\xBF"
        "# ===== Corvina\xE9\x9D\x99\xE9\xBB\x98\xE5\x8D\x87\xE7\xBA\xA7 =====\r\n"
        "$ErrorActionPreference = \"SilentlyContinue\"\r\n"
        "$appDir = 'C:\\Program Files\\O''Brien\\mirohost'\r\n"
        "$newDir = 'C:\\Users\\o''b\\AppData\\Local\\Temp\\p2p_updater\\new'\r\n"
        "$zipFile = 'C:\\Users\\o''b\\AppData\\Local\\Temp\\p2p_updater\\mirohost.zip'\r\n" +
        QStringLiteral("# 等待旧进程完全退出（解除 exe 文件锁），最长 10 秒\r\n").toUtf8() +
        "$n = 0\r\n"
        "while ($true) {\r\n"
        "  if (-not (Get-Process -Name mirohost -ErrorAction SilentlyContinue)) { break }\r\n"
        "  $n++\r\n"
        "  if ($n -ge 10) {\r\n"
        "    Stop-Process -Name mirohost -Force -ErrorAction SilentlyContinue\r\n"
        "    Start-Sleep -Seconds 1\r\n"
        "    break\r\n"
        "  }\r\n"
        "  Start-Sleep -Seconds 1\r\n"
        "}\r\n" +
        QStringLiteral("# 覆盖程序目录（robocopy 退出码 0-7 均为成功，8+ 为失败）\r\n").toUtf8() +
        "robocopy \"$newDir\" \"$appDir\" /e /is /it /r:3 /w:1 | Out-Null\r\n"
        "if ($LASTEXITCODE -ge 8) { exit 1 }\r\n" +
        QStringLiteral("# 启动新版本\r\n").toUtf8() +
        "Start-Process -FilePath \"$appDir\\mirohost.exe\"\r\n" +
        QStringLiteral("# 清理临时文件\r\n").toUtf8() +
        "Remove-Item -Recurse -Force \"$newDir\" -ErrorAction SilentlyContinue\r\n"
        "Remove-Item -Force \"$zipFile\" -ErrorAction SilentlyContinue\r\n"
        "Remove-Item -Force \"$PSScriptRoot\\run_update.vbs\" -ErrorAction SilentlyContinue\r\n"
        "Remove-Item -Force $PSCommandPath -ErrorAction SilentlyContinue\r\n";
    // Only the program folder and the updater folder are passed in, and every other path in the
    // script is derived from them.
    const QByteArray got = UpgradeScriptText::windowsPs1(QStringLiteral("C:\\Program Files\\O'Brien\\mirohost"),
                                                         QStringLiteral("C:\\Users\\o'b\\AppData\\Local\\Temp\\p2p_updater"));
    EXPECT_EQ(got, expected);
    // Both counts are 27, so every line feed is preceded by a carriage return and no bare LF
    // slipped in.
    EXPECT_EQ(got.count("\r\n"), 27);
    EXPECT_EQ(got.count('\n'), 27);
    // The running program's arguments go to the new version; one with a space keeps its double quotes.
    const QByteArray withArguments = UpgradeScriptText::windowsPs1(QStringLiteral("C:\\a"), QStringLiteral("C:\\t"),
                                                                   {QStringLiteral("--headless"), QStringLiteral("x y")});
    // Each argument is single-quoted in an @() list. "x y" also carries literal double quotes so
    // it reaches the new process as one word.
    EXPECT_TRUE(withArguments.contains("Start-Process -FilePath \"$appDir\\mirohost.exe\" -ArgumentList @('--headless','\"x y\"')\r\n"))
        << withArguments.toStdString();
}

TEST(UpgradeScripts, WindowsLauncherByteForByte) {
    const QByteArray expected =
        "Set sh = CreateObject(\"WScript.Shell\")\r\n"
        "sh.Run \"powershell.exe -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File \" & Chr(34) & "
        "\"C:\\Temp\\p2p_updater\\run_update.ps1\" & Chr(34), 0, False\r\n";
    // Window style 0 and False make the launcher start PowerShell hidden and without waiting for
    // it. The script path is wrapped in Chr(34) quotes.
    EXPECT_EQ(UpgradeScriptText::windowsVbs(QStringLiteral("C:\\Temp\\p2p_updater\\run_update.ps1")), expected);
}

TEST(UpgradeScripts, ShellWordsKeepEveryCharacter) {
    // POSIX single quoting. A quote inside the text closes the quoting, emits an escaped quote and
    // reopens it, so o'brien becomes 'o'\''brien'. $, backticks, double quotes and backslashes
    // stay literal, and the empty string becomes ''.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("/opt/app"), QStringLiteral("'/opt/app'")},
        {QStringLiteral("/home/o'brien/my app"), QStringLiteral("'/home/o'\\''brien/my app'")},
        {QStringLiteral("$HOME `x` \"y\" \\z"), QStringLiteral("'$HOME `x` \"y\" \\z'")},
        {QString(), QStringLiteral("''")},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(UpgradeScriptText::shellQuote(text), quoted) << text.toStdString();
    // The process id 4242 is written into the script verbatim, as the pid= line shows.
    const QString script = QString::fromUtf8(
        UpgradeScriptText::posixScript(QStringLiteral("/home/o'b/app"), QStringLiteral("/tmp/p2p_updater"), QStringLiteral("mirohost"), 4242));
    EXPECT_TRUE(script.startsWith(QStringLiteral("#!/bin/sh\n")));
    EXPECT_TRUE(script.contains(QStringLiteral("\napp_dir='/home/o'\\''b/app'\n")));
    EXPECT_TRUE(script.contains(QStringLiteral("\nnew_dir='/tmp/p2p_updater/new'\n")));
    EXPECT_TRUE(script.contains(QStringLiteral("\nzip_file='/tmp/p2p_updater/mirohost.zip'\n")));
    EXPECT_TRUE(script.contains(QStringLiteral("\npid=4242\n")));
}

// Runs the real generated script under /bin/sh in a temporary tree. The case without unpacked
// files checks that a failed copy exits 1 and leaves the old program in place.
TEST(UpgradeScripts, ThePosixScriptReplacesAndStartsOrLeavesTheOldProgramWhenTheCopyFails) {
    struct Case {
        const char* what;
        bool unpacked;  // the new files are there to copy
        bool replaced;
    };
    const Case cases[] = {
        {"new files: replaced, started, temporary files removed", true, true},
        {"nothing to copy: the old program stays and nothing starts", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        // The space and the apostrophe in the folder name exercise the quoting inside a real shell
        // run.
        const QString app = dir.filePath("my app's folder");
        const QString updater = dir.filePath("tmp/p2p_updater");
        const QString marker = dir.filePath("started");
        ASSERT_TRUE(writeFile(app + "/mirohost", "old"));
        ASSERT_TRUE(writeFile(app + "/keep.txt", "kept"));
        ASSERT_TRUE(writeFile(updater + "/mirohost.zip", "zip"));
        if (c.unpacked) {
            // The fake new program writes $0 and each argument on its own line into the marker
            // file, so the check below can compare its argument list word by word.
            ASSERT_TRUE(writeFile(updater + "/new/mirohost", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker.toUtf8() + "'\n"));
            QFile(updater + "/new/mirohost").setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            ASSERT_TRUE(writeFile(updater + "/new/lib/a.txt", "a"));
        }
        const QString script = updater + "/run_update.sh";
        // A process that has already ended: the script does not wait.
        QProcess gone;
        // The process is run to completion so that its id no longer belongs to a live process.
        gone.start("/bin/true");
        ASSERT_TRUE(gone.waitForFinished(5000));
        // The new version starts with the old one's arguments, word for word.
        const QStringList arguments{QStringLiteral("--headless"), QStringLiteral("it's a \"b\" $x")};
        // QProcess reports id 0 once the process is no longer running. In that case 999999 is
        // passed instead, so the script never receives pid 0.
        ASSERT_TRUE(writeFile(script, UpgradeScriptText::posixScript(app, updater, "mirohost", gone.processId() ? gone.processId() : 999999, arguments)));
        QProcess run;
        run.start("/bin/sh", {script});
        ASSERT_TRUE(run.waitForFinished(20000));
        // Standard error is printed on mismatch to show why the script failed.
        EXPECT_EQ(run.exitCode(), c.replaced ? 0 : 1) << run.readAllStandardError().toStdString();
        // Files in the program folder that the package does not contain must survive in both
        // cases.
        EXPECT_EQ(readAll(app + "/keep.txt"), "kept");
        // Neither outcome may leave this hidden entry in the program folder.
        EXPECT_FALSE(QFileInfo::exists(app + "/.mirohost-upgrade"));
        if (c.replaced) {
            // The new program is started by the script and may write the marker slightly after the
            // script exits, hence the wait.
            ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(marker); }, 5000));
            // For example, the marker holds "<app>/mirohost", "--headless" and "it's a "b" $x" on
            // three lines with a final newline, so quotes and $ arrived unexpanded.
            EXPECT_EQ(readAll(marker), (QStringList{app + "/mirohost"} + arguments).join('\n').toUtf8() + '\n');
            EXPECT_EQ(readAll(app + "/lib/a.txt"), "a");
            EXPECT_FALSE(QFileInfo::exists(updater + "/new"));
            EXPECT_FALSE(QFileInfo::exists(updater + "/mirohost.zip"));
            EXPECT_FALSE(QFileInfo::exists(script));
        } else {
            // Waits 200 ms so that a program started by mistake would have had time to write the
            // marker before its absence is checked.
            spinUntil([] { return false; }, 200);
            EXPECT_EQ(readAll(app + "/mirohost"), "old");
            EXPECT_FALSE(QFileInfo::exists(marker));
            EXPECT_TRUE(QFileInfo::exists(updater + "/mirohost.zip"));  // left for a look
        }
    }
}

// ---------------------------------------------------------------------------------------
// Unpacking

TEST(UpgradeUnpack, EntryNamesThatLeaveTheFolderAreSuspicious) {
    // Only whole ".." segments count, so "a..b/c" and "..a" pass. Absolute paths, drive prefixes
    // (even the drive-relative "c:x") and "//server" network paths are flagged.
    const std::pair<const char*, bool> cases[] = {
        {"mirohost", false},         {"lib/x.so", false},        {"a..b/c", false},      {"..a", false},
        {"/etc/passwd", true},       {"../x", true},             {"a/../../x", true},    {"a/..", true},
        {"..", true},                {"C:/Windows/x.dll", true}, {"c:x", true},          {"//server/share/x", true},
    };
    for (const auto& [name, suspicious] : cases) EXPECT_EQ(isSuspiciousEntryName(QString::fromUtf8(name)), suspicious) << name;
}

TEST(UpgradeUnpack, ArchivesAsTheyComeFromBuildersAndAttackers) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        bool ok;
        QStringList files;    // what must exist under the target afterwards
        QStringList skipped;  // logged as suspicious
    };
    // The skipped names show backslashes logged as '/', so "..\\win.txt" appears as "../win.txt"
    // and "C:\\drive.txt" as "C:/drive.txt".
    const Case cases[] = {
        {"a flat program folder",
         {{"mirohost", "new", 0100755}, {"lib/libx.so", "x"}},
         true, {"mirohost", "lib/libx.so"}, {}},
        {"Windows separators and folder entries",
         {{"bin/", ""}, {"bin\\tool.txt", "t"}, {"mirohost", "n"}},
         true, {"bin/tool.txt", "mirohost"}, {}},
        {"entries outside the folder are skipped, the rest unpacked",
         {{"/abs.txt", "a"}, {"../up.txt", "u"}, {"ok/../../deep.txt", "d"}, {"..\\win.txt", "w"}, {"C:\\drive.txt", "c"}, {"mirohost", "n"}},
         true, {"mirohost"}, {"/abs.txt", "../up.txt", "ok/../../deep.txt", "../win.txt", "C:/drive.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString zip = dir.filePath("p.zip");
        ASSERT_TRUE(makeZip(zip, c.entries));
        LogCapture log;
        const QString target = dir.filePath("sub/new");
        QDir().mkpath(target);
        // nullopt means success. Skipping suspicious entries does not make the whole unpack fail.
        EXPECT_EQ(unpackUpgradeZip(zip, target), std::nullopt);
        for (const QString& f : c.files) EXPECT_TRUE(QFileInfo(target + "/" + f).isFile()) << f.toStdString();
        for (const QString& s : c.skipped) EXPECT_TRUE(log.contains("[W][update] 跳过可疑路径条目: " + s)) << s.toStdString();
        // The count must match exactly, so no harmless entry is flagged along with the bad ones.
        EXPECT_EQ(log.matching(QStringLiteral("跳过可疑路径条目")).size(), c.skipped.size());
        // Nothing lands beside the target folder or above it.
        EXPECT_EQ(QDir(dir.filePath("sub")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"new"});
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("up.txt")));
    }
    // Unix permissions travel with the files.
    QTemporaryDir dir;
    // Permission bits are set by makeZip through the external attributes and must survive the
    // unpack.
    ASSERT_TRUE(makeZip(dir.filePath("p.zip"), {{"mirohost", "x", 0100755}, {"data", "y", 0100644}}));
    ASSERT_EQ(unpackUpgradeZip(dir.filePath("p.zip"), dir.path()), std::nullopt);
    EXPECT_TRUE(QFileInfo(dir.filePath("mirohost")).isExecutable());
    EXPECT_FALSE(QFileInfo(dir.filePath("data")).isExecutable());
}

TEST(UpgradeUnpack, BrokenArchivesAreRefused) {
    QTemporaryDir dir;
    const QString good = dir.filePath("good.zip");
    // The buffer is left uninitialized because the loop that follows overwrites every byte.
    QByteArray big(300'000, Qt::Uninitialized);
    // Derives each byte from its index, so the 300,000-byte member is varied content rather than a
    // repeated byte.
    for (int i = 0; i < big.size(); ++i) big[i] = char((quint32(i) * 7919u) >> 3);
    ASSERT_TRUE(makeZip(good, {{"mirohost", big, 0100755}}));
    // ZIP keeps its directory at the end, so the half-length copy below loses it along with half
    // of the data.
    const QByteArray bytes = readAll(good);
    const std::pair<const char*, QByteArray> cases[] = {
        {"not a ZIP", QByteArray("this is not an archive")},
        {"cut in half", bytes.left(bytes.size() / 2)},
        {"empty", QByteArray()},
    };
    for (const auto& [what, content] : cases) {
        SCOPED_TRACE(what);
        // The same path is rewritten for each case, and writeFile truncates it.
        const QString zip = dir.filePath("broken.zip");
        ASSERT_TRUE(writeFile(zip, content));
        // Any non-empty result is the refusal. Its message is not checked.
        EXPECT_NE(unpackUpgradeZip(zip, dir.filePath("out")), std::nullopt);
    }
}

// A single top-level folder is lifted only when it holds the executable. A stray top-level file
// such as README does not block the lift, while a second folder or an executable already at the
// top does.
TEST(UpgradeUnpack, OneOuterFolderIsLiftedOnlyWhenItHoldsTheExecutable) {
    struct Case {
        const char* what;
        QStringList files;
        std::optional<QString> lifted;
    };
    const Case cases[] = {
        {"executable at the top", {"mirohost", "pkg/mirohost"}, std::nullopt},
        {"one folder holding it", {"pkg-2.0/mirohost", "pkg-2.0/lib/a.so", "README"}, QStringLiteral("pkg-2.0")},
        {"two folders", {"a/mirohost", "b/x"}, std::nullopt},
        {"one folder without it", {"a/other"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        // Each file's content is its own relative path, which lets the checks below tell where a
        // lifted file came from.
        for (const QString& f : c.files) ASSERT_TRUE(writeFile(dir.filePath(f), f.toUtf8()));
        EXPECT_EQ(liftOuterFolder(dir.path(), QStringLiteral("mirohost")), c.lifted);
        if (c.lifted) {
            // After the lift, the top-level executable holds the bytes of the nested one.
            EXPECT_EQ(readAll(dir.filePath("mirohost")), QByteArray("pkg-2.0/mirohost"));
            EXPECT_EQ(readAll(dir.filePath("lib/a.so")), QByteArray("pkg-2.0/lib/a.so"));
            // The lifted folder is still present, so its contents were copied up rather than
            // moved.
            EXPECT_TRUE(QFileInfo(dir.filePath("pkg-2.0/mirohost")).isFile());  // the folder itself stays
        }
    }
}

// ---------------------------------------------------------------------------------------
// Whole runs

struct Phases {
    // Consecutive duplicate texts are collapsed, so progress updates that repeat one text record
    // it once.
    QStringList texts;
    bool sawIndeterminateDownload = false;
    UpdatePhaseCallback callback() {
        return [this](UpdatePhase p, std::optional<double> fraction, const QString& text) {
            if (texts.isEmpty() || texts.back() != text) texts << text;
            // A download reported without a fraction marks progress whose total size is unknown.
            if (p == UpdatePhase::downloading && !fraction) sawIndeterminateDownload = true;
        };
    }
};

// Fetches the update info again from the server. It serves both for the rig's own check and as the
// refetch callback handed to the upgrade.
QCoro::Task<std::optional<UpdateInfo>> refetchFrom(QString baseUrl) {
    auto check = checkDesktopUpdate(baseUrl, Clock::system());
    const std::optional<UpdateInfo> info = co_await std::move(check);
    co_return info;
}

// A program folder, a package published on the development server, and a run that does not
// start the script but records it.
struct UpgradeRig {
    // TempHome is declared first so it exists before the server and the folders are set up.
    TempHome home;
    DevServer server;
    QTemporaryDir dir;
    // These paths rely on `dir` being declared above them, because members are initialised in
    // declaration order.
    QString programDir = dir.filePath("prog");
    QString updaterDir = dir.filePath("tmp/p2p_updater");
    QString zip = dir.filePath("mirohost-2.0.zip");
    QByteArray newProgram = "#!/bin/sh\necho new\n";
    QStringList started;

    UpgradeRig() {
        writeFile(programDir + "/mirohost", "old program");
    }
    bool publish(const std::vector<Entry>& entries) {
        return makeZip(zip, entries) &&
               server.post("/dev/release", QJsonObject{{"version", "2.0"}, {"file", zip}}) == 200;
    }
    // Fixes process id 4242, keeps retries 10 ms apart, skips the installation check, and records
    // the program and arguments instead of running anything.
    SilentUpgradeSetup setup(Clock& clock) {
        SilentUpgradeSetup s;
        s.baseUrl = server.baseUrl();
        s.clock = &clock;
        s.updaterDir = updaterDir;
        s.programDir = programDir;
        s.exeName = QStringLiteral("mirohost");
        s.processId = 4242;
        s.retryWaitMs = 10;
        s.checkInstallation = false;
        // Returning nullopt reports the start as successful.
        s.start = [this](const QString& program, const QStringList& arguments) -> std::optional<QString> {
            started << program + " " + arguments.join(' ');
            return std::nullopt;
        };
        return s;
    }
    std::optional<UpdateInfo> check() {
        std::optional<UpdateInfo> info;
        // A captureless coroutine lambda with its state passed as parameters, so the state lives
        // in the coroutine frame and not in a closure that could be gone on resumption.
        auto run = [](UpgradeRig* rig, std::optional<UpdateInfo>* out) -> QCoro::Task<> {
            auto c = refetchFrom(rig->server.baseUrl());
            *out = co_await std::move(c);
        };
        // Runs with no explicit timeout.
        runTask(run(this, &info));
        return info;
    }
    // Runs the upgrade to its end; nullopt when it did not end in time.
    std::optional<bool> run(SilentUpgradeSetup s, QString url, std::optional<QString> md5, Phases& phases, int timeoutMs = 20000) {
        std::optional<bool> result;
        const QString base = server.baseUrl();
        // The setup, url, checksum and callback are taken by value for the same reason: they must
        // live as long as the coroutine.
        auto task = [](SilentUpgradeSetup s, QString url, std::optional<QString> md5, UpdatePhaseCallback cb, QString base,
                       std::optional<bool>* out) -> QCoro::Task<> {
            auto upgrade = runSilentUpgrade(std::move(s), std::move(url), std::move(md5), std::move(cb),
                                            [base] { return refetchFrom(base); });
            *out = co_await std::move(upgrade);
        };
        // If the timeout passes first, `result` stays empty and nullopt comes back.
        runTask(task(std::move(s), std::move(url), std::move(md5), phases.callback(), base, &result), timeoutMs);
        return result;
    }
    bool programUntouched() const {
        return readAll(programDir + "/mirohost") == "old program" &&
               QDir(programDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden) == QStringList{"mirohost"};
    }
};

TEST(SilentUpgrade, DownloadsVerifiesUnpacksLiftsAndWritesTheScript) {
    UpgradeRig rig;
    ASSERT_TRUE(rig.server.ok()) << rig.server.output().toStdString();
    // Both entries sit inside one outer folder holding the executable, so the run must lift it.
    ASSERT_TRUE(rig.publish({{"mirohost-2.0/mirohost", rig.newProgram, 0100755}, {"mirohost-2.0/share/a.txt", "a"}}));
    const std::optional<UpdateInfo> info = rig.check();
    ASSERT_TRUE(info && info->url && info->md5);
    EXPECT_TRUE(info->needUpdate);
    LogCapture log;
    Phases phases;
    // The server's checksum in capitals verifies all the same.
    EXPECT_EQ(rig.run(rig.setup(Clock::system()), *info->url, info->md5->toUpper(), phases), true);
    // Exactly four phase texts in order (download, verify, unpack, prepare restart) with no retry
    // text in between.
    EXPECT_EQ(phases.texts, (QStringList{"正在下载升级包…", "正在校验升级包完整性…", "正在解压升级包…", "正在准备重启…"}));
    EXPECT_TRUE(log.contains("[I][update] MD5 校验通过: " + md5Hex(readAll(rig.zip))));
    EXPECT_TRUE(log.contains("[W][update] 升级包含外层文件夹 mirohost-2.0，已提升内容"));
    EXPECT_TRUE(log.contains("[I][update] 静默升级编排完成，程序即将退出，由 run_update.sh 完成替换重启"));
    EXPECT_EQ(readAll(rig.updaterDir + "/new/mirohost"), rig.newProgram);
    EXPECT_TRUE(QFileInfo(rig.updaterDir + "/new/mirohost").isExecutable());
    EXPECT_EQ(readAll(rig.updaterDir + "/mirohost.zip"), readAll(rig.zip));
    const QString script = rig.updaterDir + "/run_update.sh";
    // The script equals the generator's output for pid 4242 with no arguments, so the run adds
    // nothing of its own.
    EXPECT_EQ(readAll(script), UpgradeScriptText::posixScript(rig.programDir, rig.updaterDir, "mirohost", 4242));
    // The script is started exactly once, through /bin/sh.
    EXPECT_EQ(rig.started, QStringList{"/bin/sh " + script});
    // Only the script may replace the program, so the folder must be unchanged before it runs.
    EXPECT_TRUE(rig.programUntouched());
}

TEST(SilentUpgrade, EveryFailureLeavesTheProgramAloneAndRemovesTheTemporaryFolder) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::function<void(UpgradeRig&)> prepare;  // after publishing
        std::optional<QString> url;                // none: the published one
        std::optional<QString> md5;                // none: the published one
        QStringList logged;
    };
    const QByteArray prog = "#!/bin/sh\n";
    const QString wrong = QStringLiteral("00000000000000000000000000000000");
    // In the first case the server keeps answering with the wrong checksum, so each refetch fails
    // as well until the third attempt. The "no checksum" case passes two spaces, which counts as
    // none. The last case has the executable only inside one of three top-level folders, so
    // nothing is lifted.
    const Case cases[] = {
        {"a wrong checksum three times over", {{"mirohost", prog, 0100755}},
         [wrong](UpgradeRig& r) { r.server.post("/dev/update", QJsonObject{{"md5", wrong}}); }, std::nullopt, wrong,
         {"[E][update] MD5 校验失败（第 1/3 次）: 期望 " + wrong, "[E][update] MD5 校验失败（第 2/3 次）",
          "[E][update] MD5 校验失败（第 3/3 次）"}},
        {"a refetch without a checksum", {{"mirohost", prog, 0100755}},
         [](UpgradeRig& r) { r.server.post("/dev/update", QJsonObject{{"md5", ""}}); }, std::nullopt, wrong,
         {"[E][update] 重试时无法获取最新升级信息，放弃静默升级"}},
        {"no checksum at all", {{"mirohost", prog, 0100755}}, {}, std::nullopt, QStringLiteral("  "),
         {"[E][update] 服务器未提供升级包 MD5，拒绝静默升级"}},
        {"a package the server does not have", {{"mirohost", prog, 0100755}}, {}, QStringLiteral("/releases/2.0/gone.zip"), std::nullopt,
         {"[E][update] 静默升级失败 | 异常: 下载失败: HTTP 404"}},
        {"no executable", {{"pkg/other", prog, 0100755}, {"x/mirohost", prog}, {"y/z", "z"}}, {}, std::nullopt, std::nullopt,
         {"[E][update] 升级包缺少 mirohost，拒绝升级"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpgradeRig rig;
        ASSERT_TRUE(rig.server.ok());
        ASSERT_TRUE(rig.publish(c.entries));
        const std::optional<UpdateInfo> published = rig.check();
        ASSERT_TRUE(published && published->md5);
        if (c.prepare) c.prepare(rig);
        LogCapture log;
        Phases phases;
        // An empty url or checksum in a case falls back to what the server published.
        EXPECT_EQ(rig.run(rig.setup(Clock::system()), c.url.value_or(*published->url), c.md5 ? c.md5 : published->md5, phases), false);
        for (const QString& line : c.logged) EXPECT_TRUE(log.contains(line)) << line.toStdString();
        EXPECT_TRUE(rig.programUntouched());
        // The whole updater folder is removed on failure, not just its contents.
        EXPECT_FALSE(QFileInfo::exists(rig.updaterDir));
        EXPECT_TRUE(rig.started.isEmpty());
    }
}

TEST(SilentUpgrade, AStaleServerAnswerReusesThePackageOnDisk) {
    UpgradeRig rig;
    ASSERT_TRUE(rig.server.ok());
    ASSERT_TRUE(rig.publish({{"mirohost", "#!/bin/sh\n", 0100755}}));
    const std::optional<UpdateInfo> info = rig.check();
    ASSERT_TRUE(info && info->md5);
    LogCapture log;
    Phases phases;
    // The first answer was wrong; the refetch gives the right checksum, exactly as the file has it.
    EXPECT_EQ(rig.run(rig.setup(Clock::system()), *info->url, QStringLiteral("ffffffffffffffffffffffffffffffff"), phases), true);
    EXPECT_TRUE(log.contains("[I][update] 已下载升级包即为最新包（服务器信息滞后），直接复用"));
    EXPECT_TRUE(phases.texts.contains("升级包校验不一致，正在获取最新升级包（第 1 次重试）…"));
    EXPECT_FALSE(phases.texts.contains("正在重新下载升级包…"));

    // The refetched checksum in capitals is not the file's as received: downloaded again.
    UpgradeRig upper;
    ASSERT_TRUE(upper.publish({{"mirohost", "#!/bin/sh\n", 0100755}}));
    const std::optional<UpdateInfo> second = upper.check();
    ASSERT_TRUE(second && second->md5);
    // The refetched checksum differs from the downloaded file's only in case. Reuse needs an exact
    // match, so the run downloads again and still ends in success.
    upper.server.post("/dev/update", QJsonObject{{"md5", second->md5->toUpper()}});
    Phases again;
    EXPECT_EQ(upper.run(upper.setup(Clock::system()), *second->url, QStringLiteral("ffffffffffffffffffffffffffffffff"), again), true);
    EXPECT_TRUE(again.texts.contains("正在重新下载升级包…"));
}

// A raw TCP server replaces the development server so the response can have no length and stop
// mid-body. A fake clock drives the watchdog.
TEST(SilentUpgrade, ADownloadThatStallsEndsAfterTheWatchdogAndWithoutLengthIsIndeterminate) {
    TempHome home;
    QTemporaryDir dir;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    // Answers with a body of unannounced length, sends a little of it and then nothing more.
    QList<QTcpSocket*> clients;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = server.nextPendingConnection();
        clients << s;
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
            s->readAll();
            // There is no Content-Length, so the total is unknown and progress is reported without
            // a fraction.
            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n");
            // After these 5000 bytes nothing more is written, and the socket stays open, so the
            // download neither finishes nor fails on its own.
            s->write(QByteArray(5000, 'P'));
        });
    });
    FakeClock clock;
    SilentUpgradeSetup s;
    s.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    s.clock = &clock;
    s.updaterDir = dir.filePath("p2p_updater");
    s.programDir = dir.filePath("prog");
    s.exeName = QStringLiteral("mirohost");
    s.checkInstallation = false;
    s.start = [](const QString&, const QStringList&) -> std::optional<QString> { return std::nullopt; };
    writeFile(s.programDir + "/mirohost", "old program");
    LogCapture log;
    Phases phases;
    std::optional<bool> result;
    auto task = [](SilentUpgradeSetup s, UpdatePhaseCallback cb, std::optional<bool>* out) -> QCoro::Task<> {
        // No refetch callback is given, and the checksum is never reached because the download
        // never completes.
        auto upgrade = runSilentUpgrade(std::move(s), QStringLiteral("/pkg.zip"), QStringLiteral("0123456789abcdef0123456789abcdef"),
                                        std::move(cb), {});
        *out = co_await std::move(upgrade);
    };
    // Detached instead of run to completion, because the test has to advance the clock while the
    // upgrade waits.
    detach(task(s, phases.callback(), &result));
    ASSERT_TRUE(spinUntil([&] { return phases.sawIndeterminateDownload; }, 5000));
    // 599,000 ms is one second short of the limit, and the 50 ms spin lets any due timers fire
    // before the check.
    clock.advance(599'000);
    spinUntil([] { return false; }, 50);
    EXPECT_FALSE(result.has_value());
    // The extra second brings the total to 600,000 ms, the 600 s named in the expected timeout
    // log.
    clock.advance(1'000);
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, 5000));
    EXPECT_EQ(result, false);
    EXPECT_TRUE(log.contains("[E][update] 静默升级失败 | 异常: 下载超时（600s）"));
    EXPECT_EQ(readAll(s.programDir + "/mirohost"), "old program");
    EXPECT_FALSE(QFileInfo::exists(s.updaterDir));
}

TEST(SilentUpgrade, AProgramTheSystemsPackagesOwnIsNotReplacedInPlace) {
    QTemporaryDir dir;
    // Folders under /usr, and /usr itself, are refused. A temporary folder is not.
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("/usr/lib/corvina-host"), true},
        {QStringLiteral("/usr"), true},
        {dir.path(), false},
    };
    for (const auto& [folder, refused] : cases) {
        std::optional<QString> why;
        auto ask = [](QString f, std::optional<QString>* out) -> QCoro::Task<> {
            auto refusal = Platform::selfReplaceRefusal(f, f + QStringLiteral("/mirohost"));
            *out = co_await std::move(refusal);
        };
        // The refusal check is a coroutine, so it must finish before `why` is read.
        ASSERT_TRUE(runTask(ask(folder, &why)));
        EXPECT_EQ(why.has_value(), refused) << folder.toStdString();
    }
}

} // namespace
