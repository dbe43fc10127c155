// A player's "range" header against a file size, as the LAN stream server reads it.
#include "fuzz_support.h"

#include "media/video_stream_server.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzSetUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first 8 bytes pick the file's size (any size a file can have), the rest is the header.
    if (size < 8) return 0;
    quint64 raw = 0;
    std::memcpy(&raw, data, 8);
    const qint64 fileSize = static_cast<qint64>(raw >> 1);
    const QByteArray header = fuzzBytes(data + 8, size - 8);
    const StreamRange range = parseStreamRange(header, fileSize);
    if (range.partial && !range.unsatisfiable(fileSize)) {
        // What is served lies inside the file; an empty file (never refused) still gets a
        // length that fits in 64 bits.
        FUZZ_CHECK(range.start >= 0 && range.start <= range.end);
        const qint64 length = range.length(fileSize);
        FUZZ_CHECK(length >= 1);
        if (fileSize > 0) FUZZ_CHECK(range.end < fileSize && length <= fileSize);
    }
    if (!range.partial) FUZZ_CHECK(range.length(fileSize) == fileSize);
    (void)parseStreamRange(std::nullopt, fileSize);
    return 0;
}
