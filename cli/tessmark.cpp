// tessmark: the operations of the window program from a shell, for scripts and production lines.
//
// It runs the very operations the window runs, without panels: the status log goes to standard
// output exactly as the window would show it, the progress to standard error when that is a
// terminal, and the questions the window would ask are answered by the options. One process
// serves one sensor; the global state of the operations is that sensor's. See options.h for the
// commands and the exit statuses.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/progress.h"
#include "com232/com232.h"
#include "com232/frames.h"
#include "gui/download.h"
#include "gui/eeprom.h"
#include "gui/job.h"
#include "gui/link.h"
#include "gui/outcome.h"
#include "gui/panels.h"
#include "gui/record.h"
#include "gui/update.h"
#include "platform/serial.h"
#include "platform/ui.h"

#ifndef TM_VERSION
#define TM_VERSION "4.0"
#endif

namespace {

std::unique_ptr<ProgressLine> Progress;
bool Interrupted = false;

// Output that cannot be written (a reader that closed its pipe, a full disk) is dropped: the
// operation goes on to its end and its record, and the exit status stays the operation's. Writes
// to a closed pipe then fail with EPIPE instead of ending the program, as SIGPIPE is ignored.

// An error of the command line itself; the status log stays on standard output.
void Complain(const std::string& text) {
    if (Progress)
        Progress->Clear();
    std::fprintf(stderr, "tessmark: %s\n", text.c_str());
    std::fflush(stderr);
}

void WriteLog(const std::string& text) {
    if (Progress)
        Progress->BeforeLog();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // A failed write leaves the stream's error flag set; clear it so the next text is tried anew.
    std::clearerr(stdout);
    if (Progress)
        Progress->AfterLog(text);
}

// Ctrl-C, delivered from the event processing of the running operation. In a download it acts as
// the disarm button: the line loop stops between lines. An update skips its remaining steps
// (each runs only while UpdateGo is 1). A read-out, a restore or an identification runs to its
// end, so that neither the sensor nor a backup file is left half written; the command then fails.
void OnInterrupt() {
    Interrupted = true;
    DisarmTessmarkCommand();
    UpdateGo = 0;
    Complain("interrupted: stopping after the current step (Ctrl-C again ends at once)");
}

// The start values the window's start-up gives the operations' state.
void SetStartValues() {
    FrameWords = FRAME_WORDS;
    FrameHeader = FRAME_HEADER;
    CurrentCommand = 1;
    SensorLink.portNumber = 1;
    JobReady = 0;
}

// A device path gets the first port number that neither a present device nor the "Ports"
// setting uses, for this process only. Returns 0 when all are taken.
int NumberForDevice(const std::string& path) {
    std::vector<bool> used(256, false);
    for (const PortEntry& entry : ListComPorts()) {
        if (entry.number >= 1 && entry.number <= 255)
            used[static_cast<std::size_t>(entry.number)] = true;
    }
    for (int n = 1; n <= 255; ++n) {
        if (!used[static_cast<std::size_t>(n)]) {
            SetComPortDevice(n, path);
            return n;
        }
    }
    return 0;
}

// The status log, the progress and the selectors without a window. Returns false when a device
// path finds no free port number.
bool SetUpConsolePanel(const Invocation& call) {
    ConsolePanel panel;
    panel.log = WriteLog;
    if (Progress)
        panel.progress = [](int done, int total) { Progress->Step(done, total); };
    panel.baudIndex = call.baudIndex;
    if (!call.port.empty()) {
        panel.port = call.portNumber > 0 ? call.portNumber : NumberForDevice(call.port);
        if (panel.port == 0) {
            Complain("no free port number for " + call.port);
            return false;
        }
    }
    UseConsolePanel(std::move(panel));
    return true;
}

// The exit status for an operation's outcome (see options.h), with a word on standard error where
// the record could not be written.
int Finish(const Outcome& outcome) {
    ProcessSystemEvents();
    if (const std::string why = LastServiceRecordFailure(); !why.empty())
        Complain("service record not written: " + why);
    return ExitStatusFor(outcome.result, Interrupted);
}

// Opens the port as the window's start-up does, with its connection check (the identification
// goes to the log). `recorded`: as the connect button does, with its service record.
Outcome Connect(const Invocation& call, bool recorded = false) {
    const Outcome outcome = recorded ? ConnectCommand() : ConnectSensor();
    ProcessSystemEvents();
    if (outcome.result == Result::NoPort)
        Complain("cannot open port " + call.port + ": " + outcome.reason);
    return outcome;
}

// Ctrl-C came before the operation proper began: nothing was sent that changes the sensor.
int InterruptedBeforeStart() {
    return ExitStatusFor(Result::Cancelled, true);
}

// Loads the job as the window's job-load button does, the file pop-up answered with `job`.
bool LoadJobFile(const std::string& job) {
    AnswerFileSelect(job);
    SetBusy(1);
    LoadJob();
    SetBusy(0);
    return JobReady == 1;
}

int RunIdentify(const Invocation& call) {
    return Finish(Connect(call, true));
}

void NoteRefusedOverwrite(const std::string& backup, bool existed, bool overwrite) {
    if (existed && !overwrite)
        Complain(backup + " exists and was not replaced; --overwrite replaces it");
}

int RunReadEeprom(const Invocation& call) {
    if (const Outcome connect = Connect(call); connect.result == Result::NoPort)
        return ExitStatusFor(connect.result, Interrupted);
    if (Interrupted)
        return InterruptedBeforeStart();
    std::error_code ec;
    const bool existed = std::filesystem::exists(call.backup, ec);
    AnswerFileSelect(call.backup);
    AnswerConfirm(call.overwrite ? 1 : 0);
    const Outcome outcome = ReadEEPROMCommand();
    NoteRefusedOverwrite(call.backup, existed, call.overwrite);
    return Finish(outcome);
}

int RunRestore(const Invocation& call) {
    if (!LoadJobFile(call.job))
        return EXIT_FAILED;
    if (Interrupted)
        return InterruptedBeforeStart();
    if (const Outcome connect = Connect(call); connect.result == Result::NoPort)
        return ExitStatusFor(connect.result, Interrupted);
    if (Interrupted)
        return InterruptedBeforeStart();
    AnswerFileSelect(call.backup);
    return Finish(SaveEEPROMCommand());
}

int RunUpdate(const Invocation& call) {
    if (!LoadJobFile(call.job))
        return EXIT_FAILED;
    if (Interrupted)
        return InterruptedBeforeStart();
    const bool backup = SwitchOn(FirmwareJob.createEepromBackup);
    if (backup && call.backup.empty()) {
        Complain("the job " + call.job + " makes an EEPROM backup: give --backup FILE");
        std::fputs(UsageText(), stderr);
        return EXIT_USAGE;
    }
    if (const Outcome connect = Connect(call); connect.result == Result::NoPort)
        return ExitStatusFor(connect.result, Interrupted);
    // The sequence sets UpdateGo again at its start: a Ctrl-C that came before must stop it here.
    if (Interrupted)
        return InterruptedBeforeStart();
    std::error_code ec;
    const bool existed = backup && std::filesystem::exists(call.backup, ec);
    if (backup) {
        AnswerFileSelect(call.backup);
        AnswerConfirm(call.overwrite ? 1 : 0);
    }
    const Outcome outcome = ArmTessmarkCommand();
    if (backup)
        NoteRefusedOverwrite(call.backup, existed, call.overwrite);
    return Finish(outcome);
}

// The job loads as the window loads it, and its record files pass the check that ARM makes before
// the sensor is restarted: the program-memory file only where the update would send it.
int RunCheckJob(const Invocation& call) {
    if (!LoadJobFile(call.job))
        return ExitStatusFor(Result::Failure, Interrupted);
    const bool programMemory =
        SwitchOn(FirmwareJob.createEepromBackup) && SwitchOn(FirmwareJob.programMemoryFirst);
    bool sound = true;
    if (programMemory)
        sound = CheckRecordFile(DOWNLOAD_PROGRAM_MEMORY);
    sound = CheckRecordFile(DOWNLOAD_FIRMWARE) && sound;
    return ExitStatusFor(sound ? Result::Success : Result::Failure, Interrupted);
}

int RunPorts() {
    for (const PortEntry& entry : ListComPorts())
        std::printf("%d\t%s\n", entry.number, entry.device.c_str());
    return EXIT_OK;
}

int Run(const Invocation& call) {
    switch (call.command) {
        case Command::Ports:
            return RunPorts();
        case Command::Identify:
            return RunIdentify(call);
        case Command::ReadEeprom:
            return RunReadEeprom(call);
        case Command::Restore:
            return RunRestore(call);
        case Command::Update:
            return RunUpdate(call);
        case Command::CheckJob:
            return RunCheckJob(call);
        case Command::Help:
        case Command::Version:
            break;
    }
    return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    Invocation call;
    std::string why;
    if (!ParseArguments(args, call, why)) {
        std::fprintf(stderr, "tessmark: %s\n%s", why.c_str(), UsageText());
        return EXIT_USAGE;
    }
    if (call.command == Command::Help) {
        std::fputs(UsageText(), stdout);
        return EXIT_OK;
    }
    if (call.command == Command::Version) {
        std::printf("tessmark (TessmarkV40) %s\n", TM_VERSION);
        return EXIT_OK;
    }

    // A reader that goes away (`tessmark update ... | grep -m1 ...`) must not end an update midway.
    std::signal(SIGPIPE, SIG_IGN);
    if (InitConsoleInterface(argc, argv) == 0) {
        Complain("the run-time cannot be started");
        return EXIT_FAILED;
    }
    if (StreamIsTerminal(2))
        Progress = std::make_unique<ProgressLine>(stderr, StreamIsTerminal(1));
    CatchInterrupt(OnInterrupt);
    SetStartValues();

    const int code = SetUpConsolePanel(call) ? Run(call) : EXIT_NO_PORT;

    if (Progress)
        Progress->Clear();
    CloseCom(SensorLink.portNumber);
    CloseUserInterface();
    return code;
}
