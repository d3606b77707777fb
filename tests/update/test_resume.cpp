// An update cut short and finished later: the record's trace of it, the kept backup that no
// read-out may overwrite, the connect's word on it, and the resume from the window's ARM button.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "com232/com232.h"
#include "gui/panels.h"
#include "platform/testseam.h"
#include "platform/timer.h"
#include "platform/ui.h"
#include "sensor/download.h"
#include "sensor/eeprom.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/unfinished.h"
#include "tests/download/srec_writer.h"
#include "tests/support/app_fixture.h"
#include "tests/support/update_cuts.h"

namespace fs = std::filesystem;

namespace {

using Cells = std::array<std::uint16_t, 4096>;

const std::string kHardwareReset = "Waiting for HARDWARE RESET!";
const std::string kRestoreSuccess = " \nSuccess! \nBackup File has been saved to EEPROM!\n";
const std::string kUnfinishedOnConnect = "\nATTENTION! The unfinished firmware update of ";

Cells Distinct(unsigned seed) {
    Cells cells{};
    for (std::size_t i = 0; i < cells.size(); ++i)
        cells[i] = static_cast<std::uint16_t>((i * 40503u + seed) & 0xFFFF);
    return cells;
}

std::string IdLine(const std::string& version) {
    std::string text = "TESSMARK V4.0 SN:00012345 FW:" + version;
    text.resize(34, ' ');
    return text + "\r\n\n";
}

std::string JobText(int programMemoryFirst) {
    std::string text = "[Comment]\r\nComment = \"resume\"\r\n\r\n[Page]\r\n";
    for (int i = 0; i < 16; ++i)
        text += "Page " + std::to_string(i) + " = " + std::to_string(i) + "\r\n";
    text += "\r\n[Program Memory]\r\nProgram Memory First = " + std::to_string(programMemoryFirst) +
            "\r\n\r\n[EEPROM]\r\nCreate EEPROM Backup = 1\r\n\r\n[File Names]\r\n"
            "P.S Record File = \"progmem.s19\"\r\nS Record File = \"firmware.s19\"\r\n\r\n";
    return text;
}

class ResumeTest : public AppTest {
  protected:
    void Start(sim::Fault fault) {
        StartApp(fault, 5.0);
        UpdateGo = 0;
        UpdateArmed = 0;
        JobReady = 0;
        BackupPath.clear();
        testseam::TakePopups();
    }
    void LoadJobFile(int programMemoryFirst, const std::string& pinned = "") {
        WriteFile(PathIn("progmem.s19"), srec::Text(programMemory));
        WriteFile(PathIn("firmware.s19"), srec::Text(firmware));
        WriteFile(PathIn("IniFile.ini"), JobText(programMemoryFirst) +
                                             (pinned.empty() ? "" : "[Pinned]\r\n" + pinned + "\r\n"));
        testseam::QueueFileSelect(1, PathIn("IniFile.ini"));
        Commit(FWUDP, FWUDP_LOADJOB);
        ASSERT_EQ(JobReady, 1) << Log();
        testseam::TakePopups();
        MarkLog();
    }
    std::string Record() const {
        return ReadFile(DataHome() / "TessmarkV40" / "TessmarkV40" / "service-record.jsonl");
    }
    std::string RecordLine(std::size_t index) const {
        const std::string record = Record();
        std::size_t start = 0;
        for (std::size_t i = 0; i < index; ++i) start = record.find('\n', start) + 1;
        return record.substr(start, record.find('\n', start) - start);
    }
    const std::vector<std::string> programMemory = srec::Firmware("PM 1.10", 0x0, 8 * 32, 32, 5);
    const std::vector<std::string> firmware = srec::Firmware("FW 3.01", 0x10000, 24 * 32, 32, 6);
};

}  // namespace

// The loader refuses the firmware half-way: the store keeps the update open with its image, the
// connect says so, the backup copy cannot be read into, ARM asks and by default does nothing, and
// finishing it works from the store whatever became of the files on the disk: the firmware bytes
// first sent, the parameters first read, no new read-out.
TEST_F(ResumeTest, UpdateRefusedByTheLoaderIsFinishedFromItsKeptBackup) {
    Start({.kind = sim::FaultKind::LoaderErrorAtRecord, .atFrame = 0, .record = 7});
    const Cells before = Distinct(5);
    sensor->setEeprom(before);
    LoadJobFile(0);
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    Commit(FWUDP, FWUDP_ARM);
    ASSERT_EQ(UpdateGo, 0) << NewLog();
    const std::string kept = ReadFile(PathIn("backup.dat"));
    const std::vector<StoredUpdate> open = OpenUpdates();
    ASSERT_EQ(open.size(), 1u) << Record();
    EXPECT_EQ(ResumeStage(open[0]), Stage::Firmware);
    EXPECT_EQ(open[0].backupPath, PathIn("backup.dat"));
    EXPECT_TRUE(Contains(RecordLine(0), "\"result\":\"begun\"")) << Record();
    EXPECT_TRUE(Contains(RecordLine(1), "\"result\":\"failure\"")) << Record();

    // The new firmware's parameters are not the sensor's.
    sensor->setEeprom(Distinct(77));
    MarkLog();
    Commit(FWUDP, FWUDP_CONNECT);
    EXPECT_EQ(Count(NewLog(), kUnfinishedOnConnect), 1u) << Log();

    // A read-out into the kept backup is refused before anything is sent; another file is not.
    const std::size_t framesBefore = sensor->receivedFrames().size();
    testseam::QueueFileSelect(1, PathIn("backup.dat"));
    testseam::QueueConfirm(1);
    Commit(FWUDP, FWUDP_READEEPROM);
    EXPECT_TRUE(Contains(NewLog(), "is kept by the unfinished firmware update")) << Log();
    EXPECT_EQ(sensor->receivedFrames().size(), framesBefore);
    EXPECT_EQ(ReadFile(PathIn("backup.dat")), kept);
    // Nor does the status log take its place.
    testseam::QueueFileSelect(1, PathIn("backup.dat"));
    testseam::QueueConfirm(1);
    Commit(FWUDP, FWUDP_SAVELOG);
    EXPECT_EQ(ReadFile(PathIn("backup.dat")), kept);

    // ARM asks; the default, doing nothing, sends nothing.
    const int restartsBefore = sensor->restarts();
    testseam::TakePopups();
    Commit(FWUDP, FWUDP_ARM);
    EXPECT_TRUE(Contains(NewLog(), "Nothing was started")) << Log();
    EXPECT_EQ(sensor->restarts(), restartsBefore);
    EXPECT_EQ(sensor->receivedFrames().size(), framesBefore);
    std::vector<testseam::ShownPopup> shown = testseam::TakePopups();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, "choice");

    // The files on the disk no longer matter: the backup copy changed, the firmware file
    // replaced, the job file gone. The update goes on with what the store kept, and says so.
    WriteFile(PathIn("backup.dat"), kept + "\r\n");
    WriteFile(PathIn("firmware.s19"), srec::Text(programMemory));
    fs::remove(PathIn("IniFile.ini"));
    testseam::QueueChoice(0);  // finish it
    Commit(FWUDP, FWUDP_ARM);
    const std::string log = NewLog();
    EXPECT_EQ(sensor->lastFirmware(), firmware);
    EXPECT_EQ(sensor->eeprom(), before);
    EXPECT_TRUE(Contains(log, "The job file " + PathIn("IniFile.ini") + " is gone")) << log;
    EXPECT_TRUE(Contains(log, "The firmware file " + PathIn("firmware.s19") +
                                  " has changed on the disk; the update goes on with the bytes it "
                                  "began with."))
        << log;
    // The read-out's 512 frames, and the read-back of the 16 pages restored: no second read-out.
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_READ_CELLS), 512u + 16 * 32);
    EXPECT_TRUE(EndsWith(log, kRestoreSuccess + "\n" + IdLine("3.01"))) << log;
    EXPECT_TRUE(OpenUpdates().empty()) << Record();
    MarkLog();
    Commit(FWUDP, FWUDP_CONNECT);
    EXPECT_EQ(Count(NewLog(), kUnfinishedOnConnect), 0u) << Log();
}

// A resume checks the sensor on the line against the job's sensors, not only the identification
// the update began with: another sensor giving the same serial number, reporting neither the job's
// sensors nor the firmware the job brings, is refused before anything is sent.
TEST_F(ResumeTest, ResumeRefusesASensorTheJobIsNotFor) {
    Start({.kind = sim::FaultKind::LoaderErrorAtRecord, .atFrame = 0, .record = 7});
    const Cells before = Distinct(6);
    sensor->setEeprom(before);
    LoadJobFile(0, "Sensor Identification = \"TESSMARK V4.0 SN:* FW:2.10\"\r\n"
                   "Identification After Update = \"TESSMARK V4.0 SN:* FW:3.01\"\r\n");
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    Commit(FWUDP, FWUDP_ARM);
    ASSERT_EQ(OpenUpdates().size(), 1u) << NewLog();

    // Another sensor with the same serial number and a firmware the job knows nothing of.
    const fs::path otherFirmware = Dir() / "other-firmware.s19";
    WriteFile(otherFirmware, srec::Text(srec::Firmware("FW 9.99", 0x10000, 4 * 32, 32, 7)));
    sim::Options other;
    other.linkPath = DeviceOfPort(1);
    other.firmwareFile = otherFirmware.string();
    PlugInSensor(other);
    const Cells its = Distinct(66);
    sensor->setEeprom(its);
    Commit(FWUDP, FWUDP_CONNECT);  // the technician connects to the sensor now on the line
    MarkLog();
    testseam::QueueChoice(0);  // finish it
    Commit(FWUDP, FWUDP_ARM);
    const std::string log = NewLog();
    EXPECT_TRUE(Contains(log, "This job is for sensors \"TESSMARK V4.0 SN:* FW:2.10\";\nthe sensor "
                              "on the line is \"TESSMARK V4.0 SN:00012345 FW:9.99\"."))
        << log;
    EXPECT_EQ(sensor->restarts(), 0);
    EXPECT_EQ(sensor->eeprom(), its);
    ASSERT_EQ(OpenUpdates().size(), 1u);
}

namespace {

enum class How { LineGone, LoaderError };

struct Cut {
    const char* what;
    CutAt point;
    How how;
    bool backupKept;  // the update had read out and kept its backup before the cut
};
void PrintTo(const Cut& cut, std::ostream* out) {
    *out << cut.what;
}

class ResumeTableTest : public ResumeTest, public ::testing::WithParamInterface<Cut> {};

}  // namespace

// An update cut short by a pulled adapter or the loader's error, anywhere in it: ARM on its job
// (after the adapter is plugged back) finishes it, through a power cycle where the sensor sits in
// its boot loader: new firmware, the parameters it had, the kept backup unchanged.
TEST_P(ResumeTableTest, ArmOnTheJobFinishesTheUpdate) {
    const Cut cut = GetParam();
    sim::Fault fault = HoldAt(cut.point);
    if (cut.how == How::LoaderError) {
        fault = {.kind = sim::FaultKind::LoaderErrorAtRecord,
                 .atFrame = cut.point == CutAt::ProgramMemory ? 0 : 1,
                 .record = 9};
    }
    Start(fault);
    const Cells before = Distinct(13);
    sensor->setEeprom(before);
    LoadJobFile(1);

    std::atomic<bool> pulled{false};
    std::atomic<bool> armReturned{false};
    std::thread puller;
    if (cut.how == How::LineGone) {
        // Waits for the cut as long as the update runs, however long a busy machine makes it.
        puller = std::thread([&] {
            while (!Reached(*sensor, cut.point) && !armReturned)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (Reached(*sensor, cut.point)) {
                sensor->pullLine();
                pulled = true;
            }
        });
    }
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    Commit(FWUDP, FWUDP_ARM);
    armReturned = true;
    if (puller.joinable())
        puller.join();
    ASSERT_TRUE(cut.how != How::LineGone || pulled) << NewLog();
    ASSERT_EQ(OpenUpdates().size(), 1u) << NewLog();
    testseam::TakePopups();

    if (cut.how == How::LineGone) {
        // The adapter goes back in: the same sensor behind a new line.
        sim::Options options;
        options.linkPath = DeviceOfPort(1);
        options.firmwareIncomplete = !sensor->firmwareComplete();
        const Cells cells = sensor->eeprom();
        PlugInSensor(options);
        sensor->setEeprom(cells);
    }
    std::string kept;
    if (cut.backupKept) {
        kept = ReadFile(PathIn("backup.dat"));
        // The new firmware's own parameters, until its restore ended.
        if (cut.point != CutAt::Reconnect)
            sensor->setEeprom(Distinct(99));
    }
    // The technician connects (the line is back) and is told what is unfinished.
    MarkLog();
    Commit(FWUDP, FWUDP_CONNECT);
    EXPECT_EQ(Count(NewLog(), kUnfinishedOnConnect), 1u) << Log();
    // The technician power-cycles the sensor when the program waits for the loader of a sensor
    // that sits in it.
    const bool stuckInLoader = !sensor->firmwareComplete();
    const std::size_t readsBefore = FrameCount(*sensor, sim::CMD_READ_CELLS);
    std::atomic<bool> done{false};
    std::thread technician([&] {
        while (!done) {
            if (stuckInLoader && sensor->currentLine().baud == sim::kLoaderBaud &&
                sensor->powerCycles() == 0)
                sensor->powerCycle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    MarkLog();
    testseam::QueueChoice(0);                                // finish it
    testseam::QueueFileSelect(2, PathIn("backup-new.dat"));  // a backup not taken yet
    Commit(FWUDP, FWUDP_ARM);
    done = true;
    technician.join();

    const std::string log = NewLog();
    EXPECT_EQ(sensor->eeprom(), before);
    if (FirmwareDoneBefore(cut.point)) {
        // The firmware went in before the cut and is not sent again: the sensor plugged back in
        // (a simulator made anew, which reports its first firmware) sees no loader traffic.
        EXPECT_TRUE(sensor->loaderReceived().empty()) << log;
        EXPECT_TRUE(EndsWith(log, IdLine("2.10"))) << log;
    } else {
        EXPECT_EQ(sensor->lastFirmware(), firmware) << log;
        EXPECT_TRUE(EndsWith(log, kRestoreSuccess + "\n" + IdLine("3.01"))) << log;
    }
    if (cut.backupKept) {
        EXPECT_EQ(ReadFile(PathIn("backup.dat")), kept);
        // Only the read-back of the 16 pages restored (none when the restore had ended): no
        // second read-out.
        EXPECT_EQ(FrameCount(*sensor, sim::CMD_READ_CELLS),
                  readsBefore + (cut.point == CutAt::Reconnect ? 0 : 16 * 32));
    }
    EXPECT_TRUE(OpenUpdates().empty()) << Record();
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ResumeTableTest,
    ::testing::Values(Cut{"ProgramMemoryLineGone", CutAt::ProgramMemory, How::LineGone, false},
                      Cut{"ProgramMemoryLoaderError", CutAt::ProgramMemory, How::LoaderError,
                          false},
                      Cut{"ReadOutLineGone", CutAt::ReadOut, How::LineGone, false},
                      Cut{"FirmwareLinesLineGone", CutAt::FirmwareLines, How::LineGone, true},
                      Cut{"FirmwareLinesLoaderError", CutAt::FirmwareLines, How::LoaderError, true},
                      Cut{"RestorePage3LineGone", CutAt::RestorePage3, How::LineGone, true},
                      Cut{"ReconnectLineGone", CutAt::Reconnect, How::LineGone, true}),
    [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.what); });

// ARM's second answer gives the unfinished update up and starts a new one with the job loaded now:
// the old update's parameters stay in the store as an image of their own.
TEST_F(ResumeTest, AbandoningAnUnfinishedUpdateStartsANewOne) {
    Start({.kind = sim::FaultKind::LoaderErrorAtRecord, .atFrame = 0, .record = 7});
    sensor->setEeprom(Distinct(6));
    LoadJobFile(0);
    testseam::QueueFileSelect(2, PathIn("backup.dat"));
    Commit(FWUDP, FWUDP_ARM);
    const std::vector<StoredUpdate> open = OpenUpdates();
    ASSERT_EQ(open.size(), 1u) << NewLog();
    const std::int64_t kept = open[0].image;
    ASSERT_NE(kept, 0);

    // Recovered by other means: the sensor runs its application again, its parameters its own.
    sim::Options options;
    options.linkPath = DeviceOfPort(1);
    PlugInSensor(options);
    sensor->setEeprom(Distinct(6));
    Commit(FWUDP, FWUDP_CONNECT);
    MarkLog();
    testseam::QueueChoice(1);  // abandon it and start a new update
    testseam::QueueFileSelect(2, PathIn("backup-new.dat"));
    Commit(FWUDP, FWUDP_ARM);
    const std::string log = NewLog();
    EXPECT_TRUE(
        Contains(log, "has been given up; its parameters stay in the tool's store as image " +
                          std::to_string(kept)))
        << log;
    EXPECT_TRUE(EndsWith(log, kRestoreSuccess + "\n" + IdLine("3.01"))) << log;
    EXPECT_TRUE(OpenUpdates().empty());
    EXPECT_EQ(sensor->lastFirmware(), firmware);
    StoredImage image;
    std::string why;
    EXPECT_TRUE(LoadStoredImage(kept, image, why)) << why;
    EXPECT_EQ(image.cells, Distinct(6));
}
