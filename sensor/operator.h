// The one way the sensor's operations reach whoever drives them: the window (gui/) or a shell
// (cli/). An operation never knows which; it tells the operator what to show and asks it what the
// technician chose. Each program installs its operator once, before the first operation.
#pragma once

#include <string>

// What a file is chosen for; the operator words its pop-up (or picks its option) by it.
enum class FileKind {
    Backup,  // the EEPROM backup file ("EEPROM_Backup.dat", "*.dat")
    Job,     // a job file ("IniFile.ini", "*.ini")
};

// A file choice: 1 an existing file, 2 a new name, 0 nothing chosen, FILE_PATH_TOO_LONG a path
// too long to be used (`path` then names it), any other negative value a failed choice.
constexpr int FILE_PATH_TOO_LONG = -6;
struct FileChoice {
    int result = 0;
    std::string path;       // the full path chosen (only with result 1 or 2, or too long)
    std::string directory;  // the directory it was chosen in; "" when the operator cannot tell
};

class Operator {
  public:
    virtual ~Operator() = default;

    // Text for the status log, exactly as given: no line break added, none dropped.
    virtual void Log(const std::string& text) = 0;
    // The progress of a read-out, restore or download: `done` of `total` steps; 0 of 1 is idle.
    // Called at most every 0.1 s, and for the first and the last step.
    virtual void Progress(int done, int total) = 0;
    // Lets pending events run: the abort button, Ctrl-C, a help text. Called in the waits that
    // may be interrupted.
    virtual void LetEventsRun() = 0;
    // Chooses a file for `kind`.
    virtual FileChoice ChooseFile(FileKind kind) = 0;
    // Asks whether the existing file chosen may be taken (and replaced). True for yes.
    virtual bool ConfirmExistingFile() = 0;
    // The port number and baud index (0 9600 .. 4 115200) the technician chose.
    virtual void ChosenLink(int& port, int& baudIndex) = 0;

    // Whether every choice is known before the operation starts (a shell's options): an update
    // then chooses its backup file before anything is sent, rather than after the program-memory
    // download as a window asks, so that a choice that cannot be used changes nothing.
    virtual bool ChoicesKnownAhead() const { return false; }

    // Asks whether the sensor on the line may be taken for the one an update is for, where that
    // cannot be told by serial numbers (`question` shows both identifications). True for yes.
    virtual bool ConfirmSameSensor(const std::string& /*question*/) { return false; }

    // Asks whether a sensor that does not answer (it may sit in its boot loader) may be taken for
    // one the job is for, which its identification cannot show (`question` names the job's
    // sensors). True for yes.
    virtual bool ConfirmSensorInLoader(const std::string& /*question*/) { return false; }

    // The backup file path changed, or a read-out or restore starts with it (the window shows it).
    virtual void BackupPathShown(const std::string& /*path*/) {}
    // A job file was read into the job in force (the window shows it in the editor).
    virtual void JobRead() {}
    // The job in force or the loaded job changed (the window's job line).
    virtual void JobChanged() {}
};

// Installs the operator the operations talk to. The program keeps it alive while operations run.
void UseOperator(Operator* op);
// The installed operator.
Operator& Op();

// Appends `text` to the status log through the operator; the service record of a running
// operation keeps a copy (CopyStatusLogTo).
void AppendStatusLog(const std::string& text);
// From now on every text appended is also appended to *sink, until the next call (nullptr: none).
void CopyStatusLogTo(std::string* sink);
// Progress through the operator: a new percentage at most every 0.1 s, the first and the last step
// at once. ProgressIdle is 0 of 1.
void ShowProgress(int done, int total);
void ProgressIdle();
// Lets pending events run (Op().LetEventsRun()).
void ProcessEvents();

// What the technician is told when a chosen path is too long to be used: the limit and the path.
std::string PathTooLongText(const std::string& path);
// The same in the status log, as an ATTENTION text.
void ReportPathTooLong(const std::string& path);
