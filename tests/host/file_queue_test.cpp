#include "core/file_queue.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {
QByteArray readNow(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
} // namespace

TEST(FileQueue, LastSaveWinsAndOrderHolds) {
    TempHome home;
    const QString path = home.file("deep/er/data.json");
    FileQueue queue;
    QStringList outcomes;
    for (int i = 0; i < 50; ++i)
        queue.write(path, QByteArray::number(i), [&, i](const std::optional<QString>& e) { outcomes << (e ? *e : QString::number(i)); });
    // A read waits for every save requested before it.
    FileQueue::ReadResult seen;
    auto reader = [&]() -> QCoro::Task<> { auto t = queue.read(path);
        seen = co_await std::move(t); };
    ASSERT_TRUE(runTask(reader()));
    EXPECT_TRUE(seen.exists);
    EXPECT_EQ(seen.bytes, "49");
    EXPECT_FALSE(outcomes.isEmpty());
    // Every caller hears the outcome; no folder had to exist.
    EXPECT_EQ(outcomes.size(), 50);

    // Save, remove, save: the order decides.
    queue.write(path, "a");
    FileQueue::RemoveResult removed;
    auto remover = [&]() -> QCoro::Task<> { auto t = queue.remove(path);
        removed = co_await std::move(t); };
    ASSERT_TRUE(runTask(remover()));
    EXPECT_TRUE(removed.existed);
    EXPECT_EQ(readNow(path), "<missing>");
    queue.write(path, "b");
    ASSERT_TRUE(runTask(queue.drained()));
    EXPECT_EQ(readNow(path), "b");
    EXPECT_TRUE(queue.idle());
}

TEST(FileQueue, MissingUnwritableAndPendingAtDestruction) {
    TempHome home;
    const QString path = home.file("x/file.json");
    {
        FileQueue queue;
        FileQueue::ReadResult r;
        auto reader = [&]() -> QCoro::Task<> { auto t = queue.read(home.file("nothing.json"));
            r = co_await std::move(t); };
        ASSERT_TRUE(runTask(reader()));
        EXPECT_FALSE(r.exists);
        EXPECT_FALSE(r.error);

        // A folder where the file should be: the save fails and says so.
        QDir().mkpath(home.file("blocked.json"));
        std::optional<QString> error;
        bool called = false;
        queue.write(home.file("blocked.json"), "x", [&](const std::optional<QString>& e) { error = e; called = true; });
        ASSERT_TRUE(spinUntil([&] { return called; }));
        EXPECT_TRUE(error);

        // Saves still queued when the queue ends are written all the same.
        for (int i = 0; i < 20; ++i) queue.write(path + QString::number(i % 3), QByteArray::number(i));
    }
    EXPECT_EQ(readNow(path + "0"), "18");
    EXPECT_EQ(readNow(path + "1"), "19");
    EXPECT_EQ(readNow(path + "2"), "17");
}
