// The simulated sensor on the program's own clock, for tests that run the program in this
// process: a busy machine that starves either thread must not turn into a reply "too late".
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/serial_seam.h"
#include "platform/testseam.h"
#include "platform/timer.h"
#include "sim/sim.h"

namespace tmtest {

// Whether thread `tid` of this process is running or waiting for a processor ('R' in
// /proc/self/task/TID/stat), rather than sleeping in a wait. False when that cannot be told.
inline bool ThreadWaitsForAProcessorOrRuns(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // "tid (name) S ...": the name may hold blanks and parentheses; the state follows the last ')'.
    const char* close = std::strrchr(text, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'R';
}

// The simulator keeps time on the program's clock, read as the calling thread (the program's)
// would see it: time that thread spends waiting for a processor does not pass for the sensor
// either, so a starved program is not late for the sensor, nor the sensor's "late" reply early
// for it. The loader times the program's bytes by the same clock, and the simulator knows the
// program's counts of the line's bytes (bytes still on their way count as its being behind).
// The test also sets the clock's hold on the sensor's behind().
inline void KeepOnProgramClock(sim::Options& options) {
    options.testClock = [program = gettid()] {
        return ThreadWaitsForAProcessorOrRuns(program) ? testseam::PeekClock() : Timer();
    };
    options.lineClock = options.testClock;
    options.peerWritten = [] { return testseam::SerialBytesWritten(); };
    options.peerRead = [] { return testseam::SerialBytesRead(); };
    options.peerXoffsTaken = [] { return testseam::SerialXoffsTaken(); };
}

}  // namespace tmtest
