// A video's file name through the wall's title cleaning and kind guess, and the stream
// server's type rules.
#include "fuzz_support.h"

#include "media/video_stream_server.h"
#include "media/wall_names.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzSetUp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString name = QString::fromUtf8(fuzzBytes(data, size));
    const auto [title, year] = cleanWallName(name);
    if (year) FUZZ_CHECK(year->size() == 4);
    const QString kind = _guessType(name);
    FUZZ_CHECK(kind == QLatin1String("tv") || kind == QLatin1String("movie") || kind == QLatin1String("other"));
    (void)isStreamVideoFile(name);
    (void)streamMimeForVideo(name);
    return 0;
}
