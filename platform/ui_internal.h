// What the files of the user-interface services share among themselves: the panel bridge
// (panels.cpp), text conversion (text.cpp), the held display of the status log and progress bars
// (display.cpp), pop-ups and the masked entry (popups.cpp), the run-time (runtime.cpp) and the
// test seams (testseam.cpp). Only those files include it; the contract for everyone else is
// platform/ui.h.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui.h"

class QPlainTextEdit;
class QProgressBar;
class QWidget;

namespace uiparts {

// ---- Text (text.cpp) ----------------------------------------------------------------------------

// Text crosses into Qt as UTF-8, but a job file may hold bytes that are no UTF-8 at all (one
// written on a Windows code page: "\xC4nderung", a record name "\xDCbung.s19"). Each such byte b
// becomes the private-use character U+F700 + b (U+F780..U+F7FF) and turns back into b, so no byte
// is lost on its way through a control, edited or not; UTF-8 text is decoded as usual. A UTF-8
// character that is itself in that range goes through byte by byte the same way, which keeps the
// mapping one-to-one for any bytes.
QString Q(const std::string& s);
std::string S(const QString& s);
// Bytes a text counts in the program's fields.
qsizetype ByteLength(const QString& text);
// Cuts `text` to at most `limit` bytes, never inside a surrogate pair.
void ChopToBytes(QString& text, qsizetype limit);
// What a text box shows: the exact text without carriage returns, which a terminal would only use
// to return to the start of the line (the boot loader ends its lines with CR LF).
QString Displayable(const std::string& text);

// ---- Panels and controls (panels.cpp) -----------------------------------------------------------

// The control `control` of panel `panel`; nullptr when either is unknown.
QWidget* FindControl(int panel, int control);
// Calls the callback of the control (0 = the panel) by its registered name, as a click would.
// Returns the callback's result, 0 when it has none, UIE_NO_PANEL or UIE_BAD_CONTROL.
int Dispatch(int panel, int control, int event);
// Discards every top-level panel with its children and forgets the pop-up stack.
void DiscardTopPanels();

// ---- Held display (display.cpp) -----------------------------------------------------------------

// A progress bar's figures, held until the next display refresh.
struct HeldBar {
    std::optional<int> max;
    std::optional<int> value;
    std::optional<QString> format;
};
// The held figures of `bar`, with a refresh scheduled.
HeldBar& HoldBar(QProgressBar* bar);
// Puts the held figures of `bar` on it now (it is about to be read).
void ShowHeldBar(QProgressBar* bar);
// Appends `text` to a read-only text box (the status log) on the next refresh.
void HoldLogText(QPlainTextEdit* box, const QString& text);
// Puts the text held for `box` on it now.
void ShowPendingText(QPlainTextEdit* box);
// Empties a read-only text box, drops the text held for it and shows `text` in it at once.
void ResetLogBox(QPlainTextEdit* box, const QString& text);
// Forgets what is held for the controls inside `panel`, which is about to be deleted.
void ForgetDisplayOf(const QWidget* panel);

// ---- Pop-ups (popups.cpp) -----------------------------------------------------------------------

// What a file pop-up is asked.
struct FileRequest {
    QString startFolder;  // where it starts
    std::string defaultFileName;
    std::string fileTypes;
    std::string title;
    bool allowMakeDirectory;
};

// Shows the pop-ups and brings back the answers. The program's own shows Qt dialogs (and, under a
// console run-time, answers cancel / no at once and writes messages to stderr); a test installs
// one of its own with InstallPopupProvider.
class PopupProvider {
  public:
    virtual ~PopupProvider() = default;
    // `wait`: returns after OK; else returns at once and leaves the message on the screen.
    virtual void Message(const std::string& title, const std::string& text, bool wait) = 0;
    // Non-zero for yes.
    virtual int Confirm(const std::string& title, const std::string& text) = 0;
    // The index of the answer chosen of `answers` (one button each); `defaultAnswer` has the
    // focus and is what closing the pop-up answers.
    virtual int Choose(const std::string& title, const std::string& text,
                       const std::vector<std::string>& answers, int defaultAnswer) = 0;
    // The index of the line chosen of `lines`, -1 when cancelled.
    virtual int ChooseLine(const std::string& title, const std::string& text,
                           const std::vector<std::string>& lines) = 0;
    // 1 with an existing file, 2 with a new name in `chosen` (a relative path counts from the
    // start folder); 0 when cancelled or negative when the pop-up failed, `chosen` untouched.
    virtual int ChooseFile(const FileRequest& request, std::string& chosen) = 0;
    // 1 with the entered text in `out` (empty on entry), 0 when cancelled.
    virtual int Prompt(const std::string& title, const std::string& text, int maxLength,
                       std::string& out) = 0;
};
// From now on the pop-ups go to `provider` (nullptr: the program's own dialogs again).
void InstallPopupProvider(PopupProvider* provider);

// Where the file pop-ups put the folder of each chosen file. The program's own keeps the ten
// latest for GetFilePopupDirHistory; nullptr installs it again.
using FolderNote = void (*)(const std::string& folder);
void InstallFolderNote(FolderNote note);
// Forgets the directory history.
void ForgetDirHistory();

// How many times Beep() has sounded since the start.
int BeepsSounded();

// ---- Run-time (runtime.cpp) ---------------------------------------------------------------------

// True after InitConsoleInterface: no widgets, no dialogs.
bool ConsoleRunTime();

}  // namespace uiparts
