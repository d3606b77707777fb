// The readers of the program's own stored state: the previous version's unfinished updates, taken
// into a new store from the service record (which updates a record leaves open, however its lines
// name their lines), the limits of that reader and of the JSON reader under it, and the store's
// limit of open updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/appdata.h"
#include "platform/json.h"
#include "platform/sqlite.h"
#include "platform/ui.h"
#include "sensor/migrate.h"
#include "sensor/record.h"
#include "sensor/store.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// A line of the previous version: an update's progress line ("begun") or its end.
std::string OldLine(const std::string& id, const std::string& result, const std::string& device,
                    const std::string& port = "1") {
    return "{\"time\":\"2026-12-01T08:00:00.000Z\",\"operation\":\"update\",\"port\":" + port +
           ",\"device\":\"" + device + "\",\"identificationBefore\":\"TESSMARK SN:7 \\r\\n\"," +
           "\"job\":null,\"programMemoryFile\":null,\"firmwareFile\":null,\"backupFile\":null," +
           "\"update\":\"" + id + "\",\"stage\":\"firmware\",\"result\":\"" + result + "\"}\n";
}

class StoredStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test_import";
        static char* argv[] = {name, nullptr};
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ASSERT_NE(InitConsoleInterface(argc, argv), 0);
        fs::create_directories(dir_ / "files");
    }
    void TearDown() override { CloseStore(); }

    std::string PathIn(const std::string& name) const { return (dir_ / "files" / name).string(); }

    // Opens a new store beside `record` (which it imports) and returns the ids of the updates it
    // took in, in the order they went in, and in `note` what the store noted of the import.
    std::vector<std::string> Import(const std::string& record, std::string* note = nullptr) {
        CloseStore();
        std::string why;
        const std::string store = AppDataFilePath(STORE_FILE, why);
        for (const char* end : {"", "-wal", "-shm"}) fs::remove(store + end);
        std::ofstream(AppDataFilePath(SERVICE_RECORD_FILE, why), std::ios::binary) << record;
        EXPECT_TRUE(OpenStore(why)) << why;
        CloseStore();
        SqlDatabase db;
        EXPECT_TRUE(db.Open(store, 1.0, why)) << why;
        std::vector<std::string> ids;
        SqlStatement query = db.Prepare("SELECT id FROM updates ORDER BY rowid", why);
        while (query.Next(why) == SqlStatement::Step::Row) ids.push_back(query.Bytes(0));
        if (note != nullptr) {
            SqlStatement noted =
                db.Prepare("SELECT value FROM meta WHERE key = 'record_imported'", why);
            EXPECT_EQ(noted.Next(why), SqlStatement::Step::Row);
            *note = noted.Bytes(0);
        }
        return ids;
    }

    tmtest::ScratchDir dir_{"tm-import"};
};

}  // namespace

// A success ends its own update and every update begun before on its line: the same device under
// another name (a link to it, a path with "." in it) is the same line; an update that a later
// progress line moved to another device is on that one.
TEST_F(StoredStateTest, SuccessEndsTheUpdatesOfItsLineHoweverTheLineIsNamed) {
    const std::string link = PathIn("sensor-link");
    fs::create_symlink("/dev/null", link);
    const struct {
        const char* what;
        std::string record;
        std::vector<std::string> open;
    } cases[] = {
        {.what = "its own update",
         .record = OldLine("a", "begun", "/dev/ttyUSB0") + OldLine("a", "success", "/dev/ttyUSB0"),
         .open = {}},
        {.what = "another update on the line, through a link to the device",
         .record = OldLine("a", "begun", "/dev/null") + OldLine("b", "success", link),
         .open = {}},
        {.what = "a path that does not exist, cleaned",
         .record = OldLine("a", "begun", "/nonexistent/./tty") +
                   OldLine("b", "success", "/nonexistent/tty"),
         .open = {}},
        {.what = "another line",
         .record = OldLine("a", "begun", "/dev/ttyUSB0") + OldLine("b", "success", "/dev/ttyUSB1"),
         .open = {"a"}},
        {.what = "moved to another device by its later progress line",
         .record = OldLine("a", "begun", "/dev/ttyUSB0") + OldLine("a", "begun", "/dev/ttyUSB1") +
                   OldLine("b", "success", "/dev/ttyUSB0"),
         .open = {"a"}},
        {.what = "ended on the device it moved to",
         .record = OldLine("a", "begun", "/dev/ttyUSB0") + OldLine("a", "begun", "/dev/ttyUSB1") +
                   OldLine("b", "success", "/dev/ttyUSB1"),
         .open = {}},
        {.what = "without a device: by the port",
         .record = OldLine("a", "begun", "", "3") + OldLine("b", "begun", "", "4") +
                   OldLine("c", "success", "", "3"),
         .open = {"b"}},
        {.what = "a port that is not a whole number is none",
         .record = OldLine("a", "begun", "", "3.5") + OldLine("b", "success", "", "3"),
         .open = {"a"}},
        {.what = "in the order they began, a re-begun one at its first place",
         .record = OldLine("a", "begun", "/dev/ttyUSB0") + OldLine("b", "begun", "/dev/ttyUSB1") +
                   OldLine("a", "begun", "/dev/ttyUSB0"),
         .open = {"a", "b"}},
        {.what = "ended, then begun again: at the end",
         .record = OldLine("a", "begun", "/dev/ttyUSB0") + OldLine("b", "begun", "/dev/ttyUSB1") +
                   OldLine("a", "success", "/dev/ttyUSB0") + OldLine("a", "begun", "/dev/ttyUSB2"),
         .open = {"b", "a"}},
        {.what = "named by a line of this version",
         .record = OldLine("a", "begun", "/dev/ttyUSB0") + OldLine("b", "begun", "/dev/ttyUSB1") +
                   "{\"operation\":\"update\",\"update\":\"a\",\"result\":\"failure\","
                   "\"storeSchema\":1}\n",
         .open = {"b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Import(c.record), c.open);
    }
}

// A store of more open updates than any bench can have is not used: every connect would look
// through all of them. The program itself never makes one.
TEST_F(StoredStateTest, StoreOfMoreOpenUpdatesThanTheLimitIsNotUsed) {
    std::string why;
    ASSERT_TRUE(OpenStore(why)) << why;
    const std::string store = AppDataFilePath(STORE_FILE, why);
    CloseStore();
    const auto addOpen = [&](std::size_t count) {
        SqlDatabase db;
        ASSERT_TRUE(db.Open(store, 1.0, why)) << why;
        ASSERT_TRUE(db.Exec("BEGIN", why)) << why;
        for (std::size_t n = 0; n < count; ++n) {
            SqlStatement insert = db.Prepare(
                "INSERT INTO updates(id, began, device, port, baud_index, identification, serial, "
                "state, stages_planned, stages_begun, stages_done, job_path, job_bytes, "
                "job_sha256, program_memory_path, program_memory_bytes, program_memory_sha256, "
                "firmware_path, firmware_bytes, firmware_sha256, backup_path) VALUES (?, 't', "
                "x'', ?, 1, x'', x'', 'open', 4, 4, 0, x'', x'', '', x'', x'', '', x'', x'', '', "
                "x'')",
                why);
            insert.BindText(1, "u" + std::to_string(n) + "-" + std::to_string(count));
            insert.Bind(2, static_cast<std::int64_t>(n));
            ASSERT_TRUE(insert.Run(why)) << why;
        }
        ASSERT_TRUE(db.Exec("COMMIT", why)) << why;
    };

    addOpen(STORE_OPEN_UPDATE_LIMIT);
    ASSERT_TRUE(OpenStore(why)) << why;
    StoredUpdate one;
    one.id = "0123456789abcdef";
    EXPECT_FALSE(AddUpdate(one, why));
    EXPECT_EQ(why,
              "the store holds 1000 unfinished updates already; finish or give up some of "
              "them first");
    CloseStore();

    addOpen(1);
    EXPECT_FALSE(OpenStore(why));
    EXPECT_EQ(why, store +
                       ": it holds more than 1000 unfinished updates, more than any bench can "
                       "have: it is damaged or not this program's");
    EXPECT_TRUE(OpenUpdates().empty());
}

// Two names of one serial device are one line: a link to the device (a stable name, a sensorsim
// link), or the path written another way. std::filesystem::equivalent refuses to compare device
// files, so a comparison through it never found them the same.
TEST(SameFile, TwoNamesOfOneDeviceAreTheSameFile) {
    const tmtest::ScratchDir dir("tm-samefile");
    const std::string link = (dir / "sensor").string();
    fs::create_symlink("/dev/null", link);
    EXPECT_TRUE(SameFile("/dev/null", link));
    EXPECT_TRUE(SameFile("/dev/./null", "/dev/null"));
    EXPECT_TRUE(SameFile("/nonexistent/../nonexistent/tty", "/nonexistent/tty"));
    EXPECT_FALSE(SameFile("/dev/null", "/dev/zero"));
    EXPECT_FALSE(SameFile("/dev/null", ""));
    // Its keys tell the same: one shared key for the same file, none for others.
    const auto share = [](const std::string& a, const std::string& b) {
        const std::vector<std::string> ka = SameFileKeys(a);
        const std::vector<std::string> kb = SameFileKeys(b);
        return std::any_of(ka.begin(), ka.end(), [&](const std::string& k) {
            return std::find(kb.begin(), kb.end(), k) != kb.end();
        });
    };
    EXPECT_TRUE(share("/dev/null", link));
    EXPECT_FALSE(share("/dev/null", "/dev/zero"));
}

// A record of more unfinished updates than any bench has is damaged or not the program's: the
// newest IMPORT_UPDATE_LIMIT are taken in, and the store notes what was left out, as it does for
// lines over the line limit.
TEST_F(StoredStateTest, MoreUpdatesThanTheLimitAndLongLinesAreNotedAsLeftOut) {
    std::string record;
    const std::size_t updates = IMPORT_UPDATE_LIMIT + 5;
    for (std::size_t n = 0; n < updates; ++n)
        record += OldLine(std::to_string(n), "begun", "/dev/b" + std::to_string(n));
    record += std::string(IMPORT_LINE_LIMIT + 1, ' ') + "\n";
    std::string note;
    const std::vector<std::string> ids = Import(record, &note);
    ASSERT_EQ(ids.size(), IMPORT_UPDATE_LIMIT);
    EXPECT_EQ(ids.front(), "5");
    EXPECT_EQ(ids.back(), std::to_string(updates - 1));
    EXPECT_NE(note.find("1000 updates at "), std::string::npos) << note;
    EXPECT_NE(note.find("(unfinished updates older than the newest 1000 left out: 5; lines over "
                        "1 MiB left unread: 1)"),
              std::string::npos)
        << note;
}

// The record's lines nest two deep and hold a few dozen members: a line far beyond these (a damaged
// one, or not the program's) is refused before it is parsed, and names too long to be the
// program's are left out, so that the names read stay short.
TEST(FlatJsonFields, LinesBeyondTheLimitsAreRefusedAndLongNamesLeftOut) {
    // An object nested `depth` deep in all (the line itself is 1), a field at each level.
    const auto nested = [](int depth) {
        std::string line = "{\"v1\":1";
        for (int level = 2; level <= depth; ++level)
            line += ",\"l" + std::to_string(level) + "\":{\"v" + std::to_string(level) + "\":1";
        return line + std::string(static_cast<std::size_t>(depth), '}');
    };
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(FlatJsonFields(nested(JSON_FIELD_DEPTH), fields));
    EXPECT_EQ(fields.size(), static_cast<std::size_t>(JSON_FIELD_DEPTH));
    EXPECT_EQ(fields["l2.l3.v3"], "1");
    EXPECT_FALSE(FlatJsonFields(nested(JSON_FIELD_DEPTH + 1), fields));
    EXPECT_TRUE(fields.empty());
    // An array counts as a level.
    EXPECT_FALSE(
        FlatJsonFields(nested(JSON_FIELD_DEPTH).insert(1, "\"a\":[[[[[[[[]]]]]]]],"), fields));
    // Brackets and colons inside strings count for nothing.
    ASSERT_TRUE(FlatJsonFields("{\"log\":\"" + std::string(2 * JSON_FIELD_LIMIT, ':') +
                                   std::string(2 * JSON_FIELD_DEPTH, '{') + "\\\"\"}",
                               fields));
    EXPECT_EQ(fields["log"].size(), 2 * JSON_FIELD_LIMIT + 2 * JSON_FIELD_DEPTH + 1);

    const auto members = [](std::size_t count) {
        std::string line = "{\"a\":{";
        for (std::size_t n = 1; n < count; ++n)
            line += (n > 1 ? ",\"m" : "\"m") + std::to_string(n) + "\":1";
        return line + "}}";
    };
    ASSERT_TRUE(FlatJsonFields(members(JSON_FIELD_LIMIT), fields));
    EXPECT_EQ(fields.size(), JSON_FIELD_LIMIT - 1);
    EXPECT_EQ(fields["a.m1"], "1");
    EXPECT_FALSE(FlatJsonFields(members(JSON_FIELD_LIMIT + 1), fields));

    const std::string name64(JSON_NAME_CHARS, 'n');
    const std::string name65(JSON_NAME_CHARS + 1, 'n');
    ASSERT_TRUE(
        FlatJsonFields("{\"" + name64 + "\":1,\"" + name65 + "\":{\"a\":2},\"b\":3}", fields));
    EXPECT_EQ(fields, (std::map<std::string, std::string>{{name64, "1"}, {"b", "3"}}));
}
