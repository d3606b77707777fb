/*
 * Keeps one terminal line showing a transfer's progress: Step stores the counts and draws, while
 * BeforeLog and AfterLog bracket each log write so that text and progress don't overwrite each
 * other.
 */
#include "cli/progress.h"

namespace {
constexpr char kEraseLine[] = "\r\033[K";
}  // namespace

ProgressLine::ProgressLine(std::FILE* terminal, bool sharesLog)
    : terminal_(terminal), sharesLog_(sharesLog) {}

void ProgressLine::Step(int done, int total) {
    if (done == 0) {
        // ShowProgress passes every run's first step, and 0 of 1 when it goes idle.
        running_ = total > 1;
        meter_.Start();
        if (!running_) {
            Clear();
            return;
        }
    }
    done_ = done;
    total_ = total;
    Draw();
}

void ProgressLine::Draw() {
    // After log text without a final line break, drawing would erase that text, so it waits until
    // a later write ends the line.
    if (!running_ || (sharesLog_ && !atLineStart_))
        return;
    const std::string text = meter_.Text(done_, total_);
    std::fprintf(terminal_, "%s%s", kEraseLine, text.c_str());
    std::fflush(terminal_);
    drawn_ = true;
}

void ProgressLine::Clear() {
    // Without this check, clearing could erase log text instead.
    if (!drawn_)
        return;
    std::fputs(kEraseLine, terminal_);
    std::fflush(terminal_);
    drawn_ = false;
}

void ProgressLine::BeforeLog() {
    if (sharesLog_)
        Clear();
}

void ProgressLine::AfterLog(const std::string& text) {
    if (!sharesLog_ || text.empty())
        return;
    atLineStart_ = text.back() == '\n';
    Draw();
}
