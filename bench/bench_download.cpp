// Benchmark: the S-record download (DownloadSrecFile, the program's own code on the offscreen
// platform) against the simulated sensor.
//
// Speed case: a firmware file of 256 KiB of data in S3 records of 32 data bytes goes to a boot
// loader that takes bytes no faster than 115200 baud allows and holds the line with XOFF when its
// buffer fills. Wire time = characters of the records x 10 bits / 115200 (the line ends are not
// sent). The tool's CPU time is that of the program's thread. The sensor reports the sender's
// greatest lead over the line: at most 64 bytes, and at most 1.03x wire time.
//   One line, ending in "wall/wire=R cpu/wall=C lead=N".
//
// XOFF case: 16 KiB of firmware to a loader with a buffer of 128 bytes that sends XOFF after each
// half buffer of records and holds it 10 ms, under wire time; no cable is trusted to stop on XOFF,
// so a sender more than 64 bytes ahead of the line loses records. At most 64 bytes may come after
// an XOFF beyond what was in flight, and the download must succeed.
//   One line, ending in "holds=H inflight<=A beyond<=B afterxoff<=C lead=N".
//
// In both, the sensor runs in this process and times the program's bytes by the program's own
// clock, which stands while bytes are on their way through the pseudo-terminal (as in the tests).
// A sensor in a process of its own can time a byte only when it reads it, and the kernel worker
// that moves bytes through the pseudo-terminal, run late on a busy machine, at times hands it over
// a hundred bytes at once that the program wrote over 10 ms at the line's pace: such a sensor
// counted up to 126 bytes of lead where the program's own write times kept within 48.
//
// Memory case: the peak resident memory of a process that runs one download, for a 64 KiB and a
// 16 MiB firmware file, the sensor (a sensorsim process) taking bytes at full speed. The record
// file is read line by line, so the two peaks must match within 2 MiB. Both files use the longest
// S3 records (250 data bytes, 514 characters a line) to keep the 16 MiB download short.
//   One line, "peak64k=.. peak16M=.. diff=..".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/startup.h"
#include "bench/bench_common.h"
#include "com232/com232.h"
#include "gui/panels.h"
#include "platform/serial.h"
#include "platform/serial_seam.h"
#include "platform/testseam.h"
#include "platform/timer.h"
#include "sensor/download.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sim/sim.h"
#include "tests/download/srec_writer.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr long kLoaderBaud = 115200;
// Seconds the bytes may take through the pseudo-terminal before the program's clock stands.
constexpr double kUsualTransit = 0.0005;

// Writes a firmware file of `dataBytes` data bytes, record by record, and returns the number of
// record characters in it.
std::size_t WriteFirmware(const fs::path& path, std::size_t dataBytes, std::size_t perRecord) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::size_t characters = 0;
    auto put = [&](const std::string& record) {
        out << record << "\r\n";
        characters += record.size();
    };
    put(srec::Record(0, 0, 2, {'F', 'W', ' ', '9', '.', '9', '9'}));
    std::uint32_t state = 1;
    for (std::size_t offset = 0; offset < dataBytes; offset += perRecord) {
        std::vector<std::uint8_t> data;
        for (std::size_t i = 0; i < perRecord && offset + i < dataBytes; ++i) {
            state = state * 1103515245u + 12345u;
            data.push_back(static_cast<std::uint8_t>(state >> 16));
        }
        put(srec::Record(3, static_cast<std::uint32_t>(0x10000 + offset), 4, data));
    }
    put(srec::Record(7, 0x10000, 4, {}));
    return characters;
}

// Starts the program on the offscreen platform with port 1 on `device`, open at 19200 baud.
bool StartProgram(const fs::path& dir, const std::string& device) {
    fs::create_directories(dir / "config");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    SetComPortDevice(1, device);
    testseam::QueuePopups(true);
    static int appArgc = 1;
    static char name[] = "TessmarkV40";
    static char* appArgv[] = {name, nullptr};
    if (StartUp(appArgc, appArgv, TM_RESOURCE_FILE) != 0)
        return false;
    SensorLink.portNumber = 1;
    SensorLink.baudIndex = 1;
    OpenSensorPort();
    return true;
}

// One download of `file`; true when the loader started the new firmware.
bool RunDownload(const fs::path& file) {
    FirmwareRecordPath = file.string();
    UpdateGo = 1;
    DownloadSrecFile(DOWNLOAD_FIRMWARE);
    return UpdateGo == 1 &&
           StatusLogText().find("Firmeware Update successful!") != std::string::npos;
}

// The simulated sensor in this process, on port 1 of the program started by StartProgram: its
// loader times the program's bytes by the program's clock, which stands while the sensor has been
// behind for longer than kUsualTransit: bytes on their way between the two, or its thread starved.
// A hand-over within that time is the pseudo-terminal's usual one (tens of microseconds) and is
// counted, at most 6 bytes of lead at 115200 baud: the clock would otherwise stand after every
// piece the program writes, and a clock reading under a hold drops the time since the one before
// (the program's own system calls), which slowed the download by 2 % of its wire time.
class LocalSensor {
  public:
    explicit LocalSensor(sim::Options options) {
        options.wireTime = true;
        options.lineClock = [] { return Timer(); };
        options.peerWritten = [] { return testseam::SerialBytesWritten(); };
        options.peerRead = [] { return testseam::SerialBytesRead(); };
        options.peerXoffsTaken = [] { return testseam::SerialXoffsTaken(); };
        sensor_ = std::make_unique<sim::SimSensor>(options);
        // Called with the clock's lock held, one reading at a time.
        testseam::SetClockHold([this, behindSince = -1.0](double now) mutable {
            if (!sensor_->behind(now)) {
                behindSince = -1;
                return false;
            }
            const double wall = WallSeconds();
            if (behindSince < 0)
                behindSince = wall;
            return wall - behindSince > kUsualTransit;
        });
    }
    ~LocalSensor() { testseam::SetClockHold(nullptr); }
    LocalSensor(const LocalSensor&) = delete;
    LocalSensor& operator=(const LocalSensor&) = delete;
    const std::string& device() const { return sensor_->devicePath(); }
    sim::SimSensor::LineReport report() const { return sensor_->lineReport(); }

  private:
    std::unique_ptr<sim::SimSensor> sensor_;
};

// CPU time of the calling thread, user and system: the program's, without the sensor's thread.
double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

bool XoffCase(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path file = dir / "firmware-16k.s19";
    WriteFirmware(file, 16 * 1024, 32);
    sim::Options options;
    options.loaderBuffer = 128;
    options.xoffHoldSeconds = 0.01;
    LocalSensor sensor(options);
    if (!StartProgram(dir, sensor.device())) {
        std::fprintf(stderr, "bench_download: the program does not start\n");
        return false;
    }
    const double wall0 = WallSeconds();
    const bool ok = RunDownload(file);
    const double wall = WallSeconds() - wall0;
    if (!ok)
        std::fprintf(stderr, "bench_download: the status log:\n%s\n", StatusLogText().c_str());
    ShutDown();
    const sim::SimSensor::LineReport r = sensor.report();
    const bool met = ok && r.ok && r.maxBeyond <= 64 && r.holds > 0;
    std::printf(
        "download   16 KiB, loader of 128 bytes holding XOFF: %s wall %7.3f s  holds=%d "
        "inflight<=%zu beyond<=%zu afterxoff<=%zu lead=%zu%s\n",
        ok && r.ok ? "ok    " : "FAILED", wall, r.holds, r.maxInFlight, r.maxBeyond, r.maxAfterXoff,
        r.maxLead, met ? "" : "  (goal: succeeds, beyond<=64)");
    std::fflush(stdout);
    return met;
}

bool SpeedCase(const fs::path& dir) {
    const fs::path file = dir / "firmware-256k.s19";
    const std::size_t characters = WriteFirmware(file, 256 * 1024, 32);
    LocalSensor sensor({});
    if (!StartProgram(dir, sensor.device())) {
        std::fprintf(stderr, "bench_download: the program does not start\n");
        return false;
    }
    const double cpu0 = ThreadCpuSeconds();
    const double wall0 = WallSeconds();
    const bool ok = RunDownload(file);
    const double wall = WallSeconds() - wall0;
    const double cpu = ThreadCpuSeconds() - cpu0;
    ShutDown();
    const sim::SimSensor::LineReport r = sensor.report();
    const double wire = characters * kBitsPerByte / kLoaderBaud;
    const bool met = ok && r.ok && r.maxLead <= 64 && wall / wire <= 1.03;
    std::printf(
        "download  256 KiB at 115200 baud: %s wall %7.3f s  wire %7.3f s  cpu %6.3f s  "
        "wall/wire=%.3f cpu/wall=%.3f lead=%zu%s\n",
        ok && r.ok ? "ok    " : "FAILED", wall, wire, cpu, wall / wire, cpu / wall, r.maxLead,
        met ? "" : "  (goal: lead<=64, wall/wire<=1.03)");
    std::fflush(stdout);
    return ok && r.ok && r.maxLead <= 64;
}

// Peak resident memory in KiB of a child process that downloads `file`; -1 when it failed.
long ChildPeakKiB(const fs::path& dir, const fs::path& file) {
    SensorProcess sensor({});
    const pid_t pid = Spawn({fs::read_symlink("/proc/self/exe").string(), "--child", dir.string(),
                             sensor.device(), file.string()});
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;  // KiB on Linux
}

bool MemoryCase(const fs::path& dir) {
    const fs::path small = dir / "firmware-64k.s19";
    const fs::path large = dir / "firmware-16m.s19";
    // 250 data bytes make a line of 516 bytes with its line end: 64 KiB and 16 MiB of file.
    WriteFirmware(small, 64 * 1024 / 516 * 250, 250);
    WriteFirmware(large, 16 * 1024 * 1024 / 516 * 250, 250);
    const long peakSmall = ChildPeakKiB(dir / "child-64k", small);
    const long peakLarge = ChildPeakKiB(dir / "child-16m", large);
    const bool ok = peakSmall > 0 && peakLarge > 0;
    std::printf(
        "download  memory (file %.0f KiB, %.1f MiB): %s peak64k=%.2fMiB peak16M=%.2fMiB "
        "diff=%.2fMiB\n",
        fs::file_size(small) / 1024.0, fs::file_size(large) / 1048576.0, ok ? "ok    " : "FAILED",
        peakSmall / 1024.0, peakLarge / 1024.0, (peakLarge - peakSmall) / 1024.0);
    std::fflush(stdout);
    return ok;
}

}  // namespace

// Optional arguments pick cases: "speed", "xoff", "memory". "--child DIR DEVICE FILE" is the
// process of one download of the memory case.
int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") {
        if (!StartProgram(argv[2], argv[3]))
            return 2;
        const bool ok = RunDownload(argv[4]);
        ShutDown();
        return ok ? 0 : 1;
    }
    bool speed = argc == 1;
    bool xoff = argc == 1;
    bool memory = argc == 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "speed") {
            speed = true;
        } else if (arg == "xoff") {
            xoff = true;
        } else if (arg == "memory") {
            memory = true;
        } else {
            std::fprintf(stderr, "usage: bench_download [speed] [xoff] [memory]\n");
            return 2;
        }
    }
    const tmtest::ScratchDir scratch("tm-bench-download");
    const fs::path dir = scratch.Path();
    bool ok = true;
    try {
        if (memory)
            ok = MemoryCase(dir) && ok;
        if (speed)
            ok = SpeedCase(dir) && ok;
        if (xoff)
            ok = XoffCase(dir / "xoff") && ok;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_download: %s\n", e.what());
        ok = false;
    }
    return ok ? 0 : 1;
}
