// Benchmark: the line held from an update's first byte to its last. 20 whole updates by
// `tessmark update` (program memory first, backup, firmware, restore, reconnect) against a fresh
// sensorsim process each, without wire time; meanwhile this process, as another program on the
// bench would (a terminal program, a modem prober), tries every millisecond to take the device:
// it opens it and locks it, and lets it go at once.
//
// The tries start once tessmark has shown the sensor's identification (its connect holds the
// port) and end with the process. Only a take between two refused tries counts: one there means
// the line was free in the middle of the update. A take after the last refusal is the device free
// after tessmark let it go at its end, which is as it should be.
//
// One line: "port held: N updates, T tries while they held the line, G got it (bound 0), median
// update S s".
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "tests/download/srec_writer.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using bench::SensorProcess;
using bench::Spawn;
using bench::WallSeconds;

namespace {

constexpr int kUpdates = 20;

const char* const kJob =
    "[Comment]\r\nComment = \"port benchmark\"\r\n\r\n[Page]\r\n"
    "Page 0 = 0\r\nPage 1 = 1\r\nPage 2 = 2\r\nPage 3 = 3\r\nPage 4 = 4\r\nPage 5 = 5\r\n"
    "Page 6 = 6\r\nPage 7 = 7\r\nPage 8 = 8\r\nPage 9 = 9\r\nPage 10 = 10\r\nPage 11 = 11\r\n"
    "Page 12 = 12\r\nPage 13 = 13\r\nPage 14 = 14\r\nPage 15 = 15\r\n\r\n"
    "[Program Memory]\r\nProgram Memory First = 1\r\n\r\n"
    "[EEPROM]\r\nCreate EEPROM Backup = 1\r\n\r\n"
    "[File Names]\r\nP.S Record File = \"progmem.s19\"\r\nS Record File = \"firmware.s19\"\r\n";

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Another program takes the device: it opens it and locks it, and lets it go at once.
bool TakeDevice(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
}

// Whether `path` holds `text` (tessmark's log, read whole: it is small).
bool Holds(const fs::path& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), {}};
    return all.find(text) != std::string::npos;
}

struct Run {
    double seconds = 0;
    int tries = 0;  // between the first and the last refused try
    int got = 0;    // takes between two refused tries
};

// One update by tessmark with a competitor in this process; throws when tessmark fails.
Run OneUpdate(const fs::path& dir, int n) {
    const fs::path link = dir / ("sensor-" + std::to_string(n));
    SensorProcess sensor({"--link", link.string(), "--firmware", (dir / "sensor.s19").string()});
    const fs::path log = dir / ("update-" + std::to_string(n) + ".txt");
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + log.string());
    const double wall0 = WallSeconds();
    const pid_t pid = Spawn(
        {TM_TESSMARK, "update", "--port", sensor.device(), "--job", (dir / "job.ini").string(),
         "--backup", (dir / ("backup-" + std::to_string(n) + ".dat")).string()},
        fd, fd);
    ::close(fd);
    std::vector<bool> takes;  // each try in order: true when it got the line
    int status = 0;
    bool connected = false;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (!connected)
            connected = Holds(log, "TESSMARK");
        else
            takes.push_back(TakeDevice(sensor.device()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Run run;
    run.seconds = WallSeconds() - wall0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(log, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        throw std::runtime_error("tessmark update failed (status " + std::to_string(status) +
                                 "); its log:\n" + text);
    }
    const auto first = std::find(takes.begin(), takes.end(), false);
    const auto last = std::find(takes.rbegin(), takes.rend(), false).base();
    if (first < last) {
        run.tries = static_cast<int>(last - first);
        run.got = static_cast<int>(std::count(first, last, true));
    }
    return run;
}

}  // namespace

int main() {
    try {
        tmtest::ScratchDir scratch("bench-port");
        const fs::path dir = scratch.Path();
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        WriteText(dir / "job.ini", kJob);
        WriteText(dir / "firmware.s19",
                  srec::Text(srec::Firmware("FW 8.88", 0x10000, 16 * 1024, 32, 8)));
        WriteText(dir / "progmem.s19", srec::Text(srec::Firmware("PM 8.88", 0, 256, 32, 9)));
        int tries = 0;
        int got = 0;
        std::vector<double> seconds;
        for (int n = 0; n < kUpdates; ++n) {
            const Run run = OneUpdate(dir, n);
            tries += run.tries;
            got += run.got;
            seconds.push_back(run.seconds);
        }
        std::sort(seconds.begin(), seconds.end());
        std::printf(
            "port held: %d updates, %d tries while they held the line, %d got it (bound 0), "
            "median update %.2f s\n",
            kUpdates, tries, got, seconds[seconds.size() / 2]);
        return got == 0 && tries > 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_port: %s\n", e.what());
        return 1;
    }
}
