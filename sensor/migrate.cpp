#include "sensor/migrate.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include "inifile/diskfile.h"
#include "inifile/inifile.h"
#include "platform/appdata.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "sensor/jobfile.h"
#include "sensor/record.h"
#include "sensor/store.h"
#include "sensor/unfinished.h"

namespace {

using Fields = std::map<std::string, std::string>;

std::string Field(const Fields& fields, const std::string& name) {
    const auto found = fields.find(name);
    return found == fields.end() ? "" : found->second;
}

// The previous version wrote each byte of a path that was not UTF-8 as the character of that
// code; read back, such a path is UTF-8 of those characters. Where the path as read names no file,
// the bytes it was made from are tried.
std::string PathBytes(const std::string& text) {
    std::error_code ec;
    if (text.empty() || std::filesystem::exists(PathFromText(text), ec))
        return text;
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            bytes += static_cast<char>(((c & 0x03) << 6) | (text[i + 1] & 0x3F));
            ++i;
        } else {
            return text;  // a character past U+00FF: the path was UTF-8 all along
        }
    }
    return bytes;
}

struct OldUpdate {
    std::string id;
    std::string time;
    std::string stage;
    int port = 0;
    std::string device;
    std::string identification;
    UsedFile job, programMemory, firmware, backup;
};

UsedFile FileField(const Fields& fields, const std::string& name) {
    return {PathBytes(Field(fields, name + ".path")), Field(fields, name + ".sha256")};
}

// The file's bytes where they still have the recorded SHA-256; "" otherwise.
std::string BytesIfUnchanged(const UsedFile& file) {
    if (file.path.empty() || file.sha256.empty())
        return "";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(PathFromText(file.path), ec))
        return "";
    std::string bytes;
    if (ReadSmallFile(PathFromText(file.path), 64 << 20, bytes) != kIniOk)
        return "";
    return Sha256Hex(bytes) == file.sha256 ? bytes : "";
}

// Reads the lines of the record one by one; a line past the limit is skipped without being held.
template <typename Each>
bool ForEachLine(const std::string& path, Each each) {
    std::ifstream file(PathFromText(path), std::ios::binary);
    if (!file)
        return false;
    std::string line;
    std::vector<char> buffer(64 * 1024);
    bool tooLong = false;
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = file.gcount();
        for (std::streamsize i = 0; i < got; ++i) {
            const char c = buffer[static_cast<std::size_t>(i)];
            if (c == '\n') {
                if (!tooLong)
                    each(line);
                line.clear();
                tooLong = false;
            } else if (!tooLong) {
                line += c;
                if (line.size() > IMPORT_LINE_LIMIT) {
                    tooLong = true;
                    line.clear();
                }
            }
        }
    }
    if (!tooLong && !line.empty())
        each(line);
    return !file.bad();
}

}  // namespace

int ImportUnfinishedFromRecord(std::string& why) {
    const std::string path = AppDataFilePath(SERVICE_RECORD_FILE, why);
    if (path.empty())
        return -1;
    std::error_code ec;
    if (!std::filesystem::exists(PathFromText(path), ec))
        return 0;
    // Only a file: never wait on a pipe put in its place.
    if (!std::filesystem::is_regular_file(PathFromText(path), ec)) {
        why = path + " is not a regular file";
        return -1;
    }
    std::vector<OldUpdate> open;
    // Updates a line of this version names are the store's already (finished, given up or
    // open there): a store made anew must not bring them back.
    std::vector<std::string> known;
    Fields fields;
    const bool read = ForEachLine(path, [&](const std::string& line) {
        // Only update lines matter; the others are not parsed at all.
        if (line.find("\"operation\":\"update\"") == std::string::npos)
            return;
        if (!FlatJsonFields(line, fields) || Field(fields, "operation") != OPERATION_UPDATE)
            return;
        const std::string id = Field(fields, "update");
        const std::string result = Field(fields, "result");
        if (!Field(fields, "storeSchema").empty()) {
            if (!id.empty())
                known.push_back(id);
            return;
        }
        const std::string device = PathBytes(Field(fields, "device"));
        int port = 0;
        try {
            port = std::stoi(Field(fields, "port"));
        } catch (...) {
        }
        if (result == RESULT_SUCCESS) {
            // A success ends its own update and any earlier one on that line.
            std::erase_if(open, [&](const OldUpdate& u) {
                return (!id.empty() && u.id == id) ||
                       (!u.device.empty() ? SameFile(u.device, device) : u.port == port);
            });
            return;
        }
        if (result != RESULT_BEGUN || id.empty())
            return;
        OldUpdate update;
        update.id = id;
        update.stage = Field(fields, "stage");
        update.port = port;
        update.device = device;
        update.identification = Field(fields, "identificationBefore");
        update.job = FileField(fields, "job");
        update.programMemory = FileField(fields, "programMemoryFile");
        update.firmware = FileField(fields, "firmwareFile");
        update.backup = FileField(fields, "backupFile");
        update.time = Field(fields, "time");
        const auto same =
            std::find_if(open.begin(), open.end(), [&](const OldUpdate& u) { return u.id == id; });
        if (same == open.end()) {
            open.push_back(update);
            return;
        }
        // A later progress line of the same update got further; it keeps what it began with.
        update.time = same->time;
        if (update.backup.path.empty())
            update.backup = same->backup;
        if (!same->identification.empty())
            update.identification = same->identification;
        *same = update;
    });
    if (!read) {
        why = path + " cannot be read";
        return -1;
    }

    int added = 0;
    for (const OldUpdate& old : open) {
        if (std::find(known.begin(), known.end(), old.id) != known.end())
            continue;
        StoredUpdate update;
        update.id = old.id;
        update.began = old.time;
        update.device = old.device;
        update.port = old.port;
        update.identification = old.identification;
        update.serial = SerialInIdentification(old.identification);
        update.job = {old.job.path, BytesIfUnchanged(old.job), old.job.sha256};
        update.programMemory = {old.programMemory.path, BytesIfUnchanged(old.programMemory),
                                old.programMemory.sha256};
        update.firmware = {old.firmware.path, BytesIfUnchanged(old.firmware), old.firmware.sha256};
        const bool backup = !old.backup.path.empty();
        update.stagesPlanned = StageBit(Stage::Firmware) | StageBit(Stage::Reconnect);
        if (!old.programMemory.path.empty())
            update.stagesPlanned |= StageBit(Stage::ProgramMemory);
        if (backup || old.stage == STAGE_PROGRAM_MEMORY)
            update.stagesPlanned |= StageBit(Stage::ReadOut) | StageBit(Stage::Restore);
        if (old.stage == STAGE_FIRMWARE) {
            update.stagesBegun = StageBit(Stage::Firmware);
            update.stagesDone =
                update.stagesPlanned & (StageBit(Stage::ProgramMemory) | StageBit(Stage::ReadOut));
            if (!backup)
                update.stagesPlanned &= ~(StageBit(Stage::ReadOut) | StageBit(Stage::Restore));
        } else {
            update.stagesBegun = StageBit(Stage::ProgramMemory);
        }
        std::string reason;
        if (backup) {
            // The kept backup's cells go into the store as the update's image.
            StoredImage image;
            image.time = old.time;
            image.device = old.device;
            image.port = old.port;
            image.operation = "update";
            image.identification = old.identification;
            image.serial = update.serial;
            image.backupPath = old.backup.path;
            image.updateId = old.id;
            const std::string text = BytesIfUnchanged(old.backup);
            std::string ignored;
            if (!text.empty() && ParseBackupText(text, image.cells, ignored))
                update.image = KeepImage(image, reason);
            update.backupPath = old.backup.path;
        }
        if (AddUpdate(update, reason))
            ++added;
    }
    return added;
}
