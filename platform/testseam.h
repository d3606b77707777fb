// Test seams of the platform layer. The real program never calls these.
#pragma once

#include <string>
#include <vector>

namespace testseam {

// From now on pop-ups are not shown: their answers come from the queues below, and what they showed
// is recorded. A pop-up with an empty queue answers cancel / no and is recorded as unanswered.
void QueuePopups(bool on);
void QueueFileSelect(int result, const std::string& path);
void QueueConfirm(int answer);

struct ShownPopup {
    std::string kind;  // "message", "confirm" or "file"
    std::string title;
    std::string text;
    bool answered;  // false: the queue was empty
};
// Returns every pop-up shown since the last call, oldest first, and forgets them.
std::vector<ShownPopup> TakePopups();

// Raises an event through the same dispatch that a click or a close uses. control 0 = the panel.
int RaiseEvent(int panel, int control, int event);

// Raises the event later, from the event loop, after `delayMs` milliseconds of real time: for
// events that must arrive while a command or the event loop runs.
void PostEvent(int panel, int control, int event, int delayMs);

// Every Timer() difference and every platform wait runs `factor` times faster than real time.
void SetClockSpeed(double factor);

// Forgets the pop-up directory history.
void ResetDirHistory();

}  // namespace testseam
