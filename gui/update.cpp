#include "gui/update.h"

#include <string>

#include "com232/com232.h"
#include "gui/download.h"
#include "gui/eeprom.h"
#include "gui/job.h"
#include "gui/link.h"
#include "gui/panels.h"
#include "gui/record.h"
#include "platform/timer.h"
#include "platform/ui.h"

namespace {

constexpr double SETTLE_S = 2.0;                 // before the restore, before the reconnect
constexpr std::uint16_t RESTORE_BAUD_INDEX = 1;  // 19200 baud, whatever the operator chose

constexpr char PROGRAM_MEMORY_NEXT[] = "\nDownload of program memory.";
constexpr char NO_BACKUP_CHOSEN[] =
    "\nATTENTION! \nNo EEPROM Backup file was choosen! \nFirmeware Update aborted!";
constexpr char OVERWRITE_REFUSED[] =
    " \nFailure! \nNo Backup File has been created! \nFirmeware Update aborted!";
constexpr char FIRMWARE_NEXT[] = "\nDownload of new firmware.";

bool SwitchOn(std::int32_t value) {
    return value == 1;
}

// The backup step: choose the file and read the EEPROM into it, or clear UpdateGo. True when a
// file was taken for the backup.
bool MakeBackup() {
    const int chosen = SelectBackupFile();
    if (chosen == 2) {
        ReadEEPROM();
        return true;
    }
    if (chosen == 1) {
        if (ConfirmExistingFile()) {
            ReadEEPROM();
            return true;
        }
        AppendStatusLog(OVERWRITE_REFUSED);
        UpdateGo = 0;
        return false;
    }
    AppendStatusLog(NO_BACKUP_CHOSEN);
    UpdateGo = 0;
    return false;
}

// Runs the sequence and says how it ended.
const char* RunSequence(ServiceRecord& record) {
    if (JobReady != 1) {
        AppendStatusLog(NO_JOB_TEXT);
        return RESULT_CANCELLED;
    }
    UpdateGo = 1;
    const bool backup = SwitchOn(FirmwareJob.createEepromBackup);

    const bool programMemory = backup && SwitchOn(FirmwareJob.programMemoryFirst);
    record.UseJob(JobPath, programMemory ? ProgramMemoryRecordPath : "", FirmwareRecordPath);

    // A damaged record file must be refused before the sensor leaves its application: found by
    // the boot loader, it would strand the sensor there.
    if ((programMemory && !RecordFileIsSound(DOWNLOAD_PROGRAM_MEMORY)) ||
        !RecordFileIsSound(DOWNLOAD_FIRMWARE)) {
        return RESULT_FAILURE;
    }

    // UpdateGo alone does not tell the outcome: a restart exchange answered wrongly leaves it at 1
    // and the sequence goes on without that download. So every download must have ended with the
    // loader's success phrase.
    bool downloadsOk = true;
    // The program memory goes in before the backup is taken, and only together with a backup.
    if (programMemory) {
        AppendStatusLog(PROGRAM_MEMORY_NEXT);
        DownloadSrecFile(DOWNLOAD_PROGRAM_MEMORY);
        downloadsOk = DownloadOk == 1;
    }
    if (UpdateGo == 1 && backup && MakeBackup())
        record.UseBackup(BackupPath);
    if (UpdateGo == 1) {
        AppendStatusLog(FIRMWARE_NEXT);
        DownloadSrecFile(DOWNLOAD_FIRMWARE);
        downloadsOk = downloadsOk && DownloadOk == 1;
    }
    if (UpdateGo == 1 && backup) {
        // The freshly started firmware talks at 19200 baud until it is told otherwise.
        SensorLink.baudIndex = RESTORE_BAUD_INDEX;
        ReportOpenResult(OpenSensorPort());
        Delay(SETTLE_S);
        SaveEEPROM();
    }
    if (UpdateGo != 1)
        return RESULT_FAILURE;
    AppendStatusLog("\n");
    Delay(SETTLE_S);
    ConnectSensor();
    record.IdentifiedAfter(LastIdentification);
    // The restore (or, without one, the download's restart exchange) must have left LinkOk at 1,
    // and the sensor must have identified itself afterwards.
    return downloadsOk && LinkOk == 1 && !LastIdentification.empty() ? RESULT_SUCCESS
                                                                     : RESULT_FAILURE;
}

}  // namespace

bool UpdateSucceeded = false;

void ArmTessmarkCommand() {
    SetBusy(1);
    ServiceRecord record(OPERATION_UPDATE, SensorLink.portNumber);
    const char* result = RunSequence(record);
    UpdateSucceeded = std::string(result) == RESULT_SUCCESS;
    record.Finish(result);
    SetBusy(0);
}

void DisarmTessmarkCommand() {
    UpdateArmed = 0;
}
