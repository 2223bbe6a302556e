/*
 * Checks reading and writing of JSON files through real files in a temporary home. Reads give an
 * empty result for bad input, while writes return success and can fill in an error text. Raw bytes
 * are written directly where the content must be invalid.
 */
#include "JsonFile.h"
#include "TemporaryHome.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

class JsonFileTest : public testing::Test {
  protected:
    // A failed ASSERT here leaves just this helper; the test itself carries on.
    void writeRaw(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    TemporaryHome home;
};

TEST_F(JsonFileTest, MissingMalformedOrWrongShapedFilesReadAsNoData) {
    const QString path = home.path("a.json");
    EXPECT_FALSE(JsonFile::read(path));
    // Cut off inside the array, as a half-written file would be.
    writeRaw(path, "{\"routes\": [");
    EXPECT_FALSE(JsonFile::read(path));
    EXPECT_FALSE(JsonFile::readObject(path));
    writeRaw(path, "");
    EXPECT_FALSE(JsonFile::read(path));
    // Valid JSON of the wrong shape: readObject refuses it, while readArray gives its two
    // elements.
    writeRaw(path, "[1, 2]");
    EXPECT_FALSE(JsonFile::readObject(path));
    EXPECT_EQ(JsonFile::readArray(path)->size(), 2);
}

TEST_F(JsonFileTest, WritesPrettyPrintedAndReadsBack) {
    const QString path = home.path("names.json");
    // The non-ASCII value must survive the round trip unchanged.
    const QJsonObject names{{QStringLiteral("Mic"), QStringLiteral("麦克风")}};
    ASSERT_TRUE(JsonFile::write(names, path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(bytes.contains("\n    \"Mic\"")); // indented, one key per line
    EXPECT_EQ(JsonFile::readObject(path), names);
}

TEST_F(JsonFileTest, FailuresAreReportedAndRewritesReplaceTheFileWhole) {
    const QString path = home.path("missing-folder/x.json");
    QString error;
    EXPECT_FALSE(JsonFile::write(QJsonArray{1}, path, &error));
    EXPECT_FALSE(error.isEmpty());

    const QString kept = home.path("kept.json");
    ASSERT_TRUE(JsonFile::write(QJsonArray{1}, kept));
    ASSERT_TRUE(JsonFile::write(QJsonArray{1, 2}, kept)); // replaced whole
    EXPECT_EQ(JsonFile::readArray(kept)->size(), 2);
    QDir dir(home.root());
    // Only kept.json may remain: the failed write made no file, and hidden names are listed so
    // that a dot-named temporary would count.
    EXPECT_EQ(dir.entryList(QDir::Files | QDir::Hidden).size(), 1); // no temporary left over
}

} // namespace
