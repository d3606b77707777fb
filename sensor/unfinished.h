// Updates that began to change a sensor and did not end well, as the service record tells them:
// an update whose progress line ("begun") has no success after it. The program may have been
// killed, the line pulled, the loader may have refused the firmware: the sensor may sit in its
// boot loader, or run the new firmware without its parameters. Such an update keeps its backup
// file (no read-out may overwrite it) until it is finished from it (a resume) or a later update of
// that port succeeds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sensor/record.h"

struct UnfinishedUpdate {
    std::string id;     // the update id its lines share
    std::string time;   // when it began
    std::string stage;  // STAGE_PROGRAM_MEMORY or STAGE_FIRMWARE: what it was about to send last
    std::string computer;  // the computer it ran on
    int port = 0;
    std::string device;
    std::string identification;  // the sensor's identification before it began ("" unknown)
    UsedFile job;
    UsedFile programMemory;  // path "" when the job sends none
    UsedFile firmware;
    UsedFile backup;  // path "" when the job makes no backup, or none was taken yet
};

// The unfinished updates in the service record, oldest first; none when it cannot be read.
std::vector<UnfinishedUpdate> UnfinishedUpdates();
// The newest unfinished update of this computer on the device the port with `number` names now (on
// that port number where the record names no device).
std::optional<UnfinishedUpdate> UnfinishedUpdateOnPort(int number);
// The newest unfinished update whose kept backup is the file at `path`.
std::optional<UnfinishedUpdate> UnfinishedUpdateKeeping(const std::string& path);

// Two paths name the same file: the same file on the disk, or the same path when cleaned.
bool SameFile(const std::string& a, const std::string& b);

// "the unfinished firmware update of 2026-12-17T08:15:02.431Z on COM3 (job IniFile.ini)"
std::string UnfinishedUpdateName(const UnfinishedUpdate& update);
// What finishes it: ARM on its job in the window, or tessmark resume on its port.
std::string HowToFinish(const UnfinishedUpdate& update);

// The serial number in a sensor's identification: the word after "SN:" ("" when there is none).
std::string SerialInIdentification(const std::string& identification);

// After a connect on `port`: one line in the log when an update of that port, or of the sensor
// that answered (`identification`), is unfinished.
void NoteUnfinishedUpdate(int port, const std::string& identification);
