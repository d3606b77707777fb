// Test seams of the platform layer. The real program never calls these.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testseam {

// From now on pop-ups are not shown: their answers come from the queues below, and what they showed
// is recorded. A pop-up with an empty queue answers cancel / no and is recorded as unanswered.
void QueuePopups(bool on);
// A relative `path` is taken as typed into the pop-up, in the folder it started in.
void QueueFileSelect(int result, const std::string& path);
void QueueConfirm(int answer);
// The answer of the next ChoicePopup (the index of an answer; an empty queue answers the default)
// or ListPopup (the index of a line; an empty queue, or an index past the list, cancels: -1).
void QueueChoice(int answer);

// The answer of the next password prompt: result 1 (OK) with `text`, or 0 (cancel).
void QueuePrompt(int result, const std::string& text);

struct ShownPopup {
    std::string kind;  // "message", "confirm", "choice", "list", "file" or "prompt"
    // (a choice's text ends with its answers, each "\n[answer]"; a list's with its lines)
    std::string title;
    std::string text;
    bool answered;            // false: the queue was empty
    std::string folder = {};  // file pop-ups: the folder it started in
};
// Returns every pop-up shown since the last call, oldest first, and forgets them.
std::vector<ShownPopup> TakePopups();

// Raises an event through the same dispatch that a click or a close uses. control 0 = the panel.
int RaiseEvent(int panel, int control, int event);

// Raises the event later, from the event loop, after `delayMs` milliseconds of real time: for
// events that must arrive while a command or the event loop runs.
void PostEvent(int panel, int control, int event, int delayMs);

// Raises the event from the event loop once `ready` returns true, looked at whenever the event
// loop runs: for an event that must arrive in a given stage of a command (a disarm while the
// loader's records go out), told by what the test can see rather than by a guessed time. `ready`
// runs on the user-interface thread.
void PostEventWhen(int panel, int control, int event, std::function<bool()> ready);
// Forgets the events of PostEventWhen that have not been raised: a test's end, so that none reaches
// the next test.
void DropEventsWaiting();

// Every Timer() difference and every platform wait runs `factor` times faster than real time.
void SetClockSpeed(double factor);

// While `standStill` returns true, Timer() does not advance; the hold must end by itself (the
// simulated sensor's gives up after a while without progress). `now` is the clock's reading before
// this one. A test lets the clock stand while the simulated sensor is behind its
// own schedule or bytes are on their way between the two, so that a busy machine that starves
// either does not turn into a time-out of the program. While a hold is set, one reading of the
// clock also counts at most 5 ms of real time, so a starved program thread does not find its own
// wait run out on waking. Null removes the hold. `standStill` is called from whichever thread
// reads the clock, with the clock's lock held: it must not read the clock.
void SetClockHold(std::function<bool(double now)> standStill);

// The clock takes its real time from `realSeconds` (seconds on any scale, never going back; it may
// stand still) in place of the steady clock, from now on; null: the steady clock again. Called
// like a hold, with the clock's lock held. For a program in a process of its own whose test lends
// it time (the command-line tests' clock lease).
void SetClockSource(std::function<double()> realSeconds);

// The clock's present reading, without advancing it and without asking the hold: for a thread
// that must not count time for the program (the simulated sensor's, while the program's thread
// runs or waits for a processor).
double PeekClock();

// Types `text` into a control as key presses and releases (one per character; "\n" is the
// Enter key), delivered through the control's own event handling: limits, masks and the commit on
// Enter all apply. Returns 0, or UIE_BAD_CONTROL.
int TypeKeys(int panel, int control, const std::string& text);
// Pastes `text` into a text entry or text box from the clipboard, as Ctrl+V does.
int PasteText(int panel, int control, const std::string& text);
// What a technician gets from a text box with Ctrl+A and Ctrl+C, once text still waiting to be
// shown is shown (UTF-8).
std::string CopyAllText(int panel, int control);
// How many paragraphs the widget of a text box holds.
int TextBoxParagraphs(int panel, int control);
// How many times Beep() has sounded since the start.
int BeepCount();

// While on, the file pop-ups record no directory history, as on a platform that keeps none.
void KeepNoDirHistory(bool on);

// While on, the serial devices the system reports are not offered: only the "Ports" setting and
// SetComPortDevice give port numbers, as on a machine without serial ports.
void HideFoundPorts(bool on);

// The next OpenComConfig that reaches a device fails with COM_CANNOT_OPEN as when the operating
// system refuses this user the device, which is owned by `group` ("" = cannot be told). Tests run
// as root, whom no device refuses.
void RefuseNextOpen(const std::string& group);

// Called each time a port's line is about to be set: at an open (after the port's previous line,
// if any, was closed) and at each change of rate or of XON/XOFF on an open line. It gets the
// device, the rate and XON/XOFF mode the line is set to, and whether this is an open. A test tries
// to take the device from here, as another program could at that moment. Null removes it.
struct LineSetting {
    std::string device;
    long baud;
    bool xonXoff;
    bool opening;
};
void OnLineSetting(std::function<void(const LineSetting&)> hook);

// Replaces the pause that an append (AppendLineDurably) takes before it tries again at a file that
// another process has locked, so that a test can act while the append waits. It runs on the
// appending thread. Null brings back the real pause.
void SetAppendLockPause(std::function<void()> pause);

// Forgets the pop-up directory history.
void ResetDirHistory();

}  // namespace testseam
