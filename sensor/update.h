// The firmware update sequence of the arm button, and the disarm button.
#pragma once

#include "sensor/outcome.h"
#include "sensor/unfinished.h"

// What an update that ran to its reconnect appends when it did not succeed all the same (a
// download or restore that failed without stopping the sequence); the reason and "\n" follow.
constexpr char UPDATE_NOT_COMPLETE[] = "\nFirmware update NOT complete: ";

// The whole sequence of the arm button (the caller marks the program busy). Without a loaded job
// (JobReady not 1) it only says so. Otherwise UpdateGo = 1, and each step runs only while UpdateGo
// is still 1:
//  1. with createEepromBackup and programMemoryFirst both 1: download the program-memory file;
//  2. with createEepromBackup 1: the backup-file dialog and the read-out (a cancelled dialog or a
//     refused overwrite clears UpdateGo with its own text);
//  3. download the firmware file;
//  4. with createEepromBackup 1: reopen the port at 19200 baud whatever the operator chose, wait
//     2.0 s, restore the pages the job's PageTable names from the backup just written;
//  5. a bare line feed, 2.0 s, and a connect with the panel's port and baud rate.
// A switch counts as on only when it is exactly 1. The two 2.0 s waits process no events. A
// download whose restart exchange got a wrong answer leaves UpdateGo as it was, so the sequence
// goes on as if that download had run.
// Both record files are read and checked once before anything is sent, and the downloads send
// those bytes. The update's service record (sensor/record.h) is written before this returns.
//
// Outcome: Success only when every download ended with the loader's success phrase, the restore
// (when the job has one) went through and the closing connect got the sensor's identification.
// Cancelled when it stopped before anything that changes the sensor was sent (no job, no backup
// file chosen, an overwrite refused, Ctrl-C in tessmark); every other end is a Failure.
// Before each restart of the sensor (each download) the service record gets the update's progress
// line (sensor/record.h, RESULT_BEGUN); when it cannot be written nothing more is sent.
Outcome RunUpdate();
// Finishes an unfinished update (sensor/unfinished.h) with the job loaded now, which must be the
// update's: the job, its record files and the kept backup must still have the SHA-256 the record
// gives, or nothing is sent. An update cut short in its firmware stage is finished without a
// read-out: the firmware download (through the hardware reset when the sensor sits in its boot
// loader), the restore of the pages from the kept backup, the reconnect. One cut short in its
// program-memory stage runs again from the program-memory download on, its backup chosen anew.
// Its service record lines continue the update's.
Outcome ResumeUpdate(const UnfinishedUpdate& update);
// The disarm button: UpdateArmed = 0, nothing else. A running download sees it in its next pass;
// outside a download it has no visible effect, since each download arms itself again.
void Disarm();
