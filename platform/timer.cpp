#include "platform/timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/testseam.h"

namespace {

// Tests may run the clock faster; the default is real time.
std::atomic<double> clockSpeed{1.0};

// The clock advances by real time times the speed, except while a test's hold says it must stand
// still. Guarded by `mu`; Timer() may be called from a test's helper thread as well.
std::mutex mu;
// Reached through a function so that a hold set from another file's static initializer (the
// command-line program built for the tests sets one so) finds it constructed.
std::function<bool(double)>& Hold() {
    static std::function<bool(double)> hold;
    return hold;
}
// Where the clock takes real time from when a test gives a source of its own (else the steady
// clock); reached through a function for the same reason as the hold.
std::function<double()>& Source() {
    static std::function<double()> source;
    return source;
}
double programNow = 0;  // seconds of the program's clock
double lastReal = 0;    // real seconds at the last reading
// Under a hold, the most real time one reading of the clock counts, and the longest sleep of a
// Delay: a wait loop reads the clock every millisecond or so.
constexpr double kLongestStep = 0.005;

double RealSeconds() {
    using namespace std::chrono;
    static const steady_clock::time_point origin = steady_clock::now();
    return duration<double>(steady_clock::now() - origin).count();
}

}  // namespace

double Timer() {
    std::lock_guard lock(mu);
    const auto& source = Source();
    const double real = source ? source() : RealSeconds();
    const auto& hold = Hold();
    const bool still = hold && hold(programNow);
    if (!still) {
        // Under a hold (a test against the simulated sensor) a reader that was not scheduled for
        // a while counts only a short step: a starved program thread must not find its own
        // time-out run out on waking, and bytes still on their way through the pseudo-terminal
        // are not the simulator's delay either.
        const double elapsed = std::max(0.0, real - lastReal);
        const double step = hold ? std::min(elapsed, kLongestStep) : elapsed;
        programNow += step * clockSpeed.load();
    }
    lastReal = real;
    return programNow;
}

void Delay(double seconds) {
    const double end = Timer() + seconds;
    for (double now = Timer(); now < end; now = Timer()) {
        double real = (end - now) / clockSpeed.load();
        {
            std::lock_guard lock(mu);
            if (Hold())
                real = std::min(real, kLongestStep);
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(real));
    }
}

double RealDuration(double seconds) {
    return seconds / clockSpeed.load();
}

void NapBriefly(double seconds) {
    const double real = std::clamp(seconds / clockSpeed.load(), 0.0, 0.005);
    std::this_thread::sleep_for(std::chrono::duration<double>(real));
}

namespace testseam {
void SetClockHold(std::function<bool(double now)> standStill) {
    std::lock_guard lock(mu);
    Hold() = std::move(standStill);
}

void SetClockSource(std::function<double()> realSeconds) {
    std::lock_guard lock(mu);
    Source() = std::move(realSeconds);
    lastReal = Source() ? Source()() : RealSeconds();
}

double PeekClock() {
    std::lock_guard lock(mu);
    return programNow;
}

void SetClockSpeed(double factor) {
    // Keep Timer() continuous so that a wait in progress does not jump.
    if (factor > 0)
        clockSpeed.store(factor);
}
}  // namespace testseam
