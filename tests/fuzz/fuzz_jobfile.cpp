// Fuzz target: arbitrary bytes as a job file, through the job loading that needs no panels: the
// fields with their defaults, the record-name check and the forming of the record paths. Then the
// job is written and read back, which must give the same job.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sensor/jobfile.h"
#include "inifile/inifile.h"

namespace {

void Require(bool condition) {
    if (!condition)
        std::abort();
}

bool SameJob(const FirmwareJobRecord& a, const FirmwareJobRecord& b) {
    return a.jobComment == b.jobComment && a.PageTable == b.PageTable &&
           a.programMemoryFirst == b.programMemoryFirst &&
           a.createEepromBackup == b.createEepromBackup &&
           a.programMemoryRecordName == b.programMemoryRecordName &&
           a.firmwareRecordName == b.firmwareRecordName && a.pins == b.pins;
}

void CheckRecordPath(const std::string& directory, const std::string& name) {
    const std::optional<std::string> path = RecordFilePath(directory, name, '/');
    if (!path)
        return;
    // A formed path always lies directly in the job's directory and fits the path field.
    Require(IsPlainFileName(name));
    Require(path->size() <= PATH_MAX_CHARS);
    Require(path->size() >= name.size() &&
            path->compare(path->size() - name.size(), name.size(), name) == 0);
    Require(path->compare(0, directory.size(), directory) == 0);
    Require(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
    Require(name != "..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::unique_ptr<IniDocument> document = CreateIniDocument();
    ReadIniString(document.get(), text);
    FirmwareJobRecord job;
    const JobFileReport report = JobFromIni(document.get(), job);
    DisposeIniDocument(std::move(document));

    Require(job.jobComment.size() <= JOB_COMMENT_MAX);
    Require(job.programMemoryRecordName.size() <= RECORD_NAME_MAX);
    Require(job.firmwareRecordName.size() <= RECORD_NAME_MAX);
    Require(report.missing.size() <= 5 + JOB_PAGES);

    // The job's directory, of a length taken from the input, so that paths near the limit occur.
    const std::string directory = "/" + std::string(size % 280, 'd');
    CheckRecordPath(directory, job.programMemoryRecordName);
    CheckRecordPath(directory, job.firmwareRecordName);

    // What the editor would save reads back as the same, complete job.
    std::unique_ptr<IniDocument> written = CreateIniDocument();
    Require(JobToIni(written.get(), job) == 0);
    std::string bytes;
    Require(WriteIniString(written.get(), bytes) == 0);
    DisposeIniDocument(std::move(written));
    std::unique_ptr<IniDocument> reread = CreateIniDocument();
    Require(ReadIniString(reread.get(), bytes) == 0);
    FirmwareJobRecord again;
    const JobFileReport second = JobFromIni(reread.get(), again);
    DisposeIniDocument(std::move(reread));
    Require(second.complete() && !second.programMemoryNameCut && !second.firmwareNameCut);
    Require(SameJob(job, again));
    return 0;
}
