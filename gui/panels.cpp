#include "gui/panels.h"

#include <optional>
#include <string>
#include <utility>

#include "gui/rate.h"
#include "platform/files.h"
#include "platform/timer.h"
#include "platform/ui.h"

int MAINP = 0;
int FWUDP = 0;
int INIFILEP = 0;
int PASSWORDP = 0;

namespace {
std::optional<ConsolePanel> Console;
std::string ConsoleLogText;
std::string* LogCopy = nullptr;
TransferMeter ProgressMeter;
}  // namespace

void CopyStatusLogTo(std::string* sink) {
    LogCopy = sink;
}

void UseConsolePanel(ConsolePanel panel) {
    Console = std::move(panel);
    ConsoleLogText.clear();
}

void ReadLinkSelectors(int& port, int& baudIndex) {
    if (Console) {
        port = Console->port;
        baudIndex = Console->baudIndex;
        return;
    }
    GetCtrlVal(FWUDP, FWUDP_COMPORT, port);
    GetCtrlVal(FWUDP, FWUDP_BAUDRATE, baudIndex);
}

void AppendStatusLog(const std::string& text) {
    if (LogCopy != nullptr)
        *LogCopy += text;
    if (Console) {
        ConsoleLogText += text;
        if (Console->log)
            Console->log(text);
        return;
    }
    SetCtrlVal(FWUDP, FWUDP_STATUS, text);
}

std::string StatusLogText() {
    if (Console)
        return ConsoleLogText;
    std::string text;
    GetCtrlVal(FWUDP, FWUDP_STATUS, text);
    return text;
}

void ClearStatusLog() {
    if (Console)
        ConsoleLogText.clear();
    else
        ResetTextBox(FWUDP, FWUDP_STATUS, "");
    AppendStatusLog(RECOMMENDATION_LINE);
}

namespace {
bool Busy = false;
}  // namespace

bool IsBusy() {
    return Busy;
}

void SetBusy(int on) {
    // The command's last text is on the screen before its buttons come back.
    if (on == 0 && !Console)
        RefreshDisplayNow();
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

std::string PathTooLongText() {
    return "The chosen path is longer than " + std::to_string(MAX_PATHNAME_LEN - 1) +
           " characters and cannot be used: \n" + RefusedPopupPath() + "\nChoose a shorter path.";
}

void ReportPathTooLong() {
    AppendStatusLog("\nATTENTION! \n" + PathTooLongText() + "\n");
}

bool ConfirmExistingFile() {
    return ConfirmPopup("ATTENTION!",
                        "File already exist! \nDo you want to select existing file?") != 0;
}

void ShowProgress(int done, int total) {
    // Redrawing the bar for every frame of a read-out would cost more than the frame; only a
    // change of the shown percentage is passed on.
    static int shownMax = -1;
    static int shownValue = -1;
    const int max = total > 0 ? total : 1;
    const int value = done < 0 ? 0 : (done > max ? max : done);
    if (done == 0)
        ProgressMeter.Start();  // every run starts with its step 0, and idle is 0 of 1
    if (max != shownMax) {
        if (!Console)
            SetCtrlAttribute(FWUDP, FWUDP_PROGRESS, ATTR_MAX_VALUE, max);
        shownMax = max;
        shownValue = -1;
    }
    // The rate and time left are worked out anew for each value shown, and a terminal's progress
    // line is rewritten: a new percentage is passed on at most every kProgressRefreshS, the first
    // and the last step at once.
    constexpr double kProgressRefreshS = 0.1;
    static double shownAt = 0;
    const bool percentChanged = value * 100 / max != shownValue * 100 / max;
    if (shownValue < 0 || value == max || value == 0 ||
        (percentChanged && Timer() - shownAt >= kProgressRefreshS)) {
        if (!Console) {
            SetCtrlVal(FWUDP, FWUDP_PROGRESS, value);
            SetCtrlVal(FWUDP, FWUDP_PROGRESS, ProgressMeter.Text(value, max));
        } else if (Console->progress)
            Console->progress(value, max);
        shownValue = value;
        shownAt = Timer();
    }
}

void ProgressIdle() {
    ShowProgress(0, 1);
}
