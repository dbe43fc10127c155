#include "files/names.h"

#include <gtest/gtest.h>

using Paths::Style;

namespace {
QString withNul(const char* before, const char* after) { return QString::fromUtf8(before) + QChar(0) + QString::fromUtf8(after); }
} // namespace

// One table for every rule about a single name: may it be uploaded (per path style), can it
// address an entry of a folder, and what a folder name made from it looks like.
TEST(NamesTest, OneNameUnderEveryRule) {
    struct Case {
        QString name;
        bool refusedPosix;
        bool refusedWindows;
        bool entryName;
        QString folderName;
    };
    const Case cases[] = {
        {"a.txt", false, false, true, "a.txt"},
        {"照片.jpg", false, false, true, "照片.jpg"},
        {"v1.0", false, false, true, "v1.0"},
        {"相册 2024", false, false, true, "相册 2024"},
        {"", false, false, false, ""},
        {".", true, true, false, ""},
        {"..", true, true, false, ""},
        {"...", true, true, true, ""},
        {"x..y", true, true, true, "x..y"},  // refused for uploads, harmless elsewhere
        {".bashrc", false, false, true, ".bashrc"},
        // Separators: both count in both styles.
        {"../a.txt", true, true, true, ".._a.txt"},
        {"a/b.txt", true, true, true, "a_b.txt"},
        {"a\\b.txt", true, true, true, "a_b.txt"},
        {"a/b", true, true, true, "a_b"},
        {"a\\b", true, true, true, "a_b"},
        {"D:/Photos/2024", true, true, true, "D__Photos_2024"},
        // Control characters and NUL.
        {"a\nb", true, true, true, "a_b"},
        {"a\x01", true, true, true, "a_"},
        {withNul("a", "b"), true, true, false, "a_b"},
        {withNul("a", "b\tc\x1f"), true, true, false, "a_b_c_"},
        {"a\x7f", true, true, true, "a\x7f"},
        // Windows' own limits: ":" (alternate data streams), wildcards, trailing dots and blanks.
        {"a:b", false, true, true, "a_b"},
        {"a?b", false, true, true, "a_b"},
        {"a*?\"<>|b", false, true, true, "a______b"},
        {"x.", false, true, true, "x"},
        {"x ", false, true, true, "x"},
        {" Camera. . ", false, true, true, "Camera"},
        {"  ", false, true, true, ""},
        // Device names, whatever the extension or case; longer look-alikes are ordinary.
        {"CON", false, true, true, "CON"},
        {"nul.txt", false, true, true, "nul.txt"},
        {"COM1", false, true, true, "COM1"},
        {"lpt9.tar.gz", false, true, true, "lpt9.tar.gz"},
        {"CON .txt", false, true, true, "CON .txt"},
        {"CONSOLE", false, false, true, "CONSOLE"},
        {"COM10", false, false, true, "COM10"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Names::isRefusedUploadName(Style::posix, c.name), c.refusedPosix) << c.name.toStdString();
        EXPECT_EQ(Names::isRefusedUploadName(Style::windows, c.name), c.refusedWindows) << c.name.toStdString();
        EXPECT_EQ(Names::isEntryName(c.name), c.entryName) << c.name.toStdString();
        EXPECT_EQ(Names::sanitizeFolderName(c.name), c.folderName) << c.name.toStdString();
        // A folder name made safe is always one entry name of one folder in both styles, or "".
        const QString safe = Names::sanitizeFolderName(c.name);
        if (!safe.isEmpty()) {
            EXPECT_TRUE(Names::isEntryName(safe)) << c.name.toStdString();
            EXPECT_FALSE(Names::hasSeparator(safe)) << c.name.toStdString();
        }
    }
    EXPECT_TRUE(Names::isDotName("."));
    EXPECT_TRUE(Names::isDotName(".."));
    EXPECT_FALSE(Names::isDotName("..."));
    EXPECT_FALSE(Names::hasSeparator("a:b"));
}
