// The operations driven by an operator of the test's own, without a window or a shell: what they
// ask it (files, the overwrite question, the port) and what they tell it (log, progress, the
// backup path, the job) is all that passes between them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com232/com232.h"
#include "platform/settings.h"
#include "platform/testseam.h"
#include "platform/ui.h"
#include "sensor/eeprom.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/operator.h"
#include "sensor/store.h"
#include "sensor/unfinished.h"
#include "sensor/update.h"
#include "sim/sim.h"
#include "tests/download/srec_writer.h"
#include "tests/support/program_clock.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_checks.h"

namespace {

constexpr int kPort = 9;

// Answers from queues; records what it was told.
class TestOperator final : public Operator {
  public:
    void Log(const std::string& text) override { log += text; }
    void Progress(int done, int total) override { progress.push_back({done, total}); }
    void LetEventsRun() override {
        ++eventRounds;
        if (onEvents)
            onEvents(*this);
    }
    FileChoice ChooseFile(FileKind kind) override {
        asked.push_back(kind);
        if (files.empty())
            return {};
        FileChoice choice = files.front();
        files.pop_front();
        return choice;
    }
    bool ConfirmExistingFile() override {
        ++questions;
        return confirm;
    }
    void ChosenLink(int& port, int& baudIndex) override {
        port = kPort;
        baudIndex = 1;
    }
    bool ConfirmSameSensor(const std::string& question) override {
        sameSensorQuestions.push_back(question);
        const bool answer = !sameSensorAnswers.empty() && sameSensorAnswers.front();
        if (!sameSensorAnswers.empty())
            sameSensorAnswers.pop_front();
        return answer;
    }
    void BackupPathShown(const std::string& path) override { shownBackup = path; }
    void JobChanged() override { ++jobChanges; }

    std::string log;
    std::vector<std::pair<int, int>> progress;
    int eventRounds = 0;
    std::deque<FileChoice> files;
    std::vector<FileKind> asked;
    bool confirm = false;
    int questions = 0;
    std::string shownBackup;
    int jobChanges = 0;
    std::function<void(TestOperator&)> onEvents;  // what a click or a signal does meanwhile
    std::deque<bool> sameSensorAnswers;
    std::vector<std::string> sameSensorQuestions;
};

class OperatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test_operator";
        static char* argv[] = {name, nullptr};
        // The settings and the service record go to this test's folder.
        setenv("XDG_CONFIG_HOME", PathIn("config").c_str(), 1);
        setenv("XDG_DATA_HOME", PathIn("data").c_str(), 1);
        ASSERT_NE(InitConsoleInterface(argc, argv), 0);
        testseam::SetClockSpeed(10);
        sim::Options options;
        options.clockSpeed = 10;
        options.linkPath = (dir_ / "sensor").string();
        tmtest::KeepOnProgramClock(options);
        sensor = std::make_unique<sim::SimSensor>(options);
        testseam::SetClockHold([this](double now) { return sensor && sensor->behind(now); });
        NamePortDevice(kPort, options.linkPath);
        UseOperator(&op);
        SetStartValues();
        ASSERT_TRUE(ConnectSensor().ok()) << op.log;
        op.log.clear();
    }
    void TearDown() override {
        UseOperator(nullptr);
        CloseSensorPort();
        testseam::SetClockHold(nullptr);
        sensor.reset();
        NamePortDevice(kPort, "");
        testseam::SetClockSpeed(1.0);
    }
    std::string PathIn(const std::string& name) const { return (dir_ / name).string(); }
    // job.ini: a backup, page 0 written back to `page0` (-1: no page), firmware.s19, no program
    // memory.
    void WriteJobWithBackup(int page0) {
        std::string job = "[Comment]\r\nComment = \"t\"\r\n\r\n[Page]\r\n";
        for (int i = 0; i < 16; ++i)
            job +=
                "Page " + std::to_string(i) + " = " + std::to_string(i == 0 ? page0 : -1) + "\r\n";
        job +=
            "\r\n[Program Memory]\r\nProgram Memory First = 0\r\n\r\n[EEPROM]\r\n"
            "Create EEPROM Backup = 1\r\n\r\n[File Names]\r\nP.S Record File = \"p.s19\"\r\n"
            "S Record File = \"firmware.s19\"\r\n\r\n";
        WriteFile(PathIn("job.ini"), job);
    }

    tmtest::ScratchDir dir_{"tm-operator"};
    TestOperator op;
    std::unique_ptr<sim::SimSensor> sensor;
};

}  // namespace

// The read-out asks its operator for the backup file and, for an existing one, whether to replace
// it; only a file it may write is read into.
TEST_F(OperatorTest, ReadOutAsksForTheFileAndTheOverwrite) {
    const struct {
        const char* what;
        int choice;    // the operator's answer: 1 existing, 2 new, 0 nothing
        bool confirm;  // its answer to the overwrite question
        Result result;
        int questions;
    } rows[] = {
        {.what = "new file",
         .choice = 2,
         .confirm = false,
         .result = Result::Success,
         .questions = 0},
        {.what = "existing, replaced",
         .choice = 1,
         .confirm = true,
         .result = Result::Success,
         .questions = 1},
        {.what = "existing, kept",
         .choice = 1,
         .confirm = false,
         .result = Result::Cancelled,
         .questions = 1},
        {.what = "nothing chosen",
         .choice = 0,
         .confirm = false,
         .result = Result::Cancelled,
         .questions = 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string backup = PathIn("backup.dat");
        if (row.choice == 1)
            WriteFile(backup, "old\n");
        op = TestOperator{};
        op.files.push_back(
            {.result = row.choice, .path = backup, .directory = dir_.Path().string()});
        op.confirm = row.confirm;
        const std::size_t reads = FrameCount(*sensor, sim::CMD_READ_CELLS);

        const Outcome outcome = ReadOutToChosenFile();

        EXPECT_EQ(outcome.result, row.result) << outcome.reason;
        EXPECT_EQ(op.asked, std::vector<FileKind>{FileKind::Backup});
        EXPECT_EQ(op.questions, row.questions);
        const bool read = row.result == Result::Success;
        EXPECT_EQ(FrameCount(*sensor, sim::CMD_READ_CELLS) - reads, read ? 512u : 0u);
        if (read) {
            EXPECT_EQ(op.shownBackup, backup);
            EXPECT_TRUE(EndsWith(op.log, " \nSuccess! \nBackup File has been created! \n"));
            EXPECT_EQ(op.progress.back(), (std::pair<int, int>{0, 1}));  // idle at the end
            EXPECT_GT(op.eventRounds, 0);
            EXPECT_NE(ReadFile(backup), "old\n");
        } else if (row.choice == 1) {
            EXPECT_EQ(ReadFile(backup), "old\n");
        }
        std::remove(backup.c_str());
    }
}

// A whole update through the operator: the job is chosen through it (with the directory the
// record files lie in), the backup too, and the job it shows is told when it changes.
TEST_F(OperatorTest, UpdateRunsOnTheOperatorsChoices) {
    const std::vector<std::string> firmware = srec::Firmware("FW 3.01", 0x10000, 8 * 32);
    WriteFile(PathIn("firmware.s19"), srec::Text(firmware));
    WriteJobWithBackup(0);
    op.files.push_back({.result = 1, .path = PathIn("job.ini"), .directory = dir_.Path().string()});
    LoadJob();
    ASSERT_EQ(JobReady, 1) << op.log;
    EXPECT_GT(op.jobChanges, 0);

    op.files.push_back({.result = 2, .path = PathIn("backup.dat"), .directory = ""});
    const Outcome outcome = RunUpdate();
    EXPECT_TRUE(outcome.ok()) << outcome.reason << "\n" << op.log;
    EXPECT_EQ(op.asked, (std::vector<FileKind>{FileKind::Job, FileKind::Backup}));
    EXPECT_EQ(sensor->lastFirmware(), firmware);
    // The reconnect's identification ends the log: the sensor runs the new firmware.
    EXPECT_TRUE(EndsWith(op.log, "FW:3.01 \r\n\n")) << op.log;
}

// A stop request that waits to be seen when the read-out ends (tessmark's Ctrl-C) stops the update
// before the restart: nothing that changes the sensor is sent, and the log says the update did
// not complete.
TEST_F(OperatorTest, StopRequestedAfterTheReadOutSendsNothing) {
    const std::vector<std::string> firmware = srec::Firmware("FW 3.01", 0x10000, 8 * 32);
    WriteFile(PathIn("firmware.s19"), srec::Text(firmware));
    WriteJobWithBackup(-1);
    op.files.push_back({.result = 1, .path = PathIn("job.ini"), .directory = dir_.Path().string()});
    LoadJob();
    ASSERT_EQ(JobReady, 1) << op.log;
    op.files.push_back({.result = 2, .path = PathIn("backup.dat"), .directory = ""});
    op.onEvents = [](TestOperator& self) {
        if (Contains(self.log, "Backup File has been created!"))
            UpdateGo = 0;
    };
    const Outcome outcome = RunUpdate();
    EXPECT_EQ(outcome.result, Result::Cancelled) << outcome.reason;
    EXPECT_EQ(sensor->restarts(), 0);
    EXPECT_TRUE(sensor->loaderReceived().empty());
    EXPECT_TRUE(Contains(op.log,
                         "\nFirmware update NOT complete: stopped before the firmware "
                         "download\n"))
        << op.log;
}

// The serial number is found by the pattern of the setting: its first group, else the whole
// match; none where the pattern finds none, is not a pattern, takes too long, or the number runs
// to the very end of a text of full length (which may have cut it). A pattern that cannot be used
// is told once, however often it is tried.
TEST_F(OperatorTest, SerialNumberByThePatternOfTheSetting) {
    const auto padded = [](std::string text, std::size_t length) {
        text.resize(length, ' ');
        return text;
    };
    const struct {
        const char* what;
        const char* pattern;  // nullptr: the default
        std::string identification;
        std::string serial;
        const char* told = "";  // what the log says of the setting ("" nothing)
    } rows[] = {
        {.what = "default",
         .pattern = nullptr,
         .identification = padded("TESSMARK V4.0 SN:00012345 FW:2.10", 34) + "\r\n",
         .serial = "00012345"},
        {.what = "default, no SN:",
         .pattern = nullptr,
         .identification = padded("ACME PROBE S/N 4711 V2", 46) + "\r\n",
         .serial = ""},
        {.what = "default, cut by the full length",
         .pattern = nullptr,
         .identification = padded("TESSMARK V4.0 FW:2.10", 26) + "SN:0001234",
         .serial = ""},
        {.what = "default, to the end of a shorter text",
         .pattern = nullptr,
         .identification = "TESSMARK SN:0001234",
         .serial = "0001234"},
        // Each further character doubles the ways it tries before the '!' near the start: without
        // a bound this search runs for ages, and the port with it.
        {.what = "backtracking without end",
         .pattern = "(.|.)*!",
         .identification = padded("TESSMARK! V4.0 SN:00012345 FW:2.10", 70) + "\r\n",
         .serial = "",
         .told = "((.|.)*!) takes too long on the identification"},
        {.what = "a pattern of its own",
         .pattern = "S/N ([0-9]+)",
         .identification = padded("ACME PROBE S/N 4711 V2", 46) + "\r\n",
         .serial = "4711"},
        {.what = "no group: the whole match",
         .pattern = "[0-9]{4}",
         .identification = padded("ACME PROBE S/N 4711 V2", 46) + "\r\n",
         .serial = "4711"},
        {.what = "longer than any identification (a damaged record's)",
         .pattern = nullptr,
         .identification = "TESSMARK SN:0001234 " + std::string(100, '.'),
         .serial = ""},
        {.what = "bytes beyond ASCII, as written",
         .pattern = "N\xC2\xBA ([0-9]+)",
         .identification = padded("ACME \xFF PROBE N\xC2\xBA 4711 V2", 46) + "\r\n",
         .serial = "4711"},
        {.what = "not a pattern",
         .pattern = "S/N ([0-9]+",
         .identification = padded("ACME PROBE S/N 4711 V2", 46) + "\r\n",
         .serial = "",
         .told = "(S/N ([0-9]+) is not a pattern: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(PutSetting(SERIAL_PATTERN_SETTING,
                             row.pattern != nullptr ? row.pattern : SERIAL_PATTERN_DEFAULT),
                  0);
        op.log.clear();
        EXPECT_EQ(SerialInIdentification(row.identification), row.serial);
        EXPECT_EQ(SerialInIdentification(row.identification), row.serial);
        if (*row.told != '\0')
            EXPECT_EQ(Count(op.log, row.told), 1u) << op.log;
        else
            EXPECT_FALSE(Contains(op.log, SERIAL_PATTERN_SETTING)) << op.log;
    }
}

// Where serial numbers cannot tell, the operator is asked for each identification it has not
// taken yet: at the start, and again before the restore, where the sensor names its new firmware.
// A no there writes no page, and the update stays open with the parameters in the store.
TEST_F(OperatorTest, SensorWithoutASerialNumberIsAskedAboutForEachIdentification) {
    ASSERT_EQ(PutSetting(SERIAL_PATTERN_SETTING, "S/N=([0-9]+)"), 0);
    WriteFile(PathIn("firmware.s19"), srec::Text(srec::Firmware("FW 3.01", 0x10000, 8 * 32)));
    WriteJobWithBackup(0);
    op.files.push_back({.result = 1, .path = PathIn("job.ini"), .directory = dir_.Path().string()});
    LoadJob();
    ASSERT_EQ(JobReady, 1) << op.log;

    for (const bool restoreAllowed : {true, false}) {
        SCOPED_TRACE(restoreAllowed ? "yes, yes" : "yes, no");
        const std::string was = restoreAllowed ? "FW:2.10" : "FW:3.01";
        const std::string comes = restoreAllowed ? "FW:3.01" : "FW:3.02";
        WriteFile(PathIn("firmware.s19"),
                  srec::Text(srec::Firmware("FW " + comes.substr(3), 0x10000, 8 * 32)));
        op.sameSensorQuestions.clear();
        op.sameSensorAnswers = {true, restoreAllowed};
        op.files.push_back(
            {.result = 2, .path = PathIn(restoreAllowed ? "b1.dat" : "b2.dat"), .directory = ""});
        const std::size_t writes = FrameCount(*sensor, sim::CMD_WRITE_CELLS);
        const Outcome outcome = RunUpdate();
        ASSERT_EQ(op.sameSensorQuestions.size(), 2u) << op.log;
        EXPECT_TRUE(Contains(op.sameSensorQuestions[0], was)) << op.sameSensorQuestions[0];
        EXPECT_TRUE(Contains(op.sameSensorQuestions[1], comes)) << op.sameSensorQuestions[1];
        EXPECT_EQ(outcome.ok(), restoreAllowed) << outcome.reason << "\n" << op.log;
        EXPECT_EQ(FrameCount(*sensor, sim::CMD_WRITE_CELLS) > writes, restoreAllowed);
        EXPECT_EQ(OpenUpdates().size(), restoreAllowed ? 0u : 1u);
    }
}
