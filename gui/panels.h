// The four panels, the numbers of their controls, the status log and the busy state.
//
// The panel handles are set once at start-up and read by every callback and operation. The control
// numbers are those of the resource file "TessmarkV40.uir"; a resource file for this program must
// give its controls these numbers and the callback names listed beside them.
#pragma once

#include <string>

// Panel handles (module state, 0 until start-up has loaded the panels).
extern int MAINP;      // main window, resource panel 3, callback CBF_MAINP
extern int FWUDP;      // firmware-update panel, resource panel 1, inside MAINP, CBF_FWUDP
extern int INIFILEP;   // job editor, resource panel 2, inside MAINP at FWUDP's place, CBF_INIFILEP
extern int PASSWORDP;  // password pop-up, resource panel 4, CBF_PASSWORDP

constexpr char RESOURCE_FILE[] = "TessmarkV40.uir";
constexpr int MAINP_RESOURCE = 3;
constexpr int FWUDP_RESOURCE = 1;
constexpr int INIFILEP_RESOURCE = 2;
constexpr int PASSWORDP_RESOURCE = 4;
constexpr int CHILD_PANEL_TOP = 5;
constexpr int CHILD_PANEL_LEFT = 7;

// FWUDP controls.
constexpr int FWUDP_COMPORT = 3;  // port selector, CBF_EditSelectComPort
constexpr int FWUDP_BAUDRATE =
    4;                            // baud-rate selector (value = baud index), CBF_EditSelectBaudrate
constexpr int FWUDP_CONNECT = 5;  // CBF_ButtonTryToConnect            (dimmed while busy)
constexpr int FWUDP_READEEPROM = 6;  // CBF_ButtonReadEEPROM              (dimmed while busy)
constexpr int FWUDP_SAVEEEPROM = 7;  // CBF_ButtonSaveEEPROM              (dimmed while busy)
constexpr int FWUDP_CLEAR = 8;       // CBF_ButtonClearWindow
constexpr int FWUDP_DISARM = 9;    // CBF_ButtonDisarmTessmark (never dimmed: it aborts a download)
constexpr int FWUDP_STATUS = 10;   // the status log, CBF_DispStatus
constexpr int FWUDP_LOADJOB = 12;  // CBF_ButtonReadFW                  (dimmed while busy)
constexpr int FWUDP_ARM = 13;      // CBF_ButtonArmTessmark             (dimmed while busy)
constexpr int FWUDP_BACKUPPATH = 14;  // backup path display, CBF_DispEEPROMTransferFile
constexpr int FWUDP_PROGRESS = 15;    // progress of read-out, restore and download
constexpr int FWUDP_JOBLINE = 16;     // the loaded job in one line (read-only), no callback
constexpr int FWUDP_SAVELOG = 17;     // CBF_ButtonSaveLog: the status log into a text file
constexpr int FWUDP_STORED = 18;  // CBF_ButtonStoredParameters: a stored image into a backup file

// INIFILEP controls.
constexpr int INIFILEP_COMMENT = 5;     // CBF_TextboxComment
constexpr int INIFILEP_PAGETABLE = 6;   // 16 columns x 2 rows, CBF_GridPage
constexpr int INIFILEP_EEBACKUP = 7;    // switch, CBF_EditCreateEEBackup
constexpr int INIFILEP_PROGMEM = 8;     // switch, CBF_EditProgMemFirst
constexpr int INIFILEP_SRECNAMEP = 9;   // CBF_EditSrecFileNameP
constexpr int INIFILEP_SRECNAMEC = 10;  // CBF_EditSrecFileNameC
constexpr int INIFILEP_SAVE = 11;       // CBF_ButtonSaveInifile
constexpr int INIFILEP_LOAD = 12;       // CBF_ButtonLoadInifile
constexpr int INIFILEP_RETURN = 13;     // CBF_ButtonReturnToFWUDP
constexpr int INIFILEP_CHANGEPW = 14;   // CBF_ButtonChangePassword
// The job's optional pins (sensor/jobfile.h, JobPins).
constexpr int INIFILEP_SENSORPATTERN = 15;  // CBF_EditSensorPattern
constexpr int INIFILEP_AFTERPATTERN = 16;   // CBF_EditAfterPattern
constexpr int INIFILEP_SHA256P = 17;        // CBF_EditSrecSha256P
constexpr int INIFILEP_SHA256C = 18;        // CBF_EditSrecSha256C
constexpr int INIFILEP_TAKESHA256 = 19;     // CBF_ButtonTakeSha256

// PASSWORDP controls.
constexpr int PASSWORDP_ENTRY = 3;  // masked entry, CBF_StringEnterPW

// The first line of the status log, and the only line of a cleared one.
constexpr char RECOMMENDATION_LINE[] =
    "It is STRONGLY recommended to UPDATE the FIRMWARE according to the MANUAL!\n";

// The status log's whole text.
std::string StatusLogText();
// Empties the status log and appends the recommendation line.
void ClearStatusLog();
// Dims (1) or undims (0) FWUDP controls 5, 6, 7, 12 and 13, in that order, then processes pending
// events once so that the change is drawn. Undimming first puts every text appended to the status
// log on the screen, so the buttons never come back before the command's last words.
void SetBusy(int on);
// True from SetBusy(1) to SetBusy(0): a command is running. Commands that arrive meanwhile (the
// event processing inside a running command delivers them) are ignored but for those that
// app/callbacks.h allows.
bool IsBusy();

// A message pop-up (help texts, the wrong-password message). While a command runs it is shown
// without waiting for OK: a pop-up that waited would hold the running command (a download whose
// loader then falls silent for 30 s is aborted).
void NoticePopup(const std::string& title, const std::string& text);

// The question every file pop-up asks when the chosen file exists (backup, job and log files
// alike). True when the technician takes the existing file.
bool ConfirmExistingFile();

// The operator of the window (sensor/operator.h): the status log, the progress bar with rate and
// time left, the file pop-ups, the overwrite question, the port and baud-rate selectors, the
// backup path display, the job line and the editor's controls. Start-up installs it.
void UseWindowOperator();

// Shows the job in force in the editor's controls (comment, page table row 2, both switches, both
// names, the four pins).
void ShowJobInEditor();
// Shows JobSummary in the job line while JobReady is 1, else empties it.
void ShowJobLine();
