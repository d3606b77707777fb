#include "cli/progress.h"

#include "platform/serial.h"
#include "platform/timer.h"

namespace {
constexpr char kEraseLine[] = "\r\033[K";
}  // namespace

std::string FormatProgress(int done, int total, double seconds, long long bytes) {
    const int max = total > 0 ? total : 1;
    const int value = done < 0 ? 0 : (done > max ? max : done);
    char text[96];
    const long long percent = static_cast<long long>(value) * 100 / max;
    if (value == 0 || seconds <= 0) {
        std::snprintf(text, sizeof text, "%3lld%%   - B/s   - left", percent);
        return text;
    }
    const long long rate = static_cast<long long>(static_cast<double>(bytes) / seconds);
    const long long left =
        static_cast<long long>(seconds * static_cast<double>(max - value) / value + 0.5);
    std::snprintf(text, sizeof text, "%3lld%%   %lld B/s   %lld:%02lld left", percent, rate,
                  left / 60, left % 60);
    return text;
}

ProgressLine::ProgressLine(std::FILE* terminal, bool sharesLog)
    : terminal_(terminal), sharesLog_(sharesLog) {}

void ProgressLine::Step(int done, int total) {
    if (done == 0) {
        // ShowProgress passes every run's first step, and 0 of 1 when it goes idle.
        running_ = total > 1;
        startS_ = Timer();
        startBytes_ = ComBytesMoved();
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
    if (!running_ || (sharesLog_ && !atLineStart_))
        return;
    const std::string text =
        FormatProgress(done_, total_, Timer() - startS_, ComBytesMoved() - startBytes_);
    std::fprintf(terminal_, "%s%s", kEraseLine, text.c_str());
    std::fflush(terminal_);
    drawn_ = true;
}

void ProgressLine::Clear() {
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
