// The service record against the simulated sensor: what an update and a failed read-out leave in
// it, a record that cannot be written, and the texts it and the progress bar are made of.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QList>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sensor/eeprom.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "gui/panels.h"
#include "sensor/rate.h"
#include "sensor/record.h"
#include "platform/testseam.h"
#include "platform/ui.h"
#include "tests/download/srec_writer.h"
#include "tests/support/app_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string kReadFailure = " \nFailure! \nNo Backup File has been created! \n";
const std::string kReadSuccess = " \nSuccess! \nBackup File has been created! \n";
const std::string kSuccessful = " \n\nFirmeware Update successful! \n";

std::string Sha256Of(const fs::path& path) {
    const std::string bytes = ReadFile(path);
    return QCryptographicHash::hash(QByteArray(bytes.data(), qsizetype(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string Str(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString().toStdString();
}

class RecordTest : public AppTest {
  protected:
    // The record goes to a data folder of this test's own.
    void Start(sim::Options options = {}) {
        StartApp(options);
        setenv("XDG_DATA_HOME", (Dir() / "data").c_str(), 1);
        testseam::TakePopups();
    }
    void TearDown() override {
        AppTest::TearDown();
        setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    }
    fs::path RecordFile() const {
        return Dir() / "data" / "TessmarkV40" / "TessmarkV40" / "service-record.jsonl";
    }
    // Every line of the record, each of which must be one JSON object.
    std::vector<QJsonObject> Records() const {
        std::vector<QJsonObject> records;
        const std::string text = ReadFile(RecordFile());
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t end = text.find('\n', pos);
            EXPECT_NE(end, std::string::npos) << "the last record has no line end";
            const std::string line = text.substr(pos, end - pos);
            pos = end == std::string::npos ? text.size() : end + 1;
            QJsonParseError error{};
            const QJsonDocument doc =
                QJsonDocument::fromJson(QByteArray(line.data(), qsizetype(line.size())), &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
            EXPECT_TRUE(doc.isObject()) << line;
            records.push_back(doc.object());
        }
        return records;
    }
    void ExpectCommonFields(const QJsonObject& r) {
        EXPECT_EQ(Str(r, "time").back(), 'Z');
        EXPECT_FALSE(Str(r, "computer").empty());
        EXPECT_EQ(r.value("port").toInt(), 1);
        const std::string device = Str(r, "device");  // the link that names the sensor's line
        EXPECT_TRUE(device.size() > 7 && device.substr(device.size() - 7) == "/sensor") << device;
        EXPECT_GE(r.value("durationSeconds").toDouble(-1), 0.0);
    }

  private:
    std::string dataHome_ = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
};

}  // namespace

// A whole update leaves one record: the sensor before and after, the job, the record and backup
// files with their hashes, the result and the operation's part of the log.
TEST_F(RecordTest, UpdateLeavesItsRecord) {
    Start();
    const std::vector<std::string> programMemory = srec::Firmware("PM 1.10", 0x0, 8 * 32, 32, 5);
    const std::vector<std::string> firmware = srec::Firmware("FW 3.01", 0x10000, 24 * 32, 32, 6);
    WriteFile(PathIn("progmem.s19"), srec::Text(programMemory));
    WriteFile(PathIn("firmware.s19"), srec::Text(firmware));
    std::string job = "[Comment]\r\nComment = \"record job\"\r\n\r\n[Page]\r\n";
    for (int i = 0; i < 16; ++i)
        job += "Page " + std::to_string(i) + " = " + (i == 0 ? "0" : "-1") + "\r\n";
    job +=
        "\r\n[Program Memory]\r\nProgram Memory First = 1\r\n\r\n[EEPROM]\r\nCreate EEPROM "
        "Backup = 1\r\n\r\n[File Names]\r\nP.S Record File = \"progmem.s19\"\r\nS Record File = "
        "\"firmware.s19\"\r\n\r\n";
    WriteFile(PathIn("IniFile.ini"), job);
    testseam::QueueFileSelect(1, PathIn("IniFile.ini"));
    Commit(FWUDP, FWUDP_LOADJOB);
    ASSERT_EQ(JobReady, 1) << Log();
    MarkLog();
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    Commit(FWUDP, FWUDP_ARM);
    const std::string log = NewLog();
    ASSERT_NE(log.find(kSuccessful), std::string::npos) << log;

    // Before each restart a progress line: what is about to be sent, and what the update has
    // so far (the backup only once it is taken); then the closing line. The start-up connect is
    // no operation of the technician's.
    const std::vector<QJsonObject> records = Records();
    ASSERT_EQ(records.size(), 3u);
    const QJsonObject& r = records[2];
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Str(records[i], "operation"), "update");
        EXPECT_EQ(Str(records[i], "result"), "begun");
        EXPECT_EQ(Str(records[i], "update"), Str(r, "update"));
    }
    EXPECT_EQ(Str(records[0], "stage"), "program memory");
    EXPECT_TRUE(records[0].value("backupFile").isNull());
    EXPECT_EQ(Str(records[1], "stage"), "firmware");
    EXPECT_EQ(Str(records[1].value("backupFile").toObject(), "sha256"),
              Sha256Of(PathIn("backup.dat")));
    EXPECT_EQ(Str(r, "update").size(), 16u);
    ExpectCommonFields(r);
    EXPECT_EQ(Str(r, "operation"), "update");
    EXPECT_EQ(Str(r, "result"), "success");
    EXPECT_EQ(r.value("baud").toInt(), 19200);
    EXPECT_NE(Str(r, "identificationBefore").find("SN:00012345 FW:2.10"), std::string::npos);
    EXPECT_NE(Str(r, "identificationAfter").find("SN:00012345 FW:3.01"), std::string::npos);
    const struct {
        const char* field;
        std::string file;
    } files[] = {
        {.field = "job", .file = "IniFile.ini"},
        {.field = "programMemoryFile", .file = "progmem.s19"},
        {.field = "firmwareFile", .file = "firmware.s19"},
        {.field = "backupFile", .file = "backup.dat"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.field);
        const QJsonObject entry = r.value(QLatin1String(f.field)).toObject();
        EXPECT_EQ(Str(entry, "path"), PathIn(f.file));
        EXPECT_EQ(Str(entry, "sha256"), Sha256Of(PathIn(f.file)));
    }
    // The log of the operation, exactly as the status log shows it.
    EXPECT_EQ(Str(r, "log"), log);
}

// A read-out that fails part-way is recorded as failed, with the backup file it did not write.
// An identification seen on the port before is the sensor's "before".
TEST_F(RecordTest, FailedReadOutLeavesAFailedRecord) {
    sim::Options options;
    options.fault = {
        .kind = sim::FaultKind::WrongHeader, .command = sim::CMD_READ_CELLS, .atFrame = 100};
    Start(options);
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    Commit(FWUDP, FWUDP_READEEPROM);
    ASSERT_NE(Log().find(kReadFailure), std::string::npos) << Log();

    const std::vector<QJsonObject> records = Records();
    ASSERT_EQ(records.size(), 1u);
    const QJsonObject& r = records[0];
    ExpectCommonFields(r);
    EXPECT_EQ(Str(r, "operation"), "read-out");
    EXPECT_EQ(Str(r, "result"), "failure");
    EXPECT_NE(Str(r, "identificationBefore").find("FW:2.10"), std::string::npos);
    EXPECT_FALSE(r.contains("identificationAfter"));
    const QJsonObject backup = r.value("backupFile").toObject();
    EXPECT_EQ(Str(backup, "path"), PathIn("backup.dat"));
    EXPECT_TRUE(backup.value("sha256").isNull());  // nothing was written
    EXPECT_TRUE(r.value("job").isNull());
    EXPECT_NE(Str(r, "log").find(kReadFailure), std::string::npos);
}

// A record that cannot be written (a file stands where the data folder would be) leaves the
// operation's result as it was; the log says that the record was not written.
TEST_F(RecordTest, UnwritableRecordDoesNotChangeTheResult) {
    Start();
    WriteFile(Dir() / "blocker", "a file, not a folder");
    setenv("XDG_DATA_HOME", (Dir() / "blocker").c_str(), 1);
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    MarkLog();
    Commit(FWUDP, FWUDP_READEEPROM);

    const std::string log = NewLog();
    const std::size_t success = log.find(kReadSuccess);
    ASSERT_NE(success, std::string::npos) << log;
    EXPECT_NE(log.find(RECORD_NOT_WRITTEN, success), std::string::npos) << log;
    EXPECT_EQ(LinkOk, 1);
    EXPECT_TRUE(fs::exists(PathIn("backup.dat")));
    EXPECT_FALSE(IsBusy());
}

// JSON strings for any bytes: escapes, UTF-8 kept, stray bytes as their code point.
TEST(RecordText, JsonStringsHoldAnyBytes) {
    const struct {
        std::string bytes;
        std::string json;
    } rows[] = {
        {.bytes = "plain", .json = "\"plain\""},
        {.bytes = "a \"b\" \\c", .json = "\"a \\\"b\\\" \\\\c\""},
        {.bytes = "\r\n\t", .json = "\"\\r\\n\\t\""},
        {.bytes = std::string("\x00\x01\x1f\x7f", 4), .json = "\"\\u0000\\u0001\\u001f\\u007f\""},
        {.bytes = "\xC3\xA4 \xE2\x86\x92", .json = "\"\xC3\xA4 \xE2\x86\x92\""},  // UTF-8 kept
        {.bytes = "\xC4nderung", .json = "\"\\u00c4nderung\""},          // a Windows code page byte
        {.bytes = "\xE2\x86", .json = "\"\\u00e2\\u0086\""},             // a character cut short
        {.bytes = "\xC0\xAF", .json = "\"\\u00c0\\u00af\""},             // an overlong form
        {.bytes = "\xED\xA0\x80", .json = "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate
    };
    for (const auto& row : rows) {
        const std::string json = JsonString(row.bytes);
        EXPECT_EQ(json, row.json);
        QJsonParseError error{};
        QJsonDocument::fromJson(QByteArray::fromStdString("[" + json + "]"), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    }
}

// The progress text of the bar and of tessmark's progress line.
TEST(RecordText, ProgressTextShowsPercentRateAndTimeLeft) {
    const std::string dot = " \xC2\xB7 ";
    const struct {
        int done;
        int total;
        double seconds;
        long long bytes;
        std::string text;
    } rows[] = {
        {.done = 0, .total = 512, .seconds = 0, .bytes = 0, .text = "0 %"},
        {.done = 34,
         .total = 100,
         .seconds = 21.6,
         .bytes = 248400,
         .text = "34 %" + dot + "11.5 kB/s" + dot + "0:42 left"},
        {.done = 1,
         .total = 2,
         .seconds = 2,
         .bytes = 1998,
         .text = "50 %" + dot + "999 B/s" + dot + "0:02 left"},
        {.done = 1,
         .total = 1000,
         .seconds = 4,
         .bytes = 10,
         .text = "0 %" + dot + "2 B/s" + dot + "1:06:36 left"},
        {.done = 512,
         .total = 512,
         .seconds = 19,
         .bytes = 36864,
         .text = "100 %" + dot + "1.9 kB/s" + dot + "0:00 left"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ProgressText(row.done, row.total, row.seconds, row.bytes), row.text);
}

// "Save log..." stores the status log byte for byte; an existing file is replaced only when the
// technician takes it; the log itself stays as it was.
TEST_F(RecordTest, SaveLogStoresTheStatusLog) {
    Start();
    WriteFile(PathIn("log.txt"), "old");
    const std::string before = Log();
    testseam::QueueFileSelect(1, PathIn("log.txt"));
    testseam::QueueConfirm(0);
    Commit(FWUDP, FWUDP_SAVELOG);
    EXPECT_EQ(ReadFile(PathIn("log.txt")), "old");

    testseam::QueueFileSelect(1, PathIn("log.txt"));
    testseam::QueueConfirm(1);
    Commit(FWUDP, FWUDP_SAVELOG);
    EXPECT_EQ(ReadFile(PathIn("log.txt")), before);
    EXPECT_EQ(Log(), before);
    EXPECT_NE(before.find("TESSMARK V4.0"), std::string::npos);
}
