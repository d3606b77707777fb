// The simulator's clock.
#pragma once

#include <chrono>

namespace sim {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the clock ppoll() times out on
using Time = Clock::time_point;
using Dur = Clock::duration;

inline Dur toDur(double seconds) {
    return std::chrono::duration_cast<Dur>(std::chrono::duration<double>(seconds));
}

}  // namespace sim
