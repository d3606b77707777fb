// sensorsim: runs the simulated sensor on a new pseudo-terminal until SIGINT or SIGTERM.
//
//   sensorsim [--link PATH] [--eeprom FILE] [--firmware FILE] [--id-length N] [--serial SN]
//             [--baud N]
//             [--wire-time] [--fault KIND[:command[:atFrame]]] [--speed F]
//             [--loader-buffer N] [--flash-seconds F] [--chatty-loader] [--xoff-hold F]
//             [--fault-byte N] [--report] [--control FILE] [--firmware-incomplete]
//
// Prints one line, "sensorsim: sensor on /dev/pts/N" (with " (link PATH)" when a link was asked
// for), then serves the line. With --report it prints a line "sensorsim: download ..." at the end
// of each download: how far the sender ran ahead of the line and what came after the loader's
// XOFF. Exit code 0 after a signal or --help, 2 for bad arguments, 1 when the
// sensor cannot be started.
//
// Power cycle (hardware reset, SimSensor::powerCycle()): on SIGUSR1 (kill -USR1 <pid>), and with
// --control FILE whenever a line "power-cycle" is written to FILE (echo power-cycle >> FILE):
// sensorsim looks for FILE every 0.1 s, takes it away (renamed to FILE.taken, read, removed by
// the next look) and carries out its lines in order. It says "sensorsim: power cycle" on stderr
// for each; stdout keeps its lines (the first line stays the only one before any report).
// --firmware-incomplete: the sensor starts as one whose last download was cut short, in its
// boot loader.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sim.h"

namespace {

constexpr std::pair<std::string_view, sim::FaultKind> kFaultNames[] = {
    {"None", sim::FaultKind::None},
    {"NoReply", sim::FaultKind::NoReply},
    {"LateReply", sim::FaultKind::LateReply},
    {"ReplyInPieces", sim::FaultKind::ReplyInPieces},
    {"ExtraBytes", sim::FaultKind::ExtraBytes},
    {"MissingBytes", sim::FaultKind::MissingBytes},
    {"WrongHeader", sim::FaultKind::WrongHeader},
    {"WrongEcho", sim::FaultKind::WrongEcho},
    {"WrongAck", sim::FaultKind::WrongAck},
    {"NoBanner", sim::FaultKind::NoBanner},
    {"BannerInTwoPieces", sim::FaultKind::BannerInTwoPieces},
    {"LoaderErrorAtRecord", sim::FaultKind::LoaderErrorAtRecord},
    {"Silence", sim::FaultKind::Silence},
    {"LineGone", sim::FaultKind::LineGone},
    {"XoffAtByte", sim::FaultKind::XoffAtByte},
    {"PausedReply", sim::FaultKind::PausedReply},
    {"XonLost", sim::FaultKind::XonLost},
    {"WriteNotStored", sim::FaultKind::WriteNotStored},
};

void usage(std::FILE* to) {
    std::fprintf(
        to,
        "usage: sensorsim [--link PATH] [--eeprom FILE] [--firmware FILE] [--id-length N]\n"
        "                 [--serial SN]\n"
        "                 [--baud N] [--wire-time] [--fault KIND[:command[:atFrame]]]\n"
        "                 [--speed F] [--loader-buffer N] [--flash-seconds F]\n"
        "                 [--chatty-loader] [--xoff-hold F] [--fault-byte N] [--report]\n"
        "                 [--control FILE] [--firmware-incomplete]\n"
        "fault kinds:");
    for (const auto& [name, kind] : kFaultNames)
        std::fprintf(to, " %.*s", int(name.size()), name.data());
    std::fprintf(
        to,
        "\n"
        "A fault hits the frames of `command` (-1: any) whose index among them is `atFrame`\n"
        "(-1: every one); loader faults count downloads instead. Default: the first frame.\n"
        "--chatty-loader: the boot loader prints a dot while it holds the sender with XOFF.\n"
        "--xoff-hold F: the boot loader sends XOFF after each half buffer of records and holds "
        "the\n"
        "sender F seconds (with --loader-buffer 128: a loader that fails a sender more than\n"
        "64 bytes ahead of the line). --fault-byte N: where XoffAtByte holds the line.\n"
        "--report: a line at the end of each download: the sender's greatest lead over the\n"
        "line, and the bytes that came after an XOFF (in flight, and sent after it).\n"
        "Power cycle (hardware reset): kill -USR1 <pid>, or with --control FILE a line\n"
        "\"power-cycle\" written to FILE (echo power-cycle >> FILE; FILE is looked for every\n"
        "0.1 s, taken away and its lines carried out). After it the sensor starts in its boot\n"
        "loader, with its banner at 115200 baud, when a download was cut short, else in its\n"
        "application firmware.\n"
        "--firmware-incomplete: start as a sensor whose last download was cut short.\n");
}

// The control file. FILE is taken away by renaming it, so that a line written afterwards lands in
// a new FILE; a writer that opened it just before finishes its line in the renamed file, which is
// read again at the next look before it is removed.
class ControlFile {
  public:
    explicit ControlFile(std::string path) : path_(std::move(path)), taken_(path_ + ".taken") {}
    ~ControlFile() { finish(nullptr); }

    // Carries out the commands written since the last look.
    void look(sim::SimSensor& sensor) {
        finish(&sensor);
        if (std::rename(path_.c_str(), taken_.c_str()) != 0)
            return;  // nothing written
        fd_ = ::open(taken_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            ::unlink(taken_.c_str());
            return;
        }
        readLines(sensor, false);
    }

  private:
    // The rest of the file taken at the last look, then the file removed.
    void finish(sim::SimSensor* sensor) {
        if (fd_ < 0)
            return;
        if (sensor != nullptr)
            readLines(*sensor, true);
        ::close(fd_);
        fd_ = -1;
        pending_.clear();
        ::unlink(taken_.c_str());
    }

    // Carries out every whole line read; with `all` also a last line without its line end.
    void readLines(sim::SimSensor& sensor, bool all) {
        char buf[512];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) pending_.append(buf, std::size_t(n));
        std::size_t from = 0;
        for (std::size_t nl; (nl = pending_.find('\n', from)) != std::string::npos; from = nl + 1)
            run(pending_.substr(from, nl - from), sensor);
        pending_.erase(0, from);
        if (all && !pending_.empty()) {
            run(pending_, sensor);
            pending_.clear();
        }
    }

    static void run(const std::string& line, sim::SimSensor& sensor) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            return;
        const std::string command = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
        if (command == "power-cycle") {
            std::fprintf(stderr, "sensorsim: power cycle\n");
            sensor.powerCycle();
        } else {
            std::fprintf(stderr, "sensorsim: unknown control command \"%s\"\n", command.c_str());
        }
    }

    std::string path_, taken_;
    int fd_ = -1;
    std::string pending_;  // a line not yet ended
};

bool parseInt(const std::string& text, long& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    out = std::strtol(text.c_str(), &end, 10);
    return *end == '\0';
}

bool parseDouble(const std::string& text, double& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return *end == '\0';
}

// KIND[:command[:atFrame]]
bool parseFault(const std::string& text, sim::Fault& fault) {
    const std::size_t c1 = text.find(':');
    const std::string kind = text.substr(0, c1);
    bool found = false;
    for (const auto& [name, k] : kFaultNames) {
        if (kind == name) {
            fault.kind = k;
            found = true;
        }
    }
    if (!found)
        return false;
    if (c1 == std::string::npos)
        return true;
    const std::size_t c2 = text.find(':', c1 + 1);
    long v = 0;
    if (!parseInt(text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1),
                  v)) {
        return false;
    }
    fault.command = int(v);
    if (c2 == std::string::npos)
        return true;
    if (!parseInt(text.substr(c2 + 1), v))
        return false;
    fault.atFrame = int(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    sim::Options options;
    bool report = false;
    std::string controlFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        long n = 0;
        double d = 0;
        bool ok = true;
        if (arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--link") {
            ok = value(options.linkPath);
        } else if (arg == "--eeprom") {
            ok = value(options.eepromFile);
        } else if (arg == "--firmware") {
            ok = value(options.firmwareFile);
        } else if (arg == "--id-length") {
            ok = value(v) && parseInt(v, n) && n >= 0 && n <= 4096;
            options.idLength = int(n);
        } else if (arg == "--serial") {
            ok = value(options.serialNumber) && !options.serialNumber.empty();
        } else if (arg == "--baud") {
            ok = value(v) && parseInt(v, n) && n > 0;
            options.appBaud = int(n);
        } else if (arg == "--wire-time") {
            options.wireTime = true;
        } else if (arg == "--fault") {
            ok = value(v) && parseFault(v, options.fault);
        } else if (arg == "--speed") {
            ok = value(v) && parseDouble(v, d) && d > 0;
            options.clockSpeed = d;
        } else if (arg == "--loader-buffer") {
            ok = value(v) && parseInt(v, n) && n > 0;
            options.loaderBuffer = std::size_t(n);
        } else if (arg == "--chatty-loader") {
            options.chattyLoader = true;
        } else if (arg == "--report") {
            report = true;
        } else if (arg == "--control") {
            ok = value(controlFile) && !controlFile.empty();
        } else if (arg == "--firmware-incomplete") {
            options.firmwareIncomplete = true;
        } else if (arg == "--xoff-hold") {
            ok = value(v) && parseDouble(v, d) && d >= 0;
            options.xoffHoldSeconds = d;
        } else if (arg == "--fault-byte") {
            ok = value(v) && parseInt(v, n) && n >= 0;
            options.fault.byte = std::size_t(n);
        } else if (arg == "--flash-seconds") {
            ok = value(v) && parseDouble(v, d) && d >= 0;
            options.flashSecondsPerRecord = d;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "sensorsim: bad argument %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    // Block the signals before the simulator's thread starts, so that only sigwait takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // A reader that stopped listening after the first line must not end the sensor.
    signal(SIGPIPE, SIG_IGN);
    if (report) {
        options.onDownloadEnd = [](const std::string& line) {
            std::printf("sensorsim: %s\n", line.c_str());
            std::fflush(stdout);
        };
    }
    try {
        sim::SimSensor sensor(options);
        if (options.linkPath.empty()) {
            std::printf("sensorsim: sensor on %s\n", sensor.devicePath().c_str());
        } else {
            std::printf("sensorsim: sensor on %s (link %s)\n", sensor.devicePath().c_str(),
                        options.linkPath.c_str());
        }
        std::fflush(stdout);
        std::optional<ControlFile> control;
        if (!controlFile.empty())
            control.emplace(controlFile);
        for (;;) {
            const timespec poll = {0, 100'000'000};
            const int sig = controlFile.empty() ? sigwaitinfo(&signals, nullptr)
                                                : sigtimedwait(&signals, nullptr, &poll);
            if (sig == SIGINT || sig == SIGTERM)
                break;
            if (sig == SIGUSR1) {
                std::fprintf(stderr, "sensorsim: power cycle\n");
                sensor.powerCycle();
            }
            if (control)
                control->look(sensor);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sensorsim: %s\n", e.what());
        return 1;
    }
    return 0;
}
