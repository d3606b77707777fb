// tessmark: the operations of the window program from a shell, for scripts and production lines.
//
// It runs the very operations the window runs, with a shell as their operator: the status log
// goes to standard output exactly as the window would show it, the progress to standard error when
// that is a terminal, and the choices the window would ask for are the options. One process serves
// one sensor; the global state of the operations is that sensor's. See options.h for the commands
// and the exit statuses.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/options.h"
#include "cli/progress.h"
#include "com232/com232.h"
#include "platform/files.h"
#include "platform/ui.h"
#include "sensor/download.h"
#include "sensor/eeprom.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/operator.h"
#include "sensor/outcome.h"
#include "sensor/record.h"
#include "sensor/store.h"
#include "sensor/unfinished.h"
#include "sensor/update.h"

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
    std::clearerr(stderr);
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

// The shell as the operations' operator: the options answer what the window would ask.
class ShellOperator final : public Operator {
  public:
    ShellOperator(const Invocation& call, int port) : call_(call), port_(port) {}

    void Log(const std::string& text) override { WriteLog(text); }
    void Progress(int done, int total) override {
        if (::Progress)
            ::Progress->Step(done, total);
    }
    // Ctrl-C is delivered here (CatchInterrupt).
    void LetEventsRun() override { ProcessSystemEvents(); }

    // The file the option names, as a file pop-up would give it: 1 when a file lies there, 2 for a
    // new name, 0 without the option.
    FileChoice ChooseFile(FileKind kind) override {
        FileChoice choice;
        const std::string& given = kind == FileKind::Backup ? call_.backup : call_.job;
        if (given.empty())
            return choice;
        std::error_code ec;
        const std::filesystem::path path =
            std::filesystem::absolute(PathFromText(given), ec).lexically_normal();
        choice.path = path.string();
        if (ec || choice.path.size() >= MAX_PATHNAME_LEN) {
            choice.result = FILE_PATH_TOO_LONG;
            return choice;
        }
        // A file pop-up chooses only in a folder that is there.
        if (!std::filesystem::is_directory(path.parent_path(), ec)) {
            Complain("the folder " + path.parent_path().string() + " does not exist");
            choice.result = 0;
            return choice;
        }
        choice.result = std::filesystem::is_regular_file(path, ec) ? 1 : 2;
        choice.directory = path.parent_path().string();
        return choice;
    }
    // The options are all given before anything starts.
    bool ChoicesKnownAhead() const override { return true; }
    bool ConfirmExistingFile() override { return call_.overwrite; }
    bool ConfirmSameSensor(const std::string& question) override {
        if (!call_.sameSensor) {
            Complain(question);
            Complain(
                "the sensor cannot be told by its serial number; --same-sensor takes it for "
                "the update's sensor");
        }
        return call_.sameSensor;
    }
    bool ConfirmSensorInLoader(const std::string& question) override {
        if (!call_.sensorInLoader) {
            Complain(question);
            Complain(
                "the sensor cannot be checked against the job; --sensor-in-loader takes it for "
                "one the job is for");
        }
        return call_.sensorInLoader;
    }
    void ChosenLink(int& port, int& baudIndex) override {
        port = port_;
        baudIndex = call_.baudIndex;
    }

  private:
    const Invocation& call_;
    int port_;
};

// Ctrl-C, delivered from the event processing of the running operation. In a download it acts as
// the disarm button: the line loop stops between lines. An update skips its remaining steps
// (each runs only while UpdateGo is 1). A read-out, a restore or an identification runs to its
// end, so that neither the sensor nor a backup file is left half written.
void OnInterrupt() {
    Interrupted = true;
    Disarm();
    UpdateGo = 0;
    Complain("interrupted: stopping after the current step (Ctrl-C again ends at once)");
}

// A device path gets the first port number that neither a present device nor the "Ports"
// setting uses, for this process only. Returns 0 when all are taken.
int NumberForDevice(const std::string& path) {
    std::vector<bool> used(256, false);
    for (const PortInfo& entry : SerialPorts()) {
        if (entry.number >= 1 && entry.number <= 255)
            used[static_cast<std::size_t>(entry.number)] = true;
    }
    for (int n = 1; n <= 255; ++n) {
        if (!used[static_cast<std::size_t>(n)]) {
            NamePortDevice(n, path);
            return n;
        }
    }
    return 0;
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
Outcome Connect(const Invocation& call, bool recorded = false, bool noteUnfinished = true) {
    const Outcome outcome = recorded ? ConnectRecorded() : ConnectSensor(noteUnfinished);
    ProcessSystemEvents();
    if (outcome.result == Result::NoPort)
        Complain("cannot open port " + call.port + ": " + outcome.reason);
    return outcome;
}

// Ctrl-C came before the operation proper began: nothing was sent that changes the sensor.
int InterruptedBeforeStart() {
    return ExitStatusFor(Result::Cancelled, true);
}

// Loads the job as the window's job-load button does, the job file being the option's.
bool LoadJobFile() {
    LoadJob();
    return JobReady == 1;
}

void NoteRefusedOverwrite(const std::string& backup, bool existed, bool overwrite) {
    if (existed && !overwrite)
        Complain(backup + " exists and was not replaced; --overwrite replaces it");
}

int RunIdentify(const Invocation& call) {
    return Finish(Connect(call, true));
}

int RunReadEeprom(const Invocation& call) {
    if (const Outcome connect = Connect(call); connect.result == Result::NoPort)
        return ExitStatusFor(connect.result, Interrupted);
    if (Interrupted)
        return InterruptedBeforeStart();
    std::error_code ec;
    const bool existed = std::filesystem::is_regular_file(call.backup, ec);
    const Outcome outcome = ReadOutToChosenFile();
    NoteRefusedOverwrite(call.backup, existed, call.overwrite);
    return Finish(outcome);
}

int RunRestore(const Invocation& call) {
    if (!LoadJobFile())
        return EXIT_FAILED;
    if (Interrupted)
        return InterruptedBeforeStart();
    if (const Outcome connect = Connect(call); connect.result == Result::NoPort)
        return ExitStatusFor(connect.result, Interrupted);
    if (Interrupted)
        return InterruptedBeforeStart();
    return Finish(RestoreFromChosenFile());
}

// The open update of the port, or of the sensor last seen on it.
std::optional<StoredUpdate> OpenUpdateOfLine(int port) {
    return OpenUpdateFor(DeviceOfPort(port), port,
                         SerialInIdentification(IdentificationSeenOn(port)));
}

// An update found by the serial number of the sensor on this line but made on another: the sensor
// may have been moved here, or be a second one giving the same serial number, which must neither
// get the first one's parameters nor give up its update. Only the technician can tell
// (--same-sensor). True when `open` may be acted on from this line; else says why.
bool MayActOnFromThisLine(const StoredUpdate& open, const Invocation& call, int port) {
    if (call.sameSensor || !MadeOnAnotherLine(open, DeviceOfPort(port), port))
        return true;
    Complain(UnfinishedUpdateName(open) + " was made on another line (" +
             (open.device.empty() ? "port " + std::to_string(open.port) : open.device) +
             "); the sensor on " + call.port +
             " gives the same serial number. If it is that sensor, moved here, give --same-sensor; "
             "nothing was sent");
    return false;
}

int RunUpdateCommand(const Invocation& call, int port) {
    if (!LoadJobFile())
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
    if (call.abandon) {
        if (const std::optional<StoredUpdate> open = OpenUpdateOfLine(port)) {
            if (!MayActOnFromThisLine(*open, call, port))
                return EXIT_CANCELLED;
            if (!AbandonUpdate(open->id))
                return Finish(Outcome::Cancelled("the unfinished update could not be given up"));
        }
    }
    std::error_code ec;
    const bool existed = backup && std::filesystem::is_regular_file(call.backup, ec);
    const Outcome outcome = ::RunUpdate();
    if (backup)
        NoteRefusedOverwrite(call.backup, existed, call.overwrite);
    if (outcome.result == Result::Cancelled && OpenUpdateOfLine(port))
        Complain(
            "an unfinished update is open on this line: tessmark resume finishes it, "
            "--abandon-unfinished gives it up");
    return Finish(outcome);
}

// Finishes the open update of the port's device, or of the sensor that answers on it, from the
// store. The connect first may get no answer: a sensor in its boot loader is served through the
// hardware reset of the download.
int RunResume(const Invocation& call, int port) {
    if (const Outcome connect = Connect(call, false, false); connect.result == Result::NoPort)
        return ExitStatusFor(connect.result, Interrupted);
    if (Interrupted)
        return InterruptedBeforeStart();
    const std::optional<StoredUpdate> open = OpenUpdateOfLine(port);
    if (!open) {
        std::string why;
        Complain(OpenStore(why) ? "the store holds no unfinished update on " + call.port
                                : "the tool's store cannot be used: " + why);
        return EXIT_FAILED;
    }
    if (!MayActOnFromThisLine(*open, call, port))
        return EXIT_CANCELLED;
    const bool again = (open->stagesPlanned & StageBit(Stage::ReadOut)) != 0 &&
                       ResumeStage(*open) <= Stage::ReadOut;
    if (again && call.backup.empty()) {
        Complain("the update stopped before its backup was taken: give --backup FILE for it");
        return EXIT_USAGE;
    }
    std::error_code ec;
    const bool existed = again && std::filesystem::is_regular_file(call.backup, ec);
    const Outcome outcome = ResumeUpdate(open->id);
    if (again)
        NoteRefusedOverwrite(call.backup, existed, call.overwrite);
    return Finish(outcome);
}

// The stored images and updates of a sensor (by serial number) or of a device, newest first, one
// a line: time, what and its id, operation, result, SHA-256 (images), serial number, device, file.
int RunHistory(const Invocation& call, int port) {
    std::string why;
    if (!OpenStore(why)) {
        Complain("the tool's store cannot be used: " + why);
        return EXIT_FAILED;
    }
    const std::string device = call.serial.empty() ? DeviceOfPort(port) : "";
    struct Line {
        std::string time;
        std::string text;
    };
    std::vector<Line> lines;
    const auto field = [](const std::string& text) { return text.empty() ? "-" : text; };
    for (const StoredImage& image : StoredImagesOf(call.serial, device)) {
        lines.push_back({image.time, image.time + "\timage " + std::to_string(image.id) + "\t" +
                                         image.operation + "\tkept\t" + image.sha256 + "\t" +
                                         field(image.serial) + "\t" + field(image.device) + "\t" +
                                         field(image.backupPath)});
    }
    for (const StoredUpdate& update : UpdatesOf(call.serial, device)) {
        std::string result = UpdateStateName(update.state);
        if (update.state == UpdateState::Open)
            result += std::string(" (") + StageName(ResumeStage(update)) + ")";
        lines.push_back(
            {update.began, update.began + "\tupdate " + update.id + "\tupdate\t" + result + "\t" +
                               (update.image != 0 ? "image " + std::to_string(update.image) : "-") +
                               "\t" + field(update.serial) + "\t" + field(update.device) + "\t" +
                               field(update.job.path)});
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& a, const Line& b) { return a.time > b.time; });
    for (const Line& line : lines) WriteLog(line.text + "\n");
    // Without --port the history is port 1's, as for every command: the text names it.
    if (lines.empty())
        Complain("the store holds nothing for " +
                 (!call.serial.empty() ? "serial number " + call.serial
                  : call.port.empty()  ? "port " + std::to_string(port) + " (no --port given)"
                                       : "port " + call.port));
    return EXIT_OK;
}

// A backup file from a stored image: the very text a read-out of those cells writes.
int RunExport(const Invocation& call) {
    return Finish(ExportImageToChosenFile(call.image));
}

// The job loads as the window loads it (pinned files included), and its record files pass the
// check that ARM makes before the sensor is restarted: the program-memory file only where the
// update would send it. The job's pins are shown. With a port, the sensor is identified (nothing
// else is sent, nothing recorded) and the log says whether the job is for it.
int RunCheckJob(const Invocation& call) {
    if (!LoadJobFile())
        return ExitStatusFor(Result::Failure, Interrupted);
    const bool programMemory =
        SwitchOn(FirmwareJob.createEepromBackup) && SwitchOn(FirmwareJob.programMemoryFirst);
    bool sound = true;
    if (programMemory)
        sound = CheckRecordFile(DOWNLOAD_PROGRAM_MEMORY);
    sound = CheckRecordFile(DOWNLOAD_FIRMWARE) && sound;
    const JobPins pins = LoadedJobPins();
    WriteLog(PinsText(pins));
    if (call.port.empty() || !sound)
        return ExitStatusFor(sound ? Result::Success : Result::Failure, Interrupted);
    if (const Outcome connect = Connect(call, false, false); connect.result == Result::NoPort)
        return ExitStatusFor(connect.result, Interrupted);
    if (LastIdentification.empty()) {
        WriteLog("\nThe sensor does not answer: whether the job is for it cannot be told.\n");
        return ExitStatusFor(Result::Failure, Interrupted);
    }
    if (!JobIsForSensor(pins, LastIdentification)) {
        WriteLog(NotForSensorText(pins, LastIdentification));
        return ExitStatusFor(Result::Failure, Interrupted);
    }
    WriteLog(pins.sensorPattern.empty()
                 ? "\nThe job names no sensors: it is for any sensor.\n"
                 : "\nThe job is for the sensor on the line (\"" + pins.sensorPattern + "\").\n");
    return ExitStatusFor(Result::Success, Interrupted);
}

// The sensor's EEPROM against the backup file, whole or as the job's restore would write it: the
// file is judged first, then the port is opened and only read requests are sent.
int RunCompare(const Invocation& call) {
    const bool byJob = !call.job.empty();
    if (byJob && !LoadJobFile())
        return EXIT_FAILED;
    if (Interrupted)
        return InterruptedBeforeStart();
    const Outcome outcome = CompareWithChosenFile(byJob);
    if (outcome.result == Result::NoPort)
        Complain("cannot open port " + call.port + ": " + outcome.reason);
    return Finish(outcome);
}

int RunPorts() {
    for (const PortInfo& entry : SerialPorts())
        std::printf("%d\t%s\n", entry.number, entry.device.c_str());
    return EXIT_OK;
}

int Run(const Invocation& call, int port) {
    switch (call.command) {
        case Command::Resume:
            return RunResume(call, port);
        case Command::History:
            return RunHistory(call, port);
        case Command::Export:
            return RunExport(call);
        case Command::Ports:
            return RunPorts();
        case Command::Identify:
            return RunIdentify(call);
        case Command::ReadEeprom:
            return RunReadEeprom(call);
        case Command::Restore:
            return RunRestore(call);
        case Command::Update:
            return RunUpdateCommand(call, port);
        case Command::CheckJob:
            return RunCheckJob(call);
        case Command::Compare:
            return RunCompare(call);
        case Command::Help:
        case Command::Version:
            break;
    }
    return EXIT_OK;
}

// The port the operations use: the number given, or one for the device path given (0 when none
// is free).
int PortFor(const Invocation& call) {
    if (call.port.empty())
        return 1;
    if (call.portNumber > 0)
        return call.portNumber;
    // The absolute path: the records name the device, and must name it from any folder.
    std::error_code ec;
    const std::filesystem::path device =
        std::filesystem::absolute(PathFromText(call.port), ec).lexically_normal();
    return NumberForDevice(ec ? call.port : device.string());
}

}  // namespace

int main(int argc, char** argv) {
    // A serial line opened later must not take the number of a closed standard stream and get
    // the status log written onto it.
    KeepStandardStreamsOpen();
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

    int code = EXIT_NO_PORT;
    const int port = PortFor(call);
    if (port == 0) {
        Complain("no free port number for " + call.port);
    } else {
        ShellOperator shell(call, port);
        UseOperator(&shell);
        code = Run(call, port);
        UseOperator(nullptr);
    }

    if (Progress)
        Progress->Clear();
    CloseSensorPort();
    CloseUserInterface();
    return code;
}
