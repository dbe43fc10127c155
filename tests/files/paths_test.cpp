/*
 * Table tests for the path helpers under both Windows and posix rules; the style is a parameter,
 * so every row runs on any host. They cover which folder an administrator path names,
 * normalisation, keeping share sub-paths inside their share, splitting and joining wire paths,
 * display names and navigation, then FileEntry sorting and JSON text and the Linux mount table
 * parser. Each row prints its input on failure.
 */
#include "files/file_entry.h"
#include "files/paths.h"
#include "platform/linux/linux_api.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using Paths::Style;

namespace {
// Lets table rows write none for an absent sharedDir or an absent result.
const std::optional<QString> none = std::nullopt;
// fromUtf8 on a plain C string stops at the first NUL, so the NUL is inserted as a QChar between
// two halves.
QString nul(const char* before, const char* after) { return QString::fromUtf8(before) + QChar(0) + QString::fromUtf8(after); }
} // namespace

// In the whole-computer scope an empty path names no folder, posix needs an absolute path, and
// Windows converts separators even on a relative path. In the chosen-folder scope an empty path is
// the folder itself, relative paths join it and absolute paths stand alone; without a chosen
// folder a relative path names nothing.
TEST(PathsTest, AdministratorPathsInTheVisibleScope) {
    struct Case {
        Style style;
        bool allDisks;
        std::optional<QString> sharedDir;
        QString path;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {Style::windows, true, none, "", none},
        {Style::windows, true, none, "C:", "C:"},
        {Style::windows, true, none, "C:/Users/x/Desktop", "C:\\Users\\x\\Desktop"},
        {Style::windows, true, none, "docs/a", "docs\\a"},  // nothing else changed
        {Style::windows, false, none, "a", none},
        {Style::windows, false, none, "", none},
        {Style::windows, false, "D:\\S", "", "D:\\S"},
        {Style::windows, false, "D:\\S", "a/b", "D:\\S\\a\\b"},
        {Style::windows, false, "D:\\S", "D:/x", "D:\\x"},  // a drive letter in the chosen-folder scope
        {Style::windows, false, none, "E:/y", "E:\\y"},
        {Style::posix, true, none, "", none},
        {Style::posix, true, none, "/", "/"},
        {Style::posix, true, none, "/home/x", "/home/x"},
        {Style::posix, true, none, "home/x", none},  // relative to nothing in the whole-computer scope
        {Style::posix, false, "/srv/s", "", "/srv/s"},
        {Style::posix, false, "/srv/s", "a/b", "/srv/s/a/b"},
        {Style::posix, false, "/srv/s", "/etc", "/etc"},
        {Style::posix, false, none, "a", none},
        {Style::posix, false, "/srv/s", "C:/x", "/srv/s/C:/x"},  // ":" means nothing special here
    };
    for (const Case& c : cases)
        EXPECT_EQ(Paths::dirAt(c.style, c.allDisks, c.sharedDir, c.path), c.expected) << c.path.toStdString();
}

// Parent steps stop at the root ("C:\\..\\.." gives "C:\\"), and a UNC server and share count as
// the root; doubled, dot and trailing separators vanish. A relative posix path keeps leading
// parent steps, and "a/.." becomes ".".
TEST(PathsTest, Normalise) {
    struct Case {
        Style style;
        QString in;
        QString out;
    };
    const Case cases[] = {
        {Style::windows, "C:\\a\\..\\b", "C:\\b"},
        {Style::windows, "C:\\..\\..", "C:\\"},
        {Style::windows, "C:", "C:\\"},
        {Style::windows, "C:/a//b/./c/", "C:\\a\\b\\c"},
        {Style::windows, "\\\\srv\\sh\\..\\..\\x", "\\\\srv\\sh\\x"},
        {Style::windows, "\\\\srv\\sh", "\\\\srv\\sh"},
        {Style::windows, "\\a\\..\\..\\b", "\\b"},
        {Style::posix, "/a/../b", "/b"},
        {Style::posix, "/../..", "/"},
        {Style::posix, "//a///b/.", "/a/b"},
        {Style::posix, "a/../../x", "../x"},
        {Style::posix, "a/..", "."},
        {Style::posix, "a\\..\\b", "a\\..\\b"},  // a backslash is an ordinary character here
    };
    for (const Case& c : cases) EXPECT_EQ(Paths::normalize(c.style, c.in), c.out) << c.in.toStdString();
}

// A sub-path is joined to the share folder, normalised, and accepted only if it stays at or below
// the folder, comparing whole segments, so "Share2" does not pass as "Share". Windows compares
// ignoring case and returns the case as written; absolute, drive, UNC, stream and NUL forms are
// refused. Under posix only "/" separates, so backslashes and colons are plain name characters.
TEST(PathsTest, ShareSubPathsStayInsideTheShare) {
    struct Case {
        Style style;
        QString sub;
        std::optional<QString> expected;
    };
    const QString win = "D:\\Share";
    const QString posix = "/srv/share";
    const Case cases[] = {
        {Style::windows, "", win},
        {Style::windows, "a/b", "D:\\Share\\a\\b"},
        {Style::windows, "a//b", "D:\\Share\\a\\b"},
        {Style::windows, "a/../b", "D:\\Share\\b"},
        {Style::windows, "a/..", win},
        {Style::windows, "..", none},
        {Style::windows, "a/../../x", none},
        {Style::windows, "..\\..", none},
        {Style::windows, "..\\Share2", none},  // a sibling that merely shares the prefix
        {Style::windows, "../share/a", "D:\\share\\a"},  // the same folder: Windows ignores case
        {Style::windows, "/etc", none},
        {Style::windows, "C:/x", none},
        {Style::windows, "\\\\server\\x", none},
        {Style::windows, "a.txt:stream", none},
        {Style::windows, nul("a", "b"), none},
        {Style::posix, "", posix},
        {Style::posix, "a/b", "/srv/share/a/b"},
        {Style::posix, "a//b/", "/srv/share/a/b"},
        {Style::posix, "..", none},
        {Style::posix, "a/../../x", none},
        {Style::posix, "../share2", none},
        {Style::posix, "../Share/a", none},  // posix names differ by case
        {Style::posix, "..\\..", "/srv/share/..\\.."},  // one odd but harmless name inside
        {Style::posix, "/etc", none},
        {Style::posix, "C:/x", "/srv/share/C:/x"},
        {Style::posix, "\\\\server\\x", "/srv/share/\\\\server\\x"},
        {Style::posix, nul("a/", "/b"), none},
    };
    for (const Case& c : cases) {
        const QString root = c.style == Style::windows ? win : posix;
        EXPECT_EQ(Paths::shareCandidate(c.style, root, c.sub), c.expected) << c.sub.toStdString();
    }
    // A drive root or "/" as the share folder.
    EXPECT_EQ(Paths::shareCandidate(Style::windows, "E:\\", "x"), QString("E:\\x"));
    EXPECT_EQ(Paths::shareCandidate(Style::posix, "/", "x"), QString("/x"));
    EXPECT_EQ(Paths::shareCandidate(Style::posix, "/", ".."), QString("/"));
}

// With any set, Windows splits at the last "/" or "\\"; without it only "/" counts. A trailing
// slash leaves an empty name; a lone leading slash gives an empty parent under Windows but "/"
// under posix.
TEST(PathsTest, SplitAndChildPaths) {
    struct SplitCase {
        Style style;
        QString path;
        bool any;
        QString parent, name;
    };
    const SplitCase splits[] = {
        {Style::windows, "a.txt", true, "", "a.txt"},
        {Style::windows, "/a.txt", true, "", "a.txt"},
        {Style::windows, "C:/x/a.txt", true, "C:/x", "a.txt"},
        {Style::windows, "C:/x\\a.txt", true, "C:/x", "a.txt"},
        {Style::windows, "C:/x\\a.txt", false, "C:", "x\\a.txt"},
        {Style::windows, "docs/", false, "docs", ""},
        {Style::posix, "/a.txt", true, "/", "a.txt"},
        {Style::posix, "/home/x/a.txt", false, "/home/x", "a.txt"},
        {Style::posix, "a", false, "", "a"},
    };
    for (const SplitCase& c : splits) {
        const Paths::Split s = Paths::splitLast(c.style, c.path, c.any);
        EXPECT_EQ(s.parent, c.parent) << c.path.toStdString();
        EXPECT_EQ(s.name, c.name) << c.path.toStdString();
    }
    struct ChildCase {
        Style style;
        QString requested, name, expected;
    };
    // Child wire paths always join with a single "/" in both styles, and an empty request gives
    // the name alone.
    const ChildCase children[] = {
        {Style::windows, "", "a", "a"},
        {Style::windows, "C:", "Windows", "C:/Windows"},
        {Style::windows, "docs/", "a.txt", "docs/a.txt"},
        {Style::windows, "docs//", "a.txt", "docs/a.txt"},
        {Style::posix, "/", "etc", "/etc"},
        {Style::posix, "/home/", "x", "/home/x"},
        {Style::posix, "docs", "a.txt", "docs/a.txt"},
        {Style::posix, "", "a", "a"},
    };
    for (const ChildCase& c : children) EXPECT_EQ(Paths::childWirePath(c.style, c.requested, c.name), c.expected);
    EXPECT_EQ(Paths::lastSegment(Style::windows, "C:\\x\\y"), "y");
    EXPECT_EQ(Paths::lastSegment(Style::posix, "/x/y"), "y");
}

// Roots display whole and a trailing separator is ignored. navigate keeps segments up to the given
// index: -1 gives "", an index past the end keeps everything, and posix keeps the leading slash.
TEST(PathsTest, DisplayNamesNavigationAndExplicitBackupSubs) {
    EXPECT_EQ(Paths::dirDisplayName(Style::windows, "C:\\"), "C:\\");
    EXPECT_EQ(Paths::dirDisplayName(Style::windows, "C:"), "C:");
    EXPECT_EQ(Paths::dirDisplayName(Style::windows, "C:\\Users\\x"), "x");
    EXPECT_EQ(Paths::dirDisplayName(Style::windows, "C:\\Users\\x\\"), "x");
    EXPECT_EQ(Paths::dirDisplayName(Style::posix, "/"), "/");
    EXPECT_EQ(Paths::dirDisplayName(Style::posix, "/home/x/"), "x");

    EXPECT_EQ(Paths::navigate(Style::windows, "C:/Users/x", 1), "C:/Users");
    EXPECT_EQ(Paths::navigate(Style::windows, "C:/Users/x", -1), "");
    EXPECT_EQ(Paths::navigate(Style::windows, "C:/Users/x", 7), "C:/Users/x");
    EXPECT_EQ(Paths::navigate(Style::windows, "a//b/c", 1), "a/b");
    EXPECT_EQ(Paths::navigate(Style::posix, "/home/x/y", 0), "/home");
    EXPECT_EQ(Paths::navigate(Style::posix, "a/b", 0), "a");

    // Explicit means a letter followed by a colon or any separator; a digit before the colon does
    // not count.
    EXPECT_FALSE(Paths::isExplicitBackupSub("Camera"));
    EXPECT_FALSE(Paths::isExplicitBackupSub(""));
    EXPECT_FALSE(Paths::isExplicitBackupSub("1:2"));
    EXPECT_TRUE(Paths::isExplicitBackupSub("D:"));
    EXPECT_TRUE(Paths::isExplicitBackupSub("a/b"));
    EXPECT_TRUE(Paths::isExplicitBackupSub("a\\b"));
}

// Folders sort first; files then sort ignoring case, "_" before letters, a shorter prefix before
// its extensions, and "Ä" after the Latin letters.
TEST(FileEntryTest, SortAndJsonText) {
    std::vector<FileEntry> entries = {
        {"B.txt", false, 2, "B.txt"}, {"a.txt", false, 1, "a.txt"}, {"Zdir", true, std::nullopt, "Zdir"},
        {"adir", true, std::nullopt, "adir"}, {"_x", false, 0, "_x"}, {"Ä", false, 3, "Ä"}, {"a", false, 4, "a"},
    };
    FolderListing::sortEntries(entries);
    QStringList names;
    for (const FileEntry& e : entries) names << e.name;
    EXPECT_EQ(names, QStringList({"adir", "Zdir", "_x", "a", "a.txt", "B.txt", "Ä"}));

    // Quotes, newlines and backslashes in names are escaped in the JSON text.
    const FileEntry file{"x \"q\"\n\\", false, 12, "d/x"};
    EXPECT_EQ(file.toJsonText(), QByteArray(R"({"name":"x \"q\"\n\\","type":"file","size":12,"path":"d/x"})"));
    EXPECT_EQ(FileEntry::directory("桌面", "/h/Desktop").toJsonText(),
              QByteArray(R"({"name":"桌面","type":"directory","path":"/h/Desktop"})"));
    // The text and the object form say the same.
    const QByteArray array = FolderListing::arrayText({file, FileEntry::directory("d", "d")});
    const QJsonArray parsed = QJsonDocument::fromJson(array).array();
    ASSERT_EQ(parsed.size(), 2);
    EXPECT_EQ(parsed.at(0).toObject(), file.toJson());
    EXPECT_FALSE(parsed.at(1).toObject().contains("size"));
    EXPECT_EQ(FolderListing::arrayText({}), "[]");
}

// From this table only /etc/hosts, the USB stick and the data disk are kept; the data disk appears
// once, with "\040" unescaped to a space. proc, tmpfs, the loop squashfs, "/", /boot/efi and
// /run/lock are left out.
TEST(PlatformMountsTest, RealDisksOnly) {
    const std::string mounts =
        "proc /proc proc rw 0 0\n"
        "/dev/vda / ext4 rw 0 0\n"
        "/dev/vdb1 /mnt/data\\040disk ext4 rw 0 0\n"
        "/dev/vda /etc/hosts ext4 rw 0 0\n"
        "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
        "/dev/sda1 /boot/efi vfat rw 0 0\n"
        "tmpfs /run/user/0 tmpfs rw 0 0\n"
        "/dev/sdc1 /run/media/u/USB vfat rw 0 0\n"
        "/dev/sdd1 /run/lock ext4 rw 0 0\n"
        "/dev/vdb1 /mnt/data\\040disk ext4 rw 0 0\n";
    EXPECT_EQ(linuxapi::realDiskMountPoints(mounts),
              (std::vector<std::string>{"/etc/hosts", "/mnt/data disk", "/run/media/u/USB"}));
    // Looks up the device of an unescaped mount point; an unknown mount point gives an empty
    // string.
    EXPECT_EQ(linuxapi::mountDevice(mounts, "/mnt/data disk"), "/dev/vdb1");
    EXPECT_EQ(linuxapi::mountDevice(mounts, "/nowhere"), "");
    // Octal escapes become their characters ("\011" a tab, "\134" a backslash), and a trailing
    // lone backslash is kept as is.
    EXPECT_EQ(linuxapi::unescapeMountField("a\\011b\\134c\\"), "a\tb\\c\\");
}
