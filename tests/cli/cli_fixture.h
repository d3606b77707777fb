// The fixture of the command-line tests: the real `tessmark` binary in a process of its own,
// without a display and without the resource file, against the simulated sensor on a
// pseudo-terminal in the test's process; and the texts and files those tests compare with.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/sim.h"
#include "tests/download/srec_writer.h"
#include "tests/support/clock_lease.h"
#include "tests/support/text_checks.h"
#include "tests/support/update_cuts.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Cells = std::array<std::uint16_t, sim::kEepromCells>;
using PageTable = std::array<int, 16>;

const std::string kReadStart = "\nEEPROM data will be read from sensor.\n";
const std::string kReadSuccess = " \nSuccess! \nBackup File has been created! \n";
const std::string kReadFailure = " \nFailure! \nNo Backup File has been created! \n";
const std::string kUpdateRefused =
    " \nFailure! \nNo Backup File has been created! \nFirmeware Update aborted!";
const std::string kFailed = " \n\nFirmeware Update failed! \n";
const std::string kReadRefused =
    " \nFailure! \nNo Backup File has been created! \nEEPROM Backup will not be done! \n";
const std::string kRestoreStart = "\nEEPROM data will be send to sensor.\n";
const std::string kRestoreSuccess = " \nSuccess! \nBackup File has been saved to EEPROM!\n";
const std::string kRestoreFailure = " \nFailure! \nBackup File has not been saved to EEPROM!\n";
const std::string kSuccessful = " \n\nFirmeware Update successful! \n";
const std::string kAborted = "Firmeware Update aborted!";
const std::string kConnectionFailure = "CONNECTION FAILURE \n";
const std::string kFileReadOk = "\nFile read OK! \nPress ARM TESSMARK to start firmware update.\n";
const std::string kNoIniFile = "\nATTENTION! \nNo IniFile was choosen!\n";
const std::string kReadBack = "\nReading back the written pages.\n";
const std::string kLinkFailure =
    " \nFailure! \nError occured while creating EEPROM backup! \nPlease verify sensor power "
    "supply, connection cables and comport settings! \nTry to establish connection again! \nSEE "
    "MANUAL!!!\n";

// The sensor's identification as the simulated sensor words it (36 bytes ending in CR LF), and
// the line feed the connect appends.
std::string IdLine(const std::string& version) {
    std::string text = "TESSMARK V4.0 SN:00012345 FW:" + version;
    text.resize(34, ' ');
    return text + "\r\n\n";
}

Cells Distinct(unsigned seed) {
    Cells cells{};
    for (std::size_t i = 0; i < cells.size(); ++i)
        cells[i] = static_cast<std::uint16_t>((i * 40503u + seed) & 0xFFFF);
    return cells;
}

// The backup file's layout, written here from its description: line o holds the cell at offset o
// of pages 0..15, each right-aligned in 10 characters, tab-separated, CR LF.
std::string BackupText(const Cells& cells) {
    std::string text;
    char field[16];
    for (int line = 0; line < 256; ++line) {
        for (int page = 0; page < 16; ++page) {
            std::snprintf(field, sizeof field, "%s%10u", page > 0 ? "\t" : "",
                          unsigned(cells[std::size_t(256 * page + line)]));
            text += field;
        }
        text += "\r\n";
    }
    return text;
}

std::string JobText(int programMemoryFirst, int createBackup, const PageTable& pages) {
    std::string text = "[Comment]\r\nComment = \"cli job\"\r\n\r\n[Page]\r\n";
    for (int i = 0; i < 16; ++i)
        text += "Page " + std::to_string(i) + " = " + std::to_string(pages[i]) + "\r\n";
    text += "\r\n[Program Memory]\r\nProgram Memory First = " + std::to_string(programMemoryFirst) +
            "\r\n\r\n[EEPROM]\r\nCreate EEPROM Backup = " + std::to_string(createBackup) +
            "\r\n\r\n[File Names]\r\nP.S Record File = \"progmem.s19\"\r\n"
            "S Record File = \"firmware.s19\"\r\n\r\n";
    return text;
}

// The test's simulated sensor, which the clock lease's thread asks whether it is behind while the
// test replaces or removes it.
class SensorSlot {
  public:
    SensorSlot& operator=(std::unique_ptr<sim::SimSensor> next) {
        std::unique_ptr<sim::SimSensor> old;
        {
            std::lock_guard lock(mu_);
            old = std::exchange(sensor_, std::move(next));
        }
        return *this;
    }
    void reset() { *this = nullptr; }
    sim::SimSensor* get() const { return sensor_.get(); }
    sim::SimSensor* operator->() const { return sensor_.get(); }
    sim::SimSensor& operator*() const { return *sensor_; }
    explicit operator bool() const { return sensor_ != nullptr; }
    // True while the sensor is behind its own schedule; `clockNow` as sim::SimSensor::behind.
    bool behind(double clockNow) const {
        std::lock_guard lock(mu_);
        return sensor_ && sensor_->behind(clockNow);
    }

  private:
    mutable std::mutex mu_;
    std::unique_ptr<sim::SimSensor> sensor_;
};

struct Result {
    int exit = -1;  // the exit status, or 128 + the signal that ended the process
    std::string out;
    std::string err;
};

class CliTest : public ::testing::Test {
  protected:
    // One copy of the program in a folder of its own: no resource file lies beside it.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/tm-cli-bin-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        binDir_ = pattern;
        program_ = binDir_ / "tessmark";
        fs::copy_file(TESSMARK_PATH, program_);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(binDir_, ec);
    }

    void SetUp() override {
        char pattern[] = "/tmp/tm-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "config");
        dataHome = PathIn("data");
        lender_ = std::make_unique<tmtest::ClockLender>(
            PathIn("clock-lease"), [this](double now) { return holdClock_ || sensor.behind(now); });
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // The sensor first: its thread reads the lent clock from the lease's page.
        sensor.reset();
        lender_.reset();
        std::error_code ec;
        // A failed test leaves its folder (output, record, store) for a look, and says where.
        if (HasFailure())
            std::fprintf(stderr, "the test's folder is kept: %s\n", dir_.c_str());
        else
            fs::remove_all(dir_, ec);
    }

    pid_t Pid() const { return pid_; }
    // True while the program started last has not ended (its end is left for Finish to collect).
    bool Running() const {
        siginfo_t info{};
        return pid_ > 0 && waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    // Makes the program's clock stand as if the simulated sensor were starved, until released.
    void HoldProgramClock(bool hold) { holdClock_ = hold; }
    std::string PathIn(const std::string& name) const { return (dir_ / name).string(); }

    // The simulated sensor behind the link "sensor" in the test's folder.
    void StartSensor(sim::Options options = {}) {
        options.linkPath = PathIn("sensor");
        // The sensor keeps time on the program's lent clock: a starved simulator thread does not
        // find the pause within a request it is still reading, or its own reply, long. (Its
        // loader times the program's bytes on the line by real time, as a line would.)
        options.testClock = [&page = lender_->Page()] { return tmtest::LentSeconds(page); };
        sensor = std::make_unique<sim::SimSensor>(options);
    }
    std::string SensorPath() const { return PathIn("sensor"); }

    // Gives the sensor's link port number `n` in the program's settings.
    void SetPortSetting(int n) {
        fs::create_directories(dir_ / "config" / "TessmarkV40");
        WriteFile(dir_ / "config" / "TessmarkV40" / "TessmarkV40.conf",
                  "[Ports]\n" + std::to_string(n) + "=" + SensorPath() + "\n");
    }

    // Writes the job and its record files into the test's folder; returns the job's path.
    std::string WriteJob(int programMemoryFirst, int createBackup, const PageTable& pages) {
        WriteFile(PathIn("progmem.s19"), srec::Text(programMemory));
        WriteFile(PathIn("firmware.s19"), srec::Text(firmware));
        WriteFile(PathIn("IniFile.ini"), JobText(programMemoryFirst, createBackup, pages));
        return PathIn("IniFile.ini");
    }

    // Starts the program with `args`: no display, no platform plugin chosen, the settings in the
    // test's folder, standard output into a file or onto `outFd`, standard error into a file or
    // onto `errFd`; `outFd` kClosed: the program starts with standard output closed.
    static constexpr int kClosed = -2;
    void Start(const std::vector<std::string>& args, int errFd = -1, int outFd = -1) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" &&
                name != "XDG_CONFIG_HOME" && name != "XDG_DATA_HOME")
                env.push_back(entry);
        }
        env.push_back("XDG_CONFIG_HOME=" + PathIn("config"));
        env.push_back("XDG_DATA_HOME=" + dataHome);
        // The program's clock stands while the simulated sensor is starved (see clock_lease.h).
        env.push_back(std::string(tmtest::kClockLeaseVariable) + "=" + PathIn("clock-lease"));
        std::vector<std::string> argv = {program_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Everything the child needs is made before the fork: after it, only calls that are
        // safe in a copy of a threaded process.
        std::vector<char*> argp;
        for (std::string& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = PathIn("stdout");
        const std::string err = PathIn("stderr");
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int o = outFd >= 0 ? outFd
                          : outFd == kClosed
                              ? open("/dev/null", O_WRONLY)
                              : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e =
                errFd >= 0 ? errFd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || o < 0 || e < 0)
                _exit(126);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            if (outFd == kClosed)
                close(1);
            execve(argp[0], argp.data(), envp.data());
            _exit(127);
        }
    }

    // What the program wrote to standard output so far.
    std::string OutputSoFar() const { return ReadFile(PathIn("stdout")); }

    // How long a test waits in real time for a program that makes no end: a guard against a hang,
    // not a measure of speed (a busy machine may take minutes over what takes seconds alone).
    static constexpr double kHangGuardS = 240;

    // Waits until `reached` returns true, or the program has ended, or the hang guard runs out;
    // returns `reached()`.
    template <class Reached>
    bool WaitWhileRunning(Reached reached) {
        const auto guard =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangGuardS);
        while (!reached() && Running() && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return reached();
    }

    // Waits for the program to end (at most `limitS`; then it is killed and the test fails).
    // `usage`, when given, receives what the process used (its peak memory among it).
    Result Finish(double limitS = kHangGuardS, struct rusage* usage = nullptr) {
        Result result;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(limitS);
        int status = 0;
        for (;;) {
            const pid_t done = wait4(pid_, &status, WNOHANG, usage);
            if (done == pid_)
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                ADD_FAILURE() << "tessmark did not end within " << limitS << " s";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = 0;
        result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadFile(PathIn("stdout"));
        result.err = ReadFile(PathIn("stderr"));
        return result;
    }

    Result Run(const std::vector<std::string>& args) {
        Start(args);
        return Finish();
    }

    // Power-cycles `target` once each time the log asks for a hardware reset, while alive.
    class Technician {
      public:
        Technician(CliTest& test, sim::SimSensor& target)
            : thread_([this, &test, &target] {
                  std::size_t seen = 0;
                  while (!done_) {
                      const std::string out = test.OutputSoFar();
                      std::size_t asks = 0;
                      for (std::size_t at = out.find("Waiting for HARDWARE RESET!");
                           at != std::string::npos;
                           at = out.find("Waiting for HARDWARE RESET!", at + 1))
                          ++asks;
                      if (asks > seen) {
                          seen = asks;
                          target.powerCycle();
                      }
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  }
              }) {}
        ~Technician() {
            done_ = true;
            thread_.join();
        }

      private:
        std::atomic<bool> done_{false};
        std::thread thread_;
    };

    SensorSlot sensor;
    // Where the program keeps its service record (its data folder's parent).
    std::string dataHome;
    const std::vector<std::string> programMemory = srec::Firmware("PM 1.10", 0x0, 8 * 32, 32, 5);
    const std::vector<std::string> firmware = srec::Firmware("FW 3.01", 0x10000, 24 * 32, 32, 6);

  private:
    static inline fs::path binDir_;
    static inline fs::path program_;
    fs::path dir_;
    pid_t pid_ = 0;
    std::atomic<bool> holdClock_{false};
    std::unique_ptr<tmtest::ClockLender> lender_;
};

}  // namespace
