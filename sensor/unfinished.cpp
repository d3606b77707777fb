#include "sensor/unfinished.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "com232/com232.h"
#include "platform/appdata.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "sensor/operator.h"

namespace {

using Fields = std::map<std::string, std::string>;

std::string Field(const Fields& fields, const std::string& name) {
    const auto found = fields.find(name);
    return found == fields.end() ? "" : found->second;
}

UsedFile FileField(const Fields& fields, const std::string& name) {
    return {Field(fields, name + ".path"), Field(fields, name + ".sha256")};
}

int PortField(const Fields& fields) {
    try {
        return std::stoi(Field(fields, "port"));
    } catch (...) {
        return 0;
    }
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty())
        return false;
    std::error_code ec;
    if (std::filesystem::equivalent(PathFromText(a), PathFromText(b), ec) && !ec)
        return true;
    const auto clean = [](const std::string& text) {
        std::error_code absent;
        return std::filesystem::absolute(PathFromText(text), absent).lexically_normal();
    };
    return clean(a) == clean(b);
}

namespace {

std::string FileName(const std::string& path) {
    return PathFromText(path).filename().string();
}

// The same line: the same computer, and the same device (the port number only where a record
// names no device). Port numbers alone mean little: tessmark numbers a device path it is given
// afresh in every run, so two adapters can share a number.
bool SameLine(const UnfinishedUpdate& update, const std::string& computer,
              const std::string& device, int port) {
    if (update.computer != computer)
        return false;
    if (!update.device.empty() && !device.empty())
        return SameFile(update.device, device);
    return update.device.empty() && device.empty() && update.port == port;
}

}  // namespace

std::vector<UnfinishedUpdate> UnfinishedUpdates() {
    std::vector<UnfinishedUpdate> open;
    std::string why;
    const std::string path = AppDataFilePath(SERVICE_RECORD_FILE, why);
    if (path.empty())
        return open;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(PathFromText(path), ec))
        return open;  // none yet; and never wait on a pipe put in its place
    std::ifstream file(PathFromText(path), std::ios::binary);
    std::string line;
    Fields fields;
    while (std::getline(file, line)) {
        // Only update lines matter; the others are not parsed at all.
        if (line.find("\"operation\":\"update\"") == std::string::npos)
            continue;
        if (!FlatJsonFields(line, fields) || Field(fields, "operation") != OPERATION_UPDATE)
            continue;
        const std::string id = Field(fields, "update");
        const std::string result = Field(fields, "result");
        const int port = PortField(fields);
        const std::string computer = Field(fields, "computer");
        const std::string device = Field(fields, "device");
        if (result == RESULT_SUCCESS) {
            // A successful update finishes its own, and the sensor on that line now runs
            // complete firmware with its parameters written: earlier ones there are done too.
            std::erase_if(open, [&](const UnfinishedUpdate& u) {
                return (!id.empty() && u.id == id) || SameLine(u, computer, device, port);
            });
            continue;
        }
        if (result != RESULT_BEGUN || id.empty())
            continue;  // a failure keeps what its progress line said
        UnfinishedUpdate update;
        update.id = id;
        update.stage = Field(fields, "stage");
        update.port = port;
        update.device = device;
        update.computer = computer;
        update.identification = Field(fields, "identificationBefore");
        update.job = FileField(fields, "job");
        update.programMemory = FileField(fields, "programMemoryFile");
        update.firmware = FileField(fields, "firmwareFile");
        update.backup = FileField(fields, "backupFile");
        update.time = Field(fields, "time");
        const auto same = std::find_if(open.begin(), open.end(),
                                       [&](const UnfinishedUpdate& u) { return u.id == id; });
        if (same == open.end()) {
            open.push_back(update);
        } else {
            // A later progress line of the same update: it got further. The time stays its
            // beginning's; a resume's line does not forget the backup the update kept.
            update.time = same->time;
            if (update.backup.path.empty())
                update.backup = same->backup;
            *same = update;
        }
    }
    return open;
}

std::optional<UnfinishedUpdate> UnfinishedUpdateOnPort(int number) {
    const std::string device = DeviceOfPort(number);
    const std::string computer = ComputerName();
    std::optional<UnfinishedUpdate> newest;
    for (const UnfinishedUpdate& update : UnfinishedUpdates()) {
        if (SameLine(update, computer, device, number))
            newest = update;
    }
    return newest;
}

std::optional<UnfinishedUpdate> UnfinishedUpdateKeeping(const std::string& path) {
    std::optional<UnfinishedUpdate> newest;
    for (const UnfinishedUpdate& update : UnfinishedUpdates()) {
        if (SameFile(update.backup.path, path))
            newest = update;
    }
    return newest;
}

std::string UnfinishedUpdateName(const UnfinishedUpdate& update) {
    std::string name = "the unfinished firmware update of " + update.time + " on port " +
                       std::to_string(update.port);
    if (!update.device.empty())
        name += " (" + update.device + ")";
    return name + ", job " + FileName(update.job.path);
}

std::string HowToFinish(const UnfinishedUpdate& update) {
    // tessmark knows a device by its path; a number it may give another line.
    std::string text = "Finish it: ARM with the job " + update.job.path +
                       " loaded, or tessmark resume --port " +
                       (update.device.empty() ? std::to_string(update.port) : update.device) + ".";
    if (!update.backup.path.empty())
        text += " Its parameters are kept in " + update.backup.path + ".";
    return text;
}

std::string SerialInIdentification(const std::string& identification) {
    const std::size_t at = identification.find("SN:");
    if (at == std::string::npos)
        return "";
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < identification.size() && static_cast<unsigned char>(identification[end]) > ' ')
        ++end;
    return identification.substr(start, end - start);
}

void NoteUnfinishedUpdate(int port, const std::string& identification) {
    std::optional<UnfinishedUpdate> found = UnfinishedUpdateOnPort(port);
    if (!found && !identification.empty()) {
        // The sensor itself, on another line of this computer (an update of another computer
        // is not this one's to finish).
        const std::string computer = ComputerName();
        for (const UnfinishedUpdate& update : UnfinishedUpdates()) {
            if (update.computer == computer && update.identification == identification)
                found = update;
        }
    }
    if (found) {
        std::string text = UnfinishedUpdateName(*found);
        text[0] = 'T';
        AppendStatusLog("\nATTENTION! " + text + " did not end. " + HowToFinish(*found) + "\n");
    }
}
