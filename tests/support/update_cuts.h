// Where a test cuts an update short, told by what the simulated sensor has received: the
// program-memory download, the read-out, the firmware download, the restore's fourth page, the
// closing reconnect. For a job with program memory first, a backup and every page restored.
#pragma once

#include <cstdint>

#include "sim/sim.h"
#include "tests/support/text_checks.h"

enum class CutAt { ProgramMemory, ReadOut, FirmwareLines, RestorePage3, Reconnect };

inline bool Reached(const sim::SimSensor& sensor, CutAt point) {
    switch (point) {
        case CutAt::ProgramMemory:
            return sensor.restarts() == 1 && sensor.loaderReceived().size() > 300;
        case CutAt::ReadOut:
            return FrameCount(sensor, sim::CMD_READ_CELLS) >= 100;
        case CutAt::FirmwareLines:
            return sensor.restarts() == 2 && sensor.loaderReceived().size() > 300;
        case CutAt::RestorePage3:
            return FrameCount(sensor, sim::CMD_WRITE_CELLS) >= 3 * 32 + 5;
        case CutAt::Reconnect:
            return FrameCount(sensor, sim::CMD_IDENTIFY) >= 2;
    }
    return false;
}
