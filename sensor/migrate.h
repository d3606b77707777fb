// Taking the unfinished updates of the previous version into the store, once.
//
// The previous version kept an update's state only in the service record: a progress line
// ("result":"begun", with the stage about to be sent, the job, record and backup files with their
// SHA-256 and an update id) before each download, and no success after it while the update was
// unfinished. So that an update cut short before the upgrade can still be finished, the first
// open of a store reads the record once, line by line, and adds each such update with the bytes of
// its files as they lie on the disk, where they still have the recorded SHA-256.
#pragma once

#include <cstddef>
#include <string>

// The longest record line read; a longer one (a zero tail a crash left) is skipped unread.
constexpr std::size_t IMPORT_LINE_LIMIT = 1 << 20;
// The most unfinished updates taken in: far more than the lines of any bench, where a success on a
// line ends what was begun on it before.
constexpr std::size_t IMPORT_UPDATE_LIMIT = 1000;

// Adds the unfinished updates of the service record to the store (already open) and returns how
// many, with `why` "" or saying what was left out (lines over IMPORT_LINE_LIMIT, the older ones of
// more than IMPORT_UPDATE_LIMIT updates); -1 with the reason when the record could not be read.
// Reading the record takes time in proportion to its length. A file whose bytes no longer have
// the recorded SHA-256 is left out of its update: the update is added all the same, so that it
// keeps its sensor's line from a new update until it is finished or given up. An update that a
// line of this version names (they carry "storeSchema") is left alone: the store has known it.
int ImportUnfinishedFromRecord(std::string& why);
