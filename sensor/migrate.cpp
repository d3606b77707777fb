#include "sensor/migrate.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <deque>
#include <fstream>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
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
    // ASCII reads back as itself: no need to ask the disk about it, once for every line.
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::error_code ec;
    if (ascii || std::filesystem::exists(PathFromText(text), ec))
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

// The updates begun and not ended so far, in the order they began, found by id and by line: a
// record of many updates is read in time that grows with its length, not with its square (each
// line would otherwise be compared with every open update, and a success line would ask the file
// system about each of them). An update is filed by its line only when a success comes that may
// end it, and then once: a record of progress lines alone asks the disk nothing.
class BegunUpdates {
  public:
    OldUpdate* Find(const std::string& id) {
        const auto found = byId_.find(id);
        return found == byId_.end() ? nullptr : &updates_[found->second].update;
    }
    void Add(OldUpdate update) {
        const std::size_t at = updates_.size();
        byId_[update.id] = at;
        updates_.push_back({.update = std::move(update), .ended = false, .unfiled = false});
        ToBeFiled(at);
    }
    // The update of the same id that a later line of it replaces.
    void Replace(OldUpdate update) {
        const std::size_t at = byId_.at(update.id);
        updates_[at].update = std::move(update);
        ToBeFiled(at);
    }
    // A success ends its own update (`id`) and every one on its line (`device`, else `port`): an
    // update with a device is on the line when SameFile says so (they share one of its keys), one
    // without when the ports agree.
    void EndOnLine(const std::string& id, const std::string& device, int port) {
        if (const auto found = byId_.find(id); !id.empty() && found != byId_.end())
            End(found->second);
        for (const std::size_t at : unfiled_) {
            updates_[at].unfiled = false;
            if (!updates_[at].ended)
                Index(at);
        }
        unfiled_.clear();
        std::vector<std::string> keys = DeviceKeys(device);
        keys.push_back(PortKey(port));
        for (const std::string& key : keys) {
            const auto list = byLine_.find(key);
            if (list == byLine_.end())
                continue;
            for (const std::size_t at : list->second) {
                Entry& entry = updates_[at];
                // An entry whose line changed since it was filed here is filed under its new one.
                if (!entry.ended &&
                    std::find(entry.keys.begin(), entry.keys.end(), key) != entry.keys.end())
                    End(at);
            }
            byLine_.erase(list);
        }
    }
    // The updates still open, in the order they began.
    std::vector<const OldUpdate*> Open() const {
        std::vector<const OldUpdate*> open;
        for (const Entry& entry : updates_) {
            if (!entry.ended)
                open.push_back(&entry.update);
        }
        return open;
    }

  private:
    struct Entry {
        OldUpdate update;
        bool ended;
        bool unfiled;                   // waiting in unfiled_
        std::vector<std::string> keys;  // the keys of its line it is filed under
    };

    void ToBeFiled(std::size_t at) {
        if (!updates_[at].unfiled) {
            updates_[at].unfiled = true;
            unfiled_.push_back(at);
        }
    }

    static std::string PortKey(int port) { return "port " + std::to_string(port); }
    // SameFileKeys of a device, asked of the disk once for each device the record names.
    const std::vector<std::string>& DeviceKeys(const std::string& device) {
        const auto known = deviceKeys_.find(device);
        if (known != deviceKeys_.end())
            return known->second;
        return deviceKeys_.emplace(device, SameFileKeys(device)).first->second;
    }
    void Index(std::size_t at) {
        Entry& entry = updates_[at];
        std::vector<std::string> keys = entry.update.device.empty()
                                            ? std::vector<std::string>{PortKey(entry.update.port)}
                                            : DeviceKeys(entry.update.device);
        if (keys == entry.keys)
            return;
        for (const std::string& key : keys) byLine_[key].push_back(at);
        entry.keys = std::move(keys);
    }
    void End(std::size_t at) {
        updates_[at].ended = true;
        const auto found = byId_.find(updates_[at].update.id);
        if (found != byId_.end() && found->second == at)
            byId_.erase(found);
    }

    std::deque<Entry> updates_;                          // a deque: an entry never moves once added
    std::unordered_map<std::string, std::size_t> byId_;  // open ones only
    std::unordered_map<std::string, std::vector<std::size_t>> byLine_;  // may hold ended ones
    std::vector<std::size_t> unfiled_;  // added or replaced since the last success line
    std::unordered_map<std::string, std::vector<std::string>> deviceKeys_;
};

// A port as the record wrote it (a JSON number); 0 for anything that is not a whole number in
// the range of the port numbers.
int PortField(const std::string& text) {
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
        return 0;
    return port;
}

// Reads the lines of the record one by one; a line past the limit is skipped without being held,
// and counted in `skipped`.
template <typename Each>
bool ForEachLine(const std::string& path, std::size_t& skipped, Each each) {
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
                    ++skipped;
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
    BegunUpdates begun;
    // Updates a line of this version names are the store's already (finished, given up or
    // open there): a store made anew must not bring them back.
    std::unordered_set<std::string> known;
    Fields fields;
    std::size_t skippedLines = 0;
    const bool read = ForEachLine(path, skippedLines, [&](const std::string& line) {
        // Only update lines matter; the others are not parsed at all.
        if (line.find("\"operation\":\"update\"") == std::string::npos)
            return;
        if (!FlatJsonFields(line, fields) || Field(fields, "operation") != OPERATION_UPDATE)
            return;
        const std::string id = Field(fields, "update");
        const std::string result = Field(fields, "result");
        if (!Field(fields, "storeSchema").empty()) {
            if (!id.empty())
                known.insert(id);
            return;
        }
        const std::string device = PathBytes(Field(fields, "device"));
        const int port = PortField(Field(fields, "port"));
        if (result == RESULT_SUCCESS) {
            // A success ends its own update and any earlier one on that line.
            begun.EndOnLine(id, device, port);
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
        const OldUpdate* same = begun.Find(id);
        if (same == nullptr) {
            begun.Add(std::move(update));
            return;
        }
        // A later progress line of the same update got further; it keeps what it began with.
        update.time = same->time;
        if (update.backup.path.empty())
            update.backup = same->backup;
        if (!same->identification.empty())
            update.identification = same->identification;
        begun.Replace(std::move(update));
    });
    if (!read) {
        why = path + " cannot be read";
        return -1;
    }

    std::vector<const OldUpdate*> open;
    for (const OldUpdate* old : begun.Open()) {
        if (!known.contains(old->id))
            open.push_back(old);
    }
    // The newest ones where there are more than any bench can have left: each brings the bytes of
    // its files into the store.
    std::size_t leftOut = 0;
    if (open.size() > IMPORT_UPDATE_LIMIT) {
        leftOut = open.size() - IMPORT_UPDATE_LIMIT;
        open.erase(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(leftOut));
    }
    why.clear();
    if (leftOut > 0)
        why = "unfinished updates older than the newest " + std::to_string(IMPORT_UPDATE_LIMIT) +
              " left out: " + std::to_string(leftOut);
    if (skippedLines > 0)
        why += (why.empty() ? "" : "; ") + std::string("lines over 1 MiB left unread: ") +
               std::to_string(skippedLines);

    int added = 0;
    for (const OldUpdate* oldUpdate : open) {
        const OldUpdate& old = *oldUpdate;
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
