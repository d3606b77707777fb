/*
 * Holds the panel handles and the busy flag, which SetBusy alone writes and NoticePopup reads
 * through IsBusy to choose a pop-up that does not hold up the running command. The status log has
 * no copy here: its text is read back from the text box.
 */
#include "gui/panels.h"

#include <string>

#include "platform/ui.h"
#include "sensor/operator.h"

int MAINP = 0;
int FWUDP = 0;
int INIFILEP = 0;
int PASSWORDP = 0;

namespace {
bool Busy = false;
}  // namespace

std::string StatusLogText() {
    std::string text;
    GetCtrlVal(FWUDP, FWUDP_STATUS, text);
    return text;
}

void ClearStatusLog() {
    ResetTextBox(FWUDP, FWUDP_STATUS, "");
    AppendStatusLog(RECOMMENDATION_LINE);
}

bool IsBusy() {
    return Busy;
}

void SetBusy(int on) {
    // The command's last text is on the screen before its buttons come back.
    if (on == 0)
        RefreshDisplayNow();
    // Set before the events are processed below, so a callback delivered there already sees the
    // new state.
    Busy = on != 0;
    for (int control :
         {FWUDP_CONNECT, FWUDP_READEEPROM, FWUDP_SAVEEEPROM, FWUDP_LOADJOB, FWUDP_ARM}) {
        SetCtrlAttribute(FWUDP, control, ATTR_DIMMED, on);
    }
    ProcessSystemEvents();
}

void NoticePopup(const std::string& title, const std::string& text) {
    if (IsBusy())
        MessagePopupWithoutWaiting(title, text);
    else
        MessagePopup(title, text);
}

bool ConfirmExistingFile() {
    return ConfirmPopup("ATTENTION!",
                        "File already exist! \nDo you want to select existing file?") != 0;
}
