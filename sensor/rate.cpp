/*
 * Builds the progress text from a step count, the elapsed seconds and the bytes moved.
 * TransferMeter supplies the last two as differences from the readings Start took, so Start must
 * run before Text. Steps outside 0 to total are clamped, and a total of 0 or less counts as 1.
 */
#include "sensor/rate.h"

#include <cstdio>

#include "com232/com232.h"
#include "platform/timer.h"

namespace {
constexpr char kDot[] = " \xC2\xB7 ";  // a middle dot between blanks
}  // namespace

std::string ProgressText(int done, int total, double seconds, long long bytes) {
    const int max = total > 0 ? total : 1;
    const int value = done < 0 ? 0 : (done > max ? max : done);
    const long long percent = static_cast<long long>(value) * 100 / max;
    char text[96];
    if (value == 0 || seconds <= 0) {
        std::snprintf(text, sizeof text, "%lld %%", percent);
        return text;
    }
    // With 25 of 100 steps and 115000 bytes after 10 s the rate is 11.5 kB/s, and 10 * 75 / 25
    // leaves 0:30.
    const double rate = static_cast<double>(bytes < 0 ? 0 : bytes) / seconds;
    char rateText[32];
    if (rate < 1000)
        std::snprintf(rateText, sizeof rateText, "%lld B/s", static_cast<long long>(rate));
    else
        std::snprintf(rateText, sizeof rateText, "%.1f kB/s", rate / 1000);
    // The steps still to go take as long, each, as the steps so far did on average.
    const long long left =
        static_cast<long long>(seconds * static_cast<double>(max - value) / value + 0.5);
    char leftText[32];
    // 3725 s become 1:02:05, while anything under an hour has no hour field.
    if (left >= 3600)
        std::snprintf(leftText, sizeof leftText, "%lld:%02lld:%02lld left", left / 3600,
                      left / 60 % 60, left % 60);
    else
        std::snprintf(leftText, sizeof leftText, "%lld:%02lld left", left / 60, left % 60);
    std::snprintf(text, sizeof text, "%lld %%%s%s%s%s", percent, kDot, rateText, kDot, leftText);
    return text;
}

void TransferMeter::Start() {
    startS_ = Timer();
    startBytes_ = LineBytesMoved();
}

std::string TransferMeter::Text(int done, int total) const {
    return ProgressText(done, total, Timer() - startS_, LineBytesMoved() - startBytes_);
}
