// A data race on purpose, built only under ThreadSanitizer: a thread of ours hands a call to
// the event loop and then writes what that call reads, with nothing ordering the write and the
// read. scripts/tsan-tests.sh runs it and fails unless ThreadSanitizer reports exactly this
// race: suppressions that hid it would hide every race between our worker threads and our own
// code run by Qt's event loop. The hand-over itself is marked (core/thread_handover.h), so it
// is the only report.
#include "core/thread_handover.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

int g_unguarded = 0;
// Relaxed on purpose: it lets the read wait for the write without ordering the two, so the
// report does not depend on which thread happens to run first.
std::atomic<bool> g_written{false};

void readOnTheEventLoop() {
    for (int i = 0; i < 10'000 && !g_written.load(std::memory_order_relaxed); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("tsan probe read %d\n", g_unguarded);
    QCoreApplication::quit();
}

void writeOnTheWorker() {
    g_unguarded = 1;
    g_written.store(true, std::memory_order_relaxed);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::thread worker([&app] {
        Handover::postQueued(&app, [] { readOnTheEventLoop(); });
        writeOnTheWorker();  // after the hand-over: nothing orders it with the read
    });
    // Bounded: the queued call ends the loop; this only guards against a lost one.
    QTimer::singleShot(30'000, &app, [] { QCoreApplication::exit(2); });
    const int status = app.exec();
    worker.join();
    return status;
}
