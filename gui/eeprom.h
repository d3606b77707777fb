// The EEPROM backup file, the read-out of the sensor's EEPROM into it, and the restore of chosen
// pages.
//
// Backup file: 256 lines of 16 values. Line o holds the cell at offset o of page 0, page 1, ...,
// page 15 as unsigned decimals (0..65535), each right-aligned in a field of 10 characters, the
// fields separated by tabs, lines ended by CR LF (LF alone is read as well). Any text file with
// 4096 numbers in this layout is a backup. The image itself (EepromImage) lives with the frame
// code.
#pragma once

#include <string>

#include "platform/files.h"

// Full path of the backup file, at most 259 characters; written only by the backup-file dialog.
extern std::string BackupPath;

// The backup-file dialog shared by the read-out button, the restore button and the update sequence:
// 1 = existing file chosen, 2 = new name typed, 0 = cancelled, negative = the dialog failed.
int SelectBackupFile();

// Writes EepromImage to BackupPath (through a temporary file renamed over the target, so a failure
// leaves an existing file as it was). Returns true on success; on failure `why` says what went
// wrong.
bool StoreBackupFile(std::string& why);
// Reads BackupPath into EepromImage. The image changes only when the whole file is good: exactly
// 4096 values (extra blank lines allowed), each a decimal number 0..65535. On failure `why` names
// the problem and, where there is one, the line.
bool LoadBackupFile(std::string& why);

// The read-out: 512 CMD_READ_CELLS exchanges, then the backup file; see the module's texts.
void ReadEEPROM();
// The restore: loads the backup file and writes the pages the job's PageTable names, every frame
// verified by its echo, then restarts the sensor.
void SaveEEPROM();

// Commit flows of the two buttons (the callbacks call these).
void ReadEEPROMCommand();
void SaveEEPROMCommand();
