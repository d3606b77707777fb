// The update sequence of the arm button against the simulated sensor, from a loaded job file to
// the reconnect, and the help texts of the operator commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/callbacks.h"
#include "com232/com232.h"
#include "gui/commands.h"
#include "gui/panels.h"
#include "platform/serial_seam.h"
#include "platform/testseam.h"
#include "platform/ui.h"
#include "sensor/download.h"
#include "sensor/eeprom.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/record.h"
#include "sensor/store.h"
#include "sensor/update.h"
#include "tests/download/srec_writer.h"
#include "tests/support/app_fixture.h"

namespace fs = std::filesystem;

namespace {

using Cells = std::array<std::uint16_t, 4096>;
using PageTable = std::array<int, 16>;

const std::string kNoJob = " \nATTENTION! \nNo Firmware file was specified. \n";
const std::string kProgramMemoryNext = "\nDownload of program memory.";
const std::string kFirmwareNext = "\nDownload of new firmware.";
const std::string kNoBackupChosen =
    "\nATTENTION! \nNo EEPROM Backup file was choosen! \nFirmeware Update aborted!";
const std::string kOverwriteRefused =
    " \nFailure! \nNo Backup File has been created! \nFirmeware Update aborted!";
const std::string kReadStart = "\nEEPROM data will be read from sensor.\n";
const std::string kReadSuccess = " \nSuccess! \nBackup File has been created! \n";
const std::string kRestoreStart = "\nEEPROM data will be send to sensor.\n";
const std::string kRestoreSuccess = " \nSuccess! \nBackup File has been saved to EEPROM!\n";
const std::string kRestoreFailure = " \nFailure! \nBackup File has not been saved to EEPROM!\n";
const std::string kReadBack = "\nReading back the written pages.\n";
const std::string kSuccessful = " \n\nFirmeware Update successful! \n";
const std::string kFailed = " \n\nFirmeware Update failed! \n";
const std::string kAbortedInBannerWait = "\nFirmeware Update aborted!\n";
const std::string kRestartRefused = "\nCONNECTION FAILURE \nWaiting for HARDWARE RESET \n";
const std::string kNotComplete = "\nFirmware update NOT complete: ";

constexpr PageTable kIdentity = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr PageTable kOnlyPage0 = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

Cells Distinct(unsigned seed) {
    Cells cells{};
    for (std::size_t i = 0; i < cells.size(); ++i)
        cells[i] = static_cast<std::uint16_t>((i * 40503u + seed) & 0xFFFF);
    return cells;
}

// The sensor's identification line after a connect, as the simulated sensor words it (36 bytes
// ending in CR LF), followed by the line feed the connect appends.
std::string IdLine(const std::string& version) {
    std::string text = "TESSMARK V4.0 SN:00012345 FW:" + version;
    text.resize(34, ' ');
    return text + "\r\n\n";
}

// A job file in the layout the editor writes.
std::string JobText(int programMemoryFirst, int createBackup, const PageTable& pages) {
    std::string text = "[Comment]\r\nComment = \"test job\"\r\n\r\n[Page]\r\n";
    for (int i = 0; i < 16; ++i)
        text += "Page " + std::to_string(i) + " = " + std::to_string(pages[i]) + "\r\n";
    text += "\r\n[Program Memory]\r\nProgram Memory First = " + std::to_string(programMemoryFirst) +
            "\r\n\r\n[EEPROM]\r\nCreate EEPROM Backup = " + std::to_string(createBackup) +
            "\r\n\r\n[File Names]\r\nP.S Record File = \"progmem.s19\"\r\n"
            "S Record File = \"firmware.s19\"\r\n\r\n";
    return text;
}

// Each part appears in the log, in this order.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const std::string& part : parts) {
        const std::size_t found = log.find(part, at);
        ASSERT_NE(found, std::string::npos)
            << "missing or out of order: " << part << "\nin: " << log;
        at = found + part.size();
    }
}

class UpdateTest : public AppTest {
  protected:
    // A whole update hands the line back and forth between the program and the simulated boot
    // loader, whose own waits run on the simulator's clock: at 5x they leave room for a busy
    // machine.
    void Start(sim::Fault fault = {}, double clockSpeed = 5.0) {
        sim::Options options;
        options.fault = fault;
        Start(options, clockSpeed);
    }
    void Start(sim::Options options, double clockSpeed = 5.0) {
        StartApp(options, clockSpeed);
        UpdateGo = 0;
        UpdateArmed = 0;
        JobReady = 0;
        BackupPath.clear();
        testseam::TakePopups();
    }
    // Writes the job and its two record files and loads the job with the job-load button; `pinned`
    // holds the lines of its section "Pinned", if any.
    void LoadJobFile(int programMemoryFirst, int createBackup, const PageTable& pages,
                     const std::string& pinned = "") {
        WriteFile(PathIn("progmem.s19"), srec::Text(programMemory));
        WriteFile(PathIn("firmware.s19"), srec::Text(firmware));
        WriteFile(PathIn("IniFile.ini"),
                  JobText(programMemoryFirst, createBackup, pages) +
                      (pinned.empty() ? "" : "[Pinned]\r\n" + pinned + "\r\n\r\n"));
        testseam::QueueFileSelect(1, PathIn("IniFile.ini"));
        Commit(FWUDP, FWUDP_LOADJOB);
        ASSERT_EQ(JobReady, 1) << Log();
        testseam::TakePopups();
        MarkLog();
    }
    void Arm() { Commit(FWUDP, FWUDP_ARM); }
    std::vector<testseam::ShownPopup> FilePopups() {
        std::vector<testseam::ShownPopup> files;
        for (const auto& p : testseam::TakePopups()) {
            if (p.kind == "file")
                files.push_back(p);
        }
        return files;
    }
    void ExpectNotBusy() {
        for (int control :
             {FWUDP_CONNECT, FWUDP_READEEPROM, FWUDP_SAVEEEPROM, FWUDP_LOADJOB, FWUDP_ARM}) {
            int dimmed = -1;
            GetCtrlAttribute(FWUDP, control, ATTR_DIMMED, dimmed);
            EXPECT_EQ(dimmed, 0) << "control " << control;
        }
    }

    const std::vector<std::string> programMemory = srec::Firmware("PM 1.10", 0x0, 8 * 32, 32, 5);
    const std::vector<std::string> firmware = srec::Firmware("FW 3.01", 0x10000, 24 * 32, 32, 6);
};

}  // namespace

// Backup, firmware, restore as the page table says, reconnect: the sensor ends with the new
// firmware and its old EEPROM pages where the table put them.
TEST_F(UpdateTest, FullUpdateRestoresPagesAndInstallsFirmware) {
    Start();
    const Cells before = Distinct(17);
    sensor->setEeprom(before);
    // Page 3 goes to page 7; pages 7 and 9 are not restored.
    const PageTable pages = {0, 1, 2, 7, 4, 5, 6, -1, 8, -1, 10, 11, 12, 13, 14, 15};
    LoadJobFile(0, 1, pages);
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    Arm();

    EXPECT_EQ(sensor->lastFirmware(), firmware);
    Cells expected = before;
    std::copy(before.begin() + 256 * 3, before.begin() + 256 * 4, expected.begin() + 256 * 7);
    EXPECT_EQ(sensor->eeprom(), expected);
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_PREPARE_PAGE), 14u);
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_WRITE_CELLS), 14u * 32);
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_READ_CELLS), 512u + 14 * 32);  // read-out, read-back
    EXPECT_TRUE(fs::exists(PathIn("backup.dat")));

    const std::string log = NewLog();
    ExpectInOrder(
        log, {kReadStart, std::string(512, '.') + kReadSuccess, kFirmwareNext, sim::kLoaderBanner,
              kSuccessful, kRestoreStart,
              std::string(14 * 32, '.') + kReadBack + kRestoreSuccess + "\n" + IdLine("3.01")});
    EXPECT_TRUE(EndsWith(log, kRestoreSuccess + "\n" + IdLine("3.01"))) << log;
    EXPECT_EQ(Count(log, kProgramMemoryNext), 0u);
    EXPECT_EQ(UpdateGo, 1);
    EXPECT_EQ(SensorLink.baudIndex, 1);
    ExpectNotBusy();
}

// A sensor may pause within its identification, as long as the text is whole within its second:
// every check of which sensor is on the line waits the whole second, so the text is read whole
// (its serial number known, no question asked) and no late half of it lands in the next exchange.
TEST_F(UpdateTest, IdentificationThatPausesWithinItsSecondIsReadWhole) {
    sim::Options options;
    options.idLength = 72;  // the serial number in its first half
    options.fault = {.kind = sim::FaultKind::PausedReply,
                     .command = sim::CMD_IDENTIFY,
                     .atFrame = -1,
                     .delaySeconds = 0.3};
    Start(options);
    const Cells before = Distinct(23);
    sensor->setEeprom(before);
    LoadJobFile(0, 1, kIdentity);
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    Arm();

    const std::string log = NewLog();
    EXPECT_EQ(sensor->lastFirmware(), firmware);
    EXPECT_EQ(sensor->eeprom(), before);
    EXPECT_TRUE(Contains(log, kRestoreSuccess)) << log;
    EXPECT_EQ(Count(log, kNotComplete), 0u) << log;
    for (const auto& popup : testseam::TakePopups())
        EXPECT_EQ(popup.kind, "file") << popup.text;
    EXPECT_TRUE(OpenUpdates().empty());
}

// The record file is read once, when ARM is pressed: a file replaced on the disk during the
// read-out (here by a damaged one) changes nothing; the sensor gets the records that were checked,
// and the service record names the hash of those bytes.
TEST_F(UpdateTest, FileReplacedDuringTheReadOutChangesNothing) {
    Start();
    // The record goes to this test's folder, and back to the suite's afterwards.
    struct DataHome {
        std::string kept = std::getenv("XDG_DATA_HOME");
        ~DataHome() { setenv("XDG_DATA_HOME", kept.c_str(), 1); }
    } dataHome;
    setenv("XDG_DATA_HOME", (Dir() / "data").c_str(), 1);
    LoadJobFile(0, 1, kOnlyPage0);
    const std::string checked = ReadFile(PathIn("firmware.s19"));
    std::vector<std::string> damaged = firmware;
    damaged[3][10] = damaged[3][10] == '0' ? '1' : '0';  // a wrong checksum
    damaged.pop_back();                                  // and no termination record
    std::atomic<bool> replaced{false};
    std::atomic<std::size_t> readsWhenReplaced{0};
    std::thread replacer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (FrameCount(*sensor, sim::CMD_READ_CELLS) < 50 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        WriteFile(PathIn("firmware.s19"), srec::Text(damaged));
        readsWhenReplaced = FrameCount(*sensor, sim::CMD_READ_CELLS);
        replaced = true;
    });
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    Arm();
    replacer.join();
    ASSERT_TRUE(replaced.load());
    ASSERT_LT(readsWhenReplaced.load(), 512u);  // replaced during the read-out
    EXPECT_EQ(sensor->lastFirmware(), firmware);
    EXPECT_TRUE(EndsWith(NewLog(), IdLine("3.01")));
    const std::string record =
        ReadFile(Dir() / "data" / "TessmarkV40" / "TessmarkV40" / "service-record.jsonl");
    const std::string hash =
        QCryptographicHash::hash(QByteArray::fromStdString(checked), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    EXPECT_TRUE(Contains(record, "\"firmwareFile\":{\"path\":\"" + PathIn("firmware.s19") +
                                     "\",\"sha256\":\"" + hash + "\"}"))
        << record;
    EXPECT_TRUE(Contains(record, "\"result\":\"success\"")) << record;
}

// The restore of an update writes back what its read-out read from this sensor, even when the
// backup file is replaced meanwhile (another update on the same file name, say), and says so.
TEST_F(UpdateTest, RestoreWritesBackWhatTheReadOutRead) {
    Start();
    const Cells before = Distinct(21);
    sensor->setEeprom(before);
    LoadJobFile(0, 1, kIdentity);
    std::atomic<bool> replaced{false};
    std::thread replacer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sensor->restarts() < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::string sevens;  // a whole backup file of other values: every cell 7
        for (int line = 0; line < 256; ++line) {
            for (int page = 0; page < 16; ++page)
                sevens += std::string(page > 0 ? "\t" : "") + "         7";
            sevens += "\r\n";
        }
        WriteFile(PathIn("backup.dat"), sevens);
        replaced = true;
    });
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    Arm();
    replacer.join();
    ASSERT_TRUE(replaced.load());
    EXPECT_EQ(sensor->eeprom(), before);
    const std::string log = NewLog();
    EXPECT_TRUE(Contains(log, "has changed since the read-out")) << log;
    EXPECT_TRUE(EndsWith(log, kRestoreSuccess + "\n" + IdLine("3.01"))) << log;
}

// The example job of the repository runs a complete update: its record files have valid
// checksums and its page table restores every page but one.
TEST_F(UpdateTest, DemoJobRunsACompleteUpdate) {
    Start();
    for (const char* name : {"IniFile.ini", "progmem.s19", "firmware.s19"})
        fs::copy_file(fs::path(TM_DEMO_DIR) / name, Dir() / name);
    const Cells before = Distinct(3);
    sensor->setEeprom(before);
    testseam::QueueFileSelect(1, PathIn("IniFile.ini"));
    Commit(FWUDP, FWUDP_LOADJOB);
    ASSERT_EQ(JobReady, 1) << Log();
    EXPECT_EQ(FirmwareJob.programMemoryFirst, 1);
    EXPECT_EQ(FirmwareJob.createEepromBackup, 1);
    MarkLog();
    testseam::QueueFileSelect(2, PathIn("EEPROM_Backup.dat"));
    Arm();

    std::vector<std::string> demoFirmware;
    {
        const std::string text = ReadFile(PathIn("firmware.s19"));
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t end = text.find("\r\n", pos);
            demoFirmware.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
    }
    EXPECT_EQ(sensor->lastFirmware(), demoFirmware);
    EXPECT_EQ(sensor->restarts(), 3);  // program memory, firmware, end of the restore
    EXPECT_EQ(sensor->eeprom(), before);
    const std::string log = NewLog();
    EXPECT_EQ(Count(log, kSuccessful), 2u) << log;
    EXPECT_TRUE(EndsWith(log, kRestoreSuccess + "\n" + IdLine("2.20"))) << log;
    EXPECT_EQ(UpdateGo, 1);
}

// Which steps run for which job switches; only 1 counts as on.
TEST_F(UpdateTest, JobSwitchesChooseTheSteps) {
    const struct {
        int programMemoryFirst;
        int createBackup;
        bool programMemoryDownload;
        bool backupAndRestore;
    } cases[] = {
        {.programMemoryFirst = 1,
         .createBackup = 0,
         .programMemoryDownload = false,
         .backupAndRestore = false},  // the program memory goes only with a backup
        {.programMemoryFirst = 0,
         .createBackup = 1,
         .programMemoryDownload = false,
         .backupAndRestore = true},
        {.programMemoryFirst = 1,
         .createBackup = 1,
         .programMemoryDownload = true,
         .backupAndRestore = true},
        {.programMemoryFirst = 1,
         .createBackup = 2,
         .programMemoryDownload = false,
         .backupAndRestore = false},  // 2 is off
        {.programMemoryFirst = 2,
         .createBackup = 1,
         .programMemoryDownload = false,
         .backupAndRestore = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("programMemoryFirst " + std::to_string(c.programMemoryFirst) +
                     ", createEepromBackup " + std::to_string(c.createBackup));
        Start();
        LoadJobFile(c.programMemoryFirst, c.createBackup, kOnlyPage0);
        testseam::QueueFileSelect(2, PathIn("backup.dat"));
        Arm();

        const std::string log = NewLog();
        EXPECT_EQ(Count(log, kProgramMemoryNext), c.programMemoryDownload ? 1u : 0u);
        EXPECT_EQ(Count(log, kFirmwareNext), 1u);
        EXPECT_EQ(FilePopups().size(), c.backupAndRestore ? 1u : 0u);
        // The read-out, and the read-back of page 0.
        EXPECT_EQ(FrameCount(*sensor, sim::CMD_READ_CELLS), c.backupAndRestore ? 512u + 32 : 0u);
        EXPECT_EQ(FrameCount(*sensor, sim::CMD_WRITE_CELLS), c.backupAndRestore ? 32u : 0u);
        EXPECT_EQ(sensor->restarts(),
                  (c.programMemoryDownload ? 1 : 0) + 1 + (c.backupAndRestore ? 1 : 0));
        EXPECT_EQ(sensor->lastFirmware(), firmware);
        if (c.programMemoryDownload)  // before the backup dialog and the read-out
            ExpectInOrder(log, {kProgramMemoryNext, kSuccessful, kReadStart, kFirmwareNext});
        EXPECT_TRUE(EndsWith(log, "\n" + IdLine("3.01"))) << log;
        EXPECT_EQ(UpdateGo, 1);
        ExpectNotBusy();
        TearDown();
    }
}

// Every way the sequence stops early, or goes on past a failure that does not clear UpdateGo.
TEST_F(UpdateTest, StepsAfterAFailureAreSkipped) {
    using K = sim::FaultKind;
    const std::string existing = "old backup\n";
    const std::string kReconnect = "reconnect";
    const auto newBackup = [](const std::string& backup) { testseam::QueueFileSelect(2, backup); };
    const struct {
        const char* name;
        bool job;
        int programMemoryFirst;
        int createBackup;
        sim::Fault fault;
        std::function<void(const std::string&)> answers;  // pop-up answers, given the backup path
        bool disarmInBannerWait;                          // disarm once the loader is awaited
        std::string logHas;                               // "" or a part the log must hold
        std::string logEnd;  // the log's end (a reconnect would have appended after it), or
                             // kReconnect: the reconnect's text follows logHas
        std::uint16_t updateGo;
        int restarts;
        std::size_t filePopups;
    } cases[] = {
        {.name = "no job loaded",
         .job = false,
         .programMemoryFirst = 0,
         .createBackup = 1,
         .fault = {},
         .answers = [](const std::string&) {},
         .disarmInBannerWait = false,
         .logHas = "",
         .logEnd = kNoJob,
         .updateGo = 0,
         .restarts = 0,
         .filePopups = 0},
        {.name = "backup dialog cancelled",
         .job = true,
         .programMemoryFirst = 0,
         .createBackup = 1,
         .fault = {},
         .answers = [](const std::string&) { testseam::QueueFileSelect(0, ""); },
         .disarmInBannerWait = false,
         .logHas = "",
         .logEnd = kNoBackupChosen,
         .updateGo = 0,
         .restarts = 0,
         .filePopups = 1},
        {.name = "backup dialog failed",
         .job = true,
         .programMemoryFirst = 0,
         .createBackup = 1,
         .fault = {},
         .answers = [](const std::string&) { testseam::QueueFileSelect(-1, ""); },
         .disarmInBannerWait = false,
         .logHas = "",
         .logEnd = kNoBackupChosen,
         .updateGo = 0,
         .restarts = 0,
         .filePopups = 1},
        {.name = "overwrite refused",
         .job = true,
         .programMemoryFirst = 0,
         .createBackup = 1,
         .fault = {},
         .answers =
             [&](const std::string& backup) {
                 WriteFile(backup, existing);
                 testseam::QueueFileSelect(1, backup);
                 testseam::QueueConfirm(0);
             },
         .disarmInBannerWait = false,
         .logHas = "",
         .logEnd = kOverwriteRefused,
         .updateGo = 0,
         .restarts = 0,
         .filePopups = 1},
        {.name = "overwrite accepted",
         .job = true,
         .programMemoryFirst = 0,
         .createBackup = 1,
         .fault = {},
         .answers =
             [&](const std::string& backup) {
                 WriteFile(backup, existing);
                 testseam::QueueFileSelect(1, backup);
                 testseam::QueueConfirm(1);
             },
         .disarmInBannerWait = false,
         .logHas = kReadSuccess,
         .logEnd = kRestoreSuccess + "\n" + IdLine("3.01"),
         .updateGo = 1,
         .restarts = 2,
         .filePopups = 1},
        {.name = "program memory rejected: no dialog",
         .job = true,
         .programMemoryFirst = 1,
         .createBackup = 1,
         .fault = {.kind = K::LoaderErrorAtRecord,
                   .command = -1,
                   .atFrame = 0,
                   .delaySeconds = 0,
                   .record = 2},
         .answers = newBackup,
         .disarmInBannerWait = false,
         .logHas = "",
         .logEnd = kFailed,
         .updateGo = 0,
         .restarts = 1,
         .filePopups = 0},
        {.name = "read-out fails: no firmware",
         .job = true,
         .programMemoryFirst = 0,
         .createBackup = 1,
         .fault = {.kind = K::NoReply, .command = sim::CMD_READ_CELLS, .atFrame = 100},
         .answers = newBackup,
         .disarmInBannerWait = false,
         .logHas = "",
         .logEnd = " \nFailure! \nNo Backup File has been created! \n",
         .updateGo = 0,
         .restarts = 0,
         .filePopups = 1},
        {.name = "firmware download disarmed in the banner wait",
         .job = true,
         .programMemoryFirst = 0,
         .createBackup = 0,
         .fault = {.kind = K::NoBanner, .command = -1, .atFrame = 0},
         .answers = newBackup,
         .disarmInBannerWait = true,
         .logHas = "",
         .logEnd = kAbortedInBannerWait,
         .updateGo = 0,
         .restarts = 1,
         .filePopups = 0},
        {.name = "restore link failure: no reconnect",
         .job = true,
         .programMemoryFirst = 0,
         .createBackup = 1,
         .fault = {.kind = K::NoReply, .command = sim::CMD_WRITE_CELLS, .atFrame = 5},
         .answers = newBackup,
         .disarmInBannerWait = false,
         .logHas = "",
         .logEnd = kRestoreFailure,
         .updateGo = 0,
         .restarts = 1,
         .filePopups = 1},
        // A refused restart leaves UpdateGo as it was, so the sequence goes on; the simulated
        // sensor starts its loader all the same and returns to its application some 2 s later,
        // about when the reconnect asks, so the reconnect may or may not get an answer.
        {.name = "restore's restart refused",
         .job = true,
         .programMemoryFirst = 0,
         .createBackup = 1,
         .fault = {.kind = K::WrongAck, .command = sim::CMD_RESTART, .atFrame = 1},
         .answers = newBackup,
         .disarmInBannerWait = false,
         .logHas = kRestartRefused + kRestoreFailure + "\n",
         .logEnd = kReconnect,
         .updateGo = 1,
         .restarts = 2,
         .filePopups = 1},
        {.name = "firmware restart refused",
         .job = true,
         .programMemoryFirst = 0,
         .createBackup = 0,
         .fault = {.kind = K::WrongAck, .command = sim::CMD_RESTART, .atFrame = 0},
         .answers = newBackup,
         .disarmInBannerWait = false,
         .logHas = kFirmwareNext + kRestartRefused + "\n",
         .logEnd = kReconnect,
         .updateGo = 1,
         .restarts = 1,
         .filePopups = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.fault, 20);
        if (c.job) {
            LoadJobFile(c.programMemoryFirst, c.createBackup, kOnlyPage0);
        } else {
            MarkLog();
        }
        const std::size_t framesBefore = sensor->receivedFrames().size();
        c.answers(PathIn("backup.dat"));
        if (c.disarmInBannerWait) {
            // The port in loader mode: the download waits for a banner that never comes.
            testseam::PostEventWhen(FWUDP, FWUDP_DISARM, EVENT_COMMIT, [this] {
                return sensor->currentLine().baud == sim::kLoaderBaud;
            });
        }
        Arm();

        const std::string log = NewLog();
        const std::size_t has = c.logHas.empty() ? 0 : log.find(c.logHas);
        ASSERT_NE(has, std::string::npos) << log;
        if (c.logEnd == kReconnect) {
            // The reconnect's answer, then the word that the update did not succeed all the same.
            const std::string after = log.substr(has + c.logHas.size());
            const std::size_t notComplete = after.find(kNotComplete);
            ASSERT_NE(notComplete, std::string::npos) << log;
            const std::string answer = after.substr(0, notComplete);
            EXPECT_TRUE(answer == IdLine("3.01") || answer == IdLine("2.10") ||
                        answer == "CONNECTION FAILURE \n")
                << log;
            EXPECT_TRUE(EndsWith(after, "\n")) << log;
        } else {
            EXPECT_TRUE(EndsWith(log, c.logEnd)) << log;
        }
        EXPECT_EQ(UpdateGo, c.updateGo);
        EXPECT_EQ(sensor->restarts(), c.restarts);
        EXPECT_EQ(FilePopups().size(), c.filePopups);
        if (!c.job) {
            EXPECT_EQ(sensor->receivedFrames().size(), framesBefore);
        }
        if (std::string(c.name) == "overwrite refused") {
            EXPECT_EQ(ReadFile(PathIn("backup.dat")), existing);
        }
        if (c.restarts == 0) {
            EXPECT_TRUE(sensor->loaderReceived().empty()) << "a download ran";
        }
        ExpectNotBusy();
        TearDown();
    }
}

// Another program takes the device as a terminal program or a modem prober does: it opens it and
// locks it. True when it got it (then it lets it go at once).
bool TakeDevice(const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;  // exclusive use (EBUSY), unless the competitor is root
    const bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return got;
}

// An update holds the line from its first byte to its last: at every change of rate or mode, and
// all along from a second thread, another program that tries to take the device finds it taken,
// and the update succeeds. (A close and open at a mode change let it in.)
TEST_F(UpdateTest, AnotherProgramNeverGetsTheLineDuringAnUpdate) {
    Start();
    sensor->setEeprom(Distinct(5));
    LoadJobFile(1, 1, kIdentity);
    struct Change {
        std::string mode;
        bool opening;
        bool taken;
    };
    std::vector<Change> changes;
    testseam::OnLineSetting([&changes](const testseam::LineSetting& line) {
        changes.push_back({std::to_string(line.baud) + (line.xonXoff ? " XON/XOFF" : ""),
                           line.opening, TakeDevice(line.device)});
    });
    std::atomic<bool> done{false};
    std::atomic<int> tries{0};
    std::atomic<int> got{0};
    std::thread competitor([&] {
        while (!done.load()) {
            got += TakeDevice(sensor->devicePath()) ? 1 : 0;
            ++tries;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    Arm();
    done = true;
    competitor.join();
    testseam::OnLineSetting(nullptr);

    EXPECT_EQ(UpdateGo, 1);
    EXPECT_TRUE(EndsWith(NewLog(), kRestoreSuccess + "\n" + IdLine("3.01")));
    EXPECT_EQ(sensor->lastFirmware(), firmware);
    EXPECT_EQ(sensor->eeprom(), Distinct(5));
    EXPECT_GT(tries.load(), 0);
    EXPECT_EQ(got.load(), 0) << "of " << tries.load() << " tries";
    // The mode changes of the update, in order: the loader's for the program memory, the
    // application's, the loader's for the firmware, the restore's 19200 and the reconnect's.
    const struct {
        const char* what;
        const char* mode;
    } expected[] = {
        {"program memory", "115200 XON/XOFF"},
        {"after the program memory", "19200"},
        {"firmware", "115200 XON/XOFF"},
        {"after the firmware", "19200"},
        {"restore", "19200"},
        {"reconnect", "19200"},
    };
    std::size_t at = 0;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.what);
        while (at < changes.size() && changes[at].mode != e.mode) ++at;
        ASSERT_LT(at, changes.size()) << e.mode << " missing or out of order";
        ++at;
    }
    for (const Change& change : changes) {
        SCOPED_TRACE(change.mode);
        EXPECT_FALSE(change.opening);
        EXPECT_FALSE(change.taken);
    }
}

// A line that refuses the loader's mode fails the update at once, naming the port, its device and
// the system's reason in the log and the record; nothing is sent to the waiting boot loader.
TEST_F(UpdateTest, ARefusedModeChangeFailsTheUpdateWithTheSystemsReason) {
    Start();
    LoadJobFile(0, 0, kOnlyPage0);
    testseam::ReplaceSetAttr([](int fd, int action, const termios* settings) {
        if (cfgetospeed(settings) == B115200) {
            errno = EINVAL;
            return -1;
        }
        return tcsetattr(fd, action, settings);
    });
    Arm();
    testseam::ReplaceSetAttr(nullptr);
    const std::string why = "port 1 (" + DeviceOfPort(1) +
                            ") could not be set to 115200 baud with XON/XOFF for the boot loader: "
                            "RS-232 error! (tcsetattr 115200 baud: Invalid argument)";
    const std::string log = NewLog();
    ExpectInOrder(log, {kFirmwareNext, "The " + why + "\n" + kFailed});
    EXPECT_EQ(UpdateGo, 0);
    EXPECT_TRUE(sensor->inLoader());
    EXPECT_TRUE(sensor->lastFirmware().empty());
    const std::string record =
        ReadFile(DataHome() / "TessmarkV40" / "TessmarkV40" / "service-record.jsonl");
    EXPECT_TRUE(Contains(record, "\"reason\":\"" + why + "\"")) << record;
}

// The restore runs at 19200 baud whatever the operator chose; the reconnect goes back to the
// operator's rate, read from the panel again.
TEST_F(UpdateTest, RestoreAt19200ThenReconnectAtOperatorRate) {
    // The simulated firmware talks 19200; the operator picks 57600 after the last connect.
    Start();
    LoadJobFile(0, 1, kIdentity);
    SetCtrlVal(FWUDP, FWUDP_BAUDRATE, 3);
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    Arm();
    const std::string log = NewLog();
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_WRITE_CELLS), 512u);
    EXPECT_EQ(sensor->lineAtLastFrame().baud, 19200);  // the restore's closing restart
    // The reconnect at 57600 finds a sensor that does not understand that rate, so the update has
    // not succeeded and says so.
    EXPECT_TRUE(EndsWith(log, kRestoreSuccess + "\nCONNECTION FAILURE \n" + kNotComplete +
                                  "no identification from the sensor\n"))
        << log;
    EXPECT_EQ(sensor->currentLine().baud, 57600);
    EXPECT_FALSE(sensor->currentLine().xonXoff);
    EXPECT_EQ(SensorLink.baudIndex, 3);
}

// Connected at 57600, the restore still switches to 19200: a sensor whose firmware still talks
// 57600 does not answer it, and the port stays at 19200 since the reconnect is skipped.
TEST_F(UpdateTest, RestoreRunsAt19200EvenWhenConnectedFaster) {
    sim::Options options;
    options.appBaud = 57600;
    StartApp(options);
    SetCtrlVal(FWUDP, FWUDP_BAUDRATE, 3);
    Commit(FWUDP, FWUDP_CONNECT);
    ASSERT_EQ(SensorLink.baudIndex, 3);
    LoadJobFile(0, 1, kOnlyPage0);
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    Arm();
    const std::string log = NewLog();
    // The sensor does not answer at 19200 baud: it cannot be told to be the update's sensor, and
    // gets no page.
    ExpectInOrder(log, {kReadSuccess, kSuccessful,
                        "could not be told to be the update's (no answer)", kRestoreFailure});
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_PREPARE_PAGE), 0u);
    EXPECT_EQ(sensor->currentLine().baud, 19200);
    EXPECT_EQ(SensorLink.baudIndex, 1);
    EXPECT_EQ(UpdateGo, 0);
}

// The disarm button aborts a download while the firmware lines go out; the reconnect is skipped.
TEST_F(UpdateTest, DisarmDuringTheLineLoopSkipsTheRest) {
    Start({.kind = sim::FaultKind::Silence, .command = -1, .atFrame = 0});
    LoadJobFile(0, 0, kOnlyPage0);
    // Once the silent loader has taken record bytes, the line loop runs and waits for its answer.
    testseam::PostEventWhen(FWUDP, FWUDP_DISARM, EVENT_COMMIT,
                            [this] { return !sensor->loaderReceived().empty(); });
    Arm();
    const std::string log = NewLog();
    EXPECT_TRUE(EndsWith(log, std::string(sim::kLoaderBanner) + " \nFirmeware Update aborted! \n"))
        << log;
    EXPECT_EQ(UpdateGo, 0);
    EXPECT_EQ(sensor->restarts(), 1);
    EXPECT_EQ(sensor->currentLine().baud, 19200);
    EXPECT_FALSE(sensor->currentLine().xonXoff);
    ExpectNotBusy();
}

// A right click on an FWUDP control shows its help and nothing else; the editor's and the password
// pop-up's controls show nothing.
TEST_F(UpdateTest, RightClickShowsOnlyHelp) {
    Start();
    JobReady = 1;  // a restore or an update would start if the click reached the command
    const struct {
        int control;
        std::string help;
    } fwudp[] = {
        {.control = FWUDP_CONNECT, .help = "Try to connect sensor."},
        {.control = FWUDP_COMPORT, .help = "Select a serial COM-PORT."},
        {.control = FWUDP_BAUDRATE,
         .help =
             "Select the Baudrate for data transfer. \n\nAttention! Sensor and user surface \nmust "
             "work with the same Baudrate. "},
        {.control = FWUDP_READEEPROM, .help = "Read EEPROM data and store backup on hard disk!"},
        {.control = FWUDP_SAVEEEPROM, .help = "Save a selectable backup of EEPROM data to sensor."},
        {.control = FWUDP_BACKUPPATH, .help = "Dislays EEPROM backup File."},
        {.control = FWUDP_LOADJOB, .help = "Load firmware from hard disk."},
        {.control = FWUDP_CLEAR, .help = "Clear status window."},
        {.control = FWUDP_ARM, .help = "Update sensor with new firmware."},
        {.control = FWUDP_DISARM,
         .help = "Cancle backup.\nWait at least 30 seconds before you use this button!"},
        {.control = FWUDP_STATUS, .help = "Displays status of firmware update."},
        {.control = FWUDP_STORED,
         .help = "Show the parameters the tool has stored of the connected sensor and write one "
                 "set into a backup file."},
    };
    const std::string logBefore = Log();
    const std::size_t framesBefore = sensor->receivedFrames().size();
    for (const auto& c : fwudp) {
        SCOPED_TRACE("FWUDP control " + std::to_string(c.control));
        UpdateArmed = 1;
        RightClick(FWUDP, c.control);
        const auto shown = testseam::TakePopups();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind, "message");
        EXPECT_EQ(shown[0].title, "INFO!");
        EXPECT_EQ(shown[0].text, c.help);
        EXPECT_EQ(UpdateArmed, 1) << "the disarm command ran";
    }
    for (int control :
         {INIFILEP_COMMENT, INIFILEP_PAGETABLE, INIFILEP_EEBACKUP, INIFILEP_PROGMEM,
          INIFILEP_SRECNAMEP, INIFILEP_SRECNAMEC, INIFILEP_SAVE, INIFILEP_LOAD, INIFILEP_RETURN}) {
        RightClick(INIFILEP, control);
        EXPECT_TRUE(testseam::TakePopups().empty()) << "INIFILEP control " << control;
    }
    RightClick(PASSWORDP, PASSWORDP_ENTRY);
    EXPECT_TRUE(testseam::TakePopups().empty());

    EXPECT_EQ(Log(), logBefore);
    EXPECT_EQ(sensor->receivedFrames().size(), framesBefore);
    ExpectNotBusy();
}

// A damaged record file is refused at ARM: its name, line and reason in the log, then the failure
// text; no frame reaches the sensor, no backup dialog opens. The program-memory file is checked
// only when the job sends it.
TEST_F(UpdateTest, DamagedRecordFileIsRefusedBeforeAnythingIsSent) {
    const struct {
        const char* what;
        int programMemoryFirst;
        const char* damaged;  // the file whose fourth line loses its last digit
        bool refused;
    } cases[] = {
        {.what = "firmware", .programMemoryFirst = 0, .damaged = "firmware.s19", .refused = true},
        {.what = "program memory, sent",
         .programMemoryFirst = 1,
         .damaged = "progmem.s19",
         .refused = true},
        {.what = "program memory, not sent",
         .programMemoryFirst = 0,
         .damaged = "progmem.s19",
         .refused = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        LoadJobFile(c.programMemoryFirst, 1, kIdentity);
        std::string text = ReadFile(PathIn(c.damaged));
        std::size_t fourthEnd = 0;
        for (int line = 1; line <= 4; ++line)
            fourthEnd = text.find("\r\n", fourthEnd + 2 * (line > 1));
        text.erase(fourthEnd - 1, 1);
        WriteFile(PathIn(c.damaged), text);
        const std::size_t framesBefore = sensor->receivedFrames().size();
        testseam::QueueFileSelect(2, PathIn("backup.dat"));
        Arm();

        const std::string log = NewLog();
        if (c.refused) {
            EXPECT_EQ(log, "\nATTENTION! \nRecord file " + PathIn(c.damaged) +
                               " cannot be sent: \nline 4: odd number of hex digits \n" + kFailed);
            EXPECT_EQ(sensor->receivedFrames().size(), framesBefore);
            EXPECT_TRUE(FilePopups().empty());
            EXPECT_EQ(UpdateGo, 0);
        } else {
            EXPECT_TRUE(EndsWith(log, kRestoreSuccess + "\n" + IdLine("3.01"))) << log;
        }
        ExpectNotBusy();
        TearDown();
    }
}

// A pinned job refuses, before anything is sent, a sensor whose identification does not match its
// sensor pattern; a sensor that does not answer cannot be checked, and the window asks.
TEST_F(UpdateTest, JobIsRefusedForASensorItIsNotFor) {
    const sim::Fault silent = {.kind = sim::FaultKind::NoReply, .command = sim::CMD_IDENTIFY,
                               .atFrame = -1};
    const struct {
        const char* what;
        const char* pattern;
        sim::Fault fault;
        int answer;  // to the question about a silent sensor; -1: none asked
        bool sent;
        int backup = 0;
    } rows[] = {
        {.what = "matches", .pattern = "TESSMARK V4.0 SN:*", .fault = {}, .answer = -1, .sent = true},
        {.what = "does not match", .pattern = "TESSMARK V5*", .fault = {}, .answer = -1,
         .sent = false},
        {.what = "silent, window says no", .pattern = "TESSMARK V4.0 SN:*", .fault = silent,
         .answer = 0, .sent = false},
        {.what = "silent, window says yes", .pattern = "TESSMARK V4.0 SN:*", .fault = silent,
         .answer = 1, .sent = true},
        // Bytes came: the sensor runs its application and is not silent in its loader.
        {.what = "unreadable answer", .pattern = "TESSMARK V4.0 SN:*",
         .fault = {.kind = sim::FaultKind::MissingBytes, .command = sim::CMD_IDENTIFY,
                   .atFrame = -1},
         .answer = -1, .sent = false},
        // Taken for one of the job's while silent at ARM (its second identification; the first
        // is the start-up's), it names itself at the read-out: checked then.
        {.what = "silent at first, then another model", .pattern = "TESSMARK V5*",
         .fault = {.kind = sim::FaultKind::NoReply, .command = sim::CMD_IDENTIFY, .atFrame = 1},
         .answer = 1, .sent = false, .backup = 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Start(row.fault);
        LoadJobFile(0, row.backup, kIdentity,
                    std::string("Sensor Identification = \"") + row.pattern + "\"");
        if (row.answer >= 0)
            testseam::QueueConfirm(row.answer);
        if (row.backup)
            testseam::QueueFileSelect(2, PathIn("backup.dat"));
        const Outcome outcome = ArmTessmarkCommand();

        const std::string log = NewLog();
        std::vector<testseam::ShownPopup> confirms;
        for (const auto& p : testseam::TakePopups()) {
            if (p.kind == "confirm")
                confirms.push_back(p);
        }
        ASSERT_EQ(confirms.size(), row.answer >= 0 ? 1u : 0u);
        if (row.answer >= 0)
            EXPECT_TRUE(Contains(confirms[0].text, "does not answer")) << confirms[0].text;
        EXPECT_EQ(sensor->restarts(), row.sent ? 1 : 0);
        EXPECT_EQ(sensor->lastFirmware(), row.sent ? firmware : std::vector<std::string>{});
        if (std::string(row.what) == "matches")
            EXPECT_TRUE(outcome.ok()) << log;
        if (std::string(row.what) == "does not match") {
            EXPECT_EQ(outcome.result, Result::Cancelled);
            EXPECT_EQ(log, "\nATTENTION! \nThis job is for sensors \"TESSMARK V5*\";\nthe sensor on "
                           "the line is \"TESSMARK V4.0 SN:00012345 FW:2.10\".\nNothing was sent "
                           "to the sensor.\n");
        }
        if (!row.sent) {
            EXPECT_EQ(outcome.result, Result::Cancelled) << log;
            EXPECT_TRUE(OpenUpdates().empty());
        }
        if (std::string(row.what) == "unreadable answer")
            EXPECT_TRUE(Contains(log, "answers with a text the tool cannot read")) << log;
        if (row.backup)
            EXPECT_TRUE(Contains(log, "the sensor on the line is \"TESSMARK V4.0 SN:00012345 "
                                      "FW:2.10\"")) << log;
        if (row.answer == 0) {
            EXPECT_TRUE(Contains(log, "does not answer, so it cannot be checked against the job's "
                                      "sensors (\"TESSMARK V4.0 SN:*\").\nNothing was sent"))
                << log;
        }
        ExpectNotBusy();
        TearDown();
    }
}

// The pinned record file is checked again on the bytes ARM reads and sends: one replaced after the
// load is refused, naming both hashes; nothing is sent.
TEST_F(UpdateTest, PinnedFileChangedAfterTheLoadIsRefusedAtArm) {
    Start();
    const std::string pinned = Sha256Hex(srec::Text(firmware));
    LoadJobFile(0, 1, kIdentity, "S Record File SHA-256 = \"" + pinned + "\"");
    std::vector<std::string> other = firmware;
    other.erase(other.begin() + 2);  // still a sound file, but not the pinned one
    WriteFile(PathIn("firmware.s19"), srec::Text(other));
    const Outcome outcome = ArmTessmarkCommand();

    EXPECT_EQ(outcome.result, Result::Failure);
    EXPECT_EQ(NewLog(), "\nATTENTION! \nThe record file " + PathIn("firmware.s19") +
                            " is not the one the job was made with:\nthe job pins SHA-256 " +
                            pinned + "\nthe file has SHA-256 " + Sha256Hex(srec::Text(other)) +
                            "\nFirmware update can not be done!\n");
    EXPECT_EQ(sensor->restarts(), 0);
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_READ_CELLS), 0u);
    EXPECT_TRUE(FilePopups().empty());  // not even the backup file is asked for
}

// Where the job names the identification after the update, the reconnect must show it. The
// sensor pattern is matched on the identification before the update: after the program-memory
// download the sensor reports that memory's version (1.10), which the pattern does not match.
TEST_F(UpdateTest, UpdateProvesTheFirmwareItBrings) {
    const struct {
        const char* what;
        const char* after;
        bool ok;
    } rows[] = {
        {.what = "met", .after = "TESSMARK V4.0 SN:00012345 FW:3.01", .ok = true},
        {.what = "not met", .after = "* FW:3.02", .ok = false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Start();
        LoadJobFile(1, 1, kOnlyPage0,
                    "Sensor Identification = \"TESSMARK V4.0 * FW:2.10\"\r\nIdentification After "
                    "Update = \"" +
                        std::string(row.after) + "\"\r\nP.S Record File SHA-256 = \"" +
                        Sha256Hex(srec::Text(programMemory)) + "\"\r\nS Record File SHA-256 = \"" +
                        Sha256Hex(srec::Text(firmware)) + "\"");
        testseam::QueueFileSelect(2, PathIn("backup.dat"));
        const Outcome outcome = ArmTessmarkCommand();

        const std::string log = NewLog();
        EXPECT_EQ(sensor->lastFirmware(), firmware);
        const std::optional<StoredUpdate> open =
            OpenUpdateFor(DeviceOfPort(1), 1, "00012345");
        if (row.ok) {
            EXPECT_TRUE(outcome.ok()) << log;
            EXPECT_TRUE(EndsWith(log, kRestoreSuccess + "\n" + IdLine("3.01"))) << log;
            EXPECT_FALSE(open.has_value());
        } else {
            EXPECT_EQ(outcome.result, Result::Failure);
            EXPECT_EQ(outcome.reason, AFTER_PATTERN_NOT_MET);
            EXPECT_TRUE(EndsWith(
                log, IdLine("3.01") +
                         "\nATTENTION! \nThe sensor does not report the firmware the job brings: "
                         "the job expects \"* FW:3.02\", the sensor reports \"TESSMARK V4.0 "
                         "SN:00012345 FW:3.01\".\n" +
                         kNotComplete + AFTER_PATTERN_NOT_MET + "\n"))
                << log;
            // Not a success: the update stays open at its reconnect, its parameters kept.
            ASSERT_TRUE(open.has_value());
            EXPECT_EQ(ResumeStage(*open), Stage::Reconnect);
        }
        TearDown();
    }
}

// Commands that arrive while one runs are ignored: Enter in the backup-path display, a click that
// reaches a dimmed button, the editor's buttons. Here they all arrive during a read-out, which
// goes on alone: no second exchange on the port, no job pop-up, the buttons dimmed to its end.
TEST_F(AppTest, CommandsArrivingDuringACommandAreIgnored) {
    // A late reply half-way keeps the read-out running while the events arrive.
    StartApp(sim::Fault{.kind = sim::FaultKind::LateReply,
                        .command = sim::CMD_READ_CELLS,
                        .atFrame = 200,
                        .delaySeconds = 1.5});
    const std::size_t framesBefore = sensor->receivedFrames().size();
    testseam::TakePopups();
    MarkLog();
    for (const auto& [panel, control] : {std::pair{FWUDP, FWUDP_BACKUPPATH},
                                         {FWUDP, FWUDP_LOADJOB},
                                         {FWUDP, FWUDP_CONNECT},
                                         {FWUDP, FWUDP_READEEPROM},
                                         {FWUDP, FWUDP_SAVEEEPROM},
                                         {FWUDP, FWUDP_ARM},
                                         {INIFILEP, INIFILEP_LOAD},
                                         {INIFILEP, INIFILEP_SAVE}}) {
        testseam::PostEvent(panel, control, EVENT_COMMIT, 1);
    }
    testseam::QueueFileSelect(2, PathIn("EEPROM_Backup.dat"));
    Commit(FWUDP, FWUDP_READEEPROM);

    EXPECT_EQ(NewLog(), "\nEEPROM data will be read from sensor.\n" + std::string(512, '.') +
                            " \nSuccess! \nBackup File has been created! \n");
    EXPECT_EQ(sensor->receivedFrames().size() - framesBefore, 512u);
    const auto popups = testseam::TakePopups();
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].title, "Select EEPROM Backup File ");
    int dimmed = -1;
    GetCtrlAttribute(FWUDP, FWUDP_ARM, ATTR_DIMMED, dimmed);
    EXPECT_EQ(dimmed, 0);
}

// While a command runs, only the commands of ALLOWED_WHILE_BUSY start; every other commit that
// its event processing delivers is ignored, pop-ups included (a waiting pop-up would hold the
// running command).
TEST_F(AppTest, BusyGuardLetsOnlyTheAllowedCommandsRun) {
    StartApp();
    const std::size_t framesBefore = sensor->receivedFrames().size();
    UpdateArmed = 1;
    SetBusy(1);
    testseam::TakePopups();
    MarkLog();
    const struct {
        const char* callback;
        int panel;
        int control;  // 0: the panel itself (a right double click)
    } rows[] = {
        {.callback = "CBF_ButtonTryToConnect", .panel = FWUDP, .control = FWUDP_CONNECT},
        {.callback = "CBF_ButtonReadEEPROM", .panel = FWUDP, .control = FWUDP_READEEPROM},
        {.callback = "CBF_ButtonSaveEEPROM", .panel = FWUDP, .control = FWUDP_SAVEEEPROM},
        {.callback = "CBF_ButtonReadFW", .panel = FWUDP, .control = FWUDP_LOADJOB},
        {.callback = "CBF_DispEEPROMTransferFile", .panel = FWUDP, .control = FWUDP_BACKUPPATH},
        {.callback = "CBF_ButtonArmTessmark", .panel = FWUDP, .control = FWUDP_ARM},
        {.callback = "CBF_ButtonSaveLog", .panel = FWUDP, .control = FWUDP_SAVELOG},
        {.callback = "CBF_ButtonStoredParameters", .panel = FWUDP, .control = FWUDP_STORED},
        {.callback = "CBF_ButtonLoadInifile", .panel = INIFILEP, .control = INIFILEP_LOAD},
        {.callback = "CBF_ButtonSaveInifile", .panel = INIFILEP, .control = INIFILEP_SAVE},
        {.callback = "CBF_ButtonChangePassword", .panel = INIFILEP, .control = INIFILEP_CHANGEPW},
        {.callback = "CBF_ButtonDisarmTessmark", .panel = FWUDP, .control = FWUDP_DISARM},
        {.callback = "CBF_ButtonClearWindow", .panel = FWUDP, .control = FWUDP_CLEAR},
        {.callback = "CBF_FWUDP", .panel = FWUDP, .control = 0},
        {.callback = "CBF_StringEnterPW", .panel = PASSWORDP, .control = PASSWORDP_ENTRY},
        {.callback = "CBF_ButtonReturnToFWUDP", .panel = INIFILEP, .control = INIFILEP_RETURN},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.callback);
        const bool allowed = AllowedWhileBusy(row.callback);
        const std::string logBefore = Log();
        testseam::RaiseEvent(row.panel, row.control,
                             row.control == 0 ? EVENT_RIGHT_DOUBLE_CLICK : EVENT_COMMIT);
        ProcessSystemEvents();
        const auto popups = testseam::TakePopups();
        const std::string name = row.callback;
        if (name == "CBF_ButtonDisarmTessmark") {
            EXPECT_TRUE(allowed);
            EXPECT_EQ(UpdateArmed, 0);
        } else if (name == "CBF_ButtonClearWindow") {
            EXPECT_TRUE(allowed);
            EXPECT_EQ(Log(), RECOMMENDATION_LINE);
        } else if (name == "CBF_FWUDP") {
            EXPECT_TRUE(allowed);
            EXPECT_TRUE(PanelVisible(PASSWORDP));
        } else if (name == "CBF_StringEnterPW") {
            // A wrong (empty) password is told, without holding the running command.
            EXPECT_TRUE(allowed);
            ASSERT_EQ(popups.size(), 1u);
            EXPECT_EQ(popups[0].title, "ATTENTION!");
            RemovePopup(1);
        } else if (name == "CBF_ButtonReturnToFWUDP") {
            EXPECT_TRUE(allowed);
            EXPECT_TRUE(PanelVisible(FWUDP));
        } else {
            EXPECT_FALSE(allowed);
            EXPECT_TRUE(popups.empty()) << popups.front().kind << " " << popups.front().title;
            EXPECT_EQ(Log(), logBefore);
        }
    }
    EXPECT_EQ(sensor->receivedFrames().size(), framesBefore);
    SetBusy(0);
}

// A path too long for the program's path fields is refused with words that say so, wherever a
// file pop-up chose it, and nothing is sent.
TEST_F(AppTest, TooLongPathIsRefusedAsSuch) {
    StartApp();
    const std::string tooLong = PathIn(std::string(255, 'x') + ".dat");
    const struct {
        const char* what;
        int control;
        const char* notSaid;
    } rows[] = {
        {.what = "read-out", .control = FWUDP_READEEPROM, .notSaid = "No EEPROM Backup file"},
        {.what = "job load", .control = FWUDP_LOADJOB, .notSaid = "No IniFile was choosen!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::size_t framesBefore = sensor->receivedFrames().size();
        MarkLog();
        testseam::QueueFileSelect(2, tooLong);
        Commit(FWUDP, row.control);
        const std::string log = NewLog();
        EXPECT_TRUE(Contains(log,
                             "The chosen path is longer than 259 characters and cannot be "
                             "used: \n" +
                                 tooLong))
            << log;
        EXPECT_FALSE(Contains(log, row.notSaid)) << log;
        EXPECT_EQ(sensor->receivedFrames().size(), framesBefore);
    }
}
