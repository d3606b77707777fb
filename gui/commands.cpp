/*
 * Turns the buttons of the main window and the job editor into operations, and tells their
 * refusals and results in pop-ups and log lines. The sensor commands hand an operation to Busy,
 * which dims the buttons around the call and passes its Outcome back. The editor's commands move
 * values between the controls and the shared FirmwareJob, which is then written to JobPath. Saving
 * a job and saving the log pass the same gates in the same order: the file pop-up,
 * RefusedAsKeptFile, the question about an existing file, then the write.
 */
#include "gui/commands.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "com232/com232.h"
#include "gui/panels.h"
#include "inifile/diskfile.h"
#include "inifile/inifile.h"
#include "platform/paths.h"
#include "platform/ui.h"
#include "sensor/eeprom.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/operator.h"
#include "sensor/record.h"
#include "sensor/store.h"
#include "sensor/unfinished.h"
#include "sensor/update.h"

namespace {

constexpr char ATTENTION[] = "ATTENTION!";
constexpr char NO_FILE_CHOSEN_POPUP[] = "No IniFile was choosen!";

// Runs `operation` with the command buttons dimmed.
template <typename Operation>
auto Busy(Operation operation) {
    // The operation must return a value, because it is held in outcome while the buttons are
    // released. A failure has to travel in that value too, so that control comes back here and
    // reaches SetBusy(0).
    SetBusy(1);
    auto outcome = operation();
    SetBusy(0);
    return outcome;
}

// The three answers to an open update, in the order of the buttons; doing nothing comes first
// to hand.
enum FinishAnswer { FINISH_IT = 0, ABANDON_IT = 1, DO_NOTHING = 2 };

// Builds the question from what the update is called, whether it was made on another line and how
// far it got. The words "Finish it", "Abandon it" and "Do nothing" repeat the button labels in
// ArmTessmarkCommand, so a change to one side needs the same change on the other.
std::string FinishQuestion(const StoredUpdate& update, int port) {
    std::string text = "An update of the sensor on this port did not end:\n" +
                       UnfinishedUpdateName(update) + ".\n\n";
    // An update can turn up here through its serial number although it was made on another line,
    // and then the operator must judge whether this is the same sensor.
    if (MadeOnAnotherLine(update, DeviceOfPort(port), port)) {
        text += "It was made on another line, and the sensor on this port gives the same serial "
                "number. Finish it or abandon it here only if this is that sensor, moved here: a "
                "second sensor with the same serial number must not get its parameters.\n\n";
    }
    // Writing back from the store can be promised only when both hold: the update resumes after
    // the read-out stage, and it has a stored image. With image 0, or with the read-out still to
    // do, the more general text is used.
    if (ResumeStage(update) > Stage::ReadOut && update.image != 0) {
        text +=
            "Finish it: the rest of its steps with the files it began with, and the "
            "sensor's parameters written back from the tool's store (no new read-out).";
    } else {
        text += "Finish it: its steps again from where it stopped, with the files it began with.";
    }
    return text +
           " If the log asks for a hardware reset, switch the sensor off and on within 30 s."
           "\n\nAbandon it: its parameters stay in the tool's store, and a new update starts with "
           "the job loaded now.\n\nDo nothing: it stays open; nothing is sent.";
}

// The backup of an unfinished update is where the technician looks for that sensor's parameters,
// and the tool's own store and service record are what it acts on and tells from: no file the
// window writes may take their place.
bool RefusedAsKeptFile(const std::string& path) {
    // An empty answer means the path is none of the tool's own files. A true result from this
    // function also means that the pop-up has been shown, so the callers simply return.
    if (const std::string own = WhyToolsOwnFile(path); !own.empty()) {
        MessagePopup(ATTENTION, "The file " + path + " cannot be used: " + own +
                                    ".\nNothing has been saved; choose another file.");
        return true;
    }
    // The update that holds the path is fetched, not just a yes or no, so that the refusal can
    // name it. Without a keeper there is no pop-up and the result is false.
    const std::optional<StoredUpdate> keeper = OpenUpdateKeeping(path);
    if (keeper)
        MessagePopup(ATTENTION, "The file " + path + " is kept by " +
                                    UnfinishedUpdateName(*keeper) +
                                    ".\nNothing has been saved; choose another file.");
    return keeper.has_value();
}

// One line of the stored-parameters list. The list is not in a fixed-width font, so the fields
// are set apart by separators, not aligned in columns.
std::string StoredImageLine(const StoredImage& image) {
    constexpr char kDot[] = " \xC2\xB7 ";  // a middle dot, as in the job line
    // Only the last part of the path is shown, to keep the line short. Image 7 of serial number
    // 1234 with a path ending in a.dat gives the fields "image 7", "SN 1234" and "a.dat" after the
    // time and the operation; an empty name turns into "no backup file".
    const std::string file = PathFromText(image.backupPath).filename().string();
    return ShownTime(image.time) + kDot + image.operation + kDot + "image " +
           std::to_string(image.id) + kDot +
           (image.serial.empty() ? "no serial number" : "SN " + image.serial) + kDot +
           (file.empty() ? "no backup file" : file);
}

// A pin as typed: blanks around it would keep a pattern from ever matching a sensor (its
// identification is matched without its padding) and are no part of a SHA-256.
std::string TypedPin(int control) {
    std::string text;
    GetCtrlVal(INIFILEP, control, text);
    // An empty or all-blank field has no such character and is answered with empty text, so the
    // search from the end below is sure to find one. In "  AB " the first is at 2 and the last at
    // 3, and the length 3 - 2 + 1 = 2 gives "AB".
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A SHA-256 field as the job keeps it: lower case when it is one, else as typed.
std::string TypedSha256(int control) {
    const std::string text = TypedPin(control);
    // PinnedSha256 gives empty text for something that is no SHA-256, and then the typed text is
    // handed on. SaveJobFromEditor refuses such text before SaveJobFile gets here; an empty field
    // stays empty.
    const std::string hash = PinnedSha256(text);
    return hash.empty() ? text : hash;
}

}  // namespace

Outcome ConnectCommand() {
    return Busy(ConnectRecorded);
}

Outcome ReadEEPROMCommand() {
    return Busy(ReadOutToChosenFile);
}

Outcome SaveEEPROMCommand() {
    // The same restore is called on both paths, and it answers a missing job itself. The test
    // decides only whether the buttons are dimmed around it.
    if (JobReady != 1)
        return RestoreFromChosenFile();
    return Busy(RestoreFromChosenFile);
}

void LoadJobCommand() {
    // Busy needs a value to hand back and this command has none, so the pair of calls stands here
    // by hand.
    SetBusy(1);
    LoadJob();
    SetBusy(0);
}

Outcome ArmTessmarkCommand() {
    // The question about an open update is asked inside Busy as well, so the buttons stay dimmed
    // while it waits for an answer.
    return Busy([] {
        // An update of this line or of the sensor last seen on it that was cut short comes
        // first: finish it, give it up for a new one, or leave everything as it is.
        const int port = SensorLink.portNumber;
        // The serial number comes from the identification last seen on this port. It is passed
        // beside the device and the port so that an update can be found after its sensor has moved
        // to another line.
        const std::optional<StoredUpdate> open = OpenUpdateFor(
            DeviceOfPort(port), port, SerialInIdentification(IdentificationSeenOn(port)));
        if (open) {
            // The answer is compared with FinishAnswer, so the enum's values must follow the order
            // of the labels in this list. An answer other than the first two lands in the default
            // branch and starts nothing.
            switch (ChoicePopup(ATTENTION, FinishQuestion(*open, port),
                                {"Finish it", "Abandon it and start a new update", "Do nothing"},
                                DO_NOTHING)) {
                case FINISH_IT:
                    return ResumeUpdate(open->id);
                case ABANDON_IT:
                    // The old update must be given up before a new one may begin; if that fails,
                    // nothing is started. On success the break leaves the switch and control
                    // reaches RunUpdate below.
                    if (!AbandonUpdate(open->id))
                        return Outcome::Cancelled("the unfinished update could not be given up");
                    break;
                default:
                    AppendStatusLog("\nNothing was started: " + UnfinishedUpdateName(*open) +
                                    " is still open.\n");
                    return Outcome::Cancelled("an unfinished update is open on this line");
            }
        }
        return RunUpdate();
    });
}

void DisarmTessmarkCommand() {
    // This runs outside Busy because it is pressed while another command is at work: a SetBusy(0)
    // at its end would release the buttons in the middle of that command.
    Disarm();
}

void StoredParametersCommand() {
    std::string why;
    // A store that cannot be opened is told apart from one without images here; otherwise the
    // operator would read that nothing has been stored.
    if (!OpenStore(why)) {
        MessagePopup(ATTENTION, "The tool's store cannot be used: " + why +
                                    ".\nNo stored parameters can be shown.");
        return;
    }
    // The sensor last seen on the port: the serial number finds its images whichever line they
    // were read on; a sensor without one is known only by the device it was read on.
    const int port = SensorLink.portNumber;
    const std::string serial = SerialInIdentification(IdentificationSeenOn(port));
    // The device is looked up only when there is no serial number, so the search goes by one key.
    // If the port has no device name either, both keys are empty and the text falls back to the
    // port number.
    const std::string device = serial.empty() ? DeviceOfPort(port) : "";
    const std::string whose = !serial.empty()   ? "of sensor SN " + serial
                              : !device.empty() ? "read on " + device
                                                : "read on port " + std::to_string(port);
    const std::vector<StoredImage> images = StoredImagesOf(serial, device);
    if (images.empty()) {
        MessagePopup("Info!", "No parameters " + whose +
                                  " are stored yet.\nFrom now on every read-out is kept in the "
                                  "tool's store.");
        return;
    }
    std::vector<std::string> lines;
    for (const StoredImage& image : images) lines.push_back(StoredImageLine(image));
    const int chosen = ListPopup("Stored parameters",
                                 "Stored parameters " + whose +
                                     ", newest first.\nThe one chosen is written into a backup "
                                     "file, which the restore button can then write back.",
                                 lines);
    // The answer is an index into lines, which has the length and order of images, so the two must
    // be filled in step. With three images 0 to 2 go on; a negative or larger answer ends the
    // command without an export.
    if (chosen < 0 || chosen >= static_cast<int>(images.size()))
        return;
    ExportImageToChosenFile(images[static_cast<std::size_t>(chosen)].id);
}

int SaveJobFile() {
    for (int column = 1; column <= static_cast<int>(JOB_PAGES); ++column) {
        int value = 0;
        // The table counts its columns from 1 and PageTable counts from 0, so column 1 fills entry
        // 0. The value starts at 0 for each column, which keeps the previous column's number from
        // being carried over.
        GetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(column, 2), value);
        FirmwareJob.PageTable[column - 1] = value;
    }
    std::string text;
    GetCtrlVal(INIFILEP, INIFILEP_COMMENT, text);
    FirmwareJob.jobComment = CutToField(text, JOB_COMMENT_MAX);
    int value = 0;
    GetCtrlVal(INIFILEP, INIFILEP_PROGMEM, value);
    FirmwareJob.programMemoryFirst = value;
    // The shared variables are reset between the reads, so a control that delivers nothing leaves
    // 0 or empty text instead of its predecessor's value.
    value = 0;
    GetCtrlVal(INIFILEP, INIFILEP_EEBACKUP, value);
    FirmwareJob.createEepromBackup = value;
    text.clear();
    GetCtrlVal(INIFILEP, INIFILEP_SRECNAMEP, text);
    FirmwareJob.programMemoryRecordName = CutToField(text, RECORD_NAME_MAX);
    text.clear();
    GetCtrlVal(INIFILEP, INIFILEP_SRECNAMEC, text);
    FirmwareJob.firmwareRecordName = CutToField(text, RECORD_NAME_MAX);
    // The blanks are taken off before the text is cut, so they do not use up the room a pattern
    // has in the job file.
    FirmwareJob.pins.sensorPattern = CutToField(TypedPin(INIFILEP_SENSORPATTERN), PIN_PATTERN_MAX);
    FirmwareJob.pins.afterPattern = CutToField(TypedPin(INIFILEP_AFTERPATTERN), PIN_PATTERN_MAX);
    FirmwareJob.pins.programMemorySha256 = TypedSha256(INIFILEP_SHA256P);
    FirmwareJob.pins.firmwareSha256 = TypedSha256(INIFILEP_SHA256C);
    return WriteJobFile();
}

void TakeSha256FromRecordFiles() {
    if (JobPath.empty()) {
        MessagePopup(ATTENTION,
                     "The record files are looked for beside the job file: load or save the job "
                     "file first.");
        return;
    }
    const std::string directory = PathFromText(JobPath).parent_path().string();
    std::string taken;
    std::string unread;
    // Handles one record file. The name is read from the editor and not from FirmwareJob, so a
    // name that has not been saved yet counts. The result is added to taken or to unread, an empty
    // name to neither, and these two texts decide the pop-up at the end.
    const auto take = [&](int nameControl, int hashControl, const char* what) {
        std::string name;
        GetCtrlVal(INIFILEP, nameControl, name);
        if (name.empty())
            return;
        const std::optional<std::string> path = RecordFilePath(directory, name);
        // An empty hash covers both failures: no path was found for the name, or the file could
        // not be read. Without a path the report shows the name as typed.
        const std::string hash = path ? FileSha256Hex(*path) : "";
        if (hash.empty()) {
            unread += std::string(what) + " " + (path ? *path : name) + "\n";
            return;
        }
        SetCtrlVal(INIFILEP, hashControl, hash);
        taken += std::string(what) + " " + name + ":\n" + hash + "\n";
    };
    take(INIFILEP_SRECNAMEP, INIFILEP_SHA256P, "Program-memory file");
    take(INIFILEP_SRECNAMEC, INIFILEP_SHA256C, "Firmware file");
    std::string text;
    if (!taken.empty())
        text += "SHA-256 taken from the record files as they are now:\n" + taken +
                "Save the job file to keep them.\n";
    if (!unread.empty())
        text += std::string(text.empty() ? "" : "\n") +
                "Could not be read (its SHA-256 field is left as it was):\n" + unread;
    if (text.empty())
        text = "The editor names no record files.";
    // The plain "Info!" title needs at least one hash taken and no file unread. One of each, or an
    // editor that names no files, comes up as ATTENTION.
    MessagePopup(unread.empty() && !taken.empty() ? "Info!" : ATTENTION, text);
}

void LoadJobIntoEditor() {
    const FileChoice choice = ChooseJobFile();
    // Loading needs a file that exists, so only result 1 is accepted here, while saving takes any
    // result above 0.
    if (choice.result == 1)
        ReadJobFile();
    else
        MessagePopup(ATTENTION, choice.result == FILE_PATH_TOO_LONG ? PathTooLongText(choice.path)
                                                                    : NO_FILE_CHOSEN_POPUP);
}

void SaveJobFromEditor() {
    // A SHA-256 that is none would pin a file no file can be: the job would never load.
    for (const auto& [control, what] : {std::pair{INIFILEP_SHA256P, "program-memory file"},
                                        std::pair{INIFILEP_SHA256C, "firmware file"}}) {
        // The test looks at the trimmed text, as SaveJobFile will, so blanks around a good hash do
        // no harm. An empty field passes; 63 digits do not.
        const std::string typed = TypedPin(control);
        if (!typed.empty() && PinnedSha256(typed).empty()) {
            MessagePopup(ATTENTION, std::string("File has not been saved!\nThe SHA-256 of the ") +
                                        what +
                                        " must be 64 hexadecimal digits, or empty for any file.");
            return;
        }
    }
    const FileChoice choice = ChooseJobFile();
    if (choice.result <= 0) {
        MessagePopup(ATTENTION, choice.result == FILE_PATH_TOO_LONG ? PathTooLongText(choice.path)
                                                                    : NO_FILE_CHOSEN_POPUP);
        return;
    }
    // This comes before the question about an existing file, so that a yes to overwriting cannot
    // reach a file that must be kept.
    if (RefusedAsKeptFile(choice.path))
        return;
    if (choice.result == 1 && !ConfirmExistingFile())
        return;
    // The tests above looked at choice.path, but SaveJobFile writes to JobPath. The two must name
    // the same file for those tests to count.
    const int result = SaveJobFile();
    if (result == 0) {
        MessagePopup("Info!", "File has been saved!");
    } else {
        MessagePopup(ATTENTION, "File has not been saved!\n" + JobPath + "\n" +
                                    SaveFailureText(result) +
                                    "\nNothing on the disk has been changed.");
    }
}

void SaveStatusLogCommand() {
    std::string path;
    const int chosen =
        FileSelectPopup("", "TessmarkV40-log.txt", "*.txt", "Save status log", 0, 0, 0, 1, 1, path);
    // The text names the path the pop-up refused, which is fetched separately from the local path.
    // The other results of 0 or less end the command without a message.
    if (chosen == UIE_PATH_TOO_LONG)
        MessagePopup(ATTENTION, PathTooLongText(RefusedPopupPath()));
    if (chosen <= 0)
        return;
    if (RefusedAsKeptFile(path))
        return;
    if (chosen == 1 && !ConfirmExistingFile())
        return;
    int error = 0;
    // The log text is fetched at this point, after the pop-ups, so lines added while they were
    // open are in the file.
    const int result =
        ReplaceFileContent(PathFromText(path), StatusLogText(), TempNaming::Unpredictable, &error);
    if (result == kIniOk) {
        MessagePopup("Info!", "Status log has been saved!\n" + path);
    } else {
        // A system error gives the clearer reason and is preferred; the writer's own code is shown
        // when error stayed 0.
        MessagePopup(ATTENTION, "Status log has not been saved!\n" + path + "\n" +
                                    (error != 0 ? std::generic_category().message(error)
                                                : "error code " + std::to_string(result)));
    }
}
