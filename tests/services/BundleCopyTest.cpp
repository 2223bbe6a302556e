// The privileged helper's copy of a carried bundle on directory handles:
// what it copies is what it checked, even when the bundle's owner swaps a
// folder or file for a link between the check and the copy.

#include "BundleCopy.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <vector>

namespace {

using kp::helper::CheckBundle;
using kp::helper::CopyBundle;
using kp::helper::Handle;
using kp::helper::OpenFolder;

class BundleCopyTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        makeBundle("bundle");
        put("secret/key", "root only");
        QDir().mkpath(path("plugins"));
    }

    void makeBundle(const QString& folder) {
        put(folder + "/Contents/Info.plist", "<plist/>");
        put(folder + "/Contents/Linux/driver.so", "code", true);
        put(folder + "/Contents/Resources/strings.txt", "text");
    }

    QString path(const QString& relative) const { return root_.path() + u'/' + relative; }
    std::string native(const QString& relative) const { return path(relative).toStdString(); }

    void put(const QString& relative, const QByteArray& bytes, bool executable = false) {
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        if (executable) {
            file.setPermissions(file.permissions() | QFile::ExeOwner);
        }
    }

    // Replaces the item at `relative` with a link to `target`, keeping the
    // original aside.
    void swapForLink(const QString& relative, const QString& target) {
        ASSERT_TRUE(QDir().rename(path(relative), path(relative + ".aside")));
        ASSERT_TRUE(QFile::link(path(target), path(relative)));
    }

    // Every file name under the copy, relative to it.
    QStringList copiedFiles() const {
        QStringList files;
        QDirIterator it(path("plugins/copy"), QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            files.append(QDir(path("plugins/copy")).relativeFilePath(it.next()));
        }
        files.sort();
        return files;
    }

    bool copy(const kp::helper::FolderOpened& folderOpened, std::string& why) {
        const Handle bundle = OpenFolder(native("bundle"));
        const Handle plugins = OpenFolder(native("plugins"));
        EXPECT_TRUE(bundle.valid() && plugins.valid());
        EXPECT_TRUE(CheckBundle(bundle.get(), why)) << why;
        return CopyBundle(bundle.get(), plugins.get(), "copy", why, folderOpened);
    }

    QTemporaryDir root_;
};

TEST_F(BundleCopyTest, CopiesFoldersAndFilesWithTheirExecutableBit) {
    std::string why;
    ASSERT_TRUE(copy({}, why)) << why;
    EXPECT_EQ(copiedFiles(), (QStringList{"Contents/Info.plist", "Contents/Linux/driver.so",
                                          "Contents/Resources/strings.txt"}));
    struct stat info {};
    ASSERT_EQ(stat(native("plugins/copy/Contents/Linux/driver.so").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(native("plugins/copy/Contents/Info.plist").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(BundleCopyTest, TheCheckRefusesLinksSpecialFilesAndAMissingInfoPlist) {
    struct Case {
        const char* what;
        std::function<void(const QString& bundle)> spoil;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"a linked folder",
         [&](const QString& bundle) { swapForLink(bundle + "/Contents/Resources", "secret"); },
         "symbolic link"},
        {"a linked file",
         [&](const QString& bundle) { swapForLink(bundle + "/Contents/Info.plist", "secret/key"); },
         "symbolic link"},
        {"a pipe",
         [&](const QString& bundle) {
             ASSERT_EQ(mkfifo(native(bundle + "/Contents/pipe").c_str(), 0644), 0);
         },
         "not a file"},
        {"no Info.plist",
         [&](const QString& bundle) { QFile::remove(path(bundle + "/Contents/Info.plist")); },
         "Info.plist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = QString::fromUtf8(c.what) + "/bundle";
        makeBundle(folder);
        c.spoil(folder);
        const Handle bundle = OpenFolder(native(folder));
        ASSERT_TRUE(bundle.valid());
        std::string why;
        EXPECT_FALSE(CheckBundle(bundle.get(), why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST_F(BundleCopyTest, TheBundleFolderItselfMustNotBeALink) {
    ASSERT_TRUE(QFile::link(path("bundle"), path("linked")));
    EXPECT_FALSE(OpenFolder(native("linked")).valid());
}

// The swaps the helper once followed: after the check, a folder (or file)
// inside the bundle becomes a link to somewhere the bundle's owner cannot
// read. The copy refuses it and nothing of the link's target is copied.
TEST_F(BundleCopyTest, AFolderOrFileSwappedForALinkAfterTheCheckIsNotFollowed) {
    for (const QString swapped : {"bundle/Contents/Resources", "bundle/Contents/Info.plist"}) {
        SCOPED_TRACE(swapped.toStdString());
        std::string why;
        const bool copied = copy(
            [&](const std::string& relative) {
                if (relative == "Contents") {
                    swapForLink(swapped, swapped.endsWith("plist") ? "secret/key" : "secret");
                }
            },
            why);
        EXPECT_FALSE(copied);
        EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
        for (const QString& file : copiedFiles()) {
            EXPECT_FALSE(file.contains("key")) << file.toStdString();
            QFile copiedFile(path("plugins/copy/" + file));
            ASSERT_TRUE(copiedFile.open(QIODevice::ReadOnly));
            EXPECT_NE(copiedFile.readAll(), "root only") << file.toStdString();
        }
        ASSERT_TRUE(QDir(path("plugins/copy")).removeRecursively());
        ASSERT_TRUE(QFile::remove(path(swapped)));
        ASSERT_TRUE(QDir().rename(path(swapped + ".aside"), path(swapped)));
    }
}

// A folder already opened is read through its handle: moving it away and
// putting a link in its place changes nothing of what is copied.
TEST_F(BundleCopyTest, AnOpenedFolderSwappedForALinkIsStillCopiedAsChecked) {
    std::string why;
    ASSERT_TRUE(copy(
        [&](const std::string& relative) {
            if (relative == "Contents") {
                swapForLink("bundle/Contents", "secret");
            }
        },
        why))
        << why;
    EXPECT_EQ(copiedFiles(), (QStringList{"Contents/Info.plist", "Contents/Linux/driver.so",
                                          "Contents/Resources/strings.txt"}));
}

} // namespace
