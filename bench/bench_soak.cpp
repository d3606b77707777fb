// Benchmark: a day at the bench. One process runs the window program on the offscreen platform, as
// a technician keeps it open, and runs whole updates back to back through the window's own buttons
// (connect, load job, arm): backup, firmware download, restore of the job's pages, reconnect. Each
// update meets a fresh simulated sensor (the sim library, in-process, no wire time) on the same
// port; one run in 20, at a random place in each block of 20, has a fault planted at random (kind,
// command and frame).
//
// Each run's outcome as the program reports it (UpdateGo still 1, the log of the run holding the
// download's and the restore's success texts) must match what the sensor holds afterwards: the
// file's firmware as its last download, and its EEPROM as the job's page table makes it from the
// backup. The page table moves pages, so a restore that did not happen shows. One fault is the
// exception: a closing restart answered with a frame that is not the acknowledgement must be
// reported as a failed restore, though the simulated sensor holds everything (see
// RefusedClosingRestart).
//
// The program's clock and the sensor's own delays run --clock-speed times faster (default 10; the
// waits of an update are fixed pauses that would otherwise make 200 runs take half an hour). The
// program's clock stands still while the simulator is behind, as in the tests.
//
// Resident memory (VmRSS) and open descriptors are taken after a clean warm-up run and again after
// a clean run that follows the counted ones, so both are taken in the same state.
//
// One line: "soak: R runs, F faults planted, M mismatches, rss +X MiB, fds +K".
#include <dirent.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/startup.h"
#include "com232/com232.h"
#include "sensor/download.h"
#include "sensor/eeprom.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "gui/panels.h"
#include "platform/serial.h"
#include "platform/testseam.h"
#include "platform/ui.h"
#include "sim/sim.h"
#include "tests/download/srec_writer.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using Cells = std::array<std::uint16_t, sim::kEepromCells>;

constexpr char kRestoreSuccess[] = " \nSuccess! \nBackup File has been saved to EEPROM!\n";
constexpr std::size_t kPageCells = 256;

// Page i of the backup goes to page kPages[i]: pages swap in pairs, page 9 is left alone.
constexpr std::array<int, 16> kPages = {1, 0, 3, 2, 5, 4, 7, 6, 8, -1, 11, 10, 13, 12, 15, 14};

std::string JobText() {
    std::string text = "[Comment]\r\nComment = \"soak\"\r\n\r\n[Page]\r\n";
    for (std::size_t i = 0; i < kPages.size(); ++i)
        text += "Page " + std::to_string(i) + " = " + std::to_string(kPages[i]) + "\r\n";
    text +=
        "\r\n[Program Memory]\r\nProgram Memory First = 0\r\n\r\n[EEPROM]\r\n"
        "Create EEPROM Backup = 1\r\n\r\n[File Names]\r\nP.S Record File = \"progmem.s19\"\r\n"
        "S Record File = \"firmware.s19\"\r\n";
    return text;
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

Cells Distinct(unsigned seed) {
    Cells cells{};
    for (std::size_t i = 0; i < cells.size(); ++i)
        cells[i] = static_cast<std::uint16_t>((i * 40503u + seed * 7919u) & 0xFFFF);
    return cells;
}

Cells Restored(const Cells& before) {
    Cells after = before;
    for (std::size_t page = 0; page < kPages.size(); ++page) {
        if (kPages[page] < 0)
            continue;
        std::copy_n(before.begin() + static_cast<long>(page * kPageCells), kPageCells,
                    after.begin() + static_cast<long>(kPages[page] * kPageCells));
    }
    return after;
}

long RssKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

int OpenFds() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n - 1;  // the directory iterator's own
}

const char* KindName(sim::FaultKind kind) {
    static const char* const names[] = {"None",          "NoReply",           "LateReply",
                                        "ReplyInPieces", "ExtraBytes",        "MissingBytes",
                                        "WrongHeader",   "WrongEcho",         "WrongAck",
                                        "NoBanner",      "BannerInTwoPieces", "LoaderErrorAtRecord",
                                        "Silence",       "LineGone"};
    return names[static_cast<int>(kind)];
}

struct Frames {
    std::uint16_t command;
    int count;  // frames of this command in one update
};

// Frames of one update: the connect's identification, 512 read-outs, the restart before the
// download, a prepare and 32 writes for each restored page, the restart after the restore, and
// the closing connect's identification.
constexpr int kRestoredPages = 15;
const Frames kFrameTable[] = {
    {sim::CMD_IDENTIFY, 2},
    {sim::CMD_READ_CELLS, 512},
    {sim::CMD_RESTART, 2},
    {sim::CMD_PREPARE_PAGE, kRestoredPages},
    {sim::CMD_WRITE_CELLS, kRestoredPages * 32},
};

// The restart after the restore; frame 0 of CMD_RESTART is the one that starts the download.
constexpr int kClosingRestart = 1;

// A closing restart answered with 36 bytes that are not the acknowledgement (wrong header,
// command word or acknowledgement word): to the program the sensor refused to restart and still
// runs without the pages it was sent, so the restore is reported as failed. A reply fault changes
// only the reply, though: the simulated sensor has restarted and holds the pages and the
// firmware. A failure report is the right one there, whatever the sensor holds.
bool RefusedClosingRestart(const sim::Fault& fault) {
    const bool refusal = fault.kind == sim::FaultKind::WrongHeader ||
                         fault.kind == sim::FaultKind::WrongEcho ||
                         fault.kind == sim::FaultKind::WrongAck;
    return refusal && fault.command == sim::CMD_RESTART && fault.atFrame == kClosingRestart;
}

sim::Fault RandomFault(std::mt19937& random, std::size_t records) {
    sim::Fault fault;
    fault.kind = static_cast<sim::FaultKind>(
        std::uniform_int_distribution<int>(1, static_cast<int>(sim::FaultKind::LineGone))(random));
    const bool loaderFault =
        fault.kind >= sim::FaultKind::NoBanner && fault.kind <= sim::FaultKind::Silence;
    if (loaderFault) {
        // Download 0 is the firmware's; the restart after the restore starts the loader again.
        fault.atFrame = std::uniform_int_distribution<int>(0, 1)(random);
        fault.record = std::uniform_int_distribution<int>(0, static_cast<int>(records) - 1)(random);
        return fault;
    }
    const Frames& f = kFrameTable[std::uniform_int_distribution<std::size_t>(
        0, std::size(kFrameTable) - 1)(random)];
    fault.command = f.command;
    fault.atFrame = std::uniform_int_distribution<int>(0, f.count - 1)(random);
    fault.extraBytes = std::uniform_int_distribution<int>(1, 40)(random);
    fault.missingBytes = std::uniform_int_distribution<int>(1, 36)(random);
    return fault;
}

std::string Describe(const sim::Fault& fault) {
    if (fault.kind == sim::FaultKind::None)
        return "no fault";
    std::string text = KindName(fault.kind);
    if (fault.kind >= sim::FaultKind::NoBanner && fault.kind <= sim::FaultKind::Silence) {
        text += " download " + std::to_string(fault.atFrame);
        if (fault.kind == sim::FaultKind::LoaderErrorAtRecord)
            text += " record " + std::to_string(fault.record);
    } else {
        text +=
            " command " + std::to_string(fault.command) + " frame " + std::to_string(fault.atFrame);
    }
    return text;
}

class Soak {
  public:
    Soak(const fs::path& dir, double clockSpeed, bool clearLog)
        : dir_(dir), clockSpeed_(clockSpeed), clearLog_(clearLog) {
        firmware_ = srec::Firmware("FW 5.55", 0x10000, 16 * 1024, 32, 5);
        WriteText(dir_ / "firmware.s19", srec::Text(firmware_));
        WriteText(dir_ / "progmem.s19", srec::Text(srec::Firmware("PM 5.55", 0, 256, 32, 6)));
        WriteText(dir_ / "job.ini", JobText());
        link_ = dir_ / "line";
        SetComPortDevice(1, link_.string());
        testseam::SetClockSpeed(clockSpeed_);
        testseam::QueuePopups(true);
        testseam::SetClockHold([this](double now) { return sensor_ && sensor_->behind(now); });
    }
    ~Soak() {
        testseam::SetClockHold(nullptr);
        sensor_.reset();
    }

    std::size_t Records() const { return firmware_.size(); }

    // One whole update against a fresh sensor with `fault`. Returns false on a mismatch between
    // the program's report and the sensor's state, and says what it saw.
    bool Run(int index, const sim::Fault& fault) {
        sensor_.reset();  // the last sensor leaves the bench
        sim::Options options;
        options.linkPath = link_.string();
        options.clockSpeed = clockSpeed_;
        options.fault = fault;
        sensor_ = std::make_unique<sim::SimSensor>(options);
        const Cells before = Distinct(static_cast<unsigned>(index + 1));
        sensor_->setEeprom(before);
        const fs::path backup = dir_ / "backup.dat";
        fs::remove(backup);

        if (clearLog_)
            testseam::RaiseEvent(FWUDP, FWUDP_CLEAR, EVENT_COMMIT);
        const std::size_t mark = StatusLogText().size();
        testseam::RaiseEvent(FWUDP, FWUDP_CONNECT, EVENT_COMMIT);
        testseam::QueueFileSelect(1, (dir_ / "job.ini").string());
        testseam::RaiseEvent(FWUDP, FWUDP_LOADJOB, EVENT_COMMIT);
        testseam::QueueFileSelect(2, backup.string());
        testseam::RaiseEvent(FWUDP, FWUDP_ARM, EVENT_COMMIT);
        // Pop-ups a faulty run left unanswered must not answer the next run's.
        testseam::TakePopups();

        const std::string log = StatusLogText().substr(mark);
        const bool reported = JobReady == 1 && UpdateGo == 1 &&
                              log.find(DOWNLOAD_SUCCESSFUL) != std::string::npos &&
                              log.find(kRestoreSuccess) != std::string::npos;
        const bool hasFirmware = sensor_->lastFirmware() == firmware_;
        const Cells after = sensor_->eeprom();
        const bool restored = after == Restored(before);
        const bool held = hasFirmware && restored;
        const bool refused = RefusedClosingRestart(fault);
        const bool expected = held && !refused;
        if (fault.kind != sim::FaultKind::None && reported == expected) {
            std::printf("soak run %d (%s): program reports %s, %s\n", index,
                        Describe(fault).c_str(), reported ? "success" : "failure",
                        refused ? "as a refused restart calls for" : "sensor agrees");
            std::fflush(stdout);
        }
        if (reported != expected) {
            std::printf(
                "soak run %d (%s): program reports %s, sensor %s the firmware, pages %s%s\n--- "
                "log of the run ---\n%s\n--- end ---\n",
                index, Describe(fault).c_str(), reported ? "success" : "failure",
                hasFirmware ? "has" : "lacks",
                restored ? "restored" : (after == before ? "untouched" : "partly restored"),
                refused ? ", restart refused" : "", Shorten(log).c_str());
            std::fflush(stdout);
        }
        return reported == expected;
    }

  private:
    // Long runs of progress dots shortened for the report.
    static std::string Shorten(const std::string& log) {
        std::string out;
        std::size_t dots = 0;
        auto flush = [&] {
            if (dots > 8)
                out += "[" + std::to_string(dots) + " dots]";
            else
                out.append(dots, '.');
            dots = 0;
        };
        for (char c : log) {
            if (c == '.') {
                ++dots;
                continue;
            }
            flush();
            out += c;
        }
        flush();
        return out;
    }

    fs::path dir_;
    double clockSpeed_;
    bool clearLog_;
    fs::path link_;
    std::vector<std::string> firmware_;
    std::unique_ptr<sim::SimSensor> sensor_;
};

}  // namespace

// Options: --runs N (default 200), --clock-speed F (default 10), --seed S (default: random),
// --clear-log (the technician clears the status window before each sensor).
int main(int argc, char** argv) {
    int runs = 200;
    double clockSpeed = 10;
    unsigned seed = std::random_device{}();
    bool clearLog = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (arg == "--clock-speed" && i + 1 < argc) {
            clockSpeed = std::atof(argv[++i]);
        } else if (arg == "--clear-log") {
            clearLog = true;
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(
                stderr,
                "usage: bench_soak [--runs N] [--clock-speed F] [--seed S] [--clear-log]\n");
            return 2;
        }
    }
    if (runs < 1 || clockSpeed <= 0) {
        std::fprintf(stderr, "bench_soak: runs and clock speed must be positive\n");
        return 2;
    }

    const tmtest::ScratchDir scratch("tm-bench-soak");
    const fs::path dir = scratch.Path();
    fs::create_directories(dir / "config");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

    std::mt19937 random(seed);
    int faults = 0;
    int mismatches = 0;
    long rss0 = 0;
    long rss1 = 0;
    int fds0 = 0;
    int fds1 = 0;
    {
        Soak soak(dir, clockSpeed, clearLog);
        // Start-up's connect finds no sensor yet; each run connects to its own.
        static int appArgc = 1;
        static char name[] = "TessmarkV40";
        static char* appArgv[] = {name, nullptr};
        if (StartUp(appArgc, appArgv, TM_RESOURCE_FILE) != 0) {
            std::fprintf(stderr, "bench_soak: the program does not start\n");
            return 1;
        }
        if (!soak.Run(-1, {})) {
            std::fprintf(stderr, "bench_soak: the warm-up run failed\n");
            ShutDown();
            return 1;
        }
        rss0 = RssKiB();
        fds0 = OpenFds();
        int faultAt = 0;
        for (int run = 0; run < runs; ++run) {
            if (run % 20 == 0)
                faultAt = run + std::uniform_int_distribution<int>(0, 19)(random);
            sim::Fault fault;
            if (run == faultAt) {
                fault = RandomFault(random, soak.Records());
                ++faults;
            }
            if (!soak.Run(run, fault))
                ++mismatches;
        }
        if (!soak.Run(runs, {}))
            ++mismatches;
        rss1 = RssKiB();
        fds1 = OpenFds();
        ShutDown();
    }
    std::printf(
        "soak: %d runs, %d faults planted, %d mismatches, rss %+.2f MiB, fds %+d (seed %u)\n", runs,
        faults, mismatches, (rss1 - rss0) / 1024.0, fds1 - fds0, seed);
    return mismatches == 0 ? 0 : 1;
}
