// Fuzz target: the service record as the first open of a store reads it, to take in the previous
// version's unfinished updates (ImportUnfinishedFromRecord, sensor/migrate.h, through the JSON
// reader FlatJsonFields, platform/json.h), and the store's readers over what was taken in.
//
// The input is the record: its bytes as they stand, or (when the first byte is 0x01) lines built
// from the input the way both versions write them (connects, progress lines "begun", successes,
// failures, lines of this version with "storeSchema") over a few update ids, devices (the same file
// under other names, a link to it, paths that do not exist, bytes that are not UTF-8) and ports,
// with files that are there with their SHA-256 or not, and now and then a damaged line. The data
// folder is a fresh one on each run; the store is opened (OpenStore), which imports.
//
// Asserts:
//  - every line's fields obey the JSON reader's limits (names of at most JSON_FIELD_DEPTH parts of
//    at most JSON_NAME_CHARS characters);
//  - the updates taken in, in the order they went in, are those of the rules written here (the
//    previous version's simple search through the list of open updates for each line: a progress
//    line opens its update or replaces the open one of its id, keeping what that began with; a
//    success ends its own and every one on its line, as SameFile tells lines; updates a line of
//    this version names stay out; the newest IMPORT_UPDATE_LIMIT at most);
//  - what the store holds of each reads back (OpenUpdates, LoadUpdate, the texts that name it),
//    its serial number is the one its identification gives, and the import is noted once.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/appdata.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/ui.h"
#include "sensor/backupfile.h"
#include "sensor/migrate.h"
#include "sensor/record.h"
#include "sensor/store.h"
#include "sensor/unfinished.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using Fields = std::map<std::string, std::string>;

fs::path Scratch;  // files the lines name
std::string RecordPath;
std::string StoreFile;
std::string BackupSha;
std::string FirmwareSha;

std::string Field(const Fields& fields, const std::string& name) {
    const auto found = fields.find(name);
    return found == fields.end() ? "" : found->second;
}

// The port as the import takes it: a whole number 0..65535, else 0.
int Port(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    long value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
        if (value > 65535)
            return 0;
    }
    return static_cast<int>(value);
}

// A path the previous version wrote with each byte that was not UTF-8 as the character of that
// code: where the text names no file, the bytes it was made from.
std::string PathBytes(const std::string& text) {
    std::error_code ec;
    if (text.empty() || fs::exists(PathFromText(text), ec))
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
            return text;
        }
    }
    return bytes;
}

struct Old {
    std::string id;
    std::string device;
    int port;
    std::string identification;
    std::string backup;
};

// The previous version's way: one list, searched from its start for every line.
std::vector<std::string> ReferenceImport(std::string_view record) {
    std::vector<Old> open;
    std::unordered_set<std::string> known;
    Fields fields;
    const auto line = [&](const std::string& text) {
        if (text.find("\"operation\":\"update\"") == std::string::npos)
            return;
        if (!FlatJsonFields(text, fields) || Field(fields, "operation") != "update")
            return;
        const std::string id = Field(fields, "update");
        if (!Field(fields, "storeSchema").empty()) {
            if (!id.empty())
                known.insert(id);
            return;
        }
        const std::string device = PathBytes(Field(fields, "device"));
        const int port = Port(Field(fields, "port"));
        const std::string result = Field(fields, "result");
        if (result == "success") {
            std::erase_if(open, [&](const Old& u) {
                return (!id.empty() && u.id == id) ||
                       (!u.device.empty() ? SameFile(u.device, device) : u.port == port);
            });
            return;
        }
        if (result != "begun" || id.empty())
            return;
        Old update{id, device, port, Field(fields, "identificationBefore"),
                   Field(fields, "backupFile.path")};
        const auto same =
            std::find_if(open.begin(), open.end(), [&](const Old& u) { return u.id == id; });
        if (same == open.end()) {
            open.push_back(update);
            return;
        }
        if (!same->identification.empty())
            update.identification = same->identification;
        *same = update;
    };
    std::size_t start = 0;
    while (start < record.size()) {
        const std::size_t end = record.find('\n', start);
        const std::string text(
            record.substr(start, end == std::string_view::npos ? record.npos : end - start));
        if (text.size() <= IMPORT_LINE_LIMIT && (end != std::string_view::npos || !text.empty()))
            line(text);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    std::vector<std::string> ids;
    for (const Old& u : open) {
        if (!known.contains(u.id))
            ids.push_back(u.id);
    }
    if (ids.size() > IMPORT_UPDATE_LIMIT)
        ids.erase(ids.begin(), ids.end() - static_cast<long>(IMPORT_UPDATE_LIMIT));
    return ids;
}

std::string Pick(fuzz::Input& in, std::initializer_list<std::string> choices) {
    return *(choices.begin() + in.Byte() % choices.size());
}

std::string BuiltRecord(fuzz::Input& in) {
    const std::string dir = Scratch.string();
    std::string record;
    const int lines = 1 + in.Byte() % 40;
    for (int i = 0; i < lines && !in.Empty(); ++i) {
        const std::string device =
            Pick(in, {"", "/dev/null", "/dev/./null", dir + "/link",
                      dir + "/../" + Scratch.filename().string() + "/link", "/nonexistent/a",
                      "/nonexistent/./a", "relative/b", dir + "/firmware.s19"});
        const std::string port = Pick(in, {"1", "3", "3", "3.5", "1e300", "-1", "\"3\"", "null"});
        const std::string id = Pick(in, {"", "00aa11bb22cc33dd", "77ee66ff55aa44bb",
                                         "0123456789abcdef", std::to_string(in.Byte() % 8)});
        const std::string result = Pick(in, {"begun", "begun", "success", "failure", "cancelled"});
        const std::string identification =
            Pick(in, {"", "TESSMARK V4.0 SN:00012345 FW:2.10 \\r\\n", "SN:" + std::string(80, '9'),
                      "ACME \\u0000 SN:1"});
        const std::string backup = Pick(
            in, {"null", "{\"path\":\"" + dir + "/backup.dat\",\"sha256\":\"" + BackupSha + "\"}",
                 "{\"path\":\"" + dir + "/backup.dat\",\"sha256\":\"00\"}",
                 "{\"path\":\"/nonexistent/b.dat\",\"sha256\":null}"});
        const std::string firmware =
            Pick(in, {"null",
                      "{\"path\":\"" + dir + "/firmware.s19\",\"sha256\":\"" + FirmwareSha + "\"}",
                      "{\"path\":\"" + dir + "/firmware.s19\",\"sha256\":\"11\"}"});
        std::string line =
            "{\"time\":\"2026-12-01T08:00:0" + std::to_string(i % 10) + ".000Z\",\"operation\":\"" +
            Pick(in, {"update", "update", "connect"}) + "\",\"port\":" + port + ",\"device\":\"" +
            device + "\",\"identificationBefore\":\"" + identification +
            "\",\"job\":null,\"programMemoryFile\":null,\"firmwareFile\":" + firmware +
            ",\"backupFile\":" + backup + ",\"update\":\"" + id + "\",\"stage\":\"" +
            Pick(in, {"firmware", "program memory"}) + "\",\"result\":\"" + result + "\"";
        if (in.Byte() % 8 == 0)
            line += ",\"storeSchema\":1";
        line += "}";
        if (in.Byte() % 16 == 0)
            line[in.Byte() % line.size()] = static_cast<char>(in.Byte());
        record += line + Pick(in, {"\n", "\n", "\r\n", "\n\n"});
    }
    return record;
}

void CheckFields(const Fields& fields) {
    // A name may itself hold dots: only the length of a joined name is bounded for sure.
    for (const auto& field : fields)
        FUZZ_CHECK(field.first.size() <= JSON_FIELD_DEPTH * (JSON_NAME_CHARS + 1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // On a memory file system where there is one: the store syncs every commit.
    static std::string base =
        fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    setenv("TMPDIR", base.c_str(), 1);
    static const tmtest::ScratchDir dir("tm-fuzz-import");
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    InitConsoleInterface(*argc, *argv);
    Scratch = dir / "files";
    fs::create_directories(Scratch);
    EepromCells cells{};
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<std::uint16_t>(i * 31);
    const std::string backup = FormatBackupText(cells);
    std::ofstream(Scratch / "backup.dat", std::ios::binary) << backup;
    BackupSha = Sha256Hex(backup);
    const std::string firmware =
        "S00600004844521B\nS1130000285F245F2212226A000424290008237C2A\nS9030000FC\n";
    std::ofstream(Scratch / "firmware.s19", std::ios::binary) << firmware;
    FirmwareSha = Sha256Hex(firmware);
    fs::create_symlink("/dev/null", Scratch / "link");
    std::string why;
    RecordPath = AppDataFilePath(SERVICE_RECORD_FILE, why);
    StoreFile = AppDataFilePath(STORE_FILE, why);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::string record;
    if (size > 0 && data[0] == 0x01) {
        in.Byte();
        record = BuiltRecord(in);
    } else {
        record.assign(reinterpret_cast<const char*>(data), size);
    }

    CloseStore();
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(StoreFile + end);
    {
        std::ofstream out(RecordPath, std::ios::binary | std::ios::trunc);
        out.write(record.data(), static_cast<std::streamsize>(record.size()));
    }
    Fields fields;
    std::size_t start = 0;
    while (start < record.size()) {
        const std::size_t end = std::min(record.find('\n', start), record.size());
        if (FlatJsonFields(std::string_view(record).substr(start, end - start), fields))
            CheckFields(fields);
        start = end + 1;
    }

    std::string why;
    FUZZ_CHECK(OpenStore(why));
    const std::vector<std::string> want = ReferenceImport(record);

    std::vector<std::string> taken;
    {
        SqlDatabase db;
        FUZZ_CHECK(db.Open(StoreFile, 1.0, why));
        SqlStatement query = db.Prepare("SELECT id FROM updates ORDER BY rowid", why);
        while (query.Next(why) == SqlStatement::Step::Row) taken.push_back(query.Bytes(0));
        SqlStatement note =
            db.Prepare("SELECT count(*) FROM meta WHERE key = 'record_imported'", why);
        FUZZ_CHECK(note.Next(why) == SqlStatement::Step::Row && note.Int(0) == 1);
    }
    FUZZ_CHECK(taken == want);

    for (const StoredUpdate& open : OpenUpdates()) {
        StoredUpdate full;
        FUZZ_CHECK(LoadUpdate(open.id, full, why));
        FUZZ_CHECK(full.id == open.id &&
                   full.serial == SerialInIdentification(full.identification));
        FUZZ_CHECK(!UnfinishedUpdateName(full).empty() && !HowToFinish(full).empty());
        if (full.image != 0) {
            StoredImage image;
            FUZZ_CHECK(LoadStoredImage(full.image, image, why));
        }
    }
    return 0;
}
