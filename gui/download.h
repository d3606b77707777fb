// The S-record download to the sensor's boot loader.
#pragma once

#include <cstdint>

extern std::uint16_t
    UpdateArmed;  // set by each download in loader mode; cleared by the disarm button

constexpr int DOWNLOAD_PROGRAM_MEMORY = 0;  // ProgramMemoryRecordPath
constexpr int DOWNLOAD_FIRMWARE = 1;        // FirmwareRecordPath

// Restarts the sensor into its boot loader, waits for its banner, sends the record file line by
// line and watches the loader's answer. The outcome is UpdateGo (0 after a failure or abort) and
// the status log.
void DownloadSrecFile(int mode);
