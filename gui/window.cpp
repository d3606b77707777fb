// The window as the operator of the sensor's operations.
#include <string>
#include <vector>

#include "gui/panels.h"
#include "platform/ui.h"
#include "sensor/job.h"
#include "sensor/operator.h"
#include "sensor/rate.h"

namespace {

// Stateless but for the progress display: each other call goes straight to a control of the FWUDP
// panel, a pop-up or a free function of the window.
class WindowOperator final : public Operator {
  public:
    void Log(const std::string& text) override { SetCtrlVal(FWUDP, FWUDP_STATUS, text); }

    void Progress(int done, int total) override {
        if (done == 0)
            meter_.Start();  // every run starts with its step 0, and idle is 0 of 1
        // The maximum is sent only when it changes, and before the new value: totals of 1, 200,
        // 200 set it twice.
        if (total != shownMax_) {
            SetCtrlAttribute(FWUDP, FWUDP_PROGRESS, ATTR_MAX_VALUE, total);
            shownMax_ = total;
        }
        SetCtrlVal(FWUDP, FWUDP_PROGRESS, done);
        // The same control takes both values, the step count as a number and then the text made
        // from it by the meter.
        SetCtrlVal(FWUDP, FWUDP_PROGRESS, meter_.Text(done, total));
    }

    void LetEventsRun() override { ProcessSystemEvents(); }

    FileChoice ChooseFile(FileKind kind) override {
        FileChoice choice;
        std::string path;
        choice.result =
            kind == FileKind::Backup
                ? FileSelectPopup("", "EEPROM_Backup.dat", "*.dat", "Select EEPROM Backup File ", 0,
                                  0, 0, 1, 1, path)
                : FileSelectPopup("", "IniFile.ini", "*.ini", "IniFile", 0, 0, 0, 1, 1, path);
        // Tested before the check for <= 0, so this result gets the operator's own code and the
        // refused path whatever its sign.
        if (choice.result == UIE_PATH_TOO_LONG) {
            choice.result = FILE_PATH_TOO_LONG;
            choice.path = RefusedPopupPath();
            return choice;
        }
        // On zero or a negative result the caller gets the number alone; path and directory are
        // not filled in.
        if (choice.result <= 0)
            return choice;
        choice.path = path;
        // The directory the pop-up was in when the file was chosen, as its history keeps it.
        int count = 0;
        std::vector<std::string> history;
        // Without a usable history the choice still stands, with its directory left unset; front()
        // on an empty vector would be undefined.
        if (GetFilePopupDirHistory(count, history) == 0 && count > 0 && !history.empty())
            choice.directory = history.front();
        return choice;
    }

    // The leading :: picks the free function; without it the method would call itself without end.
    bool ConfirmExistingFile() override { return ::ConfirmExistingFile(); }
    bool ConfirmSameSensor(const std::string& question) override {
        return ConfirmPopup("ATTENTION!", question) != 0;
    }

    bool ConfirmSensorInLoader(const std::string& question) override {
        return ConfirmPopup("ATTENTION!", question) != 0;
    }

    void ChosenLink(int& port, int& baudIndex) override {
        GetCtrlVal(FWUDP, FWUDP_COMPORT, port);
        GetCtrlVal(FWUDP, FWUDP_BAUDRATE, baudIndex);
    }

    void BackupPathShown(const std::string& path) override {
        SetCtrlVal(FWUDP, FWUDP_BACKUPPATH, path);
    }

    void JobRead() override { ShowJobInEditor(); }
    void JobChanged() override { ShowJobLine(); }

  private:
    TransferMeter meter_;
    // Matches no real total, so the first Progress call sets the control's maximum.
    int shownMax_ = -1;
};

WindowOperator Window;

}  // namespace

// Hands over the address of a static object, so the pointer stays valid until the program's static
// objects are destroyed.
void UseWindowOperator() {
    UseOperator(&Window);
}

void ShowJobInEditor() {
    // Emptied first, so nothing of an earlier job's comment remains.
    ResetTextBox(INIFILEP, INIFILEP_COMMENT, "");
    SetCtrlVal(INIFILEP, INIFILEP_COMMENT, FirmwareJob.jobComment);
    // Table columns count from 1, the array from 0: column 1 shows PageTable[0], always in row 2.
    for (int column = 1; column <= static_cast<int>(JOB_PAGES); ++column) {
        SetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(column, 2),
                        FirmwareJob.PageTable[column - 1]);
    }
    // Only 1 means on; the switch must not show any other value as on, or saving would turn it
    // into 1.
    SetCtrlVal(INIFILEP, INIFILEP_PROGMEM, FirmwareJob.programMemoryFirst == 1 ? 1 : 0);
    SetCtrlVal(INIFILEP, INIFILEP_EEBACKUP, FirmwareJob.createEepromBackup == 1 ? 1 : 0);
    SetCtrlVal(INIFILEP, INIFILEP_SRECNAMEP, FirmwareJob.programMemoryRecordName);
    SetCtrlVal(INIFILEP, INIFILEP_SRECNAMEC, FirmwareJob.firmwareRecordName);
    SetCtrlVal(INIFILEP, INIFILEP_SENSORPATTERN, FirmwareJob.pins.sensorPattern);
    SetCtrlVal(INIFILEP, INIFILEP_AFTERPATTERN, FirmwareJob.pins.afterPattern);
    SetCtrlVal(INIFILEP, INIFILEP_SHA256P, FirmwareJob.pins.programMemorySha256);
    SetCtrlVal(INIFILEP, INIFILEP_SHA256C, FirmwareJob.pins.firmwareSha256);
}

// Any JobReady other than 1 blanks the line, so no summary of an unready job is shown.
void ShowJobLine() {
    SetCtrlVal(FWUDP, FWUDP_JOBLINE, JobReady == 1 ? JobSummary() : "");
}
