// The EEPROM backup file, the read-out of the sensor's EEPROM into it, and the restore of chosen
// pages.
//
// Backup file: 256 lines of 16 values. Line o holds the cell at offset o of page 0, page 1, ...,
// page 15 as unsigned decimals (0..65535), each right-aligned in a field of 10 characters, the
// fields separated by tabs, lines ended by CR LF (LF alone is read as well). Any text file with
// 4096 numbers in this layout is a backup. The image itself (EepromImage) lives with the frame
// code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "com232/frames.h"

using EepromCells = std::array<std::uint16_t, EEPROM_CELLS>;

constexpr char BACKUP_DEFAULT_NAME[] = "EEPROM_Backup.dat";
constexpr std::size_t BACKUP_LINES = PAGE_CELLS;      // one line per offset within a page
constexpr std::size_t BACKUP_COLUMNS = EEPROM_PAGES;  // one column per page
constexpr int BACKUP_FIELD_WIDTH = 10;
static_assert(BACKUP_LINES * BACKUP_COLUMNS == EEPROM_CELLS);

constexpr std::size_t READ_CHUNKS = EEPROM_CELLS / CHUNK_CELLS;  // 512 read frames
constexpr std::size_t PAGE_CHUNKS = PAGE_CELLS / CHUNK_CELLS;    // 32 write frames per page
constexpr double READ_REPLY_TIMEOUT_S = 3.0;
constexpr double PAGE_PREPARE_PAUSE_S = 0.2;  // the sensor erases the page meanwhile
constexpr double RESTORE_SETTLE_S = 2.0;      // after the restart, before success is reported

// Full path of the backup file, at most 259 characters; written only by the backup-file dialog.
extern std::string BackupPath;

// The backup-file dialog shared by the read-out button, the restore button and the update sequence:
// 1 = existing file chosen, 2 = new name typed, 0 = cancelled, negative = the dialog failed.
int SelectBackupFile();

// The file's text for `cells` (cell o of page p at index 256 p + o).
std::string FormatBackupText(const EepromCells& cells);
// Parses a backup file's text into `cells`. Accepts blanks and tabs between values, LF or CR LF
// line ends and blank lines anywhere. On failure returns false, leaves `cells` as it was and puts
// the reason into `why` ("line 17 holds 15 values, 16 expected", ...).
bool ParseBackupText(const std::string& text, EepromCells& cells, std::string& why);

// Writes EepromImage to BackupPath through ReplaceFileContent (inifile/diskfile.h): the text goes
// into a temporary file created exclusively under an unpredictable name beside the target, which is
// flushed to the disk, takes the old file's permission bits and is then renamed over the target. A
// link at BackupPath is followed and stays a link. A failure (no permission, a file marked
// read-only, disk full, a directory in the way) leaves an existing file exactly as it was and
// leaves no partial file. Returns true on success; on failure `why` says what went wrong.
bool StoreBackupFile(std::string& why);
// Reads BackupPath into EepromImage. The image changes only when the whole file is good: 256 lines
// of 16 values (blank lines allowed), each a decimal number 0..65535. On failure `why` names the
// problem and, where there is one, the line, and the image keeps every cell.
bool LoadBackupFile(std::string& why);

// The read-out: shows BackupPath, reads all 512 chunks with CMD_READ_CELLS into EepromImage and,
// only when every chunk was good, stores the backup file. Outcome: LinkOk (1 = file written),
// UpdateGo (0 after any failure, a failed store included) and the status log. A failure leaves
// the file untouched; cells read before it stay in the image.
void ReadEEPROM();
// The restore: shows BackupPath, loads the backup file and writes each page the job's PageTable
// names to its target page (CMD_PREPARE_PAGE, 0.2 s pause, 32 CMD_WRITE_CELLS, every frame checked
// by its echo), then restarts the sensor. A file that cannot be loaded completely sends nothing and
// clears LinkOk and UpdateGo; a link failure stops at once (no restart). Outcome: LinkOk, UpdateGo
// and the status log.
void SaveEEPROM();

// Commit flows of the two buttons (the callbacks call these).
void ReadEEPROMCommand();
void SaveEEPROMCommand();
