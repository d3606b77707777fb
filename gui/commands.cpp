#include "gui/commands.h"

#include <optional>
#include <string>
#include <system_error>

#include "com232/com232.h"
#include "gui/panels.h"
#include "inifile/diskfile.h"
#include "inifile/inifile.h"
#include "platform/paths.h"
#include "platform/ui.h"
#include "sensor/eeprom.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/operator.h"
#include "sensor/unfinished.h"
#include "sensor/update.h"

namespace {

constexpr char ATTENTION[] = "ATTENTION!";
constexpr char NO_FILE_CHOSEN_POPUP[] = "No IniFile was choosen!";

// Runs `operation` with the command buttons dimmed.
template <typename Operation>
auto Busy(Operation operation) {
    SetBusy(1);
    auto outcome = operation();
    SetBusy(0);
    return outcome;
}

std::string FinishQuestion(const UnfinishedUpdate& update) {
    std::string text =
        "This job's update on this port was cut short:\n" + UnfinishedUpdateName(update) + ".\n";
    if (update.stage == STAGE_FIRMWARE && !update.backup.path.empty()) {
        text += "Finish it: download the firmware and restore the parameters kept in\n" +
                update.backup.path + " (no new read-out)?";
    } else {
        text += "Finish it: run its downloads again with the same files?";
    }
    return text + "\n\nNo starts a new update.";
}

// The backup of an unfinished update holds the only copy of a sensor's parameters: no file the
// window writes may take its place.
bool RefusedAsKeptBackup(const std::string& path) {
    const std::optional<UnfinishedUpdate> keeper = UnfinishedUpdateKeeping(path);
    if (keeper)
        MessagePopup(ATTENTION, "The file " + path + " is kept by " +
                                    UnfinishedUpdateName(*keeper) +
                                    ".\nNothing has been saved; choose another file.");
    return keeper.has_value();
}

}  // namespace

Outcome ConnectCommand() {
    return Busy(ConnectRecorded);
}

Outcome ReadEEPROMCommand() {
    return Busy(ReadOutToChosenFile);
}

Outcome SaveEEPROMCommand() {
    if (JobReady != 1)
        return RestoreFromChosenFile();
    return Busy(RestoreFromChosenFile);
}

void LoadJobCommand() {
    SetBusy(1);
    LoadJob();
    SetBusy(0);
}

Outcome ArmTessmarkCommand() {
    return Busy([] {
        // ARM on the job of an update of this port that was cut short offers to finish it.
        if (JobReady == 1) {
            const std::optional<UnfinishedUpdate> unfinished =
                UnfinishedUpdateOnPort(SensorLink.portNumber);
            if (unfinished && SameFile(unfinished->job.path, LoadedJob().path) &&
                ConfirmPopup(ATTENTION, FinishQuestion(*unfinished)) != 0) {
                return ResumeUpdate(*unfinished);
            }
        }
        return RunUpdate();
    });
}

void DisarmTessmarkCommand() {
    Disarm();
}

int SaveJobFile() {
    for (int column = 1; column <= static_cast<int>(JOB_PAGES); ++column) {
        int value = 0;
        GetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(column, 2), value);
        FirmwareJob.PageTable[column - 1] = value;
    }
    std::string text;
    GetCtrlVal(INIFILEP, INIFILEP_COMMENT, text);
    FirmwareJob.jobComment = CutToField(text, JOB_COMMENT_MAX);
    int value = 0;
    GetCtrlVal(INIFILEP, INIFILEP_PROGMEM, value);
    FirmwareJob.programMemoryFirst = value;
    value = 0;
    GetCtrlVal(INIFILEP, INIFILEP_EEBACKUP, value);
    FirmwareJob.createEepromBackup = value;
    text.clear();
    GetCtrlVal(INIFILEP, INIFILEP_SRECNAMEP, text);
    FirmwareJob.programMemoryRecordName = CutToField(text, RECORD_NAME_MAX);
    text.clear();
    GetCtrlVal(INIFILEP, INIFILEP_SRECNAMEC, text);
    FirmwareJob.firmwareRecordName = CutToField(text, RECORD_NAME_MAX);
    return WriteJobFile();
}

void LoadJobIntoEditor() {
    const FileChoice choice = ChooseJobFile();
    if (choice.result == 1)
        ReadJobFile();
    else
        MessagePopup(ATTENTION, choice.result == FILE_PATH_TOO_LONG ? PathTooLongText(choice.path)
                                                                    : NO_FILE_CHOSEN_POPUP);
}

void SaveJobFromEditor() {
    const FileChoice choice = ChooseJobFile();
    if (choice.result <= 0) {
        MessagePopup(ATTENTION, choice.result == FILE_PATH_TOO_LONG ? PathTooLongText(choice.path)
                                                                    : NO_FILE_CHOSEN_POPUP);
        return;
    }
    if (RefusedAsKeptBackup(choice.path))
        return;
    if (choice.result == 1 && !ConfirmExistingFile())
        return;
    const int result = SaveJobFile();
    if (result == 0) {
        MessagePopup("Info!", "File has been saved!");
    } else {
        MessagePopup(ATTENTION, "File has not been saved!\n" + JobPath + "\n" +
                                    SaveFailureText(result) +
                                    "\nNothing on the disk has been changed.");
    }
}

void SaveStatusLogCommand() {
    std::string path;
    const int chosen =
        FileSelectPopup("", "TessmarkV40-log.txt", "*.txt", "Save status log", 0, 0, 0, 1, 1, path);
    if (chosen == UIE_PATH_TOO_LONG)
        MessagePopup(ATTENTION, PathTooLongText(RefusedPopupPath()));
    if (chosen <= 0)
        return;
    if (RefusedAsKeptBackup(path))
        return;
    if (chosen == 1 && !ConfirmExistingFile())
        return;
    int error = 0;
    const int result =
        ReplaceFileContent(PathFromText(path), StatusLogText(), TempNaming::Unpredictable, &error);
    if (result == kIniOk) {
        MessagePopup("Info!", "Status log has been saved!\n" + path);
    } else {
        MessagePopup(ATTENTION, "Status log has not been saved!\n" + path + "\n" +
                                    (error != 0 ? std::generic_category().message(error)
                                                : "error code " + std::to_string(result)));
    }
}
