/*
 * Builds the pictures the thumbnail tests feed in and the checks they run on the results. Most
 * pictures go through Qt's image writers via encode. Animated GIF and WebP, JPEG with an
 * orientation segment, CMYK JPEG through libjpeg, and a huge PNG compressed with zlib into a small
 * file are assembled by hand. The little- and big-endian writers in the anonymous namespace serve
 * these builders. quarters, near and hasQuarters form the colour test: a picture of four coloured
 * quarters is checked at the centre of each quarter, within a tolerance.
 */
#include "thumb_images.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QPainter>
#include <QTransform>

#include <cstdio>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

namespace thumbimg {
namespace {

// Appends the low two bytes of v, low byte first; le24 and le32 build on it.
void le16(QByteArray& out, int v) {
    out.append(char(v & 0xff));
    out.append(char((v >> 8) & 0xff));
}
void le24(QByteArray& out, int v) {
    le16(out, v & 0xffff);
    out.append(char((v >> 16) & 0xff));
}
void le32(QByteArray& out, quint32 v) {
    le16(out, int(v & 0xffff));
    le16(out, int(v >> 16));
}
// Appends all four bytes of v, high byte first, as PNG lengths and CRCs need.
void be32(QByteArray& out, quint32 v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.append(char((v >> shift) & 0xff));
}

// GIF image data in which every pixel is its own LZW code after a clear code, so the code
// width never grows past its first size: simple, valid and not small.
QByteArray gifPixels(int count, int colourIndex) {
    // With a minimum code size of 2, the clear code is 4 and the end code 5, and codes start 3
    // bits wide. A clear before every pixel resets the table, so no new code ever widens them.
    const int minCodeSize = 2;
    const int clear = 1 << minCodeSize;
    const int end = clear + 1;
    QByteArray bits;
    quint32 acc = 0;
    int used = 0;
    // Packs codes low bit first into acc and emits each full byte. Clear (4) then colour 0 then
    // clear reach 9 bits, so the first byte goes out during the third code and its top bit carries
    // over.
    auto put = [&](int code) {
        acc |= quint32(code) << used;
        used += minCodeSize + 1;
        while (used >= 8) {
            bits.append(char(acc & 0xff));
            acc >>= 8;
            used -= 8;
        }
    };
    // Two 3-bit codes per pixel: a 400 x 200 frame takes 80,000 × 6 = 480,000 bits, which is
    // 60,000 bytes.
    for (int i = 0; i < count; ++i) {
        put(clear);
        put(colourIndex);
    }
    put(end);
    // Flushes the last partial byte.
    if (used > 0) bits.append(char(acc & 0xff));

    QByteArray out;
    out.append(char(minCodeSize));
    // Splits the data into sub-blocks of at most 255 bytes, each led by its length; the zero byte
    // after the loop ends the data.
    for (qsizetype at = 0; at < bits.size(); at += 255) {
        const QByteArray block = bits.mid(at, 255);
        out.append(char(block.size()));
        out.append(block);
    }
    out.append(char(0));
    return out;
}

// palette.value falls back to black, so a two-colour list fills the table's last two entries with
// black.
QByteArray gifHead(QSize size, const QList<QColor>& palette) {
    QByteArray g("GIF89a");
    le16(g, size.width());
    le16(g, size.height());
    g.append(char(0x91));  // global colour table of 4 entries
    g.append(char(0));
    g.append(char(0));
    for (int i = 0; i < 4; ++i) {
        const QColor c = palette.value(i, Qt::black);
        g.append(char(c.red()));
        g.append(char(c.green()));
        g.append(char(c.blue()));
    }
    return g;
}

// The frame starts at (0, 0), has no local palette and uses the global table. pixels may be fewer
// than the frame's area, as gifAnnouncing's single pixel is.
void gifFrame(QByteArray& g, QSize size, int colourIndex, qint64 pixels) {
    g.append(QByteArray::fromHex("21f904040a000000"));  // graphic control: keep, 0.1 s
    g.append(char(0x2c));
    le16(g, 0);
    le16(g, 0);
    le16(g, size.width());
    le16(g, size.height());
    g.append(char(0));
    g.append(gifPixels(int(pixels), colourIndex));
}

// Odd payloads get a pad byte to reach an even length, while the size field keeps the unpadded
// size.
QByteArray riffChunk(const char* fourcc, const QByteArray& payload) {
    QByteArray c(fourcc, 4);
    le32(c, quint32(payload.size()));
    c.append(payload);
    if (payload.size() % 2) c.append(char(0));
    return c;
}

// The "VP8 " or "VP8L" chunk of a still WebP, header included.
QByteArray webpBitstreamChunk(const QByteArray& webp) {
    // Starts after the 12-byte RIFF and WEBP header and walks chunk by chunk, counting each
    // chunk's pad byte; returns empty when neither bitstream chunk is found.
    qsizetype at = 12;
    while (at + 8 <= webp.size()) {
        const QByteArray fourcc = webp.mid(at, 4);
        const quint32 size = quint8(webp[at + 4]) | quint8(webp[at + 5]) << 8 | quint8(webp[at + 6]) << 16 |
                             quint32(quint8(webp[at + 7])) << 24;
        const qsizetype whole = 8 + qsizetype(size) + (size % 2);
        if (fourcc == "VP8 " || fourcc == "VP8L") return webp.mid(at, whole);
        at += whole;
    }
    return {};
}

// Writes length, type and data, then a CRC-32 over type and data only.
void pngChunk(QByteArray& png, const char* type, const QByteArray& data) {
    be32(png, quint32(data.size()));
    QByteArray typed(type, 4);
    typed.append(data);
    png.append(typed);
    be32(png, quint32(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size()))));
}

} // namespace

// Paints in ARGB32 with Source composition, so the colours, alpha included, replace pixels instead
// of blending; converts to the asked format last. With odd sides the right and bottom quarters
// take the extra column or row: 201 wide splits 100 and 101.
QImage quarters(QSize size, QImage::Format format, QColor topLeft, QColor topRight, QColor bottomLeft,
                QColor bottomRight) {
    QImage image(size, QImage::Format_ARGB32);
    const int midX = size.width() / 2;
    const int midY = size.height() / 2;
    QPainter p(&image);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(0, 0, midX, midY, topLeft);
    p.fillRect(midX, 0, size.width() - midX, midY, topRight);
    p.fillRect(0, midY, midX, size.height() - midY, bottomLeft);
    p.fillRect(midX, midY, size.width() - midX, size.height() - midY, bottomRight);
    p.end();
    return image.convertToFormat(format);
}

// A negative quality leaves the writer's default. A failed write returns an empty array, which the
// thumbnail code then meets as an unreadable file.
QByteArray encode(const QImage& image, const char* format, int quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0) writer.setQuality(quality);
    if (!writer.write(image)) return {};
    return bytes;
}

// Returns the picture as stored for the orientation, so that turning it as the tag says brings it
// back upright; values outside 2 to 8 return it unchanged.
QImage storedFor(const QImage& upright, int orientation) {
    const QImage cw = upright.transformed(QTransform().rotate(90));
    const QImage ccw = upright.transformed(QTransform().rotate(270));
    switch (orientation) {
    case 2: return upright.mirrored(true, false);
    case 3: return upright.transformed(QTransform().rotate(180));
    case 4: return upright.mirrored(false, true);
    case 5: return cw.mirrored(true, false);   // transposed
    case 6: return ccw;                        // shown turned clockwise
    case 7: return ccw.mirrored(true, false);  // transversed
    case 8: return cw;                         // shown turned anticlockwise
    default: return upright;
    }
}

// Inserts the segment right after the JPEG's first two bytes, ahead of everything Qt wrote.
QByteArray withExifOrientation(const QByteArray& jpeg, int orientation) {
    QByteArray tiff = QByteArray::fromHex("4d4d002a00000008");  // big-endian TIFF, IFD at 8
    tiff.append(QByteArray::fromHex("0001"));                   // one entry
    tiff.append(QByteArray::fromHex("011200030000000100"));     // Orientation, SHORT, 1 value
    tiff.append(char(orientation));
    tiff.append(QByteArray::fromHex("0000"));
    tiff.append(QByteArray::fromHex("00000000"));  // no next IFD
    QByteArray segment = QByteArray::fromHex("ffe1");
    // The length counts its own two bytes, the six-byte Exif header and the TIFF block: 2 + 6 + 26
    // = 34.
    const int length = 2 + 6 + int(tiff.size());
    segment.append(char(length >> 8));
    segment.append(char(length & 0xff));
    segment.append(QByteArray("Exif\0\0", 6));
    segment.append(tiff);
    QByteArray out = jpeg;
    out.insert(2, segment);
    return out;
}

// Frame one is drawn with palette entry 0 and frame two with entry 1, so each is solid in one
// colour.
QByteArray twoFrameGif(QSize size, QColor first, QColor second) {
    QByteArray g = gifHead(size, {first, second});
    g.append(QByteArray::fromHex("21ff0b"));
    g.append("NETSCAPE2.0");
    g.append(QByteArray::fromHex("0301000000"));  // loop forever
    const qint64 pixels = qint64(size.width()) * size.height();
    gifFrame(g, size, 0, pixels);
    gifFrame(g, size, 1, pixels);
    g.append(char(0x3b));
    return g;
}

// The headers announce the given size, but the image data holds a single pixel, so the file stays
// tiny whatever size is claimed.
QByteArray gifAnnouncing(QSize size) {
    QByteArray g = gifHead(size, {Qt::white, Qt::black});
    gifFrame(g, size, 0, 1);
    g.append(char(0x3b));
    return g;
}

// Both frames take the first picture's size. Each is encoded by Qt as a still WebP, and only its
// bitstream chunk is kept inside an ANMF frame.
QByteArray twoFrameWebp(const QImage& first, const QImage& second) {
    const QSize size = first.size();
    QByteArray vp8x;
    vp8x.append(char(0x02));  // animation
    vp8x.append(3, char(0));
    // Width and height are stored minus one, in 24 bits.
    le24(vp8x, size.width() - 1);
    le24(vp8x, size.height() - 1);
    QByteArray anim;
    le32(anim, 0xffffffffu);  // background
    le16(anim, 0);            // loop forever
    QByteArray body = riffChunk("VP8X", vp8x) + riffChunk("ANIM", anim);
    for (const QImage& frame : {first, second}) {
        QByteArray anmf;
        le24(anmf, 0);
        le24(anmf, 0);
        le24(anmf, size.width() - 1);
        le24(anmf, size.height() - 1);
        le24(anmf, 100);
        anmf.append(char(0x02));  // no blending, no disposal
        anmf.append(webpBitstreamChunk(encode(frame.convertToFormat(QImage::Format_RGB32), "webp", 90)));
        body.append(riffChunk("ANMF", anmf));
    }
    QByteArray out("RIFF");
    // The RIFF size counts the four bytes of "WEBP" plus the body.
    le32(out, quint32(4 + body.size()));
    out.append("WEBP");
    out.append(body);
    return out;
}

// Every pixel gets the same four samples, and one prepared row is written for every scanline.
QByteArray cmykJpeg(QSize size, int c, int m, int y, int k) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    // libjpeg allocates the output buffer and sets its length at finish; the bytes are copied out
    // before the buffer is freed.
    jpeg_mem_dest(&info, &buffer, &length);
    info.image_width = JDIMENSION(size.width());
    info.image_height = JDIMENSION(size.height());
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(size_t(size.width()) * 4);
    for (int x = 0; x < size.width(); ++x) {
        row[size_t(x) * 4] = JSAMPLE(c);
        row[size_t(x) * 4 + 1] = JSAMPLE(m);
        row[size_t(x) * 4 + 2] = JSAMPLE(y);
        row[size_t(x) * 4 + 3] = JSAMPLE(k);
    }
    while (info.next_scanline < info.image_height) {
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    QByteArray out(reinterpret_cast<const char*>(buffer), qsizetype(length));
    std::free(buffer);
    jpeg_destroy_compress(&info);
    return out;
}

// The header announces the given size, while every row is a zero filter byte and zero pixels, so
// deflate shrinks even 10000 x 10000 into a small file.
QByteArray blackPng(QSize size) {
    QByteArray png = QByteArray::fromHex("89504e470d0a1a0a");
    QByteArray header;
    be32(header, quint32(size.width()));
    be32(header, quint32(size.height()));
    header.append(QByteArray::fromHex("0800000000"));  // 8-bit grey, no interlace
    pngChunk(png, "IHDR", header);

    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    const std::vector<unsigned char> row(size_t(size.width()) + 1, 0);  // filter byte + pixels
    QByteArray compressed;
    std::vector<unsigned char> out(1 << 16);
    // Runs one pass past the last row, with no input and Z_FINISH, to flush the stream. Each pass
    // loops for as long as deflate fills the whole output buffer.
    for (int y = 0; y <= size.height(); ++y) {
        const bool last = y == size.height();
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = last ? 0 : uInt(row.size());
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(reinterpret_cast<const char*>(out.data()), qsizetype(out.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    pngChunk(png, "IDAT", compressed);
    pngChunk(png, "IEND", {});
    return png;
}

// True only if the file opens and every byte is written.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Anything not starting with the JPEG start bytes gives a null image, so a thumbnail in another
// format is never decoded as that format.
QImage decodeJpeg(const QByteArray& bytes) {
    if (!bytes.startsWith("\xff\xd8")) return {};
    return QImage::fromData(bytes, "JPEG");
}

// Compares red, green and blue, each within tolerance; alpha is ignored.
bool near(QRgb pixel, QColor expected, int tolerance) {
    return std::abs(qRed(pixel) - expected.red()) <= tolerance && std::abs(qGreen(pixel) - expected.green()) <= tolerance &&
           std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

::testing::AssertionResult hasQuarters(const QImage& image, QColor topLeft, QColor topRight, QColor bottomLeft,
                                       QColor bottomRight) {
    // Samples the centre of each quarter, e.g. (50, 37) and (150, 112) in a 200 x 150 image, and
    // reports the first spot outside near's default tolerance, together with its colour.
    if (image.isNull()) return ::testing::AssertionFailure() << "no image";
    const int w = image.width();
    const int h = image.height();
    const struct {
        const char* name;
        QPoint at;
        QColor expected;
    } spots[] = {{"top left", {w / 4, h / 4}, topLeft},
                 {"top right", {w * 3 / 4, h / 4}, topRight},
                 {"bottom left", {w / 4, h * 3 / 4}, bottomLeft},
                 {"bottom right", {w * 3 / 4, h * 3 / 4}, bottomRight}};
    for (const auto& spot : spots) {
        const QRgb got = image.pixel(spot.at);
        if (!near(got, spot.expected))
            return ::testing::AssertionFailure()
                   << spot.name << " is " << QColor(got).name().toStdString() << ", expected "
                   << spot.expected.name().toStdString();
    }
    return ::testing::AssertionSuccess();
}

} // namespace thumbimg
