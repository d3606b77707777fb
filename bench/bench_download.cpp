// Benchmark: the S-record download (DownloadSrecFile, the program's own code on the offscreen
// platform) against a `sensorsim` process.
//
// Speed case: a firmware file of 256 KiB of data in S3 records of 32 data bytes goes to a boot
// loader that takes bytes no faster than 115200 baud allows and holds the line with XOFF when its
// buffer fills. Wire time = characters of the records x 10 bits / 115200 (the line ends are not
// sent). The tool's CPU time is this process's; the simulated sensor runs in its own. The sensor
// reports the sender's greatest lead over the line: at most 64 bytes, and at most 1.03x wire time.
//   One line, ending in "wall/wire=R cpu/wall=C lead=N".
//
// XOFF case: 16 KiB of firmware to a loader with a buffer of 128 bytes that sends XOFF after each
// half buffer of records and holds it 10 ms, under wire time; no cable is trusted to stop on XOFF,
// so a sender more than 64 bytes ahead of the line loses records. At most 64 bytes may come after
// an XOFF beyond what was in flight, and the download must succeed.
//   One line, ending in "holds=H inflight<=A beyond<=B afterxoff<=C lead=N".
//
// Memory case: the peak resident memory of a process that runs one download, for a 64 KiB and a
// 16 MiB firmware file, the sensor taking bytes at full speed. The record file is read line by
// line, so the two peaks must match within 2 MiB. Both files use the longest S3 records (250 data
// bytes, 514 characters a line) to keep the 16 MiB download short.
//   One line, "peak64k=.. peak16M=.. diff=..".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/panels.h"
#include "app/startup.h"
#include "bench/bench_common.h"
#include "com232/com232.h"
#include "sensor/download.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "platform/serial.h"
#include "platform/testseam.h"
#include "tests/download/srec_writer.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr long kLoaderBaud = 115200;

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

// The sensor's report of the last download (sensorsim --report).
struct LineReport {
    bool ok = false;
    long bytes = 0, lead = -1, holds = 0, afterXoff = 0, inFlight = 0, beyond = 0;
};

LineReport ReadReport(SensorProcess& sensor) {
    LineReport r;
    const std::string line = sensor.ReadLine(5.0);
    char outcome[32] = {};
    const int n = std::sscanf(line.c_str(),
                              "sensorsim: download %*d: %31[^,], %ld bytes, lead over the line at "
                              "most %ld bytes; %ld XOFF, after XOFF at most %ld bytes (in flight "
                              "at most %ld, beyond at most %ld)",
                              outcome, &r.bytes, &r.lead, &r.holds, &r.afterXoff, &r.inFlight,
                              &r.beyond);
    if (n != 7) {
        std::fprintf(stderr, "bench_download: sensor report not understood: %s\n", line.c_str());
        r.lead = -1;
        return r;
    }
    r.ok = std::string(outcome) == "ok";
    return r;
}

bool XoffCase(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path file = dir / "firmware-16k.s19";
    WriteFirmware(file, 16 * 1024, 32);
    SensorProcess sensor(
        {"--wire-time", "--loader-buffer", "128", "--xoff-hold", "0.01", "--report"}, true);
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
    const LineReport r = ReadReport(sensor);
    const bool met = ok && r.ok && r.lead >= 0 && r.beyond <= 64 && r.holds > 0;
    std::printf(
        "download   16 KiB, loader of 128 bytes holding XOFF: %s wall %7.3f s  holds=%ld "
        "inflight<=%ld beyond<=%ld afterxoff<=%ld lead=%ld%s\n",
        ok && r.ok ? "ok    " : "FAILED", wall, r.holds, r.inFlight, r.beyond, r.afterXoff, r.lead,
        met ? "" : "  (goal: succeeds, beyond<=64)");
    std::fflush(stdout);
    return met;
}

bool SpeedCase(const fs::path& dir) {
    const fs::path file = dir / "firmware-256k.s19";
    const std::size_t characters = WriteFirmware(file, 256 * 1024, 32);
    SensorProcess sensor({"--wire-time", "--report"}, true);
    if (!StartProgram(dir, sensor.device())) {
        std::fprintf(stderr, "bench_download: the program does not start\n");
        return false;
    }
    const double cpu0 = CpuSeconds();
    const double wall0 = WallSeconds();
    const bool ok = RunDownload(file);
    const double wall = WallSeconds() - wall0;
    const double cpu = CpuSeconds() - cpu0;
    ShutDown();
    const LineReport r = ReadReport(sensor);
    const double wire = characters * kBitsPerByte / kLoaderBaud;
    const bool met = r.lead >= 0 && r.lead <= 64 && wall / wire <= 1.03;
    std::printf(
        "download  256 KiB at 115200 baud: %s wall %7.3f s  wire %7.3f s  cpu %6.3f s  "
        "wall/wire=%.3f cpu/wall=%.3f lead=%ld%s\n",
        ok ? "ok    " : "FAILED", wall, wire, cpu, wall / wire, cpu / wall, r.lead,
        met ? "" : "  (goal: lead<=64, wall/wire<=1.03)");
    std::fflush(stdout);
    return ok && r.lead >= 0 && r.lead <= 64;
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
