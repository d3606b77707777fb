#include "platform/timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/testseam.h"

namespace {

// Tests may run the clock faster; the default is real time.
std::atomic<double> clockSpeed{1.0};

double RealSeconds() {
    using namespace std::chrono;
    static const steady_clock::time_point origin = steady_clock::now();
    return duration<double>(steady_clock::now() - origin).count();
}

}  // namespace

double Timer() {
    return RealSeconds() * clockSpeed.load();
}

void Delay(double seconds) {
    const double end = Timer() + seconds;
    for (double now = Timer(); now < end; now = Timer()) {
        std::this_thread::sleep_for(std::chrono::duration<double>((end - now) / clockSpeed.load()));
    }
}

void NapBriefly(double seconds) {
    const double real = std::clamp(seconds / clockSpeed.load(), 0.0, 0.005);
    std::this_thread::sleep_for(std::chrono::duration<double>(real));
}

namespace testseam {
void SetClockSpeed(double factor) {
    // Keep Timer() continuous so that a wait in progress does not jump.
    if (factor > 0)
        clockSpeed.store(factor);
}
}  // namespace testseam
