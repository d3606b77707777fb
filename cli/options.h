// The command line of `tessmark`: its commands, their options and the usage text.
//
//   tessmark ports
//   tessmark identify    --port P [--baud B]
//   tessmark read-eeprom --port P [--baud B] --backup FILE [--overwrite]
//   tessmark restore     --port P [--baud B] --job JOB --backup FILE
//   tessmark update      --port P [--baud B] --job JOB [--backup FILE] [--overwrite]
//                        [--same-sensor] [--sensor-in-loader] [--abandon-unfinished]
//   tessmark resume      --port P [--baud B] [--backup FILE] [--overwrite] [--same-sensor]
//                        [--sensor-in-loader]
//   tessmark history     [--port P | --serial SN]
//   tessmark export      IMAGE --backup FILE [--overwrite]
//   tessmark compare     --port P [--baud B] --backup FILE [--job JOB]
//   tessmark check-job   JOB [--port P] [--baud B]
//   tessmark --help | --version
//
// An option's value follows it as the next argument or after "=" (--port=3). Standard C++ only.
#pragma once

#include <string>
#include <vector>

#include "sensor/outcome.h"

enum class Command {
    Help,
    Version,
    Ports,
    Identify,
    ReadEeprom,
    Restore,
    Update,
    Resume,
    CheckJob,
    Compare,
    History,
    Export,
};

// What the command line asks for. Only the fields of its command are set.
struct Invocation {
    Command command = Command::Help;
    std::string port;        // a port number as the window numbers them, or a device path
    int portNumber = 0;      // the number when `port` is one (1..255), else 0
    long baud = 19200;       // one of the rates of the window's selector
    int baudIndex = 1;       // its index in the baud table
    std::string backup;      // --backup FILE ("" when not given)
    std::string job;         // --job JOB, or the JOB of check-job ("" when not given)
    bool overwrite = false;  // --overwrite: an existing backup file may be replaced
    // --same-sensor: a sensor that cannot be told by serial numbers is taken for the update's
    bool sameSensor = false;
    // --sensor-in-loader: a sensor that does not answer is taken for one the job is for
    bool sensorInLoader = false;
    bool abandon = false;    // --abandon-unfinished: an open update of the line is given up first
    std::string serial;      // --serial SN (history)
    long long image = 0;     // the IMAGE of export
};

// Exit statuses of the program.
constexpr int EXIT_OK = 0;         // the operation succeeded
constexpr int EXIT_FAILED = 1;     // it failed; the status log says why
constexpr int EXIT_USAGE = 2;      // wrong usage: a message and the usage on stderr
constexpr int EXIT_NO_PORT = 3;    // the port could not be opened
constexpr int EXIT_CANCELLED = 4;  // it stopped before anything that changes the sensor was sent
constexpr int EXIT_INTERRUPTED = 130;  // Ctrl-C, and the operation did not succeed all the same

// The exit status for an operation that ended with `result`; `interrupted`: a Ctrl-C came. An
// operation that succeeded all the same (the running step finished) exits 0.
int ExitStatusFor(Result result, bool interrupted);

// Parses the arguments after the program name. Returns true with `out` filled, or false with the
// reason in `why` (one line, no line break).
bool ParseArguments(const std::vector<std::string>& args, Invocation& out, std::string& why);

// The index of `baud` in the baud table of the window's selector (0 9600, 1 19200, 2 38400,
// 3 57600, 4 115200), or -1 for any other rate.
int BaudIndexFor(long baud);

// The usage text, ending in a line break.
const char* UsageText();
