// The firmware update sequence of the arm button, and the disarm button.
//
// An update is a list of stages (sensor/store.h, Stage), each run only while UpdateGo is 1:
//  1. program memory: with createEepromBackup and programMemoryFirst both 1, download the
//     program-memory file;
//  2. read-out: with createEepromBackup 1, the backup-file dialog and the read-out (a cancelled
//     dialog or a refused overwrite clears UpdateGo with its own text); the cells go into the
//     store before the backup file is written;
//  3. firmware: download the firmware file;
//  4. restore: with createEepromBackup 1, reopen the port at 19200 baud whatever the operator
//     chose, wait 2.0 s, check that the sensor is the update's (below), write back the pages the
//     job's PageTable names from the stored image;
//  5. reconnect: a bare line feed, 2.0 s, and a connect with the panel's port and baud rate.
// A switch counts as on only when it is exactly 1. The two 2.0 s waits process no events. A
// download whose restart exchange got a wrong answer leaves UpdateGo as it was, so the sequence
// goes on as if that download had run.
//
// The store records each stage as it begins (committed before anything of it is sent) and as it
// ends well. From the first stage on, the update's row holds the job's bytes, the record files'
// bytes as checked and sent, the sensor's identification and serial number, and from the read-out
// on the image of its parameters. An update that has changed the sensor and did not end well stays
// open; a resume runs the same list from the first stage that did not end well, with the bytes
// and the image the store holds, whatever has become of the files on the disk.
//
// The sensor is known by its serial number (sensor/unfinished.h). Before anything is sent the
// update identifies the sensor on the line; before the read-out and again before the restore
// writes its first page it checks that the sensor is still the update's: another serial number
// is refused; where either side has none, the operator is asked (ConfirmSameSensor) once per run.
#pragma once

#include "sensor/outcome.h"
#include "sensor/store.h"

// What an update that ran to its reconnect appends when it did not succeed all the same (a
// download or restore that failed without stopping the sequence); the reason and "\n" follow.
constexpr char UPDATE_NOT_COMPLETE[] = "\nFirmware update NOT complete: ";

// The failure of an update whose job names the identification after the update, when the
// reconnect's identification does not match it.
constexpr char AFTER_PATTERN_NOT_MET[] = "the sensor does not report the firmware the job brings";

// The whole sequence of the arm button (the caller marks the program busy). Without a loaded job
// (JobReady not 1) it only says so. Before anything is sent: both record files are read and
// checked once (the downloads send those bytes), the store and the service record must take
// writes, the sensor is identified, and no update may be open on this line or this sensor (the
// log names it and how to finish it; Cancelled). Where the job pins them, the record files' bytes
// must have the pinned SHA-256 (else a Failure) and the sensor's identification must match the
// job's sensor pattern (else Cancelled; a sensor that does not answer only when the operator
// takes it for one of them, ConfirmSensorInLoader).
//
// Outcome: Success only when every download ended with the loader's success phrase, the restore
// (when the job has one) went through and the closing connect got the sensor's identification,
// matching the job's identification after the update where it names one (else a Failure,
// AFTER_PATTERN_NOT_MET, and the reconnect stage stays unfinished).
// Cancelled when it stopped before anything that changes the sensor was sent (no job, no backup
// file chosen, an overwrite refused, an open update, Ctrl-C in tessmark); every other end is a
// Failure. The update's service record (sensor/record.h) is written before this returns.
Outcome RunUpdate();
// Finishes the open update `id` from the store: its job, its record files' bytes and its image,
// from the first stage that did not end well. The sensor on the line must be the update's, and
// one the job is for: checked on the identification the update began with, or, when it began on
// a sensor that did not answer, as a fresh update checks it. Its service record lines carry the
// same update id.
Outcome ResumeUpdate(const std::string& id);
// Gives up the open update `id`: it is marked abandoned in the store (its image stays) and the log
// says so. False (with the log's reason) when the store cannot take it.
bool AbandonUpdate(const std::string& id);
// The disarm button: UpdateArmed = 0, nothing else. A running download sees it in its next pass;
// outside a download it has no visible effect, since each download arms itself again.
void Disarm();
