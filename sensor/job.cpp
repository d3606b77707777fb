#include "sensor/job.h"

#include <optional>
#include <vector>

#include "inifile/diskfile.h"
#include "inifile/inifile.h"
#include "platform/files.h"
#include "sensor/operator.h"

FirmwareJobRecord FirmwareJob{};
std::uint16_t JobReady = 0;
std::string JobPath;
std::string ProgramMemoryRecordPath;
std::string FirmwareRecordPath;

namespace {

// What the last ReadJobFile found wanting in the file.
JobFileReport LastJobRead;
// The file the job in force came from (the last ReadJobFile) or went to (the last save), and the
// SHA-256 of those bytes.
std::string JobSourcePath;
std::string JobSourceSha256;
// The job of the last LoadJob that formed the record paths.
std::string LoadedJobPath;
std::string LoadedJobSha256;
std::string LoadedBytes;
// The bytes of the last ReadJobFile.
std::string JobSourceBytes;
// The editor's values are in force but their save failed: no file holds them.
bool JobValuesUnsaved = false;

constexpr char NO_FILE_CHOSEN_LOG[] = "\nATTENTION! \nNo IniFile was choosen!\n";

// A record file counts as present only when its path could be formed and a file lies there.
bool RecordFileExists(const std::optional<std::string>& path) {
    long long size = 0;
    return path.has_value() && GetFileInfo(*path, size) == 1;
}

std::string MissingRecordText(const std::string& name) {
    return "\nATTENTION! \nCould not load File:\n" + name +
           "\nFile does not exist or is damaged!\nFirmware update can not be done!\nMake sure that "
           "the s record file is in the same directory like the IniFile.\n";
}

}  // namespace

bool SwitchOn(std::int32_t value) {
    return value == 1;
}

UsedFile LoadedJob() {
    return {LoadedJobPath, LoadedJobSha256};
}

const std::string& LoadedJobBytes() {
    return LoadedBytes;
}

bool UseKeptJob(const std::string& path, const std::string& bytes,
                const std::string& programMemoryPath, const std::string& firmwarePath,
                std::string& why) {
    std::unique_ptr<IniDocument> document = CreateIniDocument();
    ReadIniString(document.get(), bytes);
    FirmwareJobRecord job{};
    const JobFileReport report = JobFromIni(document.get(), job);
    DisposeIniDocument(std::move(document));
    if (!report.usable()) {
        why = report.complete() ? "the job kept by the update pins what cannot be checked"
                                : "the job kept by the update is not complete";
        return false;
    }
    FirmwareJob = job;
    LastJobRead = report;
    JobPath = path;
    JobSourcePath = LoadedJobPath = path;
    JobSourceSha256 = LoadedJobSha256 = Sha256Hex(bytes);
    JobSourceBytes = LoadedBytes = bytes;
    JobValuesUnsaved = false;
    ProgramMemoryRecordPath = programMemoryPath;
    FirmwareRecordPath = firmwarePath;
    JobReady = 1;
    Op().JobRead();
    Op().JobChanged();
    return true;
}

JobPins LoadedJobPins() {
    std::unique_ptr<IniDocument> document = CreateIniDocument();
    ReadIniString(document.get(), LoadedBytes);
    FirmwareJobRecord job{};
    JobFromIni(document.get(), job);
    DisposeIniDocument(std::move(document));
    return job.pins;
}

bool RecordFileIsPinnedOne(const std::string& shownName, const std::string& pinned,
                           const std::string& sha256) {
    if (pinned.empty() || pinned == sha256)
        return true;
    AppendStatusLog("\nATTENTION! \nThe record file " + shownName +
                    " is not the one the job was made with:\nthe job pins SHA-256 " + pinned +
                    "\nthe file has SHA-256 " +
                    (sha256.empty() ? std::string("(the file cannot be read)") : sha256) +
                    "\nFirmware update can not be done!\n");
    return false;
}

std::string PinsText(const JobPins& pins) {
    if (!pins.any())
        return "";
    std::string text = "\nThe job is pinned:\n";
    const auto line = [&](const char* what, const std::string& value) {
        if (!value.empty())
            text += std::string(what) + value + "\n";
    };
    line("For sensors: ", pins.sensorPattern.empty() ? "" : "\"" + pins.sensorPattern + "\"");
    line("After the update: ", pins.afterPattern.empty() ? "" : "\"" + pins.afterPattern + "\"");
    line("Program-memory file SHA-256: ", pins.programMemorySha256);
    line("Firmware file SHA-256: ", pins.firmwareSha256);
    return text;
}

bool JobIsForSensor(const JobPins& pins, const std::string& identification) {
    if (pins.sensorPattern.empty())
        return true;
    const std::string text = IdentificationForPattern(identification);
    return !text.empty() && MatchesPattern(pins.sensorPattern, text);
}

std::string NotForSensorText(const JobPins& pins, const std::string& identification) {
    return "\nATTENTION! \nThis job is for sensors \"" + pins.sensorPattern +
           "\";\nthe sensor on the line is \"" + IdentificationForPattern(identification) +
           "\".\nNothing was sent to the sensor.\n";
}

UsedFile JobInForce() {
    return {JobSourcePath, JobValuesUnsaved ? "" : JobSourceSha256};
}

FileChoice ChooseJobFile() {
    FileChoice choice = Op().ChooseFile(FileKind::Job);
    if (choice.result > 0)
        JobPath = choice.path;
    return choice;
}

std::string JobSummary() {
    constexpr char kDot[] = " \xC2\xB7 ";
    constexpr char kArrow[] = "\xE2\x86\x92";
    const bool backup = FirmwareJob.createEepromBackup == 1;
    std::string pages;
    for (std::size_t i = 0; i < JOB_PAGES && backup; ++i) {
        // As the restore reads the entry: its low 16 bits, past page 15 "not restored".
        const auto target = static_cast<std::uint16_t>(FirmwareJob.PageTable[i]);
        if (target >= JOB_PAGES)
            continue;
        pages += (pages.empty() ? "" : ", ") + std::to_string(i) + kArrow + std::to_string(target);
    }
    if (pages.empty())
        pages = backup ? "none" : "off";
    const auto fileName = [](const std::string& path) {
        return PathFromText(path).filename().string();
    };
    // The files ARM sends are those the load found; a name it could not use has no path.
    const auto sent = [&](const std::string& path, const std::string& name) {
        return path.empty() ? name + " (cannot be sent)" : fileName(path);
    };
    const bool programMemoryOn = backup && FirmwareJob.programMemoryFirst == 1;
    std::string line =
        fileName(LoadedJobPath) + kDot + "firmware " +
        sent(FirmwareRecordPath, FirmwareJob.firmwareRecordName) + kDot + "program memory " +
        (programMemoryOn ? sent(ProgramMemoryRecordPath, FirmwareJob.programMemoryRecordName)
                         : "off") +
        kDot + "pages " + pages;
    if (!JobSourcePath.empty() && JobSourcePath != LoadedJobPath)
        line +=
            std::string(kDot) + "switches and pages from " + fileName(JobSourcePath) + " (editor)";
    const bool namesEdited =
        (!FirmwareRecordPath.empty() &&
         fileName(FirmwareRecordPath) != FirmwareJob.firmwareRecordName) ||
        (programMemoryOn && !ProgramMemoryRecordPath.empty() &&
         fileName(ProgramMemoryRecordPath) != FirmwareJob.programMemoryRecordName);
    if (namesEdited)
        line += std::string(kDot) + "edited file names count from the next job load";
    const JobPins pins = LoadedJobPins();
    if (!pins.sensorPattern.empty())
        line += std::string(kDot) + "for sensors \"" + pins.sensorPattern + "\"";
    if (!pins.afterPattern.empty())
        line += std::string(kDot) + "after the update \"" + pins.afterPattern + "\"";
    if (!pins.programMemorySha256.empty() || !pins.firmwareSha256.empty())
        line += std::string(kDot) + "files pinned by SHA-256";
    if (!LoadedJobPath.empty() && FirmwareJob.pins != pins)
        line += std::string(kDot) + "edited pins count from the next job load";
    return line;
}

namespace {

void LoadJobSteps() {
    JobReady = 0;
    const FileChoice choice = ChooseJobFile();
    if (choice.result != 1) {
        if (choice.result == FILE_PATH_TOO_LONG)
            ReportPathTooLong(choice.path);
        else
            AppendStatusLog(NO_FILE_CHOSEN_LOG);
        return;
    }
    JobReady = 1;
    ReadJobFile();
    if (JobReady == 0) {
        std::string why;
        for (const std::string& bad : LastJobRead.badPins) why += bad + "\n";
        AppendStatusLog("\nATTENTION! \nCould not load File:\n" + JobPath +
                        "\nFile is not complete or damaged!\n" + why +
                        "Firmware update can not be done!\n");
        return;
    }
    AppendStatusLog("\nFile loaded: \n" + JobPath + "\n");

    // The record files lie beside the job file: in the directory where it was just chosen.
    if (choice.directory.empty()) {
        JobReady = 0;
        AppendStatusLog(
            "Could not load firmware file (s record file).\nMake sure that the s record file is in "
            "the same directory like the IniFile.\n");
        return;
    }
    const std::string& directory = choice.directory;
    // A name that leads out of the directory, a name cut to fit its field (it would name some other
    // file) or a path too long for its field leaves the path empty: nothing can then be downloaded
    // from it, even if the editor switches the program memory on later.
    std::optional<std::string> programMemory;
    if (!LastJobRead.programMemoryNameCut)
        programMemory = RecordFilePath(directory, FirmwareJob.programMemoryRecordName);
    std::optional<std::string> firmware;
    if (!LastJobRead.firmwareNameCut)
        firmware = RecordFilePath(directory, FirmwareJob.firmwareRecordName);
    ProgramMemoryRecordPath = programMemory.value_or("");
    FirmwareRecordPath = firmware.value_or("");
    LoadedJobPath = JobSourcePath;
    LoadedJobSha256 = JobSourceSha256;
    LoadedBytes = JobSourceBytes;

    if (FirmwareJob.programMemoryFirst == 1 && !RecordFileExists(programMemory)) {
        JobReady = 0;
        AppendStatusLog(MissingRecordText(FirmwareJob.programMemoryRecordName));
    }
    const bool programMemoryFound = RecordFileExists(programMemory);
    const bool firmwareFound = RecordFileExists(firmware);
    if (!firmwareFound) {
        JobReady = 0;
        AppendStatusLog(MissingRecordText(FirmwareJob.firmwareRecordName));
    }
    // A file that is there must be the one the job was made with, where the job says which.
    if (FirmwareJob.programMemoryFirst == 1 && programMemoryFound &&
        !RecordFileIsPinnedOne(FirmwareJob.programMemoryRecordName,
                               FirmwareJob.pins.programMemorySha256,
                               FileSha256Hex(*programMemory)))
        JobReady = 0;
    if (firmwareFound && !RecordFileIsPinnedOne(FirmwareJob.firmwareRecordName,
                                                FirmwareJob.pins.firmwareSha256,
                                                FileSha256Hex(*firmware)))
        JobReady = 0;
    if (JobReady == 1) {
        AppendStatusLog("\n" + FirmwareJob.jobComment + "\n" +
                        "\nFile read OK! \nPress ARM TESSMARK to start firmware update.\n");
    }
}

}  // namespace

void LoadJob() {
    LoadJobSteps();
    Op().JobChanged();
}

void ReadJobFile() {
    std::unique_ptr<IniDocument> document = CreateIniDocument();
    // The file is read once: what is parsed is what is hashed. An unreadable file simply has no
    // keys: every field then gets its default.
    std::string text;
    if (ReadSmallFile(PathFromText(JobPath), kIniMaxFileBytes, text) != kIniOk)
        text.clear();
    ReadIniString(document.get(), text);
    JobSourcePath = JobPath;
    JobSourceSha256 = Sha256Hex(text);
    JobSourceBytes = text;
    JobValuesUnsaved = false;
    LastJobRead = JobFromIni(document.get(), FirmwareJob);
    DisposeIniDocument(std::move(document));
    if (!LastJobRead.usable())
        JobReady = 0;

    Op().JobRead();
    Op().JobChanged();
}

int WriteJobFile() {
    std::unique_ptr<IniDocument> document = CreateIniDocument();
    if (!document)
        return kIniOutOfMemory;
    // A document that missed a put would be written as a damaged job file: write only a whole one.
    int result = JobToIni(document.get(), FirmwareJob);
    if (result == 0)
        result = WriteIniFile(document.get(), PathFromText(JobPath));
    if (result == 0) {
        std::string written;
        WriteIniString(document.get(), written);
        JobSourcePath = JobPath;
        JobSourceSha256 = Sha256Hex(written);
        JobSourceBytes = written;
        JobValuesUnsaved = false;
        // Saved over the loaded job's own file: the job ARM runs is now this one.
        if (JobPath == LoadedJobPath) {
            LoadedJobSha256 = JobSourceSha256;
            LoadedBytes = written;
        }
    }
    // The editor's values are in force whether or not they reached the disk.
    if (result != 0)
        JobValuesUnsaved = true;
    DisposeIniDocument(std::move(document));
    // The job in force is now the editor's.
    Op().JobChanged();
    return result;
}
