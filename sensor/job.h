// The firmware job: loading a job file with the check of its record files, and reading and
// writing job files for the editor. The record, the file layout and the path rules are in
// sensor/jobfile.h.
#pragma once

#include <cstdint>
#include <string>

#include "sensor/jobfile.h"
#include "sensor/operator.h"
#include "sensor/record.h"

// The job in force: what the last ReadJobFile read, or the last save took from the editor.
extern FirmwareJobRecord FirmwareJob;

// A job switch counts as on only when it is exactly 1.
bool SwitchOn(std::int32_t value);

// What a command that needs a loaded job appends when JobReady is not 1.
constexpr char NO_JOB_TEXT[] = " \nATTENTION! \nNo Firmware file was specified. \n";

extern std::uint16_t JobReady;  // 1 = the last LoadJob found every key and every record file
extern std::string JobPath;     // the job file chosen last in any job pop-up (at most 259 bytes)
// Paths of the record files, formed by the last LoadJob that found every key: the job file's
// directory and the record name. Empty when the name was not a plain file name, had been cut to
// fit its field, or the path would be longer than 259 bytes (the file then counted as missing).
extern std::string ProgramMemoryRecordPath;
extern std::string FirmwareRecordPath;

// Job-load command of FWUDP (the button and the backup-path display). JobReady := 0; the job file
// pop-up; ReadJobFile; then the record paths are formed from the directory in which the job file
// was chosen and the record files are looked for: the program-memory file only when
// programMemoryFirst is 1, the firmware file always. A record name that is not a plain file name
// (a directory part, "..", a drive), a name longer than 99 bytes or a path over 259 bytes counts
// as a missing file. A file the job pins by its SHA-256 must have it (the log names the file and
// both hashes); a pin that cannot be checked makes the job damaged. JobReady
// ends at 1 only when every key and every checked file was found, and every pinned file fits. Every outcome is reported in
// the status log; the job line shows JobSummary only while JobReady is 1.
void LoadJob();

// The job file of the last LoadJob that formed the record paths, with the SHA-256 of the bytes
// read then (or written since by the editor's save to that very file): the job ARM runs.
UsedFile LoadedJob();
// The bytes of the loaded job (LoadedJob) as they were read or saved: what an update keeps.
const std::string& LoadedJobBytes();
// Makes the job kept by an update (its path and its bytes as they were read then) the loaded job
// and the job in force, with the record files it named (their paths as recorded): JobReady 1. The
// file on the disk is not read. False, with the reason, when the bytes are not a complete job;
// nothing changes then.
bool UseKeptJob(const std::string& path, const std::string& bytes,
                const std::string& programMemoryPath, const std::string& firmwarePath,
                std::string& why);
// The pins of the loaded job (LoadedJobBytes): what ARM and a resume check, whatever the editor
// holds meanwhile.
JobPins LoadedJobPins();
// Whether the record file that ARM or the load found (`shownName`, with the SHA-256 of its bytes,
// "" when they cannot be read) is the one `pinned` names; "" pins nothing. When it is not, the log
// names the file and both hashes. True when it may be sent.
bool RecordFileIsPinnedOne(const std::string& shownName, const std::string& pinned,
                           const std::string& sha256);
// The pins of `pins` for the log (tessmark check-job), one a line under a heading; "" when there
// are none.
std::string PinsText(const JobPins& pins);
// Whether the sensor that gave `identification` is one the job is for; true without a sensor
// pattern. "" (no answer) fits no pattern.
bool JobIsForSensor(const JobPins& pins, const std::string& identification);
// The log's words for a sensor the job is not for: the job's pattern and the sensor's
// identification.
std::string NotForSensorText(const JobPins& pins, const std::string& identification);

// The job file the switches and pages in force came from (the last read) or went to (the last
// save), with the SHA-256 of those bytes; the hash is "" while the editor's values are not saved.
UsedFile JobInForce();

// What ARM will do, in one line, for FWUDP's job line and the update's service record: the loaded
// job's file name, the firmware file it sends, the program-memory file or "off" (it goes only with
// a backup), and the pages the restore writes ("0→0, 3→7"; "none", or "off" without a backup):
//   "IniFile.ini · firmware firmware.s19 · program memory off · pages 0→0, 3→7"
// The switches and pages are those in force (the editor's save changes them at once), the files
// those of the load. When the editor has opened or saved another job file since, or changed the
// record file names, the line says so: ARM still sends the loaded job's files.
std::string JobSummary();
// The job file choice of the job load and the editor, through the operator; an accepted choice
// goes into JobPath.
FileChoice ChooseJobFile();

// Reads the file JobPath into FirmwareJob (the operator then shows it: JobChanged). A key that is
// missing or unreadable gets its default and clears JobReady; nothing here sets JobReady. An
// unreadable file is a file without keys.
void ReadJobFile();

// Writes FirmwareJob into the job file JobPath. Returns 0, or the negative code of the INI writer:
// the old file at JobPath is then exactly as it was. JobReady and the record paths are not
// touched.
int WriteJobFile();
