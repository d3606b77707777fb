// tessmark: the operations of the window program from a shell, for scripts and production lines.
//
// It runs the very operations the window runs, without panels: the status log goes to standard
// output exactly as the window would show it, the progress to standard error when that is a
// terminal, and the questions the window would ask are answered by the options. One process
// serves one sensor; the global state of the operations is that sensor's. See options.h for the
// commands and the exit statuses.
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
#include "gui/panels.h"
#include "gui/update.h"
#include "platform/serial.h"
#include "platform/ui.h"

#ifndef TM_VERSION
#define TM_VERSION "4.0"
#endif

namespace {

std::unique_ptr<ProgressLine> Progress;
bool Interrupted = false;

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

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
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

// Opens the port as the window's start-up does, with its connection check (the identification
// goes to the log). `recorded`: as the connect button does, with its service record. Returns
// EXIT_OK, or EXIT_NO_PORT when the port could not be opened.
int Connect(const Invocation& call, bool recorded = false) {
    if (recorded)
        ConnectCommand();
    else
        ConnectSensor();
    ProcessSystemEvents();
    if (SensorLink.openResult < 0) {
        Complain("cannot open port " + call.port + ": " + OpenErrorText(SensorLink.openResult));
        return EXIT_NO_PORT;
    }
    return EXIT_OK;
}

// Loads the job as the window's job-load button does, the file pop-up answered with `job`.
bool LoadJobFile(const std::string& job) {
    AnswerFileSelect(job);
    SetBusy(1);
    LoadJob();
    SetBusy(0);
    return JobReady == 1;
}

// The identification text came: IdentifySensor touches no flag, and appends either the text or
// the failure text last.
bool Identified() {
    return !EndsWith(StatusLogText(), CONNECTION_FAILURE);
}

int RunIdentify(const Invocation& call) {
    if (const int code = Connect(call, true); code != EXIT_OK)
        return code;
    return Identified() && !Interrupted ? EXIT_OK : EXIT_FAILED;
}

void NoteRefusedOverwrite(const std::string& backup, bool existed, bool overwrite) {
    if (existed && !overwrite)
        Complain(backup + " exists and was not replaced; --overwrite replaces it");
}

int RunReadEeprom(const Invocation& call) {
    if (const int code = Connect(call); code != EXIT_OK)
        return code;
    if (Interrupted)
        return EXIT_FAILED;
    std::error_code ec;
    const bool existed = std::filesystem::exists(call.backup, ec);
    AnswerFileSelect(call.backup);
    AnswerConfirm(call.overwrite ? 1 : 0);
    // LinkOk ends at 1 only when the read-out wrote the file; a read-out that never started (the
    // overwrite refused) must not count on the value the connect left.
    LinkOk = 0;
    ReadEEPROMCommand();
    ProcessSystemEvents();
    NoteRefusedOverwrite(call.backup, existed, call.overwrite);
    return LinkOk == 1 && !Interrupted ? EXIT_OK : EXIT_FAILED;
}

int RunRestore(const Invocation& call) {
    if (!LoadJobFile(call.job) || Interrupted)
        return EXIT_FAILED;
    if (const int code = Connect(call); code != EXIT_OK)
        return code;
    if (Interrupted)
        return EXIT_FAILED;
    AnswerFileSelect(call.backup);
    // As for the read-out: only a restore that ran to its good end leaves LinkOk at 1.
    LinkOk = 0;
    SaveEEPROMCommand();
    ProcessSystemEvents();
    return LinkOk == 1 && !Interrupted ? EXIT_OK : EXIT_FAILED;
}

bool SwitchOn(std::int32_t value) {
    return value == 1;
}

int RunUpdate(const Invocation& call) {
    if (!LoadJobFile(call.job) || Interrupted)
        return EXIT_FAILED;
    const bool backup = SwitchOn(FirmwareJob.createEepromBackup);
    if (backup && call.backup.empty()) {
        Complain("the job " + call.job + " makes an EEPROM backup: give --backup FILE");
        std::fputs(UsageText(), stderr);
        return EXIT_USAGE;
    }
    if (const int code = Connect(call); code != EXIT_OK)
        return code;
    // The sequence sets UpdateGo again at its start: a Ctrl-C that came before must stop it here.
    if (Interrupted)
        return EXIT_FAILED;
    std::error_code ec;
    const bool existed = backup && std::filesystem::exists(call.backup, ec);
    if (backup) {
        AnswerFileSelect(call.backup);
        AnswerConfirm(call.overwrite ? 1 : 0);
    }
    ArmTessmarkCommand();
    ProcessSystemEvents();
    if (backup)
        NoteRefusedOverwrite(call.backup, existed, call.overwrite);
    // The sequence judges its own outcome, as its service record states it.
    return UpdateSucceeded && !Interrupted ? EXIT_OK : EXIT_FAILED;
}

// The job loads as the window loads it, and its record files pass the check that ARM makes before
// the sensor is restarted: the program-memory file only where the update would send it.
int RunCheckJob(const Invocation& call) {
    if (!LoadJobFile(call.job) || Interrupted)
        return EXIT_FAILED;
    const bool programMemory =
        SwitchOn(FirmwareJob.createEepromBackup) && SwitchOn(FirmwareJob.programMemoryFirst);
    bool sound = true;
    if (programMemory)
        sound = CheckRecordFile(DOWNLOAD_PROGRAM_MEMORY);
    sound = CheckRecordFile(DOWNLOAD_FIRMWARE) && sound;
    return sound && !Interrupted ? EXIT_OK : EXIT_FAILED;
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
