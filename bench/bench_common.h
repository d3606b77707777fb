// Shared by the benchmarks: a sensorsim process to talk to, and the clocks they report.
#pragma once

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

constexpr double kBitsPerByte = 10;  // start bit, 8 data bits, stop bit

// Runs a program and returns its process id; its standard output goes to stdoutFd and its standard
// error to stderrFd when given. With `realtime`, the program and its threads run under SCHED_FIFO
// where this process may ask for it (root), else as usual.
inline pid_t Spawn(std::vector<std::string> args, int stdoutFd = -1, int stderrFd = -1,
                   bool realtime = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = EPERM;
    if (realtime) {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sched_param param{};
        param.sched_priority = 10;
        posix_spawnattr_setschedpolicy(&attr, SCHED_FIFO);
        posix_spawnattr_setschedparam(&attr, &param);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSCHEDULER);
        rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
    }
    if (rc == EPERM)
        rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// A sensorsim process (TM_SENSORSIM) on a new pseudo-terminal, started with `options`; stopped
// when this goes out of scope. Its own CPU time is not the tool's.
class SensorProcess {
  public:
    // With `keepOutput`, what the sensor prints after its first line can be read with ReadLine
    // (its --report lines). The sensor then runs at real-time priority where that is allowed
    // (root): a sensor that a busy machine starves reads the program's bytes late and in bursts,
    // and reports them as a lead the program never had.
    explicit SensorProcess(const std::vector<std::string>& options, bool keepOutput = false) {
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> args = {TM_SENSORSIM};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = Spawn(args, out[1], -1, keepOutput);
        close(out[1]);
        // "sensorsim: sensor on /dev/pts/N"
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        if (keepOutput)
            output_ = out[0];
        else
            close(out[0]);
        const std::string prefix = "sensorsim: sensor on ";
        if (line.rfind(prefix, 0) != 0)
            throw std::runtime_error("sensorsim said: " + line);
        device_ = line.substr(prefix.size());
        device_ = device_.substr(0, device_.find(' '));
    }
    ~SensorProcess() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        if (output_ >= 0)
            close(output_);
    }
    // The next line the sensor prints, without its line end; "" when none comes within `seconds`.
    std::string ReadLine(double seconds) {
        std::string line;
        const double end = WallSecondsNow() + seconds;
        while (output_ >= 0) {
            pollfd p{output_, POLLIN, 0};
            const int ms = static_cast<int>((end - WallSecondsNow()) * 1000);
            if (ms <= 0 || poll(&p, 1, ms) <= 0)
                return "";
            char c = 0;
            if (read(output_, &c, 1) != 1)
                return "";
            if (c == '\n')
                return line;
            line += c;
        }
        return "";
    }
    SensorProcess(const SensorProcess&) = delete;
    SensorProcess& operator=(const SensorProcess&) = delete;
    const std::string& device() const { return device_; }

  private:
    static double WallSecondsNow() {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    pid_t pid_ = -1;
    int output_ = -1;
    std::string device_;
};

// CPU time of this process (the tool), user and system.
inline double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

inline double WallSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace bench
