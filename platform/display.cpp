// The held display: what the status log and the progress bars show reaches the screen together,
// five times a second at most.
//
// Changes that only show progress come far more often than anyone can read them: a read-out
// appends a dot and moves the progress bar for every frame, hundreds of times a second at 115200
// baud, and each paint of the window costs more than a frame. So the text appended to a read-only
// text box (the status log) and a progress bar's range, value and text are held and reach the
// widgets together on one refresh, at most kDisplayRefreshMs later, which the window paints
// once. What the program reads back is exact at once: the text box's content is kept apart (in
// panels.cpp), and reading a progress bar shows its held values first.
#include <QApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <iterator>
#include <map>
#include <utility>

#include "platform/ui_internal.h"

namespace uiparts {

namespace {

constexpr int kDisplayRefreshMs = 200;
QPointer<QTimer> displayRefresh;  // goes with the application object

std::map<QProgressBar*, HeldBar> heldBars;

// The status log keeps every line until it is cleared, and the widget spends about half a
// kilobyte on each paragraph it holds, twenty times a status line: a window kept open all day
// would grow by that much for every line. The lines go into paragraphs of up to
// kLogLinesPerParagraph lines, parted within by line separators (U+2028), which look the same
// and copy as line breaks.
struct LogBox {
    QString pending;  // appended, not yet shown
    int linesInParagraph = 0;
};
std::map<QWidget*, LogBox> logBoxes;
constexpr int kLogLinesPerParagraph = 64;
// A paragraph is laid out again whenever text is added to it; a long one ends sooner.
constexpr int kLogParagraphChars = 8192;

// Appends `text` to the log box's widget, its line breaks made paragraph breaks or line separators
// (see LogBox).
void AppendToLogBox(QPlainTextEdit* box, LogBox& log, const QString& text) {
    QScrollBar* bar = box->verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum() - 2;
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    QString run;
    for (const QChar c : text) {
        if (c != QLatin1Char('\n')) {
            run.append(c);
            continue;
        }
        if (log.linesInParagraph + 1 >= kLogLinesPerParagraph ||
            cursor.block().length() + run.size() >= kLogParagraphChars) {
            cursor.insertText(run);
            cursor.insertBlock();
            run.clear();
            log.linesInParagraph = 0;
        } else {
            run.append(QChar::LineSeparator);
            ++log.linesInParagraph;
        }
    }
    cursor.insertText(run);
    if (atEnd)
        bar->setValue(bar->maximum());
}

void RefreshDisplay() {
    for (auto& [widget, log] : logBoxes) {
        if (!log.pending.isEmpty())
            ShowPendingText(static_cast<QPlainTextEdit*>(widget));
    }
    while (!heldBars.empty()) ShowHeldBar(heldBars.begin()->first);
}

void ScheduleDisplayRefresh() {
    if (!displayRefresh) {
        displayRefresh = new QTimer(qApp);
        displayRefresh->setSingleShot(true);
        displayRefresh->setInterval(kDisplayRefreshMs);
        QObject::connect(displayRefresh, &QTimer::timeout, RefreshDisplay);
    }
    if (!displayRefresh->isActive())
        displayRefresh->start();
}

}  // namespace

void ShowPendingText(QPlainTextEdit* box) {
    auto it = logBoxes.find(box);
    if (it == logBoxes.end() || it->second.pending.isEmpty())
        return;
    AppendToLogBox(box, it->second, std::exchange(it->second.pending, QString()));
}

void ShowHeldBar(QProgressBar* bar) {
    auto it = heldBars.find(bar);
    if (it == heldBars.end())
        return;
    const HeldBar held = it->second;
    heldBars.erase(it);
    // A new value repaints the bar at once; it is drawn with the rest of the window instead.
    bar->setUpdatesEnabled(false);
    if (held.max)
        bar->setMaximum(*held.max);
    if (held.value)
        bar->setValue(*held.value);
    if (held.format)
        bar->setFormat(*held.format);
    bar->setUpdatesEnabled(true);
}

HeldBar& HoldBar(QProgressBar* bar) {
    ScheduleDisplayRefresh();
    return heldBars[bar];
}

void HoldLogText(QPlainTextEdit* box, const QString& text) {
    logBoxes[box].pending += text;
    ScheduleDisplayRefresh();
}

void ResetLogBox(QPlainTextEdit* box, const QString& text) {
    LogBox& log = logBoxes[box];
    log.pending.clear();
    log.linesInParagraph = 0;
    box->clear();
    AppendToLogBox(box, log, text);
}

void ForgetDisplayOf(const QWidget* panel) {
    for (auto it = logBoxes.begin(); it != logBoxes.end();)
        it = panel->isAncestorOf(it->first) ? logBoxes.erase(it) : std::next(it);
    for (auto it = heldBars.begin(); it != heldBars.end();)
        it = panel->isAncestorOf(it->first) ? heldBars.erase(it) : std::next(it);
}

}  // namespace uiparts

void RefreshDisplayNow() {
    if (uiparts::displayRefresh)
        uiparts::displayRefresh->stop();
    uiparts::RefreshDisplay();
}
