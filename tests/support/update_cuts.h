// Where a test cuts an update short, told by what the simulated sensor has received: the
// program-memory download, the read-out, the firmware download, the restore's fourth page, the
// closing reconnect. For a job with program memory first, a backup and every page restored.
// A cut after the firmware stage ended (in the restore, in the reconnect) is finished without the
// firmware being sent again.
#pragma once

#include <cstdint>

#include "sim/sim.h"
#include "tests/support/text_checks.h"

enum class CutAt { ProgramMemory, ReadOut, FirmwareLines, RestorePage3, Reconnect };

inline bool FirmwareDoneBefore(CutAt point) {
    return point == CutAt::RestorePage3 || point == CutAt::Reconnect;
}

// For a cut in a download: a loader that holds the sender with XOFF for good once it has taken 400
// bytes of that download (Reached needs more than 300), so that the cut, once reached, stays
// reached however late a busy machine lets the test act: the download cannot run on to its end
// meanwhile. No fault for the other cuts.
inline sim::Fault HoldAt(CutAt point) {
    if (point != CutAt::ProgramMemory && point != CutAt::FirmwareLines)
        return {};
    return {.kind = sim::FaultKind::XoffAtByte,
            .atFrame = point == CutAt::ProgramMemory ? 0 : 1,
            .delaySeconds = 3600,
            .byte = 400};
}

// The sensor counts a restart when its request arrives, but its loader starts (and forgets what
// the last download took) only once the acknowledgement is out: until it is in its loader again,
// what it shows as taken is the previous download's. Asked in this order, each answer is later
// than the one before.
inline bool InDownloadAfterRestart(const sim::SimSensor& sensor, int restarts) {
    return sensor.restarts() == restarts && sensor.inLoader() &&
           sensor.loaderReceived().size() > 300;
}

inline bool Reached(const sim::SimSensor& sensor, CutAt point) {
    switch (point) {
        case CutAt::ProgramMemory:
            return InDownloadAfterRestart(sensor, 1);
        case CutAt::ReadOut:
            return FrameCount(sensor, sim::CMD_READ_CELLS) >= 100;
        case CutAt::FirmwareLines:
            return InDownloadAfterRestart(sensor, 2);
        case CutAt::RestorePage3:
            return FrameCount(sensor, sim::CMD_WRITE_CELLS) >= 3 * 32 + 5;
        case CutAt::Reconnect: {
            // The restore has read back every page and restarted the sensor, and the reconnect's
            // identification request has come.
            if (sensor.restarts() < 3 || FrameCount(sensor, sim::CMD_READ_CELLS) < 512 + 512)
                return false;
            bool identifiedSince = false;
            for (const auto& f : sensor.receivedFrames()) {
                const int command = f.size() >= 4 ? (f[2] << 8) | f[3] : -1;
                if (command == sim::CMD_RESTART)
                    identifiedSince = false;
                else if (command == sim::CMD_IDENTIFY)
                    identifiedSince = true;
            }
            return identifiedSince;
        }
    }
    return false;
}
