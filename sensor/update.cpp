#include "sensor/update.h"

#include <optional>
#include <string>
#include <utility>

#include "com232/com232.h"
#include "platform/appdata.h"
#include "platform/paths.h"
#include "platform/timer.h"
#include "sensor/download.h"
#include "sensor/eeprom.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/operator.h"
#include "sensor/record.h"
#include "sensor/srecheck.h"
#include "sensor/unfinished.h"

namespace {

constexpr double SETTLE_S = 2.0;                 // before the restore, before the reconnect
constexpr std::uint16_t RESTORE_BAUD_INDEX = 1;  // 19200 baud, whatever the operator chose

constexpr char PROGRAM_MEMORY_NEXT[] = "\nDownload of program memory.";
constexpr char NO_BACKUP_CHOSEN[] =
    "\nATTENTION! \nNo EEPROM Backup file was choosen! \nFirmeware Update aborted!";
constexpr char OVERWRITE_REFUSED[] =
    " \nFailure! \nNo Backup File has been created! \nFirmeware Update aborted!";
constexpr char FIRMWARE_NEXT[] = "\nDownload of new firmware.";
constexpr char RECORD_REFUSED_TEXT[] =
    "\nATTENTION! \nThe service record cannot be written, so an update cut short would leave no "
    "trace.\nFirmeware Update aborted!\n";
constexpr char RECORD_REFUSED_REASON[] = "the service record cannot be written";
constexpr char STORE_REFUSED_TEXT[] =
    "\nATTENTION! \nThe tool's store cannot be written, so an update cut short could not be "
    "finished: ";

// One run of the list, fresh or resumed: what it sends and writes back, fixed before the first
// stage, and how far it got.
struct UpdateRun {
    explicit UpdateRun(ServiceRecord& r) : record(r) {}

    ServiceRecord& record;
    StoredUpdate row;  // the store's row; in the store once `added`
    bool added = false;
    bool resumed = false;
    bool backup = false;
    bool programMemory = false;
    RecordFileImage programMemoryFile;
    RecordFileImage firmwareFile;
    bool backupChosen = false;
    JobPins pins;  // of the job the update runs
    // The identification the operator took for the update's sensor where serial numbers could
    // not tell; another text is asked about again.
    std::optional<std::string> acceptedIdentification;
    bool sensorTouched = false;  // something that changes the sensor was sent
    // The sensor did not answer when the run began (in its boot loader): it could not be checked
    // before the stages that ended in this run (StageBit each) went into it.
    bool uncheckedAtStart = false;
    std::uint32_t endedInThisRun = 0;
    // A download whose restart exchange got a wrong answer leaves UpdateGo at 1 and the sequence
    // goes on without it, so UpdateGo alone does not tell the outcome: the first failure of a
    // stage that did not stop the sequence is kept here.
    Outcome failed = Outcome::Success();

    void Note(const Outcome& step) {
        if (!step.ok() && failed.ok())
            failed = step;
    }
};

// How a stage ended: whether it did what it is for (the store notes it as ended), and, when the
// sequence must end here, with which outcome.
struct StageEnd {
    bool ended = false;
    std::optional<Outcome> stop;
};

// How the sequence ended when a stage found UpdateGo cleared without a failure of its own (Ctrl-C
// in tessmark): nothing was sent yet that changes the sensor, or something was. The log's last text
// was the step's own (a read-out's "Success!"), so it is told that the update did not complete.
Outcome Stopped(const UpdateRun& run, const char* where) {
    if (!run.failed.ok())
        return run.failed;
    const std::string reason = std::string("stopped ") + where;
    AppendStatusLog(UPDATE_NOT_COMPLETE + reason + "\n");
    return run.sensorTouched ? Outcome::Failure(reason) : Outcome::Cancelled(reason);
}

// Lets a stop request that is waiting (Ctrl-C in tessmark) be seen before the next step sends
// anything: true when the sequence may go on.
bool MayGoOn() {
    ProcessEvents();
    return UpdateGo == 1;
}

std::string Quoted(const std::string& identification) {
    return identification.empty() ? "no answer" : "\"" + identification + "\"";
}

// Whether the sensor that answered now (`identification`) may be taken for the update's. Another
// serial number never; where either side has none the operator decides, once per run. `where`
// words the question ("before the read-out"). Logs the refusal.
bool SameSensor(UpdateRun& run, const std::string& identification, const char* where) {
    const std::string is = SerialInIdentification(identification);
    const std::string was = run.row.serial;
    if (!is.empty() && !was.empty()) {
        if (is == was)
            return true;
        AppendStatusLog("\nATTENTION! \nThe sensor on the line has serial number " + is +
                        "; the update is for serial number " + was +
                        ".\nNothing is sent to this sensor " + where +
                        "; the update stays unfinished.\n");
        return false;
    }
    if (run.acceptedIdentification == identification)
        return true;
    // At the start of an update the sensor on the line is the update's by definition: what cannot
    // be told is whether it will still be the same one when its parameters go back.
    const std::string question =
        run.row.identification == identification
            ? "The sensor on the line names no serial number the tool can read:\n" +
                  Quoted(identification) +
                  "\nso it cannot check, before the parameters read now are written back, that "
                  "the sensor is still the same one.\n\nGo on without that check?"
            : "The tool cannot tell by serial numbers whether the sensor on the line is the one "
              "this update is for.\nThe update began with: " +
                  Quoted(run.row.identification) +
                  "\nThe sensor on the line: " + Quoted(identification) +
                  "\n\nIs it the same sensor? Its parameters are written into it " + where + ".";
    if (Op().ConfirmSameSensor(question)) {
        run.acceptedIdentification = identification;
        return true;
    }
    AppendStatusLog("\nATTENTION! \nThe sensor on the line could not be told to be the update's (" +
                    Quoted(identification) + "); nothing is sent to it " + where + ".\n");
    return false;
}

// A sensor that turned out not to be the update's after it sat silent at the start got what
// this run sent: for the update's own sensor those stages are still to be done. Only a serial
// number other than the update's shows that; a sensor that does not answer, or one the technician
// would not vouch for, may well be the update's own, which must then not be read out again as if
// nothing had been sent to it.
void ForgetStagesOfAnotherSensor(UpdateRun& run, const std::string& identification) {
    if (!run.uncheckedAtStart || run.endedInThisRun == 0)
        return;
    const std::string is = SerialInIdentification(identification);
    if (is.empty() || run.row.serial.empty() || is == run.row.serial)
        return;
    std::string why;
    for (int k = 0; k < STAGE_COUNT; ++k) {
        const Stage stage = static_cast<Stage>(k);
        if ((run.endedInThisRun & StageBit(stage)) != 0 &&
            !NoteStage(run.row.id, stage, false, 0, "", why))
            AppendStatusLog(std::string(STORE_NOT_USABLE) + why + "\n");
    }
    run.endedInThisRun = 0;
    AppendStatusLog(
        "What was sent to this sensor counts for nothing: the update's own sensor "
        "still needs it.\n");
}

// Whether the job is for the sensor that gave `identification` ("" when it did not answer): a
// sensor that does not match the job's pattern is refused; one that does not answer cannot be
// checked, and the operator decides. True when the update may go on; the log tells a refusal.
bool JobFitsSensor(const UpdateRun& run, const std::string& identification,
                   bool answered = false) {
    const std::string& pattern = run.pins.sensorPattern;
    if (pattern.empty())
        return true;
    if (!identification.empty()) {
        if (JobIsForSensor(run.pins, identification))
            return true;
        AppendStatusLog(NotForSensorText(run.pins, identification));
        return false;
    }
    if (answered) {
        // Bytes came, but no text the pattern could be matched against: the sensor runs its
        // application, and is not one the technician can vouch for as sitting in its loader.
        AppendStatusLog("\nATTENTION! \nThe sensor on the line answers with a text the tool cannot "
                        "read, so it cannot be checked against the job's sensors (\"" +
                        pattern + "\").\nNothing was sent to the sensor.\n");
        return false;
    }
    const std::string question =
        "The sensor on the line does not answer (it may sit in its boot loader), so the tool "
        "cannot check that it is one this job is for:\n\"" +
        pattern + "\"\n\nSend the job's firmware into it all the same?";
    if (Op().ConfirmSensorInLoader(question)) {
        AppendStatusLog("\nThe sensor does not answer; it is taken for one of the job's sensors (\"" +
                        pattern + "\") as the technician said.\n");
        return true;
    }
    AppendStatusLog("\nATTENTION! \nThe sensor on the line does not answer, so it cannot be "
                    "checked against the job's sensors (\"" +
                    pattern + "\").\nNothing was sent to the sensor.\n");
    return false;
}

// At a resume the sensor on the line is checked again where it answers: its serial number may be
// the update's while it is another model. By now it may report its own text (one of the job's
// sensors), the firmware the job brings (once that download has begun), or, where the update sent
// program memory, that memory's version, which no pattern names: then the operator decides. A
// sensor silent now is taken as the update began: checked then, or as the operator decides.
bool ResumedSensorFits(const UpdateRun& run, const std::string& identification, bool answered) {
    const JobPins& pins = run.pins;
    if (pins.sensorPattern.empty())
        return true;
    if (identification.empty())
        return answered ? JobFitsSensor(run, "", true)
                        : JobFitsSensor(run, run.row.identification);
    if (JobIsForSensor(pins, identification))
        return true;
    const std::string text = IdentificationForPattern(identification);
    if (!pins.afterPattern.empty() && (run.row.stagesBegun & StageBit(Stage::Firmware)) != 0 &&
        MatchesPattern(pins.afterPattern, text))
        return true;
    if ((run.row.stagesBegun & StageBit(Stage::ProgramMemory)) != 0) {
        const std::string question =
            "The sensor on the line reports:\n\"" + text +
            "\"\nwhich is not one of the job's sensors (\"" + pins.sensorPattern +
            "\"); it may be running the program memory this update sent.\n\nFinish the update "
            "on it all the same?";
        if (Op().ConfirmSensorInLoader(question)) {
            AppendStatusLog("\nThe sensor is taken for one of the job's sensors (\"" +
                            pins.sensorPattern + "\") as the technician said.\n");
            return true;
        }
    }
    AppendStatusLog(NotForSensorText(pins, identification));
    return false;
}

Outcome StoreRefused(const UpdateRun& run, const std::string& why) {
    AppendStatusLog(STORE_REFUSED_TEXT + why + ".\nNothing more is sent.\n");
    UpdateGo = 0;
    const std::string reason = "the tool's store cannot be written: " + why;
    return run.sensorTouched ? Outcome::Failure(reason) : Outcome::Cancelled(reason);
}

// A download stage: the record's progress line before the restart of the sensor (the human trace
// of an update cut short; the store holds what a resume needs, so a line that cannot be written
// stops nothing), the log's line, the download of those bytes.
StageEnd RunDownload(UpdateRun& run, const char* stage, const char* next,
                     const RecordFileImage& file) {
    run.record.Begin(stage);
    AppendStatusLog(next);
    run.sensorTouched = true;
    const Outcome download = DownloadSrecFile(file);
    run.Note(download);
    return {download.ok(), std::nullopt};
}

StageEnd RunProgramMemory(UpdateRun& run) {
    return RunDownload(run, STAGE_PROGRAM_MEMORY, PROGRAM_MEMORY_NEXT, run.programMemoryFile);
}

std::optional<Outcome> ChooseBackup(UpdateRun& run) {
    const Outcome chosen = ChooseBackupToWrite(NO_BACKUP_CHOSEN, OVERWRITE_REFUSED);
    if (chosen.ok()) {
        run.backupChosen = true;
        return std::nullopt;
    }
    UpdateGo = 0;
    return run.sensorTouched
               ? Outcome::Failure(chosen.reason + " after the program memory was downloaded")
               : chosen;
}

// A sensor that was silent when the update began and names its serial number now: another
// update of that sensor, open on another line, holds its parameters, and the half-updated sensor
// must not be read out as a new backup.
std::optional<Outcome> RefusedForAnOpenUpdate(UpdateRun& run) {
    if (run.row.serial.empty())
        return std::nullopt;
    // No line matches port -1: only the serial number counts here.
    const std::optional<StoredUpdate> open = OpenUpdateFor("", -1, run.row.serial);
    if (!open || open->id == run.row.id)
        return std::nullopt;
    AppendStatusLog("\nATTENTION! \n" + UnfinishedUpdateName(*open) + " did not end.\n" +
                    HowToFinish(*open) + "\nNothing more is sent to this sensor.\n");
    // This update holds none of the sensor's parameters: it gives way, so that the sensor's own
    // is the one a resume finds.
    std::string why;
    if (run.added && !EndUpdate(run.row.id, UpdateState::Abandoned, why))
        AppendStatusLog(std::string(STORE_NOT_USABLE) + why + "\n");
    UpdateGo = 0;
    const std::string reason = "an unfinished update of this sensor is open on another line";
    return run.sensorTouched ? Outcome::Failure(reason) : Outcome::Cancelled(reason);
}

StageEnd RunReadOut(UpdateRun& run) {
    if (!run.backupChosen) {
        if (std::optional<Outcome> refused = ChooseBackup(run))
            return {false, refused};
    }
    // The parameters read now are what the restore writes back: they must be the update's
    // sensor's. A sensor that sat silent in its loader at the start answers now.
    const std::string identification = CheckIdentification();
    if (!identification.empty()) {
        NoteIdentification(SensorLink.portNumber, identification);
        if (run.row.identification.empty() && run.row.serial.empty()) {
            // The technician took a silent sensor for one of the job's; now that it answers it is
            // checked, unless it runs the program memory this update sent (which names itself).
            if ((run.row.stagesPlanned & StageBit(Stage::ProgramMemory)) == 0 &&
                !JobFitsSensor(run, identification)) {
                UpdateGo = 0;
                return {false, Outcome::Cancelled("the job is not for this sensor")};
            }
            run.row.identification = identification;
            run.row.serial = SerialInIdentification(identification);
            if (std::optional<Outcome> refused = RefusedForAnOpenUpdate(run))
                return {false, refused};
            std::string why;
            if (!NoteUpdateSensor(run.row.id, identification, run.row.serial, why))
                return {false, StoreRefused(run, why)};
        }
    }
    // A sensor that does not answer cannot be read out either: the read-out says so itself.
    if (!identification.empty() && !SameSensor(run, identification, "before the read-out")) {
        ForgetStagesOfAnotherSensor(run, identification);
        UpdateGo = 0;
        return {false, Outcome::Failure("the sensor on the line is not the one of the update")};
    }
    ReadOutKeeping keeping;
    keeping.operation = run.resumed ? "resume" : "update";
    keeping.updateId = run.row.id;
    keeping.storeRequired = true;
    const Outcome readOut = ReadEEPROM(nullptr, &keeping);
    run.record.UseBackup({BackupPath, BackupSha256});
    run.record.UseImage(keeping.image);
    run.Note(readOut);
    if (readOut.ok()) {
        run.row.image = keeping.image;
        run.row.backupPath = BackupPath;
    }
    return {readOut.ok(), std::nullopt};
}

StageEnd RunFirmware(UpdateRun& run) {
    return RunDownload(run, STAGE_FIRMWARE, FIRMWARE_NEXT, run.firmwareFile);
}

StageEnd RunRestore(UpdateRun& run) {
    // The freshly started firmware talks at 19200 baud until it is told otherwise.
    SensorLink.baudIndex = RESTORE_BAUD_INDEX;
    if (const int set = OpenSensorPort(); set < 0) {
        const Outcome failed = PortNotSet(
            std::to_string(BaudForIndex(RESTORE_BAUD_INDEX)) + " baud for the restore", set);
        AppendStatusLog(RESTORE_FAILURE_TEXT);
        UpdateGo = 0;
        return {false, failed};
    }
    Delay(SETTLE_S);
    // The image comes from the store and must still be what was stored.
    StoredImage image;
    std::string why;
    if (!LoadStoredImage(run.row.image, image, why)) {
        AppendStatusLog("\nATTENTION! \nThe parameters of the update cannot be had: " + why +
                        ".\nNothing is written into the sensor.\n");
        UpdateGo = 0;
        return {false, Outcome::Failure("the update's image cannot be had: " + why)};
    }
    const std::string identification = CheckIdentification();
    if (!identification.empty())
        NoteIdentification(SensorLink.portNumber, identification);
    if (!SameSensor(run, identification, "before the restore")) {
        ForgetStagesOfAnotherSensor(run, identification);
        AppendStatusLog(RESTORE_FAILURE_TEXT);
        UpdateGo = 0;
        return {false, Outcome::Failure("the sensor on the line is not the one of the update")};
    }
    BackupPath = run.row.backupPath;
    Op().BackupPathShown(BackupPath);
    run.record.UseImage(image.id);
    const std::string bytes = FormatBackupText(image.cells);
    const Outcome restore = SaveEEPROM(&bytes);
    run.record.UseBackup({BackupPath, BackupSha256});
    run.Note(restore);
    return {restore.ok(), std::nullopt};
}

StageEnd RunReconnect(UpdateRun& run) {
    AppendStatusLog("\n");
    Delay(SETTLE_S);
    // A port that cannot be opened for the reconnect comes after everything else was sent: the
    // update failed; it is not a port that never opened.
    const Outcome reconnect = ConnectSensor(false);
    run.Note(reconnect.result == Result::NoPort ? Outcome::Failure(reconnect.reason) : reconnect);
    run.record.IdentifiedAfter(LastIdentification);
    // An identification shows only that some firmware runs: where the job names the one it
    // brings, the sensor must report it.
    bool brought = true;
    if (reconnect.ok() && !run.pins.afterPattern.empty() &&
        !MatchesPattern(run.pins.afterPattern, IdentificationForPattern(LastIdentification))) {
        brought = false;
        AppendStatusLog("\nATTENTION! \nThe sensor does not report the firmware the job brings: "
                        "the job expects \"" +
                        run.pins.afterPattern + "\", the sensor reports \"" +
                        IdentificationForPattern(LastIdentification) + "\".\n");
        run.Note(Outcome::Failure(AFTER_PATTERN_NOT_MET));
    }
    if (!run.failed.ok()) {
        // The reconnect's identification ends the log and reads like success: say it was not.
        AppendStatusLog(UPDATE_NOT_COMPLETE + run.failed.reason + "\n");
    }
    return {reconnect.ok() && brought, std::nullopt};
}

struct StageStep {
    Stage stage;
    const char* before;  // "stopped before ..." when UpdateGo is found cleared
    bool changesSensor;  // a stop request is looked for first
    StageEnd (*run)(UpdateRun&);
};

// The update, in order.
constexpr StageStep STAGES[] = {
    {Stage::ProgramMemory, "before the program-memory download", true, RunProgramMemory},
    {Stage::ReadOut, "before the read-out", false, RunReadOut},
    {Stage::Firmware, "before the firmware download", true, RunFirmware},
    {Stage::Restore, "before the restore", true, RunRestore},
    {Stage::Reconnect, "before the reconnect", false, RunReconnect},
};
static_assert(std::size(STAGES) == STAGE_COUNT);

std::uint32_t PlannedStages(bool programMemory, bool backup) {
    std::uint32_t planned = StageBit(Stage::Firmware) | StageBit(Stage::Reconnect);
    if (programMemory)
        planned |= StageBit(Stage::ProgramMemory);
    if (backup)
        planned |= StageBit(Stage::ReadOut) | StageBit(Stage::Restore);
    return planned;
}

// Runs the planned stages from `from` on. Each is committed to the store as begun before it runs
// and as ended when it did what it is for.
Outcome RunStages(UpdateRun& run, Stage from) {
    for (const StageStep& step : STAGES) {
        if ((run.row.stagesPlanned & StageBit(step.stage)) == 0 || step.stage < from)
            continue;
        if (UpdateGo != 1 || (step.changesSensor && !MayGoOn()))
            return Stopped(run, step.before);
        std::string why;
        if (!run.added) {
            if (!AddUpdate(run.row, why))
                return StoreRefused(run, why);
            run.added = true;
        }
        if (!NoteStage(run.row.id, step.stage, false, 0, "", why))
            return StoreRefused(run, why);
        const StageEnd end = step.run(run);
        if (end.ended)
            run.endedInThisRun |= StageBit(step.stage);
        if (end.ended &&
            !NoteStage(run.row.id, step.stage, true, run.row.image, run.row.backupPath, why)) {
            // A resume would run this stage again, which is safe; the next stage's begin finds
            // the store refusing and stops there.
            AppendStatusLog(std::string(STORE_NOT_USABLE) + why + "\n");
        }
        if (end.stop)
            return *end.stop;
    }
    return run.failed;
}

// The checks before anything is sent, for a fresh update and a resume alike: the store and the
// service record must take writes. Returns the outcome that ends the update, or nothing.
std::optional<Outcome> Preflight() {
    std::string why;
    if (!StoreWritable(why)) {
        AppendStatusLog(STORE_REFUSED_TEXT + why + ".\nFirmeware Update aborted!\n");
        UpdateGo = 0;
        return Outcome::Failure("the tool's store cannot be written: " + why);
    }
    if (!ServiceRecord::Writable(why)) {
        AppendStatusLog(std::string(RECORD_NOT_WRITTEN) + why + "\n" + RECORD_REFUSED_TEXT);
        UpdateGo = 0;
        return Outcome::Failure(RECORD_REFUSED_REASON);
    }
    return std::nullopt;
}

// How the update's row ends: finished on success; open while it has changed the sensor (or is a
// resume of one that had); closed when it never did.
void CloseRow(const UpdateRun& run, const Outcome& outcome) {
    if (!run.added)
        return;
    std::string why;
    bool ok = true;
    if (outcome.ok())
        ok = EndUpdate(run.row.id, UpdateState::Finished, why);
    else if (!run.sensorTouched && !run.resumed)
        ok = EndUpdate(run.row.id, UpdateState::Closed, why);
    if (!ok)
        AppendStatusLog(std::string(STORE_NOT_USABLE) + why + "\n");
}

Outcome FreshUpdate(UpdateRun& run) {
    if (JobReady != 1) {
        AppendStatusLog(NO_JOB_TEXT);
        return Outcome::Cancelled("no job is loaded");
    }
    UpdateGo = 1;
    run.backup = SwitchOn(FirmwareJob.createEepromBackup);
    run.programMemory = run.backup && SwitchOn(FirmwareJob.programMemoryFirst);
    run.record.UseJobLine(JobSummary());

    // Each record file is read once, here, and checked; the downloads send these very bytes. A
    // damaged file must be refused before the sensor leaves its application: found by the boot
    // loader, it would strand the sensor there.
    const bool sound =
        (!run.programMemory || TakeRecordFile(DOWNLOAD_PROGRAM_MEMORY, run.programMemoryFile)) &&
        TakeRecordFile(DOWNLOAD_FIRMWARE, run.firmwareFile);
    const UsedFile job = LoadedJob();
    run.record.UseJob(job,
                      run.programMemory
                          ? UsedFile{run.programMemoryFile.path, run.programMemoryFile.sha256}
                          : UsedFile{},
                      {run.firmwareFile.path, run.firmwareFile.sha256});
    if (!sound) {
        ReportRecordFileRefused();
        UpdateGo = 0;
        return Outcome::Failure("a record file cannot be sent");
    }
    // The bytes that are sent must be those the job pins: checked on the bytes just read, not on
    // the file, which may change between the load and now.
    run.pins = LoadedJobPins();
    const bool pinned =
        (!run.programMemory ||
         RecordFileIsPinnedOne(run.programMemoryFile.path, run.pins.programMemorySha256,
                               run.programMemoryFile.sha256)) &&
        RecordFileIsPinnedOne(run.firmwareFile.path, run.pins.firmwareSha256,
                              run.firmwareFile.sha256);
    if (!pinned) {
        UpdateGo = 0;
        return Outcome::Failure("a record file is not the one the job pins");
    }
    if (const std::optional<Outcome> refused = Preflight())
        return *refused;

    // The sensor actually on the line, for the row, the record and the check of open updates.
    const int port = SensorLink.portNumber;
    bool answered = false;
    const std::string identification = CheckIdentification(&answered);
    if (!identification.empty())
        NoteIdentification(port, identification);
    run.uncheckedAtStart = identification.empty();
    run.record.IdentifiedBefore(identification);

    StoredUpdate& row = run.row;
    row.device = DeviceOfPort(port);
    row.port = port;
    if (const std::optional<StoredUpdate> open =
            OpenUpdateFor(row.device, port, SerialInIdentification(identification))) {
        std::string text = UnfinishedUpdateName(*open);
        text[0] = 'T';
        AppendStatusLog("\nATTENTION! \n" + text + " did not end.\n" + HowToFinish(*open) +
                        "\nNo new update is started; nothing was sent.\n");
        UpdateGo = 0;
        return Outcome::Cancelled("an unfinished update is open on this line or sensor");
    }
    // Checked on the identification given now, before anything is sent: after a program-memory
    // download the sensor reports that memory's version, not its own.
    if (!JobFitsSensor(run, identification, answered)) {
        UpdateGo = 0;
        return Outcome::Cancelled(identification.empty() && !answered
                                      ? "the sensor does not answer, so the job cannot be checked"
                                      : "the job is not for this sensor");
    }
    row.id = NewUpdateId();
    row.began = UtcTimestamp();
    row.baudIndex = SensorLink.baudIndex;
    row.identification = identification;
    row.serial = SerialInIdentification(identification);
    row.stagesPlanned = PlannedStages(run.programMemory, run.backup);
    row.job = {job.path, LoadedJobBytes(), Sha256Hex(LoadedJobBytes())};
    if (run.programMemory)
        row.programMemory = {run.programMemoryFile.path, run.programMemoryFile.text,
                             run.programMemoryFile.sha256};
    row.firmware = {run.firmwareFile.path, run.firmwareFile.text, run.firmwareFile.sha256};
    run.record.ContinueUpdate(row.id, false);

    // A sensor that names no serial number cannot be checked before its parameters go back.
    if (run.backup && !identification.empty() && row.serial.empty() &&
        !SameSensor(run, identification, "after the firmware download")) {
        UpdateGo = 0;
        return Outcome::Cancelled("the sensor gives no serial number to check it by");
    }
    // The backup file is chosen after the program-memory download, as the window asks; where the
    // choices are known ahead, before anything is sent.
    if (run.backup && Op().ChoicesKnownAhead()) {
        if (std::optional<Outcome> refused = ChooseBackup(run))
            return *refused;
    }
    return RunStages(run, Stage::ProgramMemory);
}

// A kept file against the file on the disk now: the log says when they differ; the run goes on
// with the kept bytes.
void TellWhetherChanged(const char* what, const StoredFile& kept) {
    if (kept.path.empty())
        return;
    const std::string now = FileSha256Hex(kept.path);
    if (now == kept.sha256)
        return;
    AppendStatusLog("\nThe " + std::string(what) + " " + kept.path +
                    (now.empty() ? " is gone or cannot be read" : " has changed on the disk") +
                    "; the update goes on with the bytes it began with.\n");
}

// A record file as the update kept it, checked again as it is sent, and against the job's pin.
bool KeptRecordFile(const char* what, const StoredFile& kept, const std::string& pinned,
                    RecordFileImage& image) {
    image.path = kept.path;
    image.text = kept.bytes;
    image.sha256 = Sha256Hex(kept.bytes);
    SrecCheck check;
    if (kept.bytes.empty() || image.sha256 != kept.sha256) {
        check.ok = false;
        check.reason = "the tool's store does not hold its bytes as they were sent";
    } else {
        check = CheckSrecText(kept.bytes);
    }
    if (check.ok)
        return RecordFileIsPinnedOne(kept.path, pinned, image.sha256);
    AppendStatusLog("\nATTENTION! \nThe " + std::string(what) + " " + kept.path +
                    " of the update cannot be sent: " + check.reason + ".\n");
    return false;
}

Outcome Resume(UpdateRun& run, const std::string& id) {
    run.resumed = true;
    UpdateGo = 1;
    StoredUpdate& row = run.row;
    std::string why;
    if (!LoadUpdate(id, row, why)) {
        AppendStatusLog("\nATTENTION! \nThe update " + id + " cannot be had: " + why + ".\n");
        UpdateGo = 0;
        return Outcome::Failure("the update cannot be had from the store: " + why);
    }
    run.added = true;
    run.record.ContinueUpdate(row.id, true);
    if (row.state != UpdateState::Open) {
        AppendStatusLog("\nThe update " + id + " is " + UpdateStateName(row.state) +
                        ": there is nothing to finish.\n");
        UpdateGo = 0;
        return Outcome::Cancelled("the update is not open");
    }
    run.backup = (row.stagesPlanned & StageBit(Stage::Restore)) != 0;
    run.programMemory = (row.stagesPlanned & StageBit(Stage::ProgramMemory)) != 0;
    const Stage from = ResumeStage(row);
    if (!UseKeptJob(row.job.path, row.job.bytes, row.programMemory.path, row.firmware.path, why)) {
        AppendStatusLog("\nATTENTION! \nThe job of " + UnfinishedUpdateName(row) + " " + why +
                        ".\nNothing was sent.\n");
        UpdateGo = 0;
        return Outcome::Failure(why);
    }
    run.pins = LoadedJobPins();
    run.record.UseJobLine(JobSummary());
    run.record.UseJob(
        {row.job.path, row.job.sha256},
        run.programMemory ? UsedFile{row.programMemory.path, row.programMemory.sha256} : UsedFile{},
        {row.firmware.path, row.firmware.sha256});
    TellWhetherChanged("job file", row.job);
    bool sound = true;
    if (run.programMemory && from <= Stage::ProgramMemory) {
        TellWhetherChanged("program-memory file", row.programMemory);
        sound = KeptRecordFile("program-memory file", row.programMemory,
                               run.pins.programMemorySha256, run.programMemoryFile);
    }
    if (sound && from <= Stage::Firmware) {
        TellWhetherChanged("firmware file", row.firmware);
        sound = KeptRecordFile("firmware file", row.firmware, run.pins.firmwareSha256,
                               run.firmwareFile);
    }
    if (sound && run.backup && from > Stage::ReadOut) {
        StoredImage image;
        sound = LoadStoredImage(row.image, image, why);
        if (!sound)
            AppendStatusLog("\nATTENTION! \nThe parameters of the update cannot be had: " + why +
                            ".\n");
    }
    if (!sound) {
        AppendStatusLog("The update cannot be finished; nothing was sent.\n");
        UpdateGo = 0;
        return Outcome::Failure("what the update kept in the store cannot be used");
    }
    if (const std::optional<Outcome> refused = Preflight())
        return *refused;

    // The sensor on the line must be the one the update is for. One that does not answer (in its
    // boot loader) is checked before its parameters go back.
    bool answered = false;
    const std::string identification = CheckIdentification(&answered);
    run.uncheckedAtStart = identification.empty();
    if (!identification.empty()) {
        NoteIdentification(SensorLink.portNumber, identification);
        run.record.IdentifiedBefore(identification);
        if (!SameSensor(run, identification, "by this update")) {
            UpdateGo = 0;
            return Outcome::Failure("the sensor on the line is not the one of the update");
        }
    }
    if (!ResumedSensorFits(run, identification, answered)) {
        UpdateGo = 0;
        return Outcome::Cancelled(row.identification.empty() && identification.empty()
                                      ? "the sensor does not answer, so the job cannot be checked"
                                      : "the job is not for this sensor");
    }
    AppendStatusLog("\nFinishing " + UnfinishedUpdateName(row) + ".\n");
    if (run.backup && from <= Stage::ReadOut && Op().ChoicesKnownAhead()) {
        if (std::optional<Outcome> refused = ChooseBackup(run))
            return *refused;
    }
    // It has changed the sensor already.
    run.sensorTouched = true;
    return RunStages(run, from);
}

}  // namespace

Outcome RunUpdate() {
    ServiceRecord record(OPERATION_UPDATE, SensorLink.portNumber, SensorLink.baudIndex);
    UpdateRun run(record);
    const Outcome outcome = FreshUpdate(run);
    CloseRow(run, outcome);
    record.Finish(outcome);
    return outcome;
}

Outcome ResumeUpdate(const std::string& id) {
    ServiceRecord record(OPERATION_UPDATE, SensorLink.portNumber, SensorLink.baudIndex);
    UpdateRun run(record);
    const Outcome outcome = Resume(run, id);
    CloseRow(run, outcome);
    record.Finish(outcome);
    return outcome;
}

bool AbandonUpdate(const std::string& id) {
    // Its own line in the record: the log for people tells it was given up, and a store made
    // anew from the record does not bring it back.
    ServiceRecord record(OPERATION_UPDATE, SensorLink.portNumber, SensorLink.baudIndex);
    record.ContinueUpdate(id, true);
    std::string why;
    if (!EndUpdate(id, UpdateState::Abandoned, why)) {
        AppendStatusLog(std::string(STORE_NOT_USABLE) + why + "\n");
        record.Finish(Outcome::Failure("the update could not be given up: " + why));
        return false;
    }
    StoredUpdate update;
    std::string text = "\nThe unfinished update " + id + " has been given up";
    if (LoadUpdate(id, update, why) && update.image != 0) {
        text +=
            "; its parameters stay in the tool's store as image " + std::to_string(update.image);
        record.UseImage(update.image);
    }
    AppendStatusLog(text + ".\n");
    record.Finish(Outcome::Cancelled("given up by the technician"));
    return true;
}

void Disarm() {
    UpdateArmed = 0;
}
