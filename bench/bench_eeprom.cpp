// Benchmark: a full EEPROM read-out (512 exchanges) and a full restore (16 pages, every page to
// itself) at 19200 and 115200 baud, against a `sensorsim` process that takes and delivers bytes no
// faster than the line allows. The program's own code runs (ReadEEPROM, SaveEEPROM) on the
// offscreen platform.
//
// Wire time = bytes on the line x 10 bits / baud, plus the fixed pauses of the operation (restore:
// 0.2 s after each page preparation and the 2.0 s wait after the restart). The tool's CPU time is
// this process's (the simulated sensor runs in its own process).
//
// Each read-out is followed by the same read-out from a bare client (bare_client.h) against a
// sensor of its own at the same rate: the least any client can take on this line and machine.
// The two take turns a few times; a summary line per rate compares their medians.
//
// The read-back that ends a restore is timed on its own, from its log line to the restore's last
// progress step, against the wire time of its 512 read exchanges (requests and replies) as the
// read-out counts them; a summary line per rate gives the median of the rounds.
//
// One line per run, ending in "wall/wire=R cpu/wall=C".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/startup.h"
#include "bench/bare_client.h"
#include "bench/bench_common.h"
#include "com232/com232.h"
#include "com232/frames.h"
#include "gui/panels.h"
#include "platform/serial.h"
#include "platform/testseam.h"
#include "sensor/eeprom.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/operator.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

std::uint16_t BaudIndexOf(long baud) {
    for (std::uint16_t i = 0; i < 5; ++i) {
        if (BaudForIndex(i) == baud)
            return i;
    }
    return 1;
}

// Attaches port 1 to a fresh sensor at `baud` and opens it there.
void Attach(const SensorProcess& sensor, long baud) {
    SetComPortDevice(1, sensor.device());
    SensorLink.portNumber = 1;
    SensorLink.baudIndex = BaudIndexOf(baud);
    OpenSensorPort();
}

bool Report(const char* what, long baud, double wall, double wire, double cpu, bool ok) {
    std::printf(
        "%-9s %6ld baud: %s wall %7.3f s  wire %7.3f s  cpu %6.3f s  wall/wire=%.3f "
        "cpu/wall=%.3f\n",
        what, baud, ok ? "ok    " : "FAILED", wall, wire, cpu, wall / wire, cpu / wall);
    std::fflush(stdout);
    return ok;
}

struct Timing {
    double wall = 0;
    double cpu = 0;
    bool ok = false;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One read-out by the program against a fresh sensor at `baud`.
Timing ToolReadOut(long baud, const fs::path& dir) {
    SensorProcess sensor({"--baud", std::to_string(baud), "--wire-time", "--eeprom",
                          (dir / ("sensor-" + std::to_string(baud) + ".dat")).string()});
    Attach(sensor, baud);
    BackupPath = (dir / ("backup-" + std::to_string(baud) + ".dat")).string();
    const std::size_t logBefore = StatusLogText().size();
    Timing t;
    const double cpu0 = CpuSeconds();
    const double wall0 = WallSeconds();
    ReadEEPROM();
    t.wall = WallSeconds() - wall0;
    t.cpu = CpuSeconds() - cpu0;
    t.ok = LinkOk == 1 && StatusLogText().size() > logBefore;
    return t;
}

// The same read-out by the bare client, against a sensor of its own at the same rate.
Timing BareClientReadOut(long baud) {
    SensorProcess sensor({"--baud", std::to_string(baud), "--wire-time"});
    Timing t;
    const double cpu0 = CpuSeconds();
    const double wall0 = WallSeconds();
    t.ok = BareReadOut(sensor.device(), baud == 115200 ? B115200 : B19200);
    t.wall = WallSeconds() - wall0;
    t.cpu = CpuSeconds() - cpu0;
    return t;
}

// The program and the bare client take turns, `rounds` times, so that what the machine does
// meanwhile falls on both; the summary compares their medians.
bool ReadOutCase(long baud, const fs::path& dir, int rounds) {
    const double wire = READ_CHUNKS * 2 * FRAME_BYTES * kBitsPerByte / baud;
    std::vector<double> toolWall, toolCpu, bareWall, bareCpu;
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
        const Timing tool = ToolReadOut(baud, dir);
        ok = Report("read-out", baud, tool.wall, wire, tool.cpu, tool.ok) && ok;
        const Timing bare = BareClientReadOut(baud);
        ok = Report("bare", baud, bare.wall, wire, bare.cpu, bare.ok) && ok;
        toolWall.push_back(tool.wall);
        toolCpu.push_back(tool.cpu / tool.wall);
        bareWall.push_back(bare.wall);
        bareCpu.push_back(bare.cpu / bare.wall);
    }
    const double tool = Median(toolWall) / wire;
    const double bare = Median(bareWall) / wire;
    std::printf(
        "read-out  %6ld baud: median of %d: tool wall/wire=%.3f bare wall/wire=%.3f "
        "difference=%+.3f tool cpu/wall=%.3f bare cpu/wall=%.3f\n",
        baud, rounds, tool, bare, tool - bare, Median(toolCpu), Median(bareCpu));
    std::fflush(stdout);
    return ok;
}

// A backup file for a restore that runs without a read-out before it.
void WriteBackupFile(long baud, const fs::path& dir) {
    EepromCells cells{};
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<std::uint16_t>(i * 7);
    EepromImage = cells;
    BackupPath = (dir / ("backup-" + std::to_string(baud) + ".dat")).string();
    std::string why;
    StoreBackupFile(why);
}

bool RestoreCase(long baud, const fs::path& dir) {
    SensorProcess sensor({"--baud", std::to_string(baud), "--wire-time", "--eeprom",
                          (dir / ("sensor-" + std::to_string(baud) + ".dat")).string()});
    Attach(sensor, baud);
    BackupPath = (dir / ("backup-" + std::to_string(baud) + ".dat")).string();
    for (std::size_t i = 0; i < 16; ++i) FirmwareJob.PageTable[i] = static_cast<std::int32_t>(i);
    const double cpu0 = CpuSeconds();
    const double wall0 = WallSeconds();
    SaveEEPROM();
    const double wall = WallSeconds() - wall0;
    const double cpu = CpuSeconds() - cpu0;
    // Prepares, writes, the read-back's requests and the restart.
    const double frames = EEPROM_PAGES * (1 + PAGE_CHUNKS) + READ_CHUNKS + 1;
    const double wire = frames * 2 * FRAME_BYTES * kBitsPerByte / baud +
                        EEPROM_PAGES * PAGE_PREPARE_PAUSE_S + RESTORE_SETTLE_S;
    return Report("restore", baud, wall, wire, cpu, LinkOk == 1);
}

// Forwards everything to the program's operator and notes when the read-back begins (its log
// line) and ends (the restore's last progress step, which comes after its last read).
class ReadBackClock final : public Operator {
  public:
    explicit ReadBackClock(Operator& inner) : inner_(inner) {}

    void Log(const std::string& text) override {
        if (text.find("Reading back") != std::string::npos) {
            start = WallSeconds();
            cpuStart = CpuSeconds();
        }
        inner_.Log(text);
    }
    void Progress(int done, int total) override {
        if (total > 1 && done == total && start >= 0) {
            end = WallSeconds();
            cpuEnd = CpuSeconds();
        }
        inner_.Progress(done, total);
    }
    void LetEventsRun() override { inner_.LetEventsRun(); }
    FileChoice ChooseFile(FileKind kind) override { return inner_.ChooseFile(kind); }
    bool ConfirmExistingFile() override { return inner_.ConfirmExistingFile(); }
    void ChosenLink(int& port, int& baudIndex) override { inner_.ChosenLink(port, baudIndex); }
    bool ChoicesKnownAhead() const override { return inner_.ChoicesKnownAhead(); }
    void BackupPathShown(const std::string& path) override { inner_.BackupPathShown(path); }
    void JobRead() override { inner_.JobRead(); }
    void JobChanged() override { inner_.JobChanged(); }

    double start = -1, end = -1, cpuStart = 0, cpuEnd = 0;

  private:
    Operator& inner_;
};

// Restores of all 16 pages, each page to itself, `rounds` times; each times its read-back.
bool ReadBackCase(long baud, const fs::path& dir, int rounds) {
    const double wire = EEPROM_PAGES * PAGE_CHUNKS * 2 * FRAME_BYTES * kBitsPerByte / baud;
    std::vector<double> walls;
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
        SensorProcess sensor({"--baud", std::to_string(baud), "--wire-time", "--eeprom",
                              (dir / ("sensor-" + std::to_string(baud) + ".dat")).string()});
        Attach(sensor, baud);
        BackupPath = (dir / ("backup-" + std::to_string(baud) + ".dat")).string();
        for (std::size_t i = 0; i < 16; ++i)
            FirmwareJob.PageTable[i] = static_cast<std::int32_t>(i);
        Operator& program = Op();
        ReadBackClock clock(program);
        UseOperator(&clock);
        SaveEEPROM();
        UseOperator(&program);
        const bool timed = clock.start >= 0 && clock.end > clock.start;
        const double wall = timed ? clock.end - clock.start : 0;
        ok = Report("read-back", baud, wall, wire, clock.cpuEnd - clock.cpuStart,
                    timed && LinkOk == 1) &&
             ok;
        walls.push_back(wall);
    }
    std::printf("read-back %6ld baud: median of %d: wall/wire=%.3f\n", baud, rounds,
                Median(walls) / wire);
    std::fflush(stdout);
    return ok;
}

}  // namespace

// Optional arguments pick cases: "read-out", "restore", "read-back", baud rates ("19200",
// "115200"), and "--rounds N", the read-outs of each side and the read-backs at each rate
// (default 5).
int main(int argc, char** argv) {
    std::vector<std::string> kinds;
    std::vector<long> bauds;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            rounds = std::atoi(argv[++i]);
        } else if (arg == "read-out" || arg == "restore" || arg == "read-back") {
            kinds.push_back(arg);
        } else if (std::atol(arg.c_str()) > 0) {
            bauds.push_back(std::atol(arg.c_str()));
        } else {
            std::fprintf(stderr,
                         "usage: bench_eeprom [read-out] [restore] [read-back] [baud ...] "
                         "[--rounds N]\n");
            return 2;
        }
    }
    if (kinds.empty())
        kinds = {"read-out", "restore", "read-back"};
    if (bauds.empty())
        bauds = {19200, 115200};

    const tmtest::ScratchDir scratch("tm-bench-eeprom");
    const fs::path dir = scratch.Path();
    fs::create_directories(dir / "config");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

    // Start-up finds no sensor on port 1; each case attaches its own.
    SetComPortDevice(1, (dir / "no-device").string());
    testseam::QueuePopups(true);
    int appArgc = 1;
    char name[] = "TessmarkV40";
    char* appArgv[] = {name, nullptr};
    if (StartUp(appArgc, appArgv, TM_RESOURCE_FILE) != 0) {
        std::fprintf(stderr, "bench_eeprom: the program does not start\n");
        return 1;
    }
    bool ok = true;
    for (long baud : bauds) {
        // The restore writes back the file of the read-out at the same rate, or one of its own.
        for (const std::string& kind : kinds) {
            if (kind != "read-out" &&
                !fs::exists(dir / ("backup-" + std::to_string(baud) + ".dat")))
                WriteBackupFile(baud, dir);
            if (kind == "read-out")
                ok = ReadOutCase(baud, dir, rounds) && ok;
            else if (kind == "restore")
                ok = RestoreCase(baud, dir) && ok;
            else
                ok = ReadBackCase(baud, dir, rounds) && ok;
        }
    }
    ShutDown();
    return ok ? 0 : 1;
}
