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
std::function<bool()> hold;
double programNow = 0;  // seconds of the program's clock
double lastReal = 0;    // real seconds at the last reading
double heldSince = -1;  // real seconds when the present hold began; -1 = not held

// A hold that does not end is ignored after this long, so a test cannot hang on it.
constexpr double kLongestHold = 2.0;

double RealSeconds() {
    using namespace std::chrono;
    static const steady_clock::time_point origin = steady_clock::now();
    return duration<double>(steady_clock::now() - origin).count();
}

}  // namespace

double Timer() {
    std::lock_guard lock(mu);
    const double real = RealSeconds();
    bool still = false;
    if (hold && hold()) {
        if (heldSince < 0)
            heldSince = real;
        still = real - heldSince < kLongestHold;
    } else {
        heldSince = -1;
    }
    if (!still)
        programNow += (real - lastReal) * clockSpeed.load();
    lastReal = real;
    return programNow;
}

void Delay(double seconds) {
    const double end = Timer() + seconds;
    for (double now = Timer(); now < end; now = Timer()) {
        std::this_thread::sleep_for(std::chrono::duration<double>((end - now) / clockSpeed.load()));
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
void SetClockHold(std::function<bool()> standStill) {
    std::lock_guard lock(mu);
    hold = std::move(standStill);
    heldSince = -1;
}

void SetClockSpeed(double factor) {
    // Keep Timer() continuous so that a wait in progress does not jump.
    if (factor > 0)
        clockSpeed.store(factor);
}
}  // namespace testseam
