// The EEPROM backup file: its text, reading it into the image and writing the image out. Standard
// C++ only (no panels, no port), so that it builds and is tested wherever the file code is.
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

// A backup is about 45 kB; a text far larger is not one, and is refused unread.
constexpr std::size_t BACKUP_MAX_FILE_BYTES = 1 << 20;

// Full path of the backup file, at most 259 characters; written only by the backup-file dialog.
extern std::string BackupPath;

// The file's text for `cells` (cell o of page p at index 256 p + o).
std::string FormatBackupText(const EepromCells& cells);
// Parses a backup file's text into `cells`. Accepts blanks and tabs between values, LF or CR LF
// line ends and blank lines anywhere. On failure returns false, leaves `cells` as it was and puts
// the reason into `why` ("line 17 holds 15 values, 16 expected", ..., "larger than 1 MiB, far more
// than a backup" for a text over BACKUP_MAX_FILE_BYTES).
bool ParseBackupText(const std::string& text, EepromCells& cells, std::string& why);

// Writes EepromImage to BackupPath through ReplaceFileContent (inifile/diskfile.h): the text goes
// into a temporary file created exclusively under an unpredictable name beside the target, which is
// flushed to the disk, takes the old file's permission bits and is then renamed over the target. A
// link at BackupPath is followed and stays a link. A failure (no permission, a file marked
// read-only, disk full, a directory in the way) leaves an existing file exactly as it was and
// leaves no partial file. Returns true on success; on failure `why` says what went wrong.
// `written`, when given, receives the bytes written.
bool StoreBackupFile(std::string& why, std::string* written = nullptr);
// Reads BackupPath into EepromImage. The image changes only when the whole file is good: 256 lines
// of 16 values (blank lines allowed), each a decimal number 0..65535. On failure `why` names the
// problem and, where there is one, the line, and the image keeps every cell. `read`, when given,
// receives the bytes read (what the image was taken from).
bool LoadBackupFile(std::string& why, std::string* read = nullptr);
// The same into `cells` instead of the image (a comparison, which leaves the image alone).
bool LoadBackupFileInto(EepromCells& cells, std::string& why, std::string* read = nullptr);
