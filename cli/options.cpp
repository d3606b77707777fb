/*
 * Turns the command-line arguments into an Invocation with the help of a constant rule table, and
 * an operation's result into the exit status. ParseArguments settles help and version first, then
 * finds the command's rule, lets that rule accept or refuse each remaining argument, and checks
 * for missing ones at the end. The first error stops it with a reason in `why`, and `out` may by
 * then be partly filled, so it counts only after a true return. Nothing here opens a file or a
 * port; a path is judged only by being non-empty.
 */
#include "cli/options.h"

#include <array>
#include <cstddef>

namespace {

// The position of a rate is the index handed out as baudIndex, so the order matters: Invocation's
// defaults pair 19200 with index 1. A change here also has to reach the rates spelled out in
// ParseBaud's message and the usage text.
constexpr std::array<long, 5> kBaudTable = {9600, 19200, 38400, 57600, 115200};

// Which options a command takes and which it needs.
struct CommandRule {
    const char* name;
    Command command;
    bool port;                 // takes --port (required) and --baud
    bool job;                  // takes --job (required)
    int backup;                // 0 no --backup, 1 optional, 2 required
    bool overwrite;            // takes --overwrite
    bool jobOptional = false;  // takes --job without needing it
    bool sameSensor = false;   // takes --same-sensor and --sensor-in-loader
    bool portOptional = false;  // takes --port and --baud without needing them
    bool abandon = false;      // takes --abandon-unfinished
};

// Flags left out of a row are false, so a command refuses whatever its row doesn't grant. Help and
// Version have no row because ParseArguments returns for them before the lookup.
constexpr CommandRule kRules[] = {
    {.name = "ports",
     .command = Command::Ports,
     .port = false,
     .job = false,
     .backup = 0,
     .overwrite = false},
    {.name = "identify",
     .command = Command::Identify,
     .port = true,
     .job = false,
     .backup = 0,
     .overwrite = false},
    {.name = "read-eeprom",
     .command = Command::ReadEeprom,
     .port = true,
     .job = false,
     .backup = 2,
     .overwrite = true},
    {.name = "restore",
     .command = Command::Restore,
     .port = true,
     .job = true,
     .backup = 2,
     .overwrite = false},
    // The job's backup switch decides whether the update needs --backup: checked once the job is
    // loaded.
    {.name = "update",
     .command = Command::Update,
     .port = true,
     .job = true,
     .backup = 1,
     .overwrite = true,
     .sameSensor = true,
     .abandon = true},
    {.name = "resume",
     .command = Command::Resume,
     .port = true,
     .job = false,
     .backup = 1,
     .overwrite = true,
     .sameSensor = true},
    // --port or --serial, neither required: checked below.
    {.name = "history",
     .command = Command::History,
     .port = false,
     .job = false,
     .backup = 0,
     .overwrite = false},
    {.name = "export",
     .command = Command::Export,
     .port = false,
     .job = false,
     .backup = 2,
     .overwrite = true},
    {.name = "check-job",
     .command = Command::CheckJob,
     .port = false,
     .job = false,
     .backup = 0,
     .overwrite = false,
     .portOptional = true},
    {.name = "compare",
     .command = Command::Compare,
     .port = true,
     .job = false,
     .backup = 2,
     .overwrite = false,
     .jobOptional = true},
};

constexpr int kMaxPortNumber = 255;

// Signs, spaces and the empty string fail, so text that passes can go to std::stol or std::stoll
// without a missing-number exception. Length isn't limited here; each caller bounds it before
// converting.
bool AllDigits(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A port number is digits alone; anything else is taken as a device path.
bool ParsePort(const std::string& text, Invocation& out, std::string& why) {
    if (text.empty()) {
        why = "--port needs a port number or a device path";
        return false;
    }
    if (AllDigits(text)) {
        // More than three characters becomes 256 without conversion, which keeps a long digit
        // string from overflowing std::stol and still fails the range check. "255" passes, "256"
        // and "0" don't, and "0003" is refused for its length.
        const long n = text.size() > 3 ? kMaxPortNumber + 1 : std::stol(text);
        if (n < 1 || n > kMaxPortNumber) {
            why = "port number " + text + " is outside 1..255";
            return false;
        }
        out.portNumber = static_cast<int>(n);
    }
    // The text is kept for numbers as well as paths, since messages quote it. For a device path
    // portNumber stays unset here, which tells PortFor to find a number for it.
    out.port = text;
    return true;
}

bool ParseBaud(const std::string& text, Invocation& out, std::string& why) {
    // Seven digits fit any long, so the conversion can't overflow. Everything else becomes -1,
    // which is in no table entry and so ends in the same error as an unlisted rate: "57600" gives
    // index 3, "9601" and "fast" both give -1.
    const long baud = AllDigits(text) && text.size() <= 7 ? std::stol(text) : -1;
    const int index = BaudIndexFor(baud);
    if (index < 0) {
        why = "baud rate " + text + " is not one of 9600, 19200, 38400, 57600, 115200";
        return false;
    }
    out.baud = baud;
    out.baudIndex = index;
    return true;
}

}  // namespace

int BaudIndexFor(long baud) {
    for (std::size_t i = 0; i < kBaudTable.size(); ++i) {
        if (kBaudTable[i] == baud)
            return static_cast<int>(i);
    }
    return -1;
}

const char* UsageText() {
    return "usage: tessmark ports\n"
           "       tessmark identify    --port P [--baud B]\n"
           "       tessmark read-eeprom --port P [--baud B] --backup FILE [--overwrite]\n"
           "       tessmark restore     --port P [--baud B] --job JOB --backup FILE\n"
           "       tessmark update      --port P [--baud B] --job JOB [--backup FILE] "
           "[--overwrite]\n"
           "                            [--same-sensor] [--sensor-in-loader] "
           "[--abandon-unfinished]\n"
           "       tessmark resume      --port P [--baud B] [--backup FILE] [--overwrite] "
           "[--same-sensor]\n"
           "                            [--sensor-in-loader]\n"
           "       tessmark history     [--port P | --serial SN]\n"
           "       tessmark export      IMAGE --backup FILE [--overwrite]\n"
           "       tessmark compare     --port P [--baud B] --backup FILE [--job JOB]\n"
           "       tessmark check-job   JOB [--port P] [--baud B]\n"
           "       tessmark --help | --version\n"
           "P is a port number as the window numbers them (see `tessmark ports`) or a device "
           "path;\n"
           "B is 9600, 19200 (the default), 38400, 57600 or 115200.\n"
           "Exit status: 0 success, 1 failure (the log says why), 2 wrong usage, 3 the port could\n"
           "not be opened, 4 cancelled before anything that changes the sensor was sent, 130\n"
           "interrupted (Ctrl-C, SIGTERM, SIGHUP) and not successful.\n";
}

bool ParseArguments(const std::vector<std::string>& args, Invocation& out, std::string& why) {
    // Starts from the defaults, so a reused Invocation carries nothing over and an omitted --baud
    // means 19200.
    out = Invocation{};
    // Help wins over every other check, wherever it stands: `update --help` succeeds although
    // --port and --job are missing.
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            out.command = Command::Help;
            return true;
        }
    }
    // Has to precede the reads of args[0] below.
    if (args.empty()) {
        why = "no command given";
        return false;
    }
    if (args[0] == "--version") {
        if (args.size() > 1) {
            why = "--version takes no arguments";
            return false;
        }
        out.command = Command::Version;
        return true;
    }
    const CommandRule* rule = nullptr;
    for (const CommandRule& r : kRules) {
        if (args[0] == r.name)
            rule = &r;
    }
    if (rule == nullptr) {
        why = "unknown command " + args[0];
        return false;
    }
    out.command = rule->command;

    bool havePort = false;
    bool haveJob = false;
    bool haveBackup = false;
    bool haveImage = false;
    // Options may come in any order, so the loop only records what it has seen; whether something
    // needed is missing can be told only after it.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        if (name.rfind("--", 0) == 0) {
            // Only the first "=" separates, so "--job=a=b" gives the name "--job" and the value
            // "a=b".
            const std::size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.erase(eq);
                inlineValue = true;
            }
        } else {
            // The first bare argument of check-job is its job file. A second one, or an empty one,
            // falls through to the "unexpected argument" error.
            if (rule->command == Command::CheckJob && !haveJob && !name.empty()) {
                out.job = name;
                haveJob = true;
                continue;
            }
            if (rule->command == Command::Export && !haveImage) {
                // The order of the tests matters: digits and length are checked before std::stoll
                // runs. Eighteen digits always fit a long long, while nineteen might not.
                if (!AllDigits(name) || name.size() > 18 || std::stoll(name) < 1) {
                    why = "IMAGE must be the number of a stored image (see tessmark history)";
                    return false;
                }
                out.image = std::stoll(name);
                haveImage = true;
                continue;
            }
            why = "unexpected argument " + name;
            return false;
        }
        const bool history = rule->command == Command::History;
        if (((name == "--same-sensor" || name == "--sensor-in-loader") && rule->sameSensor) ||
            (name == "--abandon-unfinished" && rule->abandon)) {
            // inlineValue records that "=" was present, so even "--same-sensor=" with nothing
            // after it is refused.
            if (inlineValue) {
                why = name + " takes no value";
                return false;
            }
            (name == "--same-sensor"        ? out.sameSensor
             : name == "--sensor-in-loader" ? out.sensorInLoader
                                            : out.abandon) = true;
            continue;
        }
        // History is asked first because its row has port false: it takes --port without --baud,
        // which the general port rule would grant together.
        const bool takesValue = history && (name == "--port" || name == "--serial") ? true
                                : (name == "--port" || name == "--baud")
                                    ? rule->port || rule->portOptional
                                : name == "--job"    ? rule->job || rule->jobOptional
                                : name == "--backup" ? rule->backup > 0
                                                     : false;
        if (name == "--overwrite" && rule->overwrite) {
            if (inlineValue) {
                why = "--overwrite takes no value";
                return false;
            }
            out.overwrite = true;
            continue;
        }
        if (!takesValue) {
            why = std::string(rule->name) + " does not take " + name;
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                why = name + " needs a value";
                return false;
            }
            // Moves the loop index too, so the value isn't read again as an option. It is taken as
            // it stands, even if it begins with "--".
            value = args[++i];
        }
        if (name == "--port") {
            if (!ParsePort(value, out, why))
                return false;
            havePort = true;
        } else if (name == "--baud") {
            if (!ParseBaud(value, out, why))
                return false;
        } else if (value.empty()) {
            why = name + (name == "--serial" ? " needs a serial number" : " needs a file name");
            return false;
        } else if (name == "--job") {
            out.job = value;
            haveJob = true;
        } else if (name == "--serial") {
            out.serial = value;
        } else {
            // Only --backup can arrive here, since takesValue let no other name through.
            out.backup = value;
            haveBackup = true;
        }
    }
    if (rule->port && !havePort) {
        why = std::string(rule->name) + " needs --port";
        return false;
    }
    // The row of check-job has job false because its file is a bare argument, not --job; that is
    // why the command is named here and gets its own wording.
    if ((rule->job || rule->command == Command::CheckJob) && !haveJob) {
        why = std::string(rule->name) + (rule->job ? " needs --job" : " needs a job file");
        return false;
    }
    if (rule->command == Command::History && havePort && !out.serial.empty()) {
        why = "history takes --port or --serial, not both";
        return false;
    }
    if (rule->command == Command::Export && !haveImage) {
        why = "export needs the number of a stored image";
        return false;
    }
    // Only level 2 is enforced. For update and resume (level 1) the need depends on the job or the
    // stored update, which the caller examines later.
    if (rule->backup == 2 && !haveBackup) {
        why = std::string(rule->name) + " needs --backup";
        return false;
    }
    return true;
}

// An interrupt changes the status only of a cancelled or failed operation: Cancelled gives 130
// instead of 4, Failure 130 instead of 1. Success stays 0 and NoPort stays 3 either way.
int ExitStatusFor(Result result, bool interrupted) {
    switch (result) {
        case Result::Success:
            return EXIT_OK;
        case Result::NoPort:
            return EXIT_NO_PORT;
        case Result::Cancelled:
            return interrupted ? EXIT_INTERRUPTED : EXIT_CANCELLED;
        case Result::Failure:
            break;
    }
    return interrupted ? EXIT_INTERRUPTED : EXIT_FAILED;
}
