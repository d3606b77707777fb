// The test seams of the user-interface services (platform/testseam.h). The program never calls
// them: a test installs the queued pop-ups and the missing directory history here, through the
// seams of ui_internal.h, and drives the controls as a technician would.
#include "platform/testseam.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "platform/ui_internal.h"

using uiparts::Dispatch;
using uiparts::FindControl;
using uiparts::Q;
using uiparts::S;

namespace {

// Pop-ups that show nothing: the answers come from queues, and each pop-up is recorded. An empty
// queue answers cancel / no.
class QueuedPopups final : public uiparts::PopupProvider {
  public:
    // A message asks nothing, so it is recorded as answered and takes nothing from a queue.
    void Message(const std::string& title, const std::string& text, bool) override {
        shown.push_back({"message", title, text, true, ""});
    }

    int Confirm(const std::string& title, const std::string& text) override {
        // The record's `answered` flag tells a queued 0 apart from the 0 that an empty queue
        // gives, so a test can spot a question it did not expect.
        const bool answered = !confirmAnswers.empty();
        const int answer = answered ? confirmAnswers.front() : 0;
        if (answered)
            confirmAnswers.pop_front();
        shown.push_back({"confirm", title, text, answered, ""});
        return answer;
    }

    int Choose(const std::string& title, const std::string& text,
               const std::vector<std::string>& answers, int defaultAnswer) override {
        // Takes from the same queue as ChooseLine, so a test queues the answers of both kinds in
        // the order in which the pop-ups will appear.
        const bool answered = !choiceAnswers.empty();
        const int answer = answered ? choiceAnswers.front() : defaultAnswer;
        if (answered)
            choiceAnswers.pop_front();
        std::string shownText = text;
        for (const std::string& a : answers) shownText += "\n[" + a + "]";
        shown.push_back({"choice", title, shownText, answered, ""});
        return answer;
    }

    int ChooseLine(const std::string& title, const std::string& text,
                   const std::vector<std::string>& lines) override {
        const bool answered = !choiceAnswers.empty();
        int answer = answered ? choiceAnswers.front() : -1;
        if (answered)
            choiceAnswers.pop_front();
        // With three lines, a queued 3 becomes -1. The answer has left the queue by then, so the
        // pop-up still counts as answered.
        if (answer >= static_cast<int>(lines.size()))
            answer = -1;
        std::string shownText = text;
        for (const std::string& line : lines) shownText += "\n" + line;
        shown.push_back({"list", title, shownText, answered, ""});
        return answer;
    }

    int ChooseFile(const uiparts::FileRequest& request, std::string& chosen) override {
        const bool answered = !fileAnswers.empty();
        int result = 0;
        // `chosen` is written for any queued entry, even one whose result is 0, and keeps the
        // caller's value when the queue is empty.
        if (answered) {
            result = fileAnswers.front().first;
            chosen = fileAnswers.front().second;
            fileAnswers.pop_front();
        }
        shown.push_back({"file", request.title, request.defaultFileName, answered,
                         S(QDir::toNativeSeparators(request.startFolder))});
        return result;
    }

    int Prompt(const std::string& title, const std::string& text, int maxLength,
               std::string& out) override {
        const bool answered = !promptAnswers.empty();
        int result = 0;
        // `out` changes only for a queued result of 1; a cancel or an empty queue leaves the
        // caller's text as it was.
        if (answered) {
            result = promptAnswers.front().first;
            // The dialog's line takes no more than maxLength characters.
            if (result == 1)
                out = S(Q(promptAnswers.front().second).left(maxLength));
            promptAnswers.pop_front();
        }
        shown.push_back({"prompt", title, text, answered, ""});
        return result;
    }

    void Clear() {
        fileAnswers.clear();
        confirmAnswers.clear();
        choiceAnswers.clear();
        promptAnswers.clear();
        shown.clear();
    }

    // Here and in `promptAnswers`, the first member is the result to return and the second the
    // text that goes with it.
    std::deque<std::pair<int, std::string>> fileAnswers;
    std::deque<int> confirmAnswers;
    std::deque<int> choiceAnswers;
    std::deque<std::pair<int, std::string>> promptAnswers;
    std::vector<testseam::ShownPopup> shown;
};

// The provider is installed by address, so this object has static lifetime and keeps its queues
// between calls.
QueuedPopups queuedPopups;

// The directory history of a platform that keeps none.
void NoteNoFolder(const std::string&) {}

// The key code of a typed character: letters by their upper-case code, as a keyboard sends them.
int KeyFor(QChar c) {
    if (c == QLatin1Char('\n'))
        return Qt::Key_Return;
    const char16_t u = c.unicode();
    // Qt's codes for printable ASCII keys equal the upper-case characters: 'a' is 97, and 97 - 97
    // + 65 gives 65, Qt::Key_A. The case typed is not lost, since the event's text still carries
    // it.
    if (u >= 'a' && u <= 'z')
        return u - 'a' + 'A';
    if (u >= 0x20 && u < 0x7f)
        return u;
    return Qt::Key_unknown;
}

// sendEvent delivers at once and does not take ownership, so both events can live on the stack,
// and the control has handled the press before the release is sent.
void SendKey(QWidget* w, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::sendEvent(w, &release);
}

}  // namespace

namespace testseam {

void QueuePopups(bool on) {
    // Clears in both directions: answers must be queued after this call, and records not yet
    // fetched with TakePopups are lost when the queues are switched off.
    queuedPopups.Clear();
    uiparts::InstallPopupProvider(on ? &queuedPopups : nullptr);
}

void QueuePrompt(int result, const std::string& text) {
    queuedPopups.promptAnswers.emplace_back(result, text);
}

void QueueFileSelect(int result, const std::string& path) {
    queuedPopups.fileAnswers.emplace_back(result, path);
}

void QueueConfirm(int answer) {
    queuedPopups.confirmAnswers.push_back(answer);
}

void QueueChoice(int answer) {
    queuedPopups.choiceAnswers.push_back(answer);
}

std::vector<ShownPopup> TakePopups() {
    return std::exchange(queuedPopups.shown, {});
}

int TypeKeys(int panel, int control, const std::string& text) {
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    // Walks UTF-16 units, so a character above U+FFFF arrives as two key presses, one for each
    // half of its surrogate pair.
    for (QChar c : Q(text)) {
        const int key = KeyFor(c);
        // The Enter key carries "\r" as its text, as Qt reports it from a keyboard, and not the
        // "\n" of the input.
        SendKey(w, key, Qt::NoModifier, key == Qt::Key_Return ? QStringLiteral("\r") : QString(c));
    }
    return 0;
}

int PasteText(int panel, int control, const std::string& text) {
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    // Replaces whatever the application's clipboard held and does not put it back afterwards.
    QGuiApplication::clipboard()->setText(Q(text));
    SendKey(w, Qt::Key_V, Qt::ControlModifier, QString());
    return 0;
}

std::string CopyAllText(int panel, int control) {
    // The cast gives null both for a control that is not found and for one of another type, so
    // either yields an empty string.
    auto* box = qobject_cast<QPlainTextEdit*>(FindControl(panel, control));
    if (box == nullptr)
        return {};
    if (box->isReadOnly())
        uiparts::ShowPendingText(box);
    // Emptied first because copying without a selection leaves the clipboard alone: an empty box
    // would otherwise return the text of an earlier copy.
    QGuiApplication::clipboard()->clear();
    SendKey(box, Qt::Key_A, Qt::ControlModifier, QString());
    SendKey(box, Qt::Key_C, Qt::ControlModifier, QString());
    return S(QGuiApplication::clipboard()->text());
}

int TextBoxParagraphs(int panel, int control) {
    auto* box = qobject_cast<QPlainTextEdit*>(FindControl(panel, control));
    // An empty document still has one block, so an empty box gives 1, "a\nb" gives 2, and 0 means
    // that there is no such text box.
    return box == nullptr ? 0 : box->document()->blockCount();
}

int BeepCount() {
    return uiparts::BeepsSounded();
}

void KeepNoDirHistory(bool on) {
    // The note is replaced before the history is forgotten, so nothing is recorded in between.
    // Switching off puts null in its place but does not bring the forgotten folders back.
    uiparts::InstallFolderNote(on ? NoteNoFolder : nullptr);
    if (on)
        uiparts::ForgetDirHistory();
}

int RaiseEvent(int panel, int control, int event) {
    // Runs on the caller's stack and returns once the dispatch is over, unlike PostEvent and
    // PostEventWhen, which leave it to the event loop and drop its result.
    return Dispatch(panel, control, event);
}

// A negative delay counts as 0, which still waits for the event loop. These events are not listed
// in `eventsWaiting`, so DropEventsWaiting does not cancel them.
void PostEvent(int panel, int control, int event, int delayMs) {
    // Delivered by whichever event loop runs next: RunUserInterface or a ProcessSystemEvents call
    // inside a command's wait loop.
    QTimer::singleShot(std::max(0, delayMs), qApp,
                       [panel, control, event] { Dispatch(panel, control, event); });
}

namespace {
// The waits of PostEventWhen that have not raised their event yet.
std::vector<QPointer<QTimer>> eventsWaiting;
}  // namespace

void PostEventWhen(int panel, int control, int event, std::function<bool()> ready) {
    // Looked at whenever the event loop runs (at most every millisecond), as a click would be.
    auto* poll = new QTimer(qApp);
    // The guarded pointer turns null when the timer is destroyed, so an entry whose event was
    // raised may stay in the list until DropEventsWaiting empties it.
    eventsWaiting.emplace_back(poll);
    poll->setInterval(1);
    QObject::connect(poll, &QTimer::timeout, qApp,
                     [poll, panel, control, event, ready = std::move(ready)] {
                         if (!ready())
                             return;
                         // Stopped before the dispatch: a command that processes events while it
                         // waits would otherwise let the timer tick again and raise the event a
                         // second time.
                         poll->stop();
                         // Deletion is put off because this lambda belongs to the timer's
                         // connection and is still running.
                         poll->deleteLater();
                         Dispatch(panel, control, event);
                     });
    poll->start();
}

void DropEventsWaiting() {
    for (const QPointer<QTimer>& poll : eventsWaiting) {
        // Deletes at once, without needing another turn of the event loop. A timer that has fired
        // but still awaits its deferred deletion is covered too, as Qt drops the pending request
        // with the object.
        if (poll)
            delete poll.data();
    }
    eventsWaiting.clear();
}

void ResetDirHistory() {
    uiparts::ForgetDirHistory();
}

}  // namespace testseam
