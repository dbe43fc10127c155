#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// What every fuzz target sets up once (from LLVMFuzzerInitialize): a Qt application object
// for the event loop, the log kept off the console (a fuzzer logs millions of lines), and
// HOME and the XDG folders pointed at a fresh temporary folder, so data files written by a
// target never touch the real profile.
void fuzzSetUp(int* argc, char*** argv);

inline QByteArray fuzzBytes(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// A property the production code promises did not hold: reported like a crash, with the input.
[[noreturn]] void fuzzFail(const char* what);
#define FUZZ_CHECK(condition) \
    do { \
        if (!(condition)) fuzzFail(#condition); \
    } while (0)
