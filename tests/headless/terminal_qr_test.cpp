#include "headless/terminal_qr.h"

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The terminal's picture of the text: each character is one module wide and two high; a drawn half is
// light (the terminal's text colour), an empty one dark (its background). Scaled up, as a camera sees a screen.
QImage render(const QString& qr, int scale = 6) {
    const QStringList rows = qr.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const int width = rows.isEmpty() ? 0 : int(rows.first().size());
    QImage image(width, 2 * int(rows.size()), QImage::Format_Grayscale8);
    image.fill(0);
    for (int y = 0; y < rows.size(); ++y) {
        for (int x = 0; x < rows[y].size(); ++x) {
            const char16_t c = rows[y][x].unicode();
            const bool top = c == u'\u2588' || c == u'\u2580';
            const bool bottom = c == u'\u2588' || c == u'\u2584';
            if (top) image.setPixel(x, 2 * y, qRgb(255, 255, 255));
            if (bottom) image.setPixel(x, 2 * y + 1, qRgb(255, 255, 255));
        }
    }
    return image.scaled(image.size() * scale, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

// What zbarimg reads from the picture ("" when nothing).
QString decode(const QImage& image) {
    QTemporaryDir dir;
    const QString file = dir.filePath("qr.png");
    if (!image.save(file)) return {};
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", file});
    if (!zbar.waitForFinished(10'000)) return {};
    QString out = QString::fromUtf8(zbar.readAllStandardOutput());
    if (out.endsWith('\n')) out.chop(1);
    return out;
}

} // namespace

TEST(TerminalQr, ReadsBackAsTheTextItWasGiven) {
    if (QStandardPaths::findExecutable("zbarimg").isEmpty()) GTEST_SKIP() << "zbarimg is not installed";
    struct Case {
        const char* what;
        QString text;
    };
    const Case cases[] = {
        {"a pairing code", "48291307"},
        {"the app's boot code", "p2p-act:http://127.0.0.1:3000|5E99J5LG"},
        {"the phone page's link with both codes", "https://files.example.org/tool?p=48291307&c=5E99J5LG"},
        {"Chinese text survives as UTF-8", "共享文件夹：家庭相册"},
        {"a long link makes a large code", "https://files.example.org/tool?p=48291307&t=" + QString(300, 'k')},
    };
    for (const Case& c : cases) {
        const QString qr = terminalQr(c.text);
        ASSERT_FALSE(qr.isEmpty()) << c.what;
        EXPECT_EQ(decode(render(qr)), c.text) << c.what;
    }
}

TEST(TerminalQr, IsASquareOfBlockCharactersInsideAQuietZone) {
    const QString qr = terminalQr("p2p-act:http://127.0.0.1:3000|5E99J5LG");
    ASSERT_TRUE(qr.endsWith('\n'));
    const QStringList rows = qr.split('\n', Qt::SkipEmptyParts);
    const int side = int(rows.first().size());
    // Two modules a row: half as many rows as columns, rounded up.
    EXPECT_EQ(rows.size(), (side + 1) / 2);
    // Version 1 is 21 modules, each further version 4 more; 4 of quiet zone each side.
    EXPECT_EQ((side - 8 - 21) % 4, 0) << side;
    for (const QString& row : rows) {
        EXPECT_EQ(row.size(), side);
        for (QChar c : row) EXPECT_TRUE(QString(" \u2580\u2584\u2588").contains(c)) << int(c.unicode());
    }
    // The quiet zone is light: the first two rows (four modules) and the outer columns are full blocks.
    for (int y = 0; y < 2; ++y) EXPECT_EQ(rows[y], QString(side, QChar(0x2588)));
    for (const QString& row : rows.mid(0, rows.size() - 1))
        EXPECT_EQ(row.left(4) + row.right(4), QString(8, QChar(0x2588))) << row.toStdString();
}

TEST(TerminalQr, TextTooLongForAnyCodeDrawsNothing) {
    EXPECT_TRUE(terminalQr(QString(3000, 'x')).isEmpty());
    EXPECT_FALSE(terminalQr(QString(2000, 'x')).isEmpty());
}
