// The read-out of the sensor's EEPROM into the backup file and the restore of chosen pages from
// it, with the buttons' flows and the backup-file dialog. The file itself (its text, loading and
// storing, BackupPath) is sensor/backupfile.h; the image (EepromImage) lives with the frame code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "com232/frames.h"
#include "sensor/backupfile.h"
#include "sensor/outcome.h"

constexpr std::size_t READ_CHUNKS = EEPROM_CELLS / CHUNK_CELLS;  // 512 read frames
constexpr std::size_t PAGE_CHUNKS = PAGE_CELLS / CHUNK_CELLS;    // 32 write frames per page
constexpr double READ_REPLY_TIMEOUT_S = 3.0;
constexpr double PAGE_PREPARE_PAUSE_S = 0.2;  // the sensor erases the page meanwhile
constexpr double RESTORE_SETTLE_S = 2.0;      // after the restart, before success is reported
// How every restore that did not write its pages ends in the log.
constexpr char RESTORE_FAILURE_TEXT[] = " \nFailure! \nBackup File has not been saved to EEPROM!\n";

// The backup-file dialog shared by the read-out button, the restore button and the update sequence:
// 1 = existing file chosen, 2 = new name typed, 0 = cancelled, negative = the dialog failed. The
// choice goes into BackupPath; a path too long to be used is refused in the log with its own text
// (FILE_PATH_TOO_LONG).
int SelectBackupFile();

// The choice of a backup file to write, shared by the read-out button, the update sequence and
// the export of a stored image: the dialog, and for an existing file the overwrite question.
// Success when the read-out may write into BackupPath; else Cancelled, after `noFileText` (nothing
// chosen, the dialog failed) or `refusedText` (overwrite refused) in the log. A path too long is
// refused with its own text; a path that cannot take a backup (the tool's own store or service
// record, a link to them, a folder, a file of the loaded job) or that an unfinished update keeps
// is refused with the reason, before the overwrite question and before anything is sent.
Outcome ChooseBackupToWrite(const char* noFileText, const char* refusedText);

// SHA-256 of the bytes the last read-out wrote into BackupPath or the last restore took from it;
// "" after one that wrote or read nothing.
extern std::string BackupSha256;

// The read-out: shows BackupPath, reads all 512 chunks with CMD_READ_CELLS into EepromImage and,
// only when every chunk was good, stores the backup file. Outcome: LinkOk (1 = file written),
// UpdateGo (0 after any failure, a failed store included) and the status log. A failure leaves
// the file untouched; cells read before it stay in the image. Success only when the file was
// written. `written`, when given, receives the bytes written into the file.
//
// Every read-out's cells go into the tool's store (sensor/store.h) before the file is written, with
// the identification last seen on the port. With `keeping`, the image is noted as that operation's
// (an update's, with its id) and its id comes back in it; where the store cannot take the image,
// a read-out that requires it (an update's) fails without writing the file, any other goes on
// with one warning line.
struct ReadOutKeeping {
    std::string operation = "read-out";  // what the image is noted as
    std::string updateId;                // the update it is taken for
    bool storeRequired = false;
    std::int64_t image = 0;  // the stored image's id, 0 when none was stored
};
Outcome ReadEEPROM(std::string* written = nullptr, ReadOutKeeping* keeping = nullptr);
// The restore: shows BackupPath, loads the backup file and writes each page the job's PageTable
// names to its target page (CMD_PREPARE_PAGE, 0.2 s pause, 32 CMD_WRITE_CELLS, every frame checked
// by its echo), then restarts the sensor. A file that cannot be loaded completely sends nothing and
// clears LinkOk and UpdateGo; a link failure stops at once (no restart). Outcome: LinkOk, UpdateGo
// and the status log; Success when every page was written and the closing restart was not
// refused (LinkOk 1). With `readOut` (an update: the bytes its read-out wrote) the image is taken
// from those bytes instead of the file, so that what is written back is what was read from this
// sensor whatever has become of the file meanwhile; the log says so when the file has changed.
//
// After the last page, before the restart, every sensor page written is read back (CMD_READ_CELLS,
// with the read-out's reply checks) and compared with what was written last into it, unless the
// setting READ_BACK_SETTING is "0". A cell that differs fails the restore as a link failure does
// (LinkOk and UpdateGo 0, no restart), the log naming the first such cell and how many differ; a
// link failure while reading back is the restore's link failure.
Outcome SaveEEPROM(const std::string* readOut = nullptr);

// The setting that switches the restore's read-back off ("0"); any other value, or none, leaves it
// on.
constexpr char READ_BACK_SETTING[] = "ReadBackAfterRestore";
// Differences a comparison lists before their count.
constexpr std::size_t COMPARE_LISTED = 10;

// One cell where the sensor does not hold the backup's value.
struct CellDifference {
    std::size_t page;      // sensor page, 0..15
    std::size_t cell;      // index within the page, 0..255
    std::uint16_t sensor;  // what the sensor holds
    std::uint16_t backup;  // what the backup has for it
};
// "sensor page 3, cell 17 (address 0x1311): sensor 1234, backup 5678"
std::string DifferenceText(const CellDifference& difference);

// For each sensor page, the backup page a restore by `table` leaves in it, -1 where no entry names
// it: entries are written in index order, so of several naming one page the last stays.
using PageSources = std::array<int, EEPROM_PAGES>;
PageSources SourcesByTable(const std::array<std::int32_t, EEPROM_PAGES>& table);

// The flows of the two buttons, each with its service record: the backup file chosen through the
// operator (for the read-out, an existing one confirmed), then ReadEEPROM or SaveEEPROM. Cancelled
// when no file was chosen, an overwrite was refused or (restore) no job is loaded: nothing was
// then sent to the sensor. The restore without a loaded job only says so.
Outcome ReadOutToChosenFile();
Outcome RestoreFromChosenFile();

// tessmark compare, with its service record: loads the backup file chosen through the operator,
// then connects (ConnectSensor) and reads the sensor pages to compare. Without `byJob` every sensor
// page p is compared with backup page p; with it, the pages the loaded job's PageTable names, each
// with the backup page a restore would leave there (SourcesByTable). Only read requests are sent;
// the image is left alone. The log ends in "\nidentical\n", in "\nN cells differ\n" after the
// first COMPARE_LISTED differences (DifferenceText, one a line), or in "\nbackup damaged\n" after
// what is wrong with the file, when it cannot be loaded completely: nothing is sent then. A link
// failure ends with the link-failure text. Success only when identical; NoPort when the port could
// not be opened; Cancelled when a job is wanted and none is loaded.
Outcome CompareWithChosenFile(bool byJob);

// tessmark export and the window's stored-parameters pop-up, with its service record: writes the
// stored image `image` into a backup file chosen through the operator (an existing one confirmed;
// the kept backup of an open update refused), as the very text a read-out of those cells writes.
// Nothing is sent to the sensor. Cancelled when no file was chosen or an overwrite refused;
// Failure when the image cannot be had (unknown, damaged) or the file cannot be written.
Outcome ExportImageToChosenFile(std::int64_t image);
