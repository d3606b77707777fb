// Fuzz target: the tool's own store (sensor/store.h) with sound tables and unsound values: what
// another version, a tool of the technician's or a damaged page may have left in its rows.
//
// The input chooses the tables (the program's own schema with its constraints, or tables of the
// same names and columns without any, as a store of another make would have them; schema version
// 1 either way), then rows of images and updates whose every value is chosen from the input: NULL,
// an integer of any size, a real, a text or a blob of any bytes, short or up to a megabyte long,
// ids and keys that meet each other now and then. The store is then opened through OpenStore and
// every reader of the store runs over it (fuzz_store_support.h).
//
// Asserts: no crash, hang or sanitizer report whatever the rows hold; only open updates from
// OpenUpdates, a resume stage that exists, texts that name each update, and images whose cells
// match their SHA-256 when they load.
#include <cstdint>
#include <string>

#include "platform/sqlite.h"
#include "tests/fuzz/fuzz_store_support.h"

namespace {

std::string StoreFile;

constexpr const char* kLaxTables[] = {
    "CREATE TABLE meta(key, value)",
    "CREATE TABLE images(id INTEGER PRIMARY KEY, time, device, port, operation, identification, "
    "serial, sha256, cells, backup_path, update_id)",
    "CREATE TABLE updates(id, began, ended, device, port, baud_index, identification, serial, "
    "state, stages_planned, stages_begun, stages_done, job_path, job_bytes, job_sha256, "
    "program_memory_path, program_memory_bytes, program_memory_sha256, firmware_path, "
    "firmware_bytes, firmware_sha256, image_id, backup_path)",
    "CREATE TABLE update_events(id INTEGER PRIMARY KEY, update_id, time, stage, event)",
};

// A value of any type for parameter `index`.
void BindAny(fuzz::Input& in, SqlStatement& statement, int index) {
    static const std::string kTexts[] = {
        "open", "finished", "1", "0", "00aa11bb22cc33dd", "/dev/null", "2026-12-01T08:00:00.000Z",
        "SN:1"};
    switch (in.Byte() % 8) {
        case 0:
            statement.BindNull(index);
            break;
        case 1: {
            std::uint64_t value = 0;
            for (int i = 0; i < 8; ++i) value = value << 8 | in.Byte();
            statement.Bind(index, static_cast<std::int64_t>(value));
            break;
        }
        case 2:
            statement.Bind(index, static_cast<std::int8_t>(in.Byte()));
            break;
        case 3:
            statement.BindText(index, kTexts[in.Byte() % std::size(kTexts)]);
            break;
        case 4:
            statement.BindBytes(index, in.Take(in.Byte() % 48));
            break;
        case 5:
            statement.BindText(index, in.Take(in.Byte() % 48));
            break;
        case 6: {
            // Long: up to a megabyte of one byte, or an image's 8192 bytes.
            const std::size_t length =
                in.Byte() % 2 == 0 ? 8192 : static_cast<std::size_t>(in.Word()) * 16;
            statement.BindBytes(index, std::string(length, static_cast<char>(in.Byte())));
            break;
        }
        default:
            // A number as text, which a column of integer affinity takes as a number.
            statement.BindText(index, std::to_string(static_cast<double>(in.Word()) / 7.0));
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    StoreFile = fuzz::StoreFileOfThisRun(argc, argv, "tm-fuzz-storerows");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    fuzz::DropStore(StoreFile);
    std::string why;
    const bool lax = in.Byte() % 2 == 0;
    if (!lax) {
        // The program's own schema, made by the program.
        FUZZ_CHECK(OpenStore(why));
        CloseStore();
    }
    {
        SqlDatabase db;
        FUZZ_CHECK(db.Open(StoreFile, 1.0, why));
        if (lax) {
            for (const char* table : kLaxTables) FUZZ_CHECK(db.Exec(table, why));
            FUZZ_CHECK(db.Exec("INSERT INTO meta VALUES ('schema_version', '1')", why));
        }
        FUZZ_CHECK(db.Exec("INSERT OR REPLACE INTO meta VALUES ('record_imported', 'fuzz')", why));
        FUZZ_CHECK(db.Exec("BEGIN", why));
        const int images = in.Byte() % 4;
        for (int i = 0; i < images; ++i) {
            SqlStatement insert = db.Prepare(
                "INSERT INTO images(id, time, device, port, operation, identification, serial, "
                "sha256, cells, backup_path, update_id) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                why);
            for (int k = 1; k <= 11; ++k) BindAny(in, insert, k);
            insert.Run(why);  // the program's constraints refuse some rows
        }
        const int updates = in.Byte() % 4;
        for (int i = 0; i < updates; ++i) {
            SqlStatement insert = db.Prepare(
                "INSERT INTO updates(id, began, ended, device, port, baud_index, identification, "
                "serial, state, stages_planned, stages_begun, stages_done, job_path, job_bytes, "
                "job_sha256, program_memory_path, program_memory_bytes, program_memory_sha256, "
                "firmware_path, firmware_bytes, firmware_sha256, image_id, backup_path) VALUES "
                "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                why);
            for (int k = 1; k <= 23; ++k) BindAny(in, insert, k);
            insert.Run(why);
        }
        // Reals, which no binding of the program's makes.
        static constexpr const char* kColumns[] = {"port", "stages_planned", "image_id", "state",
                                                   "id",   "serial",         "job_bytes"};
        if (in.Byte() % 4 == 0) {
            db.Exec(std::string("UPDATE updates SET ") + kColumns[in.Byte() % std::size(kColumns)] +
                        (in.Byte() % 2 == 0 ? " = 1.5e300" : " = -0.5"),
                    why);
        }
        FUZZ_CHECK(db.Exec("COMMIT", why));
    }
    if (OpenStore(why))
        fuzz::RunStoreReaders();
    return 0;
}
