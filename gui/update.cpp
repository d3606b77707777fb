#include "gui/update.h"

#include "com232/com232.h"
#include "gui/download.h"
#include "gui/eeprom.h"
#include "gui/job.h"
#include "gui/link.h"
#include "gui/panels.h"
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

// The backup step: choose the file and read the EEPROM into it, or clear UpdateGo.
void MakeBackup() {
    const int chosen = SelectBackupFile();
    if (chosen == 2) {
        ReadEEPROM();
    } else if (chosen == 1) {
        if (ConfirmExistingFile()) {
            ReadEEPROM();
        } else {
            AppendStatusLog(OVERWRITE_REFUSED);
            UpdateGo = 0;
        }
    } else {
        AppendStatusLog(NO_BACKUP_CHOSEN);
        UpdateGo = 0;
    }
}

void RunSequence() {
    if (JobReady != 1) {
        AppendStatusLog(NO_JOB_TEXT);
        return;
    }
    UpdateGo = 1;
    const bool backup = SwitchOn(FirmwareJob.createEepromBackup);

    const bool programMemory = backup && SwitchOn(FirmwareJob.programMemoryFirst);

    // A damaged record file must be refused before the sensor leaves its application: found by
    // the boot loader, it would strand the sensor there.
    if ((programMemory && !RecordFileIsSound(DOWNLOAD_PROGRAM_MEMORY)) ||
        !RecordFileIsSound(DOWNLOAD_FIRMWARE)) {
        return;
    }

    // The program memory goes in before the backup is taken, and only together with a backup.
    if (programMemory) {
        AppendStatusLog(PROGRAM_MEMORY_NEXT);
        DownloadSrecFile(DOWNLOAD_PROGRAM_MEMORY);
    }
    if (UpdateGo == 1 && backup)
        MakeBackup();
    if (UpdateGo == 1) {
        AppendStatusLog(FIRMWARE_NEXT);
        DownloadSrecFile(DOWNLOAD_FIRMWARE);
    }
    if (UpdateGo == 1 && backup) {
        // The freshly started firmware talks at 19200 baud until it is told otherwise.
        SensorLink.baudIndex = RESTORE_BAUD_INDEX;
        ReportOpenResult(OpenSensorPort());
        Delay(SETTLE_S);
        SaveEEPROM();
    }
    if (UpdateGo == 1) {
        AppendStatusLog("\n");
        Delay(SETTLE_S);
        ConnectSensor();
    }
}

}  // namespace

void ArmTessmarkCommand() {
    SetBusy(1);
    RunSequence();
    SetBusy(0);
}

void DisarmTessmarkCommand() {
    UpdateArmed = 0;
}
