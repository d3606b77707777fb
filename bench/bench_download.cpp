// Benchmark: the S-record download (DownloadSrecFile, the program's own code on the offscreen
// platform) against a `sensorsim` process.
//
// Speed case: a firmware file of 256 KiB of data in S3 records of 32 data bytes goes to a boot
// loader that takes bytes no faster than 115200 baud allows and holds the line with XOFF when its
// buffer fills. Wire time = characters of the records x 10 bits / 115200 (the line ends are not
// sent). The tool's CPU time is this process's; the simulated sensor runs in its own.
//   One line, ending in "wall/wire=R cpu/wall=C".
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

bool SpeedCase(const fs::path& dir) {
    const fs::path file = dir / "firmware-256k.s19";
    const std::size_t characters = WriteFirmware(file, 256 * 1024, 32);
    SensorProcess sensor({"--wire-time"});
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
    const double wire = characters * kBitsPerByte / kLoaderBaud;
    std::printf(
        "download  256 KiB at 115200 baud: %s wall %7.3f s  wire %7.3f s  cpu %6.3f s  "
        "wall/wire=%.3f cpu/wall=%.3f\n",
        ok ? "ok    " : "FAILED", wall, wire, cpu, wall / wire, cpu / wall);
    std::fflush(stdout);
    return ok;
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

// Optional arguments pick cases: "speed", "memory". "--child DIR DEVICE FILE" is the process of
// one download of the memory case.
int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") {
        if (!StartProgram(argv[2], argv[3]))
            return 2;
        const bool ok = RunDownload(argv[4]);
        ShutDown();
        return ok ? 0 : 1;
    }
    bool speed = argc == 1;
    bool memory = argc == 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "speed") {
            speed = true;
        } else if (arg == "memory") {
            memory = true;
        } else {
            std::fprintf(stderr, "usage: bench_download [speed] [memory]\n");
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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_download: %s\n", e.what());
        ok = false;
    }
    return ok ? 0 : 1;
}
