// Benchmark: many sensors at once, one `tessmark` process per sensor, as on a test rack.
//
// N `sensorsim` processes take and deliver bytes no faster than the line allows (--wire-time), each
// on its own pseudo-terminal named by a link in a fresh folder. N `tessmark update` processes start
// together, one per sensor, each running a whole update: the EEPROM backup at 19200 baud, the
// download of a firmware of 64 KiB of data at 115200 baud, the restore of the job's pages. The
// sensors' lines are independent, so N updates at once should take as long as one: the tool's
// processes only wait for their lines, and their CPU time must leave room for each other.
//
// One line per N: "parallel N=1: wall W s ..." for the single update, then for each larger N
// "parallel N=8: wall/wall1=R cpu/wall=C", R its wall time over the single update's, C the CPU
// time of the tessmark processes (user and system, from wait4; the simulators' CPU is not
// counted) over the wall time. Every update must end with exit status 0 and the sensor holding
// the file's firmware.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/download/srec_writer.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr std::size_t kFirmwareBytes = 64 * 1024;

// Pages 0-15 restored to themselves but page 9, as in the example job; one download (no program
// memory first), a backup before it.
const char* const kJob =
    "[Comment]\r\nComment = \"parallel benchmark\"\r\n\r\n[Page]\r\n"
    "Page 0 = 0\r\nPage 1 = 1\r\nPage 2 = 2\r\nPage 3 = 3\r\nPage 4 = 4\r\nPage 5 = 5\r\n"
    "Page 6 = 6\r\nPage 7 = 7\r\nPage 8 = 8\r\nPage 9 = -1\r\nPage 10 = 10\r\nPage 11 = 11\r\n"
    "Page 12 = 12\r\nPage 13 = 13\r\nPage 14 = 14\r\nPage 15 = 15\r\n\r\n"
    "[Program Memory]\r\nProgram Memory First = 0\r\n\r\n"
    "[EEPROM]\r\nCreate EEPROM Backup = 1\r\n\r\n"
    "[File Names]\r\nP.S Record File = \"progmem.s19\"\r\nS Record File = \"firmware.s19\"\r\n";

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> ReadLines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

double Seconds(const timeval& t) {
    return t.tv_sec + 1e-6 * t.tv_usec;
}

struct Round {
    double wall = 0;
    double cpu = 0;     // all tessmark processes together
    double cpuMax = 0;  // the busiest one
    int failed = 0;
};

// Runs N updates at once against N fresh sensors in `dir`/nN.
Round RunRound(int n, const fs::path& dir, const fs::path& job,
               const std::vector<std::string>& firmware) {
    const fs::path round = dir / ("n" + std::to_string(n));
    fs::create_directories(round);
    std::vector<std::unique_ptr<SensorProcess>> sensors;
    std::vector<fs::path> links;
    std::vector<fs::path> firmwareFiles;
    for (int i = 0; i < n; ++i) {
        links.push_back(round / ("sensor-" + std::to_string(i)));
        firmwareFiles.push_back(round / ("sensor-" + std::to_string(i) + ".s19"));
        sensors.push_back(std::make_unique<SensorProcess>(
            std::vector<std::string>{"--wire-time", "--link", links.back().string(), "--firmware",
                                     firmwareFiles.back().string()}));
    }

    std::vector<pid_t> tools;
    const double wall0 = WallSeconds();
    for (int i = 0; i < n; ++i) {
        const fs::path log = round / ("log-" + std::to_string(i) + ".txt");
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot write " + log.string());
        // Standard error to the log, too: on a terminal the tool would draw its progress line.
        tools.push_back(Spawn(
            {TM_TESSMARK, "update", "--port", links[static_cast<size_t>(i)], "--job", job.string(),
             "--backup", (round / ("backup-" + std::to_string(i) + ".dat")).string()},
            fd, fd));
        ::close(fd);
    }
    Round result;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        int status = 0;
        rusage usage{};
        if (wait4(tools[i], &status, 0, &usage) != tools[i])
            throw std::runtime_error("wait4");
        const double cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
        result.cpu += cpu;
        result.cpuMax = std::max(result.cpuMax, cpu);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++result.failed;
            std::fprintf(stderr, "bench_parallel: update %zu of %d failed (status %d), log %s\n", i,
                         n, status, (round / ("log-" + std::to_string(i) + ".txt")).c_str());
        }
    }
    result.wall = WallSeconds() - wall0;

    // Stopping a sensor writes the records of its last complete download.
    sensors.clear();
    for (int i = 0; i < n; ++i) {
        if (ReadLines(firmwareFiles[static_cast<size_t>(i)]) != firmware) {
            ++result.failed;
            std::fprintf(stderr, "bench_parallel: sensor %d of %d lacks the firmware\n", i, n);
        }
    }
    return result;
}

}  // namespace

// Optional arguments: the numbers of sensors besides the single one (default 8).
int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const int n = std::atoi(argv[i]);
        if (n < 1 || n > 64) {
            std::fprintf(stderr, "usage: bench_parallel [N ...]\n");
            return 2;
        }
        counts.push_back(n);
    }
    if (counts.empty())
        counts = {8};

    const tmtest::ScratchDir scratch("tm-bench-parallel");
    const fs::path dir = scratch.Path();
    // The tools' settings go to the benchmark's folder, never to the user's.
    fs::create_directories(dir / "config");
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

    bool ok = true;
    try {
        const std::vector<std::string> firmware =
            srec::Firmware("FW 8.88", 0x10000, kFirmwareBytes, 32, 8);
        WriteText(dir / "firmware.s19", srec::Text(firmware));
        WriteText(dir / "progmem.s19", srec::Text(srec::Firmware("PM 8.88", 0, 256, 32, 9)));
        WriteText(dir / "job.ini", kJob);

        const Round single = RunRound(1, dir, dir / "job.ini", firmware);
        ok = single.failed == 0;
        std::printf("parallel N=1: %s wall %7.3f s  cpu %6.3f s  cpu/wall=%.3f\n",
                    single.failed == 0 ? "ok    " : "FAILED", single.wall, single.cpu,
                    single.cpu / single.wall);
        std::fflush(stdout);
        for (int n : counts) {
            const Round r = RunRound(n, dir, dir / "job.ini", firmware);
            ok = r.failed == 0 && ok;
            std::printf(
                "parallel N=%d: %s wall %7.3f s  cpu %6.3f s (busiest %.3f s)  "
                "wall/wall1=%.3f cpu/wall=%.3f\n",
                n, r.failed == 0 ? "ok    " : "FAILED", r.wall, r.cpu, r.cpuMax,
                r.wall / single.wall, r.cpu / r.wall);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_parallel: %s\n", e.what());
        ok = false;
    }
    return ok ? 0 : 1;
}
