// The commands the window's callbacks run: each marks the program busy where a command does,
// runs the sensor's operation with the window as its operator, and returns the operation's
// outcome. And the window's own commands: the job editor's load and save, saving the status log.
#pragma once

#include "sensor/outcome.h"

// The connect button: busy, the connect with its service record.
Outcome ConnectCommand();
// The read-out button: busy, the backup file chosen (an existing one confirmed), the read-out.
Outcome ReadEEPROMCommand();
// The restore button: without a loaded job only the ATTENTION text (not busy); else busy, an
// existing backup file chosen, the restore.
Outcome SaveEEPROMCommand();
// The two job-load controls: busy, LoadJob.
void LoadJobCommand();
// The arm button: busy, the whole update sequence.
Outcome ArmTessmarkCommand();
// The disarm button: UpdateArmed = 0, nothing else. A running download sees it in its next pass;
// outside a download it has no visible effect, since each download arms itself again.
void DisarmTessmarkCommand();

// The "Stored parameters..." button: the images the tool's store keeps of the sensor last seen on
// the current port (by its serial number, else by the port's device), newest first, in a list
// pop-up; the one chosen is written into a backup file chosen through the file pop-up
// (ExportImageToChosenFile, with its service record and its lines in the status log), which the
// restore button can then write back. No images, or a store that cannot be opened, is told in a
// message pop-up; nothing is ever sent to the sensor.
void StoredParametersCommand();

// Takes FirmwareJob from the editor's controls (they are copied into FirmwareJob whatever the
// outcome) and writes the job file JobPath (WriteJobFile). Returns 0, or the negative code of the
// INI writer.
int SaveJobFile();
// The editor's "Take SHA-256 from the record files" button: the SHA-256 of each record file named
// in the editor, as it lies now beside the job file last chosen in the editor (JobPath), goes into
// its field. A message pop-up says what was taken and which file could not be read (its field is
// left as it was). Nothing is saved.
void TakeSha256FromRecordFiles();
// The editor's load button: the job file pop-up; an existing file is read by ReadJobFile, anything
// else shows "No IniFile was choosen!" (or why the path cannot be used).
void LoadJobIntoEditor();
// The editor's save button: a SHA-256 field that holds neither nothing nor 64 hexadecimal digits
// is refused first (nothing is chosen or saved); then the job file pop-up; an existing file must
// be confirmed; then SaveJobFile. Success shows "File has been saved!", a failure the reason in
// words.
void SaveJobFromEditor();

// The "Save log..." button: the file pop-up, a question when the file exists, then the status log
// as it stands into that file (replaced only once the new one is complete). The outcome is told in
// a pop-up; the log itself is not changed.
void SaveStatusLogCommand();
