/*
 * Exercises file operations on real files in a temporary home, checking the disk afterwards as
 * well as the returned result. The moves cover refused targets, whole folders and a second file
 * system. The atomic writes are made to fail under a lowered size limit and on a full tmpfs, and
 * must then leave the old content in place with no extra file beside it. Tests that need a second
 * file system or the right to mount skip themselves when they cannot have it.
 */
#include "FileManager.h"
#include "FullDisk.h"
#include "TemporaryHome.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Gives each test its own home, since the framework builds a new fixture per test; files are made
// with write and read back with contents.
class FileManagerTest : public testing::Test {
  protected:
    // Creates missing parent folders and returns the full path. It uses EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    QString write(const QString& relative, const QByteArray& bytes) {
        const QString path = home.path(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // The marker text keeps a missing or unreadable file distinct from an empty one.
    static QByteArray contents(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }
    TemporaryHome home;
};

TEST_F(FileManagerTest, MoveNeverOverwritesAnExistingTarget) {
    const QString from = write("a.json", "new");
    const QString to = write("b.json", "precious");
    QString error;
    EXPECT_FALSE(FileManager::moveItem(from, to, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(contents(to), "precious");
    EXPECT_EQ(contents(from), "new");

    // A dangling link at the target counts as something there too.
    const QString link = home.path("link.json");
    // The link's target does not exist, so a check that follows links would find the name free and
    // the move would replace the link.
    ASSERT_TRUE(QFile::link(home.path("nowhere"), link));
    EXPECT_FALSE(FileManager::moveItem(from, link));
    EXPECT_TRUE(FileManager::isSymbolicLink(link));
}

TEST_F(FileManagerTest, MovesFilesAndFolders) {
    const QString from = write("presets/a.json", "A");
    ASSERT_TRUE(FileManager::moveItem(from, home.path("b.json")));
    EXPECT_FALSE(FileManager::itemExists(from));
    EXPECT_EQ(contents(home.path("b.json")), "A");

    write("folder/inner/x", "X");
    ASSERT_TRUE(FileManager::moveItem(home.path("folder"), home.path("moved")));
    EXPECT_EQ(contents(home.path("moved/inner/x")), "X");
    // The folder went away with the previous move, so this covers a missing source.
    EXPECT_FALSE(FileManager::moveItem(home.path("folder"), home.path("again")));
}

// A plain rename cannot cross file systems, so these moves have to copy and then remove the
// source.
TEST_F(FileManagerTest, MovesAcrossFileSystems) {
    struct stat here {
    }, shm{};
    QTemporaryDir other(QStringLiteral("/dev/shm/kp-fm-XXXXXX"));
    // Comparing device numbers proves that the two folders are on different file systems; if they
    // shared one, the test would pass without covering the copy. The order matters, as other's
    // path is used only once it is known to be valid.
    if (!other.isValid() || stat(home.root().toLocal8Bit().constData(), &here) != 0 ||
        stat(other.path().toLocal8Bit().constData(), &shm) != 0 || here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "no second file system to move to";
    }
    const QString file = write("presets/a.json", "A");
    write("presets/sub/b.json", "B");
    ASSERT_TRUE(FileManager::moveItem(file, other.path() + "/a.json"));
    EXPECT_EQ(contents(other.path() + "/a.json"), "A");
    EXPECT_FALSE(FileManager::itemExists(file));

    ASSERT_TRUE(FileManager::moveItem(home.path("presets"), other.path() + "/presets"));
    EXPECT_EQ(contents(other.path() + "/presets/sub/b.json"), "B");
    EXPECT_FALSE(FileManager::itemExists(home.path("presets")));
    // The two entries are a.json and presets; a leftover copy in progress would make three.
    EXPECT_EQ(FileManager::contentsOfDirectory(other.path())->size(), 2); // no staging left

    write("c.json", "C");
    // The refusal to overwrite must hold on this route too, leaving both source and target as they
    // were.
    EXPECT_FALSE(FileManager::moveItem(home.path("c.json"), other.path() + "/a.json"));
    EXPECT_EQ(contents(other.path() + "/a.json"), "A");
    EXPECT_TRUE(FileManager::itemExists(home.path("c.json")));
}

TEST_F(FileManagerTest, RemovalTakesTheLinkNotItsTarget) {
    const QString target = write("keep/file", "K");
    const QString link = home.path("link");
    // The link points at a folder with a file in it, so a removal that followed it would lose
    // keep/file.
    ASSERT_TRUE(QFile::link(home.path("keep"), link));
    ASSERT_TRUE(FileManager::removeItem(link));
    EXPECT_EQ(contents(target), "K");
    EXPECT_FALSE(FileManager::removeItem(link)); // nothing there any more
}

TEST_F(FileManagerTest, SizesDatesAndListings) {
    // A missing file reports 0, the same as an empty one, so size alone does not tell them apart.
    EXPECT_EQ(FileManager::fileSize(home.path("none")), 0);
    EXPECT_EQ(FileManager::fileSize(write("five", "12345")), 5);
    EXPECT_TRUE(FileManager::modificationDate(home.path("five")));
    EXPECT_FALSE(FileManager::modificationDate(home.path("none")));
    EXPECT_FALSE(FileManager::contentsOfDirectory(home.path("none")));
    EXPECT_TRUE(FileManager::createDirectory(home.path("x/y/z")));
    EXPECT_TRUE(FileManager::createDirectory(home.path("x/y/z"))); // already there
    // "five" is a regular file, so no folder can be made below it.
    EXPECT_FALSE(FileManager::createDirectory(home.path("five/sub")));
}

// The old file stays whole, nothing is left beside it, and the failure is
// reported with a reason: once for a write that stops short of the end and
// once for one that cannot write a byte.
TEST_F(FileManagerTest, AWriteThatDoesNotFitKeepsTheOldFile) {
    const QString path = write("data/last.json", "[ \"old\" ]");
    for (const qsizetype size : {qsizetype(357), qsizetype(5000)}) {
        SCOPED_TRACE(size);
        QString error;
        {
            // With 357 bytes the limit is 100, so the write starts and stops short; with 5000 it
            // is 0 and not one byte fits. The limit covers the whole process, so the scope ends it
            // before the checks.
            FileSizeLimit limit(size == 357 ? 100 : 0);
            ASSERT_TRUE(limit.active());
            EXPECT_FALSE(FileManager::writeAtomically(QByteArray(size, 'x'), path, &error));
        }
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(contents(path), "[ \"old\" ]");
        // Hidden files are listed too, so a temporary with a leading dot would be noticed.
        EXPECT_EQ(QDir(home.path("data")).entryList(QDir::Files | QDir::Hidden),
                  QStringList{"last.json"});
    }
}

TEST_F(FileManagerTest, AWriteOntoAFullDiskKeepsTheOldFile) {
    // As a local it is destroyed before the fixture's home, so the mount is gone by the time the
    // home is cleaned up.
    FullFileSystem disk(home.path("full"));
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a small tmpfs is not permitted here (needs root)";
    }
    const QString path = disk.folder() + "/last.json";
    // The old file has to be saved while there is still room; fill then takes what is left.
    ASSERT_TRUE(FileManager::writeAtomically("[ \"old\" ]", path));
    ASSERT_TRUE(disk.fill());
    for (const qsizetype size : {qsizetype(357), qsizetype(5000)}) {
        QString error;
        EXPECT_FALSE(FileManager::writeAtomically(QByteArray(size, 'x'), path, &error)) << size;
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(contents(path), "[ \"old\" ]");
        // .filler is the file that fill leaves behind, so it belongs in the expected listing.
        EXPECT_EQ(QDir(disk.folder()).entryList(QDir::Files | QDir::Hidden),
                  (QStringList{".filler", "last.json"}));
    }
}

TEST_F(FileManagerTest, ARewriteKeepsPermissionsAndWritesThroughALink) {
    const QString path = write("private.json", "old");
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(FileManager::writeAtomically("new", path));
    EXPECT_EQ(contents(path), "new");
    // Qt reports the rights of the owner and of the current user separately. The test owns the
    // file, so the two owner bits set above come back as four flags.
    EXPECT_EQ(QFile::permissions(path),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    const QString link = home.path("link.json");
    ASSERT_TRUE(QFile::link(path, link));
    // Renaming a new file over the link's own name would replace the link, so the write has to
    // land on the file it points to.
    ASSERT_TRUE(FileManager::writeAtomically("through", link));
    EXPECT_TRUE(FileManager::isSymbolicLink(link));
    EXPECT_EQ(contents(path), "through");

    QString error;
    // Missing parent folders are not created; the write fails with a reason.
    EXPECT_FALSE(FileManager::writeAtomically("x", home.path("no-folder/x.json"), &error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
