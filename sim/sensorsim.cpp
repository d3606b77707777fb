// sensorsim: runs the simulated sensor on a new pseudo-terminal until SIGINT or SIGTERM.
//
//   sensorsim [--link PATH] [--eeprom FILE] [--firmware FILE] [--id-length N] [--baud N]
//             [--wire-time] [--fault KIND[:command[:atFrame]]] [--speed F]
//             [--loader-buffer N] [--flash-seconds F] [--chatty-loader] [--xoff-hold F]
//             [--fault-byte N] [--report]
//
// Prints one line, "sensorsim: sensor on /dev/pts/N" (with " (link PATH)" when a link was asked
// for), then serves the line. With --report it prints a line "sensorsim: download ..." at the end
// of each download: how far the sender ran ahead of the line and what came after the loader's
// XOFF. Exit code 0 after a signal or --help, 2 for bad arguments, 1 when the
// sensor cannot be started.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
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
    {"XonLost", sim::FaultKind::XonLost},
    {"WriteNotStored", sim::FaultKind::WriteNotStored},
};

void usage(std::FILE* to) {
    std::fprintf(
        to,
        "usage: sensorsim [--link PATH] [--eeprom FILE] [--firmware FILE] [--id-length N]\n"
        "                 [--baud N] [--wire-time] [--fault KIND[:command[:atFrame]]]\n"
        "                 [--speed F] [--loader-buffer N] [--flash-seconds F]\n"
        "                 [--chatty-loader] [--xoff-hold F] [--fault-byte N] [--report]\n"
        "fault kinds:");
    for (const auto& [name, kind] : kFaultNames)
        std::fprintf(to, " %.*s", int(name.size()), name.data());
    std::fprintf(
        to,
        "\n"
        "A fault hits the frames of `command` (-1: any) whose index among them is `atFrame`\n"
        "(-1: every one); loader faults count downloads instead. Default: the first frame.\n"
        "--chatty-loader: the boot loader prints a dot while it holds the sender with XOFF.\n"
        "--xoff-hold F: the boot loader sends XOFF after each half buffer of records and holds the\n"
        "sender F seconds (with --loader-buffer 128: a loader that fails a sender more than\n"
        "64 bytes ahead of the line). --fault-byte N: where XoffAtByte holds the line.\n"
        "--report: a line at the end of each download: the sender's greatest lead over the\n"
        "line, and the bytes that came after an XOFF (in flight, and sent after it).\n");
}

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
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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
        int sig = 0;
        sigwait(&stopSignals, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sensorsim: %s\n", e.what());
        return 1;
    }
    return 0;
}
