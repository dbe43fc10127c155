// An MP4 file's top-level boxes walked for "moov", and the moov-first send order built from
// what was found. The order must cover every byte of the file exactly once.
#include "fuzz_support.h"

#include "media/moov_layout.h"

#include <QBuffer>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzSetUp(argc, argv);
    return 0;
}

namespace {
void checkLayout(const Moov::Layout& layout, qint64 fileSize) {
    qint64 next = 0;
    for (const Moov::Piece& p : layout) {
        FUZZ_CHECK(p.offset >= 0 && p.size >= 0 && p.offset <= fileSize && p.size <= fileSize - p.offset);
        next += p.size;
    }
    FUZZ_CHECK(next == fileSize);
    // No byte twice: the pieces, sorted, touch end to start.
    Moov::Layout sorted = layout;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    qint64 at = 0;
    for (const Moov::Piece& p : sorted) {
        FUZZ_CHECK(p.offset == at);
        at += p.size;
    }
    (void)Moov::toJson(layout);
    (void)Moov::describe(layout);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QByteArray bytes = fuzzBytes(data, size);
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly);
    const qint64 fileSize = bytes.size();
    const std::optional<Moov::Box> moov = Moov::findMoovBox(file, fileSize, QStringLiteral("fuzz.mp4"));
    if (!moov) return 0;
    FUZZ_CHECK(moov->offset >= 0 && moov->offset + 8 <= fileSize && moov->size >= 8);
    checkLayout(Moov::buildMoovLayout(fileSize, *moov), fileSize);
    return 0;
}
