// The log from many threads at once, across a rotation, for the thread
// sanitizer: every line whole, each thread's lines in order, nothing lost
// between memory and the files.
#include "Diagnostics.h"
#include "KPLog.h"
#include "TemporaryHome.h"

#include <FileManager.h>

#include <QFile>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Fills the log file to a little under 1048576 bytes, then has four threads write 6000 lines
// through KPLog while they also read the recent text back. After the join it checks the memory
// copy by its line count, and the rotated file and the current one by parsing them as one text.
// One counter for each thread shows its lines in order, and the total shows that none was lost.
TEST(KPLogStressTest, ConcurrentLinesStayWholeAndOrderedAcrossRotation) {
    TemporaryHome home;
    Diagnostics::resetForTesting();
    QDir().mkpath(Diagnostics::logDirectory());
    {
        QFile file(Diagnostics::logFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The filler is 1028576 bytes. 6000 lines of at least 22 bytes each add over 130000 more,
        // so they go far past the missing 20000.
        file.write(QByteArray(1048576 - 20000, '#')); // rotation comes mid-run
        file.write("\n");
    }
    constexpr int kThreads = 4;
    constexpr int kLines = 1500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                KPLog("writer %d line %d %@", t, i, "载荷");
                if (i % 100 == 0) {
                    (void)Diagnostics::recentLogText();
                }
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }

    const QStringList memory = Diagnostics::recentLogText().split(u'\n', Qt::SkipEmptyParts);
    EXPECT_EQ(memory.size(), 4000);
    QByteArray files;
    // The older file comes first, because the counters below expect each thread's numbers to rise.
    for (const QString& path : {Diagnostics::logFilePath() + ".1", Diagnostics::logFilePath()}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        files += file.readAll();
    }
    std::vector<int> next(kThreads, 0);
    int seen = 0;
    for (const QByteArray& line : files.split('\n')) {
        const qsizetype at = line.indexOf(" writer ");
        if (at < 0) {
            continue;
        }
        const QList<QByteArray> parts = line.mid(at + 1).split(' ');
        ASSERT_EQ(parts.size(), 5) << line.toStdString();
        const int t = parts[1].toInt();
        EXPECT_EQ(parts[3].toInt(), next[size_t(t)]) << line.toStdString();
        next[size_t(t)] = parts[3].toInt() + 1;
        ++seen;
    }
    EXPECT_EQ(seen, kThreads * kLines);
    EXPECT_TRUE(FileManager::itemExists(Diagnostics::logFilePath() + ".1"));
    Diagnostics::resetForTesting();
}

} // namespace
