#include "media/poster_art.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QFontInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <gtest/gtest.h>

namespace {
QByteArray encode(const QImage& image, const char* format) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

QImage decode(const QByteArray& bytes) { return QImage::fromData(bytes); }

// A JPEG with an EXIF orientation tag: an APP1 segment with one IFD entry (0x0112) right
// after the start marker.
QByteArray withOrientation(const QByteArray& jpeg, quint16 orientation) {
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    const char entry[] = {1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<char>(orientation), 0, 0, 0, 0, 0, 0, 0};
    tiff.append(entry, sizeof entry);
    QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    const quint16 length = static_cast<quint16>(payload.size() + 2);
    QByteArray app1("\xff\xe1", 2);
    app1.append(static_cast<char>(length >> 8)).append(static_cast<char>(length & 0xff)).append(payload);
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

// A picture whose left half is red and right half blue, so a turn shows.
QImage halves(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(0, 0, w / 2, h, Qt::red);
    p.fillRect(w / 2, 0, w - w / 2, h, Qt::blue);
    return image;
}

bool reddish(QRgb c) { return qRed(c) > 180 && qBlue(c) < 80; }
bool bluish(QRgb c) { return qBlue(c) > 180 && qRed(c) < 80; }

QRgb rgb(int r, int g, int b) { return qRgb(r, g, b); }
} // namespace

// The exact colours at a few points: the gradient (with a half rounded away from zero at
// row 280), the translucent circle, the opaque triangle, and outside both.
TEST(PlaceholderTest, GradientCircleAndTriangleAtExactPoints) {
    const QImage image = PosterArt::_drawPlaceholder(QString(), std::nullopt);
    ASSERT_EQ(image.size(), QSize(400, 560));
    struct Point {
        int x, y;
        QRgb colour;
        const char* what;
    };
    const Point points[] = {
        {5, 0, rgb(20, 27, 46), "top row"},
        {5, 280, rgb(16, 21, 36), "row 280: 15.5 rounds to 16"},
        {395, 559, rgb(11, 15, 26), "bottom row"},
        {200, 150, rgb(18, 24, 41), "above the circle"},
        {200, 193, rgb(17, 23, 39), "just outside the circle's top"},
        {200, 194, rgb(31, 82, 113), "just inside the circle's top"},
        {160, 250, rgb(30, 81, 111), "circle, left of the triangle"},
        {200, 300, rgb(29, 80, 110), "circle, below the triangle"},
        {200, 250, rgb(56, 189, 248), "triangle centre"},
        {183, 224, rgb(56, 189, 248), "triangle near its top corner"},
        {230, 250, rgb(56, 189, 248), "triangle near its tip"},
        {234, 250, rgb(30, 81, 111), "circle just past the tip"},
    };
    for (const Point& p : points) EXPECT_EQ(image.pixel(p.x, p.y), p.colour) << p.what;
}

TEST(PlaceholderTest, TitleAndYearAreDrawnInTheirBands) {
    const QImage blank = PosterArt::_drawPlaceholder(QString(), std::nullopt);
    const auto changedRows = [&](const QImage& image) {
        int first = -1, last = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) != blank.pixel(x, y)) {
                    if (first < 0) first = y;
                    last = y;
                    break;
                }
        return std::make_pair(first, last);
    };
    const auto [titleTop, titleBottom] = changedRows(PosterArt::_drawPlaceholder(QStringLiteral("Film"), std::nullopt));
    EXPECT_GE(titleTop, 340);
    EXPECT_LT(titleBottom, 372);
    const auto [yearTop, yearBottom] = changedRows(PosterArt::_drawPlaceholder(QString(), QStringLiteral("2019")));
    EXPECT_GE(yearTop, 372);
    EXPECT_LT(yearBottom, 372 + 20);
    // An empty year draws nothing.
    EXPECT_EQ(PosterArt::_drawPlaceholder(QString(), QString()), blank);
    // Chinese text finds its glyphs in the CJK font.
    EXPECT_NE(PosterArt::_drawPlaceholder(QString::fromUtf8("流浪地球"), std::nullopt), blank);
    EXPECT_TRUE(QFontInfo(QFont(PosterArt::fontFamily())).family().startsWith(QStringLiteral("Noto Sans CJK")));
}

TEST(PlaceholderTest, LongTitlesAreCutAtSixteenCharacters) {
    const QString twenty = QStringLiteral("12345678901234567890");
    EXPECT_EQ(PosterArt::placeholderTitle(twenty), QString::fromUtf8("1234567890123456…"));
    EXPECT_EQ(PosterArt::placeholderTitle(twenty.left(16)), twenty.left(16));
    EXPECT_EQ(PosterArt::_drawPlaceholder(twenty, std::nullopt), PosterArt::_drawPlaceholder(QString::fromUtf8("1234567890123456…"), std::nullopt));
    EXPECT_NE(PosterArt::_drawPlaceholder(twenty.left(16), std::nullopt), PosterArt::_drawPlaceholder(twenty, std::nullopt));
    // A character pair is not split.
    const QString emoji = QStringLiteral("123456789012345") + QString::fromUtf8("🎬🎬");
    EXPECT_EQ(PosterArt::placeholderTitle(emoji), QString::fromUtf8("123456789012345…"));

    const std::optional<QByteArray> jpeg = PosterArt::_makePlaceholder(twenty, QStringLiteral("2001"));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(decode(*jpeg).size(), QSize(400, 560));
}

TEST(ResizePosterTest, WidePicturesAreScaledToFourHundred) {
    struct Case {
        QSize in;
        const char* format;
        QSize out;
    };
    const Case cases[] = {
        {{1200, 1800}, "jpeg", {400, 600}},
        {{1000, 333}, "png", {400, 133}},
        {{401, 601}, "jpeg", {400, 600}},  // 599.5 rounds up
        {{300, 200}, "png", {300, 200}},
        {{400, 1000}, "jpeg", {400, 1000}},
    };
    for (const Case& c : cases) {
        const std::optional<QByteArray> out = PosterArt::_resizePoster(encode(halves(c.in.width(), c.in.height()), c.format));
        ASSERT_TRUE(out) << c.format;
        EXPECT_TRUE(out->startsWith("\xff\xd8")) << "stored as JPEG";
        EXPECT_EQ(decode(*out).size(), c.out) << c.in.width() << "x" << c.in.height();
    }
    // A transparent PNG still becomes a JPEG.
    QImage alpha(500, 500, QImage::Format_ARGB32);
    alpha.fill(Qt::transparent);
    ASSERT_TRUE(PosterArt::_resizePoster(encode(alpha, "png")));
    // What is no picture yields nothing, and says so in the log with the decoder's reason.
    for (const QByteArray& bad : {QByteArray("not an image at all"), QByteArray(), encode(halves(800, 600), "jpeg").left(200)}) {
        LogCapture logs;
        EXPECT_FALSE(PosterArt::_resizePoster(bad));
        EXPECT_TRUE(logs.contains("[W][wall] 海报缩放失败 | 异常: ")) << bad.size();
    }
}

TEST(ResizePosterTest, ExifOrientationIsAppliedWhenScaling) {
    // Orientation 6: the stored picture must be turned 90 degrees clockwise to be upright.
    const QByteArray wide = withOrientation(encode(halves(800, 400), "jpeg"), 6);
    const std::optional<QByteArray> turned = PosterArt::_resizePoster(wide);
    ASSERT_TRUE(turned);
    const QImage upright = decode(*turned);
    ASSERT_EQ(upright.size(), QSize(400, 800));
    // Turned clockwise, the red left half is now on top.
    EXPECT_TRUE(reddish(upright.pixel(200, 100)));
    EXPECT_TRUE(bluish(upright.pixel(200, 700)));
    // Not wider than 400: stored as it is, without turning.
    const std::optional<QByteArray> small = PosterArt::_resizePoster(withOrientation(encode(halves(300, 200), "jpeg"), 6));
    ASSERT_TRUE(small);
    EXPECT_EQ(decode(*small).size(), QSize(300, 200));
}
