#include "sensor/update.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "com232/com232.h"
#include "platform/paths.h"
#include "platform/timer.h"
#include "sensor/download.h"
#include "sensor/eeprom.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/operator.h"
#include "sensor/record.h"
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

// How the sequence ended when a step found UpdateGo cleared without a failure of its own (Ctrl-C in
// tessmark): nothing was sent yet that changes the sensor, or something was. The log's last text
// was the step's own (a read-out's "Success!"), so it is told that the update did not complete.
Outcome Stopped(bool sensorTouched, const Outcome& failed, const char* where) {
    if (!failed.ok())
        return failed;
    const std::string reason = std::string("stopped ") + where;
    AppendStatusLog(UPDATE_NOT_COMPLETE + reason + "\n");
    return sensorTouched ? Outcome::Failure(reason) : Outcome::Cancelled(reason);
}

// Lets a stop request that is waiting (Ctrl-C in tessmark) be seen before the next step sends
// anything: true when the sequence may go on.
bool MayGoOn() {
    ProcessEvents();
    return UpdateGo == 1;
}

// The bytes of the file at `path`, at most `limit` of them (a longer file cannot be the one
// recorded); false when it cannot be read.
bool ReadFileBytes(const std::string& path, std::size_t limit, std::string& bytes) {
    // Only a file: a pipe or a device put in its place would hold the update for ever.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(PathFromText(path), ec))
        return false;
    std::ifstream file(PathFromText(path), std::ios::binary);
    if (!file)
        return false;
    bytes.assign(limit + 1, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return !file.bad();
}

constexpr std::size_t BACKUP_READ_LIMIT = 1 << 20;

// A file an unfinished update used must be the very file it used: same path, same SHA-256.
// Otherwise the log says which and nothing is sent.
bool StillTheSame(const char* what, const UsedFile& recorded, const std::string& path,
                  const std::string& sha256) {
    if (recorded.path == path && !recorded.sha256.empty() && recorded.sha256 == sha256)
        return true;
    std::string text = "\nATTENTION! \nThe " + std::string(what) + " " + recorded.path;
    if (recorded.path != path)
        text += " is no longer the one in use (" + path + ")";
    else if (sha256.empty())
        text += " cannot be read";
    else
        text += " has changed since the update began";
    AppendStatusLog(text + ".\nThe update cannot be finished from it; nothing was sent.\n");
    return false;
}

// Writes the update's progress line before the next restart; without it nothing more is sent, as
// an update cut short from then on would leave no trace.
bool MayBegin(ServiceRecord& record, const char* stage) {
    if (record.Begin(stage))
        return true;
    AppendStatusLog(RECORD_REFUSED_TEXT);
    UpdateGo = 0;
    return false;
}

// Runs the sequence and says how it ended. With `resume`, it finishes that unfinished update: its
// job and files must be unchanged; from the firmware stage on the read-out is not made again and
// the pages come from the backup it kept.
Outcome RunSequence(ServiceRecord& record, const UnfinishedUpdate* resume) {
    if (JobReady != 1) {
        AppendStatusLog(NO_JOB_TEXT);
        return Outcome::Cancelled("no job is loaded");
    }
    UpdateGo = 1;
    const bool backup = SwitchOn(FirmwareJob.createEepromBackup);
    const bool programMemory = backup && SwitchOn(FirmwareJob.programMemoryFirst);
    record.UseJobLine(JobSummary());

    // Each record file is read once, here, and checked; the downloads send these very bytes. A
    // damaged file must be refused before the sensor leaves its application: found by the boot
    // loader, it would strand the sensor there.
    RecordFileImage programMemoryFile;
    RecordFileImage firmwareFile;
    const bool sound =
        (!programMemory || TakeRecordFile(DOWNLOAD_PROGRAM_MEMORY, programMemoryFile)) &&
        TakeRecordFile(DOWNLOAD_FIRMWARE, firmwareFile);
    record.UseJob(
        LoadedJob(),
        programMemory ? UsedFile{programMemoryFile.path, programMemoryFile.sha256} : UsedFile{},
        {firmwareFile.path, firmwareFile.sha256});
    if (!sound) {
        ReportRecordFileRefused();
        UpdateGo = 0;
        return Outcome::Failure("a record file cannot be sent");
    }

    // A resume: everything it goes on with must be what the update began with.
    std::string keptBackup;
    const bool fromBackup = resume != nullptr && resume->stage == STAGE_FIRMWARE;
    if (resume != nullptr) {
        record.ContinueUpdate(resume->id);
        const UsedFile job = LoadedJob();
        bool same =
            StillTheSame("job file", resume->job, job.path, job.sha256) &&
            StillTheSame("firmware file", resume->firmware, firmwareFile.path, firmwareFile.sha256);
        if (same && programMemory && !fromBackup) {
            same = StillTheSame("program-memory file", resume->programMemory,
                                programMemoryFile.path, programMemoryFile.sha256);
        }
        if (same && fromBackup && backup) {
            std::string bytes;
            const bool read = ReadFileBytes(resume->backup.path, BACKUP_READ_LIMIT, bytes);
            same = StillTheSame("backup file", resume->backup, resume->backup.path,
                                read ? Sha256Hex(bytes) : "");
            keptBackup = std::move(bytes);
        }
        if (!same) {
            UpdateGo = 0;
            return Outcome::Failure("a file of the unfinished update has changed or is missing");
        }
        // The sensor on the line must be the one the update was cut short on: another one would
        // get that sensor's parameters. A sensor that does not answer (in its boot loader) or
        // names no serial number cannot be told apart, and goes on.
        IdentifySensor();
        const std::string was = SerialInIdentification(resume->identification);
        const std::string is = SerialInIdentification(LastIdentification);
        if (!was.empty() && !is.empty() && was != is) {
            AppendStatusLog("\nATTENTION! \nThe sensor on the line is SN:" + is +
                            "; the update was cut short on SN:" + was +
                            ".\nThe update cannot be finished on this sensor; nothing was sent.\n");
            UpdateGo = 0;
            return Outcome::Failure("the sensor on the line is not the one of the update");
        }
        AppendStatusLog("\nFinishing " + UnfinishedUpdateName(*resume) + ".\n");
    }

    // A download whose restart exchange got a wrong answer leaves UpdateGo at 1 and the sequence
    // goes on without it, so UpdateGo alone does not tell the outcome: the first failure of a
    // step that did not stop the sequence is kept here.
    Outcome failed = Outcome::Success();
    const auto note = [&failed](const Outcome& step) {
        if (!step.ok() && failed.ok())
            failed = step;
    };
    // From the first restart exchange on, the sensor is no longer as it was.
    bool sensorTouched = false;

    // The backup file is chosen after the program-memory download, as the window asks; where the
    // choices are known ahead, before anything is sent.
    bool backupChosen = false;
    const auto chooseBackup = [&]() -> std::optional<Outcome> {
        const Outcome chosen = ChooseBackupToWrite(NO_BACKUP_CHOSEN, OVERWRITE_REFUSED);
        if (chosen.ok()) {
            backupChosen = true;
            return std::nullopt;
        }
        UpdateGo = 0;
        return sensorTouched
                   ? Outcome::Failure(chosen.reason + " after the program memory was downloaded")
                   : chosen;
    };
    if (backup && !fromBackup && Op().ChoicesKnownAhead()) {
        if (const std::optional<Outcome> refused = chooseBackup())
            return *refused;
    }

    // The program memory goes in before the backup is taken, and only together with a backup.
    if (programMemory && !fromBackup) {
        if (!MayGoOn())
            return Stopped(sensorTouched, failed, "before the program-memory download");
        if (!MayBegin(record, STAGE_PROGRAM_MEMORY))
            return failed.ok() ? Outcome::Failure(RECORD_REFUSED_REASON) : failed;
        AppendStatusLog(PROGRAM_MEMORY_NEXT);
        sensorTouched = true;
        note(DownloadSrecFile(programMemoryFile));
    }
    // The bytes the read-out wrote are what the restore writes back.
    std::string readOutBytes;
    if (fromBackup && backup) {
        // The parameters were read out before the update was cut short; that file has them.
        readOutBytes = std::move(keptBackup);
        BackupPath = resume->backup.path;
        Op().BackupPathShown(BackupPath);
        record.UseBackup(resume->backup);
    } else if (UpdateGo == 1 && backup) {
        if (!backupChosen) {
            if (const std::optional<Outcome> refused = chooseBackup())
                return *refused;
        }
        const Outcome readOut = ReadEEPROM(&readOutBytes);
        record.UseBackup({BackupPath, BackupSha256});
        note(readOut);
    }
    if (!MayGoOn())
        return Stopped(sensorTouched, failed, "before the firmware download");
    if (!MayBegin(record, STAGE_FIRMWARE))
        return failed.ok() ? Outcome::Failure(RECORD_REFUSED_REASON) : failed;
    AppendStatusLog(FIRMWARE_NEXT);
    sensorTouched = true;
    note(DownloadSrecFile(firmwareFile));
    if (UpdateGo == 1 && backup) {
        // The freshly started firmware talks at 19200 baud until it is told otherwise.
        SensorLink.baudIndex = RESTORE_BAUD_INDEX;
        ReportOpenResult(OpenSensorPort());
        Delay(SETTLE_S);
        note(SaveEEPROM(&readOutBytes));
    }
    if (UpdateGo != 1)
        return Stopped(sensorTouched, failed, "before the reconnect");
    AppendStatusLog("\n");
    Delay(SETTLE_S);
    // A port that cannot be opened for the reconnect comes after everything else was sent: the
    // update failed; it is not a port that never opened.
    const Outcome reconnect = ConnectSensor(false);
    note(reconnect.result == Result::NoPort ? Outcome::Failure(reconnect.reason) : reconnect);
    record.IdentifiedAfter(LastIdentification);
    if (!failed.ok()) {
        // The reconnect's identification ends the log and reads like success: say it was not.
        AppendStatusLog(UPDATE_NOT_COMPLETE + failed.reason + "\n");
    }
    return failed;
}

}  // namespace

Outcome RunUpdate() {
    ServiceRecord record(OPERATION_UPDATE, SensorLink.portNumber, SensorLink.baudIndex);
    const Outcome outcome = RunSequence(record, nullptr);
    record.Finish(outcome);
    return outcome;
}

Outcome ResumeUpdate(const UnfinishedUpdate& update) {
    ServiceRecord record(OPERATION_UPDATE, SensorLink.portNumber, SensorLink.baudIndex);
    const Outcome outcome = RunSequence(record, &update);
    record.Finish(outcome);
    return outcome;
}

void Disarm() {
    UpdateArmed = 0;
}
