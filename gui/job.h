// The firmware job: its record, loading a job file with the check of its record files, and saving
// the job editor's content.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct FirmwareJobRecord {
    std::string jobComment;                  // at most 511 characters
    std::array<std::int32_t, 16> PageTable;  // target sensor page for each backup page; -1 = skip
    std::int32_t programMemoryFirst;         // 1 = on, anything else off
    std::int32_t createEepromBackup;         // 1 = on, anything else off
    std::string programMemoryRecordName;     // plain file name, at most 99 characters
    std::string firmwareRecordName;          // plain file name, at most 99 characters
};
extern FirmwareJobRecord FirmwareJob;

extern std::uint16_t JobReady;               // 1 = a job is loaded and its record files were found
extern std::string JobPath;                  // the job file chosen last (at most 259 characters)
extern std::string ProgramMemoryRecordPath;  // set by LoadJob
extern std::string FirmwareRecordPath;       // set by LoadJob

constexpr std::size_t JOB_COMMENT_MAX = 511;
constexpr std::size_t RECORD_NAME_MAX = 99;
constexpr std::size_t PATH_MAX_CHARS = 259;

// Job-load command of FWUDP (both the button and the backup-path display).
void LoadJob();
// Reads JobPath into FirmwareJob and the editor's controls; clears JobReady for a missing key.
void ReadJobFile();
// Takes FirmwareJob from the editor's controls and writes the job file JobPath. Returns the result
// of the INI writer (0 = success).
int SaveJobFile();

// Commit flows of the editor's buttons.
void LoadJobIntoEditor();
void SaveJobFromEditor();
