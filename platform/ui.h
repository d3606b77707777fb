// User-interface services: panels from the resource file, controls by number, callbacks by name,
// pop-ups, the event loop and the masked entry. The only module that knows Qt is platform/;
// everything above it calls these functions.
//
// Results follow one rule: 0 (or a handle >= 0) on success, a negative code on failure. A control
// that does not exist on a panel, or a value of the wrong kind for it, gives UIE_BAD_CONTROL and
// changes nothing.
#pragma once

#include <string>
#include <vector>

// Events delivered to the callbacks.
constexpr int EVENT_COMMIT = 1;              // a button click, Enter in a text entry
constexpr int EVENT_RIGHT_CLICK = 5;         // right mouse button on a control
constexpr int EVENT_RIGHT_DOUBLE_CLICK = 6;  // right double click on a panel's background
constexpr int EVENT_CLOSE = 11;              // the window's close box

constexpr int UIE_NO_PANEL = -1;       // panel handle unknown
constexpr int UIE_BAD_CONTROL = -2;    // control number unknown on that panel, or wrong value kind
constexpr int UIE_RESOURCE = -3;       // resource file missing or unreadable
constexpr int UIE_NO_SUCH_PANEL = -4;  // the resource file holds no panel of that number
constexpr int UIE_NOT_STARTED = -5;    // InitUserInterface has not run
constexpr int UIE_PATH_TOO_LONG = -6;  // FileSelectPopup: the chosen path is too long to be used

// Attributes for SetCtrlAttribute / GetCtrlAttribute.
constexpr int ATTR_DIMMED = 1;      // 1 = greyed, takes no input
constexpr int ATTR_MAX_VALUE = 2;   // progress bar: value that means "complete"
constexpr int ATTR_MAX_LENGTH = 3;  // text entry / text box: maximum number of characters

using CtrlCallback = int (*)(int panel, int control, int event, void* callbackData, int eventData1,
                             int eventData2);
using PanelCallback = int (*)(int panel, int event, void* callbackData, int eventData1,
                              int eventData2);

// Starts the run-time (QApplication). Returns 0 on failure, non-zero on success. Safe to call
// twice.
int InitUserInterface(int& argc, char** argv);

// Starts the run-time without a display (QCoreApplication), for a program that loads no panels:
// it runs where there is no X or Wayland. Pop-ups are then never shown: a file pop-up and a
// confirm answer cancel / no, a message goes to stderr. Returns 0 on failure, non-zero on success.
int InitConsoleInterface(int& argc, char** argv);

// Ends the run-time: discards every panel still loaded and the application object. Call it once,
// after the event loop has returned, before the program exits.
void CloseUserInterface();

// Whether standard output (1) or standard error (2) goes to a terminal.
bool StreamIsTerminal(int stream);

// For a program without a window: from now on the first Ctrl-C (SIGINT), SIGTERM or SIGHUP does
// not end the program; `handler` runs instead, from the next ProcessSystemEvents. A second one of
// the same signal ends the program as usual.
void CatchInterrupt(void (*handler)());
// A signal CatchInterrupt catches has come and its handler has not run yet. A wait that cannot let
// events run (a write held by the peer's XOFF) looks at it to give up at once.
bool InterruptIsPending();

// Callbacks are found by the name that the resource file gives a panel or control. Register every
// name before the panels are loaded; a name in the resource file with no registered function is
// reported on stderr and the control stays without callback.
void RegisterCtrlCallback(const std::string& name, CtrlCallback fn);
void RegisterPanelCallback(const std::string& name, PanelCallback fn);

// Loads panel `panelNumber` from the resource file. parent 0 = top-level window, else the handle of
// the panel that holds it. A plain file name is looked for in the program's directory. Returns a
// handle > 0, or UIE_RESOURCE / UIE_NO_SUCH_PANEL / UIE_NO_PANEL.
int LoadPanel(int parent, const std::string& resourceFile, int panelNumber);
int SetPanelPos(int panel, int top, int left);
int DisplayPanel(int panel);
int HidePanel(int panel);
// Frees the panel and its child panels.
int DiscardPanel(int panel);
// Shows a top-level panel as an application-modal pop-up and returns at once.
int InstallPopup(int panel);
// Takes the topmost pop-up down (all != 0: every pop-up).
int RemovePopup(int all);
// Whether a panel is currently visible (for tests and the gate's state).
bool PanelVisible(int panel);

// Runs the event loop until QuitUserInterface; returns the code passed there.
int RunUserInterface();
int QuitUserInterface(int code);
// Runs pending events (other callbacks included) and returns.
int ProcessSystemEvents();
// Puts what the display still holds back (text appended to a text box, a progress bar's figures)
// on the screen now.
void RefreshDisplayNow();

// Text box: the text is appended exactly as given. Text entry, text display: replaced. Progress
// bar: the text it shows from now on (in which "%p", "%v" and "%m" stand for its figures).
int SetCtrlVal(int panel, int control, const std::string& text);
// Selector: selects the item whose value is `value`. Switch: 0/1. Progress bar: position.
int SetCtrlVal(int panel, int control, int value);
// Text box: the exact text, as appended. Text entry: its text. Progress bar: the text it shows.
// Selector: value of the chosen item (or -1 when none is chosen). Switch: 0/1.
int GetCtrlVal(int panel, int control, std::string& text);
int GetCtrlVal(int panel, int control, int& value);
// Replaces the whole content of a text box (or text entry).
int ResetTextBox(int panel, int control, const std::string& text);
int SetCtrlAttribute(int panel, int control, int attribute, int value);
int GetCtrlAttribute(int panel, int control, int attribute, int& value);

// Selector items: (value, label) pairs; replaces the list, keeps the selected value if still there.
struct SelectorItem {
    int value;
    std::string label;
};
int SetSelectorItems(int panel, int control, const std::vector<SelectorItem>& items);

// Makes a selector the serial-port selector: its items are the present ports and those of the
// "Ports" setting, labelled with their device names, read now and again whenever it is opened.
int MakePortSelector(int panel, int control);

// Table cells, addressed by column and row, both from 1.
struct Point {
    int x;  // column
    int y;  // row
};
inline Point MakePoint(int column, int row) {
    return Point{column, row};
}
int SetTableCellVal(int panel, int control, Point cell, int value);
int GetTableCellVal(int panel, int control, Point cell, int& value);

// Pop-ups. MessagePopup returns after OK; ConfirmPopup returns non-zero for yes.
void MessagePopup(const std::string& title, const std::string& text);
// The same message, shown without waiting for OK: the caller goes on at once (a command that is
// running when a help text is asked for keeps running). Recorded like MessagePopup by the test
// seam.
void MessagePopupWithoutWaiting(const std::string& title, const std::string& text);
int ConfirmPopup(const std::string& title, const std::string& text);
// A question with a button for each of `answers`; returns the index of the one chosen.
// `defaultAnswer` has the focus, and closing the pop-up (Escape) answers it: make it the answer
// that changes nothing.
int ChoicePopup(const std::string& title, const std::string& text,
                const std::vector<std::string>& answers, int defaultAnswer);
// A list of `lines` to choose one from, with OK and Cancel; returns the index chosen, -1 when
// cancelled (or the list is empty).
int ListPopup(const std::string& title, const std::string& text,
              const std::vector<std::string>& lines);

// Asks for a password in a small modal dialog with a masked line of at most `maxLength`
// characters. Returns 1 with the entered text in `out` after OK, 0 when cancelled (`out` emptied).
int PromptPasswordPopup(const std::string& title, const std::string& text, int maxLength,
                        std::string& out);

// File pop-up. defaultDirectory "" starts in the folder of the file chosen last in any file pop-up
// (kept in the settings across starts), or in the current directory while there is none. Its
// accept button reads "OK". Returns 1 when an existing file
// was chosen, 2 when a new name was typed, 0 when cancelled, negative when the dialog failed. The
// full native path goes into pathOut; it is left as it was when nothing is chosen. A path of
// MAX_PATHNAME_LEN characters or more cannot be used: UIE_PATH_TOO_LONG, pathOut left as it was,
// and RefusedPopupPath tells which.
int FileSelectPopup(const std::string& defaultDirectory, const std::string& defaultFileName,
                    const std::string& fileTypes, const std::string& title, int buttonLabel,
                    int restrictDirectory, int restrictExtension, int allowCancel,
                    int allowMakeDirectory, std::string& pathOut);
// The path the last FileSelectPopup refused as too long.
std::string RefusedPopupPath();
// Directory history of the file pop-ups: entry 0 is the directory of the latest choice. Returns 0,
// or -1 when no choice was made yet.
int GetFilePopupDirHistory(int& count, std::vector<std::string>& list);

// Beep (used by the masked entry when it refuses a character).
void Beep();

// Masked entry: a text entry whose value is hidden behind a mask character.
constexpr int ATTR_PASSWORD_MAX_LENGTH = 101;
constexpr int ATTR_PASSWORD_MASK_CHARACTER = 102;
constexpr int ATTR_PASSWORD_VAL = 103;
// Makes the control a masked entry: mask '*', maximum length 255, current text as hidden value.
int PasswordCtrl_ConvertFromString(int panel, int control);
// Maximum length (also empties the hidden value) or mask character (a character code).
int PasswordCtrl_SetAttribute(int panel, int control, int attribute, int value);
int PasswordCtrl_SetAttribute(int panel, int control, int attribute, const std::string& value);
int PasswordCtrl_GetAttribute(int panel, int control, int attribute, std::string& value);
int PasswordCtrl_GetAttribute(int panel, int control, int attribute, int& value);
