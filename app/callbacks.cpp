// The operator commands: every callback named in the resource file.
//
// Each callback returns 0 for every event, acts on the events named for it and ignores all others.
// A right click on an FWUDP control shows its help text and never starts the command.
#include "app/callbacks.h"

#include "app/gate.h"
#include "app/startup.h"
#include "gui/commands.h"
#include "gui/panels.h"
#include "platform/ui.h"

// Exact, case-sensitive search through the short list. A name that is misspelled or missing there
// gives false, so its command is simply refused while another runs.
bool AllowedWhileBusy(std::string_view callback) {
    for (std::string_view allowed : ALLOWED_WHILE_BUSY) {
        if (allowed == callback)
            return true;
    }
    return false;
}

namespace {

// Help texts never hold a running command (gui/panels.h, NoticePopup).
void Help(const char* text) {
    NoticePopup("INFO!", text);
}

// A commit that may start the command of `callback`. While a command runs, its event processing
// still delivers clicks, Enter in the backup-path display and the editor's buttons: those of
// commands outside ALLOWED_WHILE_BUSY are ignored.
bool Starts(std::string_view callback, int event) {
    // Idle, every commit passes; busy, the name decides. With a command running,
    // "CBF_ButtonReadFW" is not in the list and gives false, while "CBF_ButtonClearWindow" gives
    // true. Each caller must pass its own name exactly as the list spells it, since nothing checks
    // the literal at compile time.
    return event == EVENT_COMMIT && (!IsBusy() || AllowedWhileBusy(callback));
}

}  // namespace

// Panel callbacks.

int CBF_MAINP(int /*panel*/, int event, void*, int, int) {
    if (event == EVENT_CLOSE)
        QuitUserInterface(0);
    // Starts() cannot serve here because it answers only to EVENT_COMMIT, so the busy test is
    // written out. The list entry for this panel is what keeps the gate reachable during a
    // command.
    if (event == EVENT_RIGHT_DOUBLE_CLICK && (!IsBusy() || AllowedWhileBusy("CBF_MAINP")))
        OpenAccessGate();
    return 0;
}

// Same gate as on MAINP, but with its own list entry: taking out one of the two names would block
// the gate on that panel only while a command runs.
int CBF_FWUDP(int /*panel*/, int event, void*, int, int) {
    if (event == EVENT_RIGHT_DOUBLE_CLICK && (!IsBusy() || AllowedWhileBusy("CBF_FWUDP")))
        OpenAccessGate();
    return 0;
}

// The editor panel reacts to no panel event; the way back to FWUDP is CBF_ButtonReturnToFWUDP.
int CBF_INIFILEP(int, int, void*, int, int) {
    return 0;
}

// Closing needs no busy test: ClosePasswordPopup() removes the pop-up only while PASSWORDP is
// visible and starts no command.
int CBF_PASSWORDP(int /*panel*/, int event, void*, int, int) {
    if (event == EVENT_CLOSE)
        ClosePasswordPopup();
    return 0;
}

// FWUDP controls.

int CBF_ButtonTryToConnect(int, int, int event, void*, int, int) {
    // A commit refused by Starts() falls through to the right-click test, fails that too and is
    // dropped without a message.
    if (Starts("CBF_ButtonTryToConnect", event)) {
        ConnectCommand();
    } else if (event == EVENT_RIGHT_CLICK) {
        Help("Try to connect sensor.");
    }
    return 0;
}

// Choosing a port starts nothing here, so the commit event is ignored and no busy test is needed.
int CBF_EditSelectComPort(int, int, int event, void*, int, int) {
    if (event == EVENT_RIGHT_CLICK)
        Help("Select a serial COM-PORT.");
    return 0;
}

int CBF_EditSelectBaudrate(int, int, int event, void*, int, int) {
    if (event == EVENT_RIGHT_CLICK) {
        Help(
            "Select the Baudrate for data transfer. \n\nAttention! Sensor and user surface \nmust "
            "work with the same Baudrate. ");
    }
    return 0;
}

int CBF_ButtonReadEEPROM(int, int, int event, void*, int, int) {
    if (Starts("CBF_ButtonReadEEPROM", event))
        ReadEEPROMCommand();
    if (event == EVENT_RIGHT_CLICK)
        Help("Read EEPROM data and store backup on hard disk!");
    return 0;
}

int CBF_ButtonSaveEEPROM(int, int, int event, void*, int, int) {
    if (Starts("CBF_ButtonSaveEEPROM", event))
        SaveEEPROMCommand();
    if (event == EVENT_RIGHT_CLICK)
        Help("Save a selectable backup of EEPROM data to sensor.");
    return 0;
}

// A second way into LoadJobCommand(), next to CBF_ButtonReadFW. Both names must stay out of
// ALLOWED_WHILE_BUSY, or the job could be replaced under a running update.
int CBF_DispEEPROMTransferFile(int, int, int event, void*, int, int) {
    if (Starts("CBF_DispEEPROMTransferFile", event)) {
        LoadJobCommand();
    } else if (event == EVENT_RIGHT_CLICK) {
        Help("Dislays EEPROM backup File.");
    }
    return 0;
}

int CBF_ButtonReadFW(int, int, int event, void*, int, int) {
    if (Starts("CBF_ButtonReadFW", event)) {
        LoadJobCommand();
    } else if (event == EVENT_RIGHT_CLICK) {
        Help("Load firmware from hard disk.");
    }
    return 0;
}

int CBF_ButtonClearWindow(int, int, int event, void*, int, int) {
    if (Starts("CBF_ButtonClearWindow", event))
        ClearStatusLog();
    if (event == EVENT_RIGHT_CLICK)
        Help("Clear status window.");
    return 0;
}

// Not in the list, so a second click during an update is ignored and cannot start a nested one.
int CBF_ButtonArmTessmark(int, int, int event, void*, int, int) {
    if (Starts("CBF_ButtonArmTessmark", event))
        ArmTessmarkCommand();
    if (event == EVENT_RIGHT_CLICK)
        Help("Update sensor with new firmware.");
    return 0;
}

// Has to stay in ALLOWED_WHILE_BUSY: its commit matters just when a download is running, and
// Starts() would otherwise drop it. The command therefore runs inside the event processing of the
// one it is to abort.
int CBF_ButtonDisarmTessmark(int, int, int event, void*, int, int) {
    if (Starts("CBF_ButtonDisarmTessmark", event))
        DisarmTessmarkCommand();
    if (event == EVENT_RIGHT_CLICK) {
        Help("Cancle backup.\nWait at least 30 seconds before you use this button!");
    }
    return 0;
}

int CBF_ButtonSaveLog(int, int, int event, void*, int, int) {
    if (Starts("CBF_ButtonSaveLog", event))
        SaveStatusLogCommand();
    if (event == EVENT_RIGHT_CLICK)
        Help("Save the status log as a text file.");
    return 0;
}

int CBF_ButtonStoredParameters(int, int, int event, void*, int, int) {
    if (Starts("CBF_ButtonStoredParameters", event))
        StoredParametersCommand();
    if (event == EVENT_RIGHT_CLICK)
        Help(
            "Show the parameters the tool has stored of the connected sensor and write one set "
            "into a backup file.");
    return 0;
}

int CBF_DispStatus(int, int, int event, void*, int, int) {
    if (event == EVENT_RIGHT_CLICK)
        Help("Displays status of firmware update.");
    return 0;
}

// PASSWORDP and INIFILEP controls: no help texts.

int CBF_StringEnterPW(int, int, int event, void*, int, int) {
    // Checked on commit, not on each key. The name is in the list so that a gate opened during a
    // command can also be passed; a wrong entry is answered with NoticePopup, which does not hold
    // that command.
    if (Starts("CBF_StringEnterPW", event))
        CheckPassword();
    return 0;
}

// The editor can be open while a command runs, because the gate is allowed then. Saving, loading,
// changing the password and taking the SHA-256 values still wait for the command's end, as none of
// their names is in the list.
int CBF_ButtonSaveInifile(int, int, int event, void*, int, int) {
    if (Starts("CBF_ButtonSaveInifile", event))
        SaveJobFromEditor();
    return 0;
}

int CBF_ButtonLoadInifile(int, int, int event, void*, int, int) {
    if (Starts("CBF_ButtonLoadInifile", event))
        LoadJobIntoEditor();
    return 0;
}

// Allowed while busy because opening the editor hides FWUDP, and with it the disarm button;
// without this the operator could not get back to abort a running download.
int CBF_ButtonReturnToFWUDP(int, int, int event, void*, int, int) {
    if (Starts("CBF_ButtonReturnToFWUDP", event))
        ReturnToFWUDP();
    return 0;
}

// Must not be allowed while busy: ChangePasswordCommand() asks for up to three entries in pop-ups
// that wait for an answer and would hold the running command.
int CBF_ButtonChangePassword(int, int, int event, void*, int, int) {
    if (Starts("CBF_ButtonChangePassword", event))
        ChangePasswordCommand();
    return 0;
}

int CBF_ButtonTakeSha256(int, int, int event, void*, int, int) {
    if (Starts("CBF_ButtonTakeSha256", event))
        TakeSha256FromRecordFiles();
    return 0;
}

// The editor's value controls are read only when the job is saved.
int CBF_Inert(int, int, int, void*, int, int) {
    return 0;
}

// StartUp() calls this before it loads the first panel. The strings tie the resource file to the
// functions, and the guarded ones appear again in the callbacks' own tests and partly in
// ALLOWED_WHILE_BUSY, so a rename has to be made in all these places.
void RegisterCallbacks() {
    RegisterPanelCallback("CBF_MAINP", CBF_MAINP);
    RegisterPanelCallback("CBF_FWUDP", CBF_FWUDP);
    RegisterPanelCallback("CBF_INIFILEP", CBF_INIFILEP);
    RegisterPanelCallback("CBF_PASSWORDP", CBF_PASSWORDP);
    RegisterCtrlCallback("CBF_ButtonTryToConnect", CBF_ButtonTryToConnect);
    RegisterCtrlCallback("CBF_EditSelectComPort", CBF_EditSelectComPort);
    RegisterCtrlCallback("CBF_EditSelectBaudrate", CBF_EditSelectBaudrate);
    RegisterCtrlCallback("CBF_ButtonReadEEPROM", CBF_ButtonReadEEPROM);
    RegisterCtrlCallback("CBF_ButtonSaveEEPROM", CBF_ButtonSaveEEPROM);
    RegisterCtrlCallback("CBF_DispEEPROMTransferFile", CBF_DispEEPROMTransferFile);
    RegisterCtrlCallback("CBF_ButtonReadFW", CBF_ButtonReadFW);
    RegisterCtrlCallback("CBF_ButtonClearWindow", CBF_ButtonClearWindow);
    RegisterCtrlCallback("CBF_ButtonArmTessmark", CBF_ButtonArmTessmark);
    RegisterCtrlCallback("CBF_ButtonDisarmTessmark", CBF_ButtonDisarmTessmark);
    RegisterCtrlCallback("CBF_DispStatus", CBF_DispStatus);
    RegisterCtrlCallback("CBF_ButtonSaveLog", CBF_ButtonSaveLog);
    RegisterCtrlCallback("CBF_ButtonStoredParameters", CBF_ButtonStoredParameters);
    RegisterCtrlCallback("CBF_StringEnterPW", CBF_StringEnterPW);
    RegisterCtrlCallback("CBF_ButtonSaveInifile", CBF_ButtonSaveInifile);
    RegisterCtrlCallback("CBF_ButtonLoadInifile", CBF_ButtonLoadInifile);
    RegisterCtrlCallback("CBF_ButtonReturnToFWUDP", CBF_ButtonReturnToFWUDP);
    RegisterCtrlCallback("CBF_ButtonChangePassword", CBF_ButtonChangePassword);
    RegisterCtrlCallback("CBF_ButtonTakeSha256", CBF_ButtonTakeSha256);
    for (const char* name :
         {"CBF_TextboxComment", "CBF_GridPage", "CBF_EditCreateEEBackup", "CBF_EditProgMemFirst",
          "CBF_EditSrecFileNameP", "CBF_EditSrecFileNameC", "CBF_EditSensorPattern",
          "CBF_EditAfterPattern", "CBF_EditSrecSha256P", "CBF_EditSrecSha256C"}) {
        // One function serves all ten names; a control that is to react to an event needs its own
        // callback and must leave this list.
        RegisterCtrlCallback(name, CBF_Inert);
    }
}
