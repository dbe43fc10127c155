/*
 * Tests generateThumb on pictures built in memory by the thumbimg helpers and written under a
 * temporary home. Each test feeds bytes through thumbOf, decodes the result with decodeJpeg, and
 * checks its size and the colours at the centres of its four quarters. That way wrong scaling,
 * orientation, colour conversion or transparency handling shows up as a wrong size or colour.
 * Other cases check what yields no thumbnail: broken or non-picture files, pictures over the pixel
 * or file-size limit, a missing path and a folder. Colours are compared within tolerances, since
 * JPEG encoding shifts them slightly.
 */
#include "media/thumb_service.h"

#include "support/test_env.h"
#include "thumb_images.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QImage>

#include <gtest/gtest.h>

#include <functional>

using namespace thumbimg;

namespace {

class ThumbGenerate : public ::testing::Test {
protected:
    TempHome home;

    // The picture written to a file and made into a thumbnail.
    std::optional<QByteArray> thumbOf(const QByteArray& bytes, const QString& name = QStringLiteral("p.jpg"),
                                      ThumbArgs args = {}) {
        // Overwrites any earlier file of that name, so a test can reuse a name. A failed write
        // gives nullopt rather than a thumbnail of stale bytes.
        args.path = home.file(name);
        if (!writeFile(args.path, bytes)) return std::nullopt;
        return generateThumb(args);
    }
};

// source is a function, so each picture is built only when its case runs. checkQuarters is off
// where a side is too thin, or the picture too uniform, to show four quarters.
struct SizeCase {
    const char* name;
    std::function<QByteArray()> source;
    QSize expected;
    bool checkQuarters = true;
};

TEST_F(ThumbGenerate, ShrinksTheLongerSideTo200AndKeepsSmallPicturesAsTheyAre) {
    // Each call gives a lazily built quality-90 JPEG of four coloured quarters at the given size.
    const auto jpeg = [](QSize s) { return [s] { return encode(quarters(s), "jpeg", 90); }; };
    // The longer side becomes 200 and the other follows in proportion. For 1607 x 1200, 1200 × 200
    // / 1607 ≈ 149.3 gives 149; for 1000 x 2, 2 × 200 / 1000 = 0.4 is kept at the one-pixel
    // minimum. A picture with both sides at most 200 keeps its size.
    const SizeCase cases[] = {
        {"a 4000 x 3000 photo becomes 200 x 150", jpeg({4000, 3000}), {200, 150}},
        {"a 3000 x 4000 photo becomes 150 x 200", jpeg({3000, 4000}), {150, 200}},
        {"a square of 1000 becomes 200 x 200", jpeg({1000, 1000}), {200, 200}},
        {"120 x 80 stays 120 x 80", jpeg({120, 80}), {120, 80}},
        {"200 x 200 is not scaled", jpeg({200, 200}), {200, 200}},
        {"one pixel over the target is scaled", jpeg({201, 100}), {200, 100}},
        {"odd sides (the decoder's eighths do not divide them)", jpeg({4001, 3001}), {200, 150}},
        {"eighths that land just over the target", jpeg({1607, 1200}), {200, 149}},
        {"a sliver keeps at least one pixel", jpeg({1000, 2}), {200, 1}, false},
        {"a tall sliver", jpeg({3, 1200}), {1, 200}, false},
        {"PNG", [] { return encode(quarters({1000, 600}), "png"); }, {200, 120}},
        {"BMP", [] { return encode(quarters({640, 480}), "bmp"); }, {200, 150}},
        {"WebP", [] { return encode(quarters({500, 300}), "webp", 90); }, {200, 120}},
        {"16-bit PNG", [] { return encode(quarters({800, 400}, QImage::Format_RGBX64), "png"); }, {200, 100}},
        {"palette PNG", [] { return encode(quarters({300, 300}, QImage::Format_Indexed8), "png"); }, {200, 200}},
        {"CMYK JPEG (Adobe's inverted ink)",
         [] { return cmykJpeg({800, 600}, 255, 0, 0, 255); },
         {200, 150},
         false},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QByteArray> thumb = thumbOf(c.source());
        ASSERT_TRUE(thumb.has_value());
        // Decodes only if the result starts like a JPEG, so a thumbnail in another format fails
        // the size check as 0 x 0.
        const QImage image = decodeJpeg(*thumb);
        EXPECT_EQ(image.size(), c.expected);
        if (c.checkQuarters) {
            EXPECT_TRUE(hasQuarters(image));
        }
    }
    // The CMYK picture is red in Adobe's convention (cyan and black stored inverted).
    const QImage cmyk = decodeJpeg(*thumbOf(cmykJpeg({800, 600}, 255, 0, 0, 255)));
    EXPECT_TRUE(near(cmyk.pixel(100, 75), Qt::red)) << QColor(cmyk.pixel(100, 75)).name().toStdString();
}

TEST_F(ThumbGenerate, GreyPicturesStayGrey) {
    const QColor dark(40, 40, 40), mid(110, 110, 110), light(180, 180, 180), white(240, 240, 240);
    for (const char* format : {"jpeg", "png"}) {
        for (const QSize size : {QSize(900, 600), QSize(90, 60)}) {
            SCOPED_TRACE(std::string(format) + " " + std::to_string(size.width()));
            // A greyscale source of four shades, tried as JPEG and as PNG, large and small.
            const QImage grey = quarters(size, QImage::Format_Grayscale8, dark, mid, light, white);
            // Saved under a .png name whatever its format, so the thumbnail must be made from the
            // content, not the extension.
            const std::optional<QByteArray> thumb = thumbOf(encode(grey, format), QStringLiteral("g.png"));
            ASSERT_TRUE(thumb.has_value());
            const QImage image = decodeJpeg(*thumb);
            // 900 wide shrinks to 200; 90 wide stays 90.
            EXPECT_EQ(image.width(), std::min(size.width(), 200));
            EXPECT_TRUE(hasQuarters(image, dark, mid, light, white));
        }
    }
}

TEST_F(ThumbGenerate, ShrinkingAveragesAreasInsteadOfSampling) {
    // One white column in four: an area average is a quarter of white everywhere, while
    // sampling (nearest or bilinear) lands on the black columns and shows black or stripes.
    QImage lines(1600, 1600, QImage::Format_RGB32);
    for (int y = 0; y < lines.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(lines.scanLine(y));
        // Column x is white when x is a multiple of four, so each block of four columns averages
        // 255 / 4 ≈ 64 grey, the value checked below.
        for (int x = 0; x < lines.width(); ++x) row[x] = x % 4 == 0 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    }
    // The PNG uses an 800 x 800 crop shrunk four times; the JPEG uses the full 1600 x 1600 shrunk
    // eight times.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"PNG, shrunk by QImage alone", encode(lines.copy(0, 0, 800, 800), "png")},
        {"JPEG, shrunk by the decoder's DCT scaling", encode(lines, "jpeg", 95)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = decodeJpeg(*thumbOf(c.bytes, QStringLiteral("lines.png")));
        ASSERT_EQ(image.size(), QSize(200, 200));
        // Samples a grid every seven pixels, allowing 12 either side of 64.
        for (int y = 0; y < 200; y += 7)
            for (int x = 0; x < 200; x += 7) ASSERT_NEAR(qGray(image.pixel(x, y)), 64, 12) << x << "," << y;
    }
}

TEST_F(ThumbGenerate, TransparencyBecomesWhite) {
    QImage half(400, 200, QImage::Format_ARGB32);
    half.fill(Qt::transparent);
    // Left half transparent, then a band of opaque red, then a band of red at alpha 128.
    for (int y = 0; y < 200; ++y)
        for (int x = 200; x < 400; ++x) half.setPixel(x, y, x < 300 ? qRgba(255, 0, 0, 255) : qRgba(255, 0, 0, 128));
    // The same picture with a palette: entries for transparent, red and half-transparent red.
    QImage palette(half.size(), QImage::Format_Indexed8);
    palette.setColorTable({qRgba(0, 0, 0, 0), qRgba(255, 0, 0, 255), qRgba(255, 0, 0, 128)});
    for (int y = 0; y < palette.height(); ++y)
        for (int x = 0; x < palette.width(); ++x) palette.setPixel(x, y, x < 200 ? 0 : x < 300 ? 1 : 2);
    // The 400 x 200 pictures halve to 200 x 100; the 100 x 50 copy is small enough to keep its
    // size.
    const struct {
        const char* name;
        QByteArray bytes;
        QSize expected;
    } cases[] = {
        {"PNG with transparent parts, scaled", encode(half, "png"), {200, 100}},
        {"PNG with transparent parts, small", encode(half.scaled(100, 50), "png"), {100, 50}},
        {"palette PNG with a transparent entry", encode(palette, "png"), {200, 100}},
        {"WebP with transparent parts", encode(half, "webp", 100), {200, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = decodeJpeg(*thumbOf(c.bytes, QStringLiteral("a.png")));
        ASSERT_EQ(image.size(), c.expected);
        const int w = image.width();
        const int h = image.height();
        // Samples at one eighth, five eighths and seven eighths across, the middle of each of the
        // three bands.
        EXPECT_TRUE(near(image.pixel(w / 8, h / 2), Qt::white, 8)) << QColor(image.pixel(w / 8, h / 2)).name().toStdString();
        // Opaque red must stay red. Alpha 128 over white keeps red at 255 and leaves green and
        // blue at 255 × 127 / 255 = 127.
        EXPECT_TRUE(near(image.pixel(w * 5 / 8, h / 2), Qt::red, 40));
        // Half-transparent red over white: pink.
        EXPECT_TRUE(near(image.pixel(w * 7 / 8, h / 2), QColor(255, 127, 127), 40))
            << QColor(image.pixel(w * 7 / 8, h / 2)).name().toStdString();
    }
}

TEST_F(ThumbGenerate, AnimationsGiveTheirFirstFrame) {
    const struct {
        const char* name;
        QByteArray bytes;
        QSize expected;
    } cases[] = {
        {"animated GIF, scaled", twoFrameGif({400, 200}, Qt::red, Qt::blue), {200, 100}},
        {"animated GIF, small", twoFrameGif({60, 40}, Qt::red, Qt::blue), {60, 40}},
        {"animated WebP", twoFrameWebp(quarters({300, 300}), quarters({300, 300}).mirrored(true, true)), {200, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QBuffer buffer;
        buffer.setData(c.bytes);
        // Confirms the built file really has two frames, so a single-frame result shows that the
        // first frame was taken.
        ASSERT_EQ(QImageReader(&buffer).imageCount(), 2);
        const std::optional<QByteArray> thumb = thumbOf(c.bytes, QStringLiteral("anim.gif"));
        ASSERT_TRUE(thumb.has_value());
        const QImage image = decodeJpeg(*thumb);
        EXPECT_EQ(image.size(), c.expected);
        // The GIF's first frame is solid red, so all four spots must be red. The WebP's first
        // frame is the plain quarters picture, and its second is the mirrored one.
        if (c.bytes.startsWith("GIF")) {
            EXPECT_TRUE(hasQuarters(image, Qt::red, Qt::red, Qt::red, Qt::red));
        } else {
            EXPECT_TRUE(hasQuarters(image));
        }
    }
}

TEST_F(ThumbGenerate, ExifOrientationTurnsEveryPictureUpright) {
    // Small pictures are turned too: left sideways, a phone's small photos would stand
    // differently from its large ones.
    const struct {
        const char* name;
        QSize upright;
        QSize expected;
    } sizes[] = {{"scaled (DCT-reduced) photo", {1600, 1200}, {200, 150}},
                 {"small photo, not scaled", {120, 80}, {120, 80}}};
    for (const auto& s : sizes) {
        const QImage upright = quarters(s.upright);
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(std::string(s.name) + ", orientation " + std::to_string(orientation));
            // storedFor turns the upright picture into what is stored for that orientation, and
            // the tag says how to turn it back. For orientations 5 to 8 the stored picture is 1200
            // x 1600, yet the result must still be 200 x 150 and upright.
            const QByteArray jpeg = withExifOrientation(encode(storedFor(upright, orientation), "jpeg", 95), orientation);
            const std::optional<QByteArray> thumb = thumbOf(jpeg);
            ASSERT_TRUE(thumb.has_value());
            const QImage image = decodeJpeg(*thumb);
            EXPECT_EQ(image.size(), s.expected);
            EXPECT_TRUE(hasQuarters(image));
        }
    }
}

TEST_F(ThumbGenerate, FilesThatAreNoPictureWithinTheLimitsGiveNothing) {
    const QByteArray jpeg = encode(quarters({400, 300}), "jpeg", 90);
    const QByteArray png = encode(quarters({400, 300}), "png");
    // Each case is either no picture at all, broken, or a header announcing 10000 x 10000 =
    // 100,000,000 pixels in a small file.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"an empty file", {}},
        {"notes.png holding text", "Remember to buy milk.\nAnd bread.\n"},
        {"text that a lenient decoder would take for an X bitmap",
         "#define notes_width 8\n#define notes_height 8\nstatic char notes_bits[] = {\n"
         "0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00};\n"},
        {"a JPEG cut inside its header", jpeg.left(100)},
        {"a PNG cut inside its pixel data", png.left(png.size() / 2)},
        {"a 10000 x 10000 PNG in a small file", blackPng({10000, 10000})},
        {"a GIF announcing 10000 x 10000", gifAnnouncing({10000, 10000})},
        {"random bytes", QByteArray::fromHex("00112233445566778899aabbccddeeff").repeated(64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case stays under 1 << 20 bytes, far below the file-size limit, so no refusal here
        // comes from file size.
        EXPECT_LT(c.bytes.size(), 1 << 20);
        EXPECT_FALSE(thumbOf(c.bytes, QStringLiteral("notes.png")).has_value());
    }
    // A path that does not exist and a folder give nothing either.
    ThumbArgs missing;
    missing.path = home.file(QStringLiteral("nowhere.jpg"));
    EXPECT_FALSE(generateThumb(missing).has_value());
    ThumbArgs folder;
    folder.path = home.path();
    EXPECT_FALSE(generateThumb(folder).has_value());
}

TEST_F(ThumbGenerate, PixelLimitIsCheckedFromTheHeader) {
    // 300 x 300 = 90,000 pixels, so a limit of 90,000 admits the picture and one of 89,999 refuses
    // it.
    const QByteArray png = encode(quarters({300, 300}), "png");
    const struct {
        const char* name;
        qint64 maxPixels;
        bool decoded;
    } cases[] = {{"exactly at the limit", 90'000, true}, {"one pixel over", 89'999, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThumbArgs args;
        args.maxPixels = c.maxPixels;
        EXPECT_EQ(thumbOf(png, QStringLiteral("p.png"), args).has_value(), c.decoded);
    }
}

TEST_F(ThumbGenerate, TruncatedJpegShowsWhatArrived) {
    // libjpeg fills a picture whose data stops early with grey and reports a warning only:
    // the part that arrived is shown, as image viewers do.
    const QByteArray jpeg = encode(quarters({800, 600}), "jpeg", 90);
    // Only the first third of the bytes is kept, so the top of the picture arrives and the bottom
    // is missing.
    const std::optional<QByteArray> thumb = thumbOf(jpeg.left(jpeg.size() / 3));
    ASSERT_TRUE(thumb.has_value());
    const QImage image = decodeJpeg(*thumb);
    EXPECT_EQ(image.size(), QSize(200, 150));
    // (50, 20) lies in the red top-left quarter that arrived; (150, 140) lies near the bottom,
    // which is filled with grey.
    EXPECT_TRUE(near(image.pixel(50, 20), Qt::red));
    EXPECT_TRUE(near(image.pixel(150, 140), QColor(128, 128, 128), 20));
}

TEST_F(ThumbGenerate, FileSizeLimitCountsEveryByte) {
    // A JPEG padded after its end marker: the decoder stops at the marker, the limit counts
    // the whole file.
    const QByteArray jpeg = encode(quarters({4000, 3000}), "jpeg", 90);
    const qint64 limit = ThumbArgs{}.maxFileBytes;
    ASSERT_EQ(limit, 25'165'824);
    const struct {
        const char* name;
        qint64 size;
        bool decoded;
    } cases[] = {{"exactly 25,165,824 bytes", limit, true}, {"25,165,825 bytes", limit + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray padded = jpeg;
        // Pads with zero bytes after the end marker, up to exactly the case's size.
        padded.append(QByteArray(qsizetype(c.size - jpeg.size()), '\0'));
        ASSERT_EQ(padded.size(), c.size);
        const std::optional<QByteArray> thumb = thumbOf(padded, QStringLiteral("big.jpg"));
        ASSERT_EQ(thumb.has_value(), c.decoded);
        if (thumb) {
            EXPECT_EQ(decodeJpeg(*thumb).size(), QSize(200, 150));
        }
    }
}

TEST_F(ThumbGenerate, ResultIsAJpegOfTheAskedQuality) {
    const QByteArray source = encode(quarters({800, 600}), "png");
    ThumbArgs low;
    low.quality = 10;
    const std::optional<QByteArray> standard = thumbOf(source, QStringLiteral("q.png"));
    const std::optional<QByteArray> poor = thumbOf(source, QStringLiteral("q.png"), low);
    ASSERT_TRUE(standard && poor);
    EXPECT_TRUE(standard->startsWith("\xff\xd8\xff"));
    // Quality 10 must give fewer bytes than the default for the same picture.
    EXPECT_LT(poor->size(), standard->size());
    // Quality 72 is what the default arguments encode with.
    const std::optional<QImage> image = thumbImage(ThumbArgs{home.file(QStringLiteral("q.png"))});
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(*standard, encode(*image, "jpeg", 72));
}

} // namespace
