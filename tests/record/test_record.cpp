// The service record against the simulated sensor: what an update and a failed read-out leave in
// it, a record that cannot be written, the append of a line to the file as it stands, and the texts
// it and the progress bar are made of.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QList>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "gui/panels.h"
#include "platform/appdata.h"
#include "platform/testseam.h"
#include "platform/ui.h"
#include "sensor/eeprom.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/rate.h"
#include "sensor/record.h"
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

// A record that cannot be written leaves the operation's result as it was; the log says that the
// record was not written, and why. A pipe in the record's place keeps a reader of the test's
// own, so that no version of the append can wait for one; nothing may reach it.
TEST_F(RecordTest, UnwritableRecordDoesNotChangeTheResult) {
    Start();
    const fs::path recordFolder = RecordFile().parent_path();
    const struct {
        const char* what;
        std::string dataHome;
        std::string said;  // the log's words after the operation's own
    } rows[] = {
        {.what = "a file where the data folder would be",
         .dataHome = (Dir() / "blocker").string(),
         .said = std::string(RECORD_NOT_WRITTEN) + "the folder " +
                 (Dir() / "blocker" / "TessmarkV40" / "TessmarkV40").string() +
                 " cannot be made\n"},
        {.what = "a pipe in the record's place",
         .dataHome = (Dir() / "data").string(),
         .said = std::string(RECORD_NOT_WRITTEN) + RecordFile().string() +
                 ": it is not a regular file\n"},
    };
    WriteFile(Dir() / "blocker", "a file, not a folder");
    fs::create_directories(recordFolder);
    ASSERT_EQ(::mkfifo(RecordFile().c_str(), 0600), 0);
    const int reader = ::open(RecordFile().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        setenv("XDG_DATA_HOME", row.dataHome.c_str(), 1);
        const std::string backup = PathIn("backup" + std::to_string(++n) + ".dat");
        testseam::QueueFileSelect(2, backup);
        MarkLog();
        Commit(FWUDP, FWUDP_READEEPROM);

        const std::string log = NewLog();
        const std::size_t success = log.find(kReadSuccess);
        ASSERT_NE(success, std::string::npos) << log;
        EXPECT_NE(log.find(row.said, success), std::string::npos) << log;
        EXPECT_EQ(LinkOk, 1);
        EXPECT_TRUE(fs::exists(backup));
        EXPECT_FALSE(IsBusy());
    }
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "a record went into the pipe";
    ::close(reader);
}

// Appending to the record as the file stands, one fault a row: a last line cut short, a pipe or a
// socket in the file's place, a lock that another program holds. Each append runs under a deadline
// that fails the test instead of hanging it.
TEST(RecordAppend, MendsACutLineAndNeverWaitsForEver) {
    enum class Place { File, Pipe, PipeWithReader, Socket };
    enum class Lock { None, Held, ReleasedWhileWaiting };
    const std::string kLine = "{\"operation\":\"connect\"}\n";
    const std::string kWhole = "{\"operation\":\"read-out\"}\n";
    const struct {
        const char* what;
        Place place = Place::File;
        std::string before = {};  // the file's bytes before the append
        Lock lock = Lock::None;
        std::chrono::milliseconds lockWait = kAppendLockWait;
        int result;
        std::string reason = {};  // what `why` begins with; the whole of it for a lock
        std::string after = {};   // the file's bytes after it
    } rows[] = {
        {.what = "empty file", .before = "", .result = 0, .after = kLine},
        {.what = "whole last line", .before = kWhole, .result = 0, .after = kWhole + kLine},
        {.what = "last line cut short",
         .before = kWhole + "{\"operation\":\"upd",
         .result = 0,
         .after = kWhole + "{\"operation\":\"upd\n" + kLine},
        {.what = "pipe without a reader",
         .place = Place::Pipe,
         .result = -1,
         .reason = "it is not a regular file"},
        {.what = "pipe with a reader waiting",
         .place = Place::PipeWithReader,
         .result = -1,
         .reason = "it is not a regular file"},
        {.what = "socket",
         .place = Place::Socket,
         .result = -1,
         .reason = "it is not a regular file (open: "},
        {.what = "lock held throughout",
         .before = kWhole,
         .lock = Lock::Held,
         .lockWait = std::chrono::milliseconds(200),
         .result = -1,
         .reason = "it is locked by another program (waited 0.2 s)",
         .after = kWhole},
        {.what = "lock released while the append waits",
         .before = kWhole,
         .lock = Lock::ReleasedWhileWaiting,
         .result = 0,
         .after = kWhole + kLine},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const tmtest::ScratchDir dir("record-append");
        const fs::path path = dir / "service-record.jsonl";
        int reader = -1;
        switch (row.place) {
            case Place::File:
                WriteFile(path, row.before);
                break;
            case Place::PipeWithReader:
            case Place::Pipe:
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                if (row.place == Place::PipeWithReader) {
                    reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    ASSERT_GE(reader, 0);
                }
                break;
            case Place::Socket: {
                const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                ASSERT_LT(path.string().size(), sizeof address.sun_path);
                std::strcpy(address.sun_path, path.c_str());
                ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                ::close(s);
                break;
            }
        }
        // flock locks belong to the open file description, so a second open of our own stands
        // for another program.
        int holder = -1;
        if (row.lock != Lock::None) {
            holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        }
        const auto release = [&holder] {
            if (holder >= 0)
                ::close(std::exchange(holder, -1));
        };
        int pauses = 0;
        if (row.lock == Lock::ReleasedWhileWaiting) {
            testseam::SetAppendLockPause([&] {
                ++pauses;
                release();
            });
        }

        std::string why;
        const auto start = std::chrono::steady_clock::now();
        auto append = std::async(std::launch::async, [&] {
            return AppendLineDurably(path.string(), kLine, why, row.lockWait);
        });
        if (append.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the append still waits after 20 s";
            // Free it so that the test can end: a reader for a pipe, the lock given up.
            if (reader < 0 && row.place != Place::File && row.place != Place::Socket)
                reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            release();
        }
        const int result = append.get();
        const auto waited = std::chrono::steady_clock::now() - start;
        testseam::SetAppendLockPause(nullptr);
        release();

        EXPECT_EQ(result, row.result) << why;
        if (row.result == 0) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_TRUE(why.starts_with(row.reason)) << why;
        }
        if (row.place == Place::File) {
            EXPECT_EQ(ReadFile(path), row.after);
        }
        if (reader >= 0) {
            char byte = 0;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "bytes went into the pipe";
            ::close(reader);
        }
        if (row.lock == Lock::Held) {
            EXPECT_GE(waited, row.lockWait);
        }
        if (row.lock == Lock::ReleasedWhileWaiting) {
            EXPECT_GE(pauses, 1) << "the lock was free at the first try";
        }
    }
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
