// Benchmark: what the tool's own store (sensor/store.h) costs the technician.
//
// Connect case: every connect looks up the open updates in the store, and a store only grows. A
// data folder gets a store of 100,000 images (distinct cells and serial numbers) and a few updates,
// open, finished and abandoned, beside a service record of 300 MB made of copies of the very lines
// the program wrote for an identify, a read-out and an update. `tessmark identify` (the whole
// process, against a sensorsim process without wire time) is timed against that folder and
// against an empty one (a new one each run, as on a technician's first connect), taking turns
// so that a load that comes and goes on the machine falls on all sides; 7 runs each. The empty
// folder's connect also makes the store and the record, which no later connect does, and that
// would hide as much of a cost of the big store: so the connect is timed against a folder whose
// store and record one connect has just made as well. The big folder's median may exceed each of
// the others by at most 0.05 s. Each identify waits its fixed second for the identification text.
//   "store first open: ..." (information: the store made beside the 300 MB record, which is read
//   once for the previous version's unfinished updates), then
//   "store connect: empty M1 s, 100000 images + 300 MB record M2 s, diff D s (bound 0.05); store
//   just made M0 s, diff D0 s".
//
// Update case: a whole update by `tessmark update` against a sensorsim process with wire time, as
// bench_parallel's single one (backup on, no program memory, all pages, firmware of 64 KiB of
// data); its wall time W. Then the store calls such an update makes, done alone in this process
// with the same job and firmware bytes and an image of 4096 cells, in a data folder beside the
// update's (same disk): the store's open, the looks for open updates at the connect and before the
// update, the write check, the row, each of the 4 stages begun and ended, the read-out's image
// kept (with its SHA-256) and loaded back for the restore, the end; every commit synced to the
// disk, as the program does. S is the median of 7; S/W may be at most 1 %.
//   "store update: wall W s at line speed", then
//   "store share of a whole update: S s of W s = P % (bound 1 %); runs from A to B s".
//
// Optional arguments: the cases to run ("connect", "update"); both by default.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "com232/frames.h"
#include "platform/appdata.h"
#include "platform/ui.h"
#include "sensor/record.h"
#include "sensor/store.h"
#include "tests/download/srec_writer.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr int kImages = 100000;
constexpr std::uintmax_t kRecordBytes = 300'000'000;
constexpr int kConnectRuns = 7;
constexpr double kConnectBound = 0.05;  // seconds
constexpr int kStoreRuns = 7;
constexpr double kShareBound = 0.01;
constexpr std::size_t kFirmwareBytes = 64 * 1024;

// The update of bench_parallel: pages 0-15 restored to themselves but page 9; a backup, no
// program memory first.
const char* const kJob =
    "[Comment]\r\nComment = \"store benchmark\"\r\n\r\n[Page]\r\n"
    "Page 0 = 0\r\nPage 1 = 1\r\nPage 2 = 2\r\nPage 3 = 3\r\nPage 4 = 4\r\nPage 5 = 5\r\n"
    "Page 6 = 6\r\nPage 7 = 7\r\nPage 8 = 8\r\nPage 9 = -1\r\nPage 10 = 10\r\nPage 11 = 11\r\n"
    "Page 12 = 12\r\nPage 13 = 13\r\nPage 14 = 14\r\nPage 15 = 15\r\n\r\n"
    "[Program Memory]\r\nProgram Memory First = 0\r\n\r\n"
    "[EEPROM]\r\nCreate EEPROM Backup = 1\r\n\r\n"
    "[File Names]\r\nP.S Record File = \"progmem.s19\"\r\nS Record File = \"firmware.s19\"\r\n";

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> ReadLines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The job, its files and the firmware's lines, in `dir`.
struct JobFiles {
    fs::path job;
    fs::path firmware;
    std::vector<std::string> firmwareLines;
};

JobFiles WriteJob(const fs::path& dir) {
    fs::create_directories(dir);
    JobFiles files{dir / "job.ini", dir / "firmware.s19",
                   srec::Firmware("FW 8.88", 0x10000, kFirmwareBytes, 32, 8)};
    WriteText(files.firmware, srec::Text(files.firmwareLines));
    WriteText(dir / "progmem.s19", srec::Text(srec::Firmware("PM 8.88", 0, 256, 32, 9)));
    WriteText(files.job, kJob);
    return files;
}

// The tool's data folder under `home` (XDG_DATA_HOME), as QStandardPaths names it.
fs::path DataFolder(const fs::path& home) {
    return home / "TessmarkV40" / "TessmarkV40";
}

// Points this process and the tools it starts at the data folder under `home`.
void UseDataHome(const fs::path& home) {
    CloseStore();
    fs::create_directories(home);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
}

// Runs tessmark with `args` (in the data folder of XDG_DATA_HOME), its output to `log`. Returns
// its wall time, from the start of the process to its end; throws when it does not exit with 0.
double RunTessmark(std::vector<std::string> args, const fs::path& log) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + log.string());
    args.insert(args.begin(), TM_TESSMARK);
    const double wall0 = WallSeconds();
    const pid_t pid = Spawn(args, fd, fd);
    ::close(fd);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        throw std::runtime_error("waitpid");
    const double wall = WallSeconds() - wall0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("tessmark " + args[1] + " failed (status " +
                                 std::to_string(status) + "), log " + log.string());
    return wall;
}

// The job's and the firmware's bytes with their SHA-256, as the update has them from its check of
// the files before the store sees them.
struct UpdateFiles {
    StoredFile job;
    StoredFile firmware;
};

UpdateFiles ReadUpdateFiles(const JobFiles& files) {
    std::ifstream in(files.job, std::ios::binary);
    const std::string job{std::istreambuf_iterator<char>(in), {}};
    const std::string firmware = srec::Text(files.firmwareLines);
    return {{files.job.string(), job, Sha256Hex(job)},
            {files.firmware.string(), firmware, Sha256Hex(firmware)}};
}

// The store calls of one update with a backup and without program memory, in the order
// sensor/update.cpp makes them for `tessmark update`. With `end` Open it stops when the firmware
// stage has begun, as an update cut short in its download; Abandoned gives that one up.
void StoreOneUpdate(const UpdateFiles& files, const std::string& device, int port,
                    const std::string& serial, std::uint32_t seed, UpdateState end) {
    std::string why;
    auto check = [&why](bool ok, const char* what) {
        if (!ok)
            throw std::runtime_error(std::string(what) + ": " + why);
    };
    // The connect at the start, the write check before anything is sent, the look for an open
    // update on the line or sensor.
    check(OpenStore(why), "OpenStore");
    (void)OpenUpdateFor(device, port, serial);
    check(StoreWritable(why), "StoreWritable");
    (void)OpenUpdateFor(device, port, serial);

    StoredUpdate row;
    row.id = NewUpdateId();
    row.began = UtcTimestamp();
    row.device = device;
    row.port = port;
    row.baudIndex = 1;
    row.identification = "TESSMARK V4.0 SN:" + serial + " FW:8.88       \r\n";
    row.serial = serial;
    row.stagesPlanned = StageBit(Stage::ReadOut) | StageBit(Stage::Firmware) |
                        StageBit(Stage::Restore) | StageBit(Stage::Reconnect);
    row.job = files.job;
    row.firmware = files.firmware;
    const std::string backupPath = "/home/technician/backups/SN" + serial + ".dat";
    check(AddUpdate(row, why), "AddUpdate");

    check(NoteStage(row.id, Stage::ReadOut, false, 0, "", why), "NoteStage");
    // The backup file is checked against the open updates when it is chosen and before it is
    // written.
    (void)OpenUpdateKeeping(backupPath);
    (void)OpenUpdateKeeping(backupPath);
    StoredImage image;
    image.time = UtcTimestamp();
    image.device = device;
    image.port = port;
    image.operation = "update";
    image.identification = row.identification;
    image.serial = serial;
    image.backupPath = backupPath;
    image.updateId = row.id;
    std::uint32_t state = seed;
    for (std::uint16_t& cell : image.cells) {
        state = state * 1103515245u + 12345u;
        cell = static_cast<std::uint16_t>(state >> 16);
    }
    const std::int64_t imageId = KeepImage(image, why);
    check(imageId != 0, "KeepImage");
    check(NoteStage(row.id, Stage::ReadOut, true, imageId, backupPath, why), "NoteStage");

    check(NoteStage(row.id, Stage::Firmware, false, 0, "", why), "NoteStage");
    if (end == UpdateState::Open)
        return;
    if (end == UpdateState::Abandoned) {
        check(EndUpdate(row.id, end, why), "EndUpdate");
        return;
    }
    check(NoteStage(row.id, Stage::Firmware, true, imageId, backupPath, why), "NoteStage");
    check(NoteStage(row.id, Stage::Restore, false, 0, "", why), "NoteStage");
    StoredImage loaded;
    check(LoadStoredImage(imageId, loaded, why), "LoadStoredImage");
    check(NoteStage(row.id, Stage::Restore, true, imageId, backupPath, why), "NoteStage");
    check(NoteStage(row.id, Stage::Reconnect, false, 0, "", why), "NoteStage");
    check(NoteStage(row.id, Stage::Reconnect, true, imageId, backupPath, why), "NoteStage");
    check(EndUpdate(row.id, end, why), "EndUpdate");
}

// Record lines as the program writes them: an identify, a read-out and a whole update of the job
// in `files`, by tessmark against a sensorsim process without wire time, in their own data folder.
std::vector<std::string> RealRecordLines(const fs::path& dir, const JobFiles& files) {
    UseDataHome(dir / "data");
    const fs::path link = dir / "sensor";
    SensorProcess sensor({"--link", link.string(), "--firmware", (dir / "sensor.s19").string()});
    RunTessmark({"identify", "--port", link.string()}, dir / "identify.txt");
    RunTessmark({"read-eeprom", "--port", link.string(), "--backup", (dir / "read.dat").string()},
                dir / "read.txt");
    RunTessmark({"update", "--port", link.string(), "--job", files.job.string(), "--backup",
                 (dir / "update.dat").string()},
                dir / "update.txt");
    std::vector<std::string> lines = ReadLines(DataFolder(dir / "data") / SERVICE_RECORD_FILE);
    if (lines.size() < 4)
        throw std::runtime_error("the record of an identify, a read-out and an update has " +
                                 std::to_string(lines.size()) + " lines");
    return lines;
}

// A record of at least `bytes` bytes of `lines` over and over, written some MiB at a time.
std::uintmax_t WriteRecord(const fs::path& path, const std::vector<std::string>& lines,
                           std::uintmax_t bytes) {
    std::string chunk;
    while (chunk.size() < 8 << 20) {
        for (const std::string& line : lines) chunk += line + "\n";
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::uintmax_t written = 0;
    while (written < bytes) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        written += chunk.size();
    }
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    return written;
}

std::uint64_t SplitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Adds `count` read-outs to the store at `path` (closed by the program) in one transaction with
// SQLite's own calls, each column bound with the type KeepImage binds it with (times, names and
// hashes as text; device, identification, serial, cells and backup path as blobs). Every image has
// its own serial number and cells. Their sha256 is 64 hex digits of its own but not the digest of
// the cells' backup text: that is 45 KB of text to format and hash per image, 4.5 GB for all (half
// a minute and more here), and the store compares it only when an image is loaded, which a connect
// never does.
void FillImages(const fs::path& path, int count) {
    sqlite3* db = nullptr;
    auto check = [&db](int code, const char* what) {
        if (code != SQLITE_OK && code != SQLITE_DONE)
            throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
    };
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), "open");
    // A rollback journal for the fill writes the new pages once; in WAL they would be written
    // twice (the log, then the checkpoint). The store is given back in WAL, as the program keeps
    // it.
    check(sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; BEGIN", nullptr,
                       nullptr, nullptr),
          "begin");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO images(time, device, port, operation, identification, "
                             "serial, sha256, cells, backup_path, update_id) "
                             "VALUES (?,?,?,?,?,?,?,?,?,NULL)",
                             -1, &insert, nullptr),
          "prepare");
    std::string cells(2 * EEPROM_CELLS, '\0');
    std::uint64_t random = 42;
    const std::time_t start = 1577836800;  // 2020-01-01, a read-out every 10 minutes since
    for (int i = 0; i < count; ++i) {
        char time[32];
        const std::time_t when = start + static_cast<std::time_t>(i) * 600;
        std::tm utc{};
        gmtime_r(&when, &utc);
        std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08d", 20000000 + i);
        std::string identification = std::string("TESSMARK V4.0 SN:") + serial + " FW:8.88";
        identification.resize(34, ' ');
        identification += "\r\n";
        const std::string device = "/dev/ttyUSB" + std::to_string(i % 8);
        const std::string backup = std::string("/home/technician/backups/SN") + serial + ".dat";
        std::string sha256;
        for (int k = 0; k < 4; ++k) {
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx",
                          static_cast<unsigned long long>(SplitMix(random)));
            sha256 += hex;
        }
        for (std::size_t k = 0; k < cells.size(); k += 8) {
            const std::uint64_t word = SplitMix(random);
            for (std::size_t b = 0; b < 8; ++b) cells[k + b] = static_cast<char>(word >> (8 * b));
        }
        sqlite3_bind_text(insert, 1, time, -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, device.data(), static_cast<int>(device.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, 1 + i % 8);
        sqlite3_bind_text(insert, 4, "read-out", -1, SQLITE_STATIC);
        sqlite3_bind_blob(insert, 5, identification.data(), static_cast<int>(identification.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 6, serial, 8, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 7, sha256.data(), static_cast<int>(sha256.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 8, cells.data(), static_cast<int>(cells.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 9, backup.data(), static_cast<int>(backup.size()),
                          SQLITE_TRANSIENT);
        check(sqlite3_step(insert), "insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT; PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), "commit");
    sqlite3_close(db);
}

// The data folder of the connect case under `home`: the record, the store made by the program
// beside it (which imports the record once: timed and printed), a few updates through the store's
// own calls, then the images.
void MakeBigFolder(const fs::path& home, const std::vector<std::string>& recordLines,
                   const JobFiles& files) {
    UseDataHome(home);
    fs::create_directories(DataFolder(home));
    double wall0 = WallSeconds();
    const std::uintmax_t recordBytes =
        WriteRecord(DataFolder(home) / SERVICE_RECORD_FILE, recordLines, kRecordBytes);
    const double recordWall = WallSeconds() - wall0;

    wall0 = WallSeconds();
    std::string why;
    if (!OpenStore(why))
        throw std::runtime_error("the store cannot be opened: " + why);
    const double firstOpen = WallSeconds() - wall0;

    // Open updates on other lines and sensors (a connect here has none of its own to report),
    // finished ones, an abandoned one.
    const UpdateFiles updateFiles = ReadUpdateFiles(files);
    const UpdateState ends[] = {UpdateState::Open,     UpdateState::Open,     UpdateState::Open,
                                UpdateState::Finished, UpdateState::Finished, UpdateState::Finished,
                                UpdateState::Finished, UpdateState::Abandoned};
    for (int k = 0; k < static_cast<int>(std::size(ends)); ++k) {
        StoreOneUpdate(updateFiles, "/dev/ttyUSB" + std::to_string(k), k + 1,
                       std::to_string(30000000 + k), static_cast<std::uint32_t>(k + 1), ends[k]);
    }
    CloseStore();

    wall0 = WallSeconds();
    FillImages(DataFolder(home) / STORE_FILE, kImages);
    const double fillWall = WallSeconds() - wall0;
    std::printf(
        "store first open: %.3f s beside a record of %.0f MB (read once for unfinished updates); "
        "record written in %.1f s, %d images in %.1f s, store %.0f MB\n",
        firstOpen, recordBytes / 1e6, recordWall, kImages, fillWall,
        fs::file_size(DataFolder(home) / STORE_FILE) / 1e6);
    std::fflush(stdout);
}

bool ConnectCase(const fs::path& dir) {
    const JobFiles files = WriteJob(dir / "job");
    const std::vector<std::string> recordLines = RealRecordLines(dir / "template", files);
    const fs::path big = dir / "big";
    MakeBigFolder(big, recordLines, files);

    SensorProcess sensor({});
    // A store that cannot be opened is told in the log and the connect goes on without it: such a
    // run would time a connect that never looked.
    auto connect = [&](const fs::path& home, const std::string& name) {
        UseDataHome(home);
        const fs::path log = dir / (name + ".txt");
        const double wall = RunTessmark({"identify", "--port", sensor.device()}, log);
        std::ifstream in(log, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        if (text.find(STORE_NOT_USABLE) != std::string::npos)
            throw std::runtime_error("the connect could not use the store: " + text);
        return wall;
    };
    // Once each first, so that no side pays for loading the program from the disk, and the first
    // sync of the record just written (300 MB to the disk) falls on no timed run. The warm-up
    // makes the small folder's store and record.
    const fs::path small = dir / "small";
    connect(dir / "empty-warm", "warm-empty");
    connect(small, "warm-small");
    connect(big, "warm-big");
    std::vector<double> times[3];
    for (int run = 0; run < kConnectRuns; ++run) {
        // Each side in each place of the turn by turns.
        for (int k = 0; k < 3; ++k) {
            const int side = (run + k) % 3;
            if (side == 0)
                times[0].push_back(connect(dir / ("empty-" + std::to_string(run)), "empty"));
            else if (side == 1)
                times[1].push_back(connect(small, "small"));
            else
                times[2].push_back(connect(big, "big"));
        }
    }
    const double empty = Median(times[0]);
    const double made = Median(times[1]);
    const double full = Median(times[2]);
    const bool met = full - empty <= kConnectBound && full - made <= kConnectBound;
    std::printf(
        "store connect: empty %.3f s, %d images + %.0f MB record %.3f s, diff %.3f s (bound "
        "%.2f); store just made %.3f s, diff %.3f s%s\n",
        empty, kImages, kRecordBytes / 1e6, full, full - empty, kConnectBound, made, full - made,
        met ? "" : "  MISSED");
    std::fflush(stdout);
    return met;
}

bool UpdateCase(const fs::path& dir) {
    const JobFiles files = WriteJob(dir / "job");
    UseDataHome(dir / "update-data");
    const fs::path link = dir / "sensor";
    const fs::path sensorFirmware = dir / "sensor.s19";
    double wall = 0;
    {
        SensorProcess sensor(
            {"--wire-time", "--link", link.string(), "--firmware", sensorFirmware.string()});
        wall = RunTessmark({"update", "--port", link.string(), "--job", files.job.string(),
                            "--backup", (dir / "backup.dat").string()},
                           dir / "update.txt");
    }
    // Stopping the sensor writes the records of its last complete download.
    if (ReadLines(sensorFirmware) != files.firmwareLines)
        throw std::runtime_error("the sensor lacks the firmware after the update");
    std::printf("store update: wall %.3f s at line speed\n", wall);
    std::fflush(stdout);

    const UpdateFiles updateFiles = ReadUpdateFiles(files);
    UseDataHome(dir / "alone-data");
    std::string why;
    // The store made first: the update's data folder had one from its connect on.
    if (!OpenStore(why))
        throw std::runtime_error("the store cannot be opened: " + why);
    std::vector<double> times;
    for (int run = 0; run < kStoreRuns; ++run) {
        CloseStore();
        const double wall0 = WallSeconds();
        StoreOneUpdate(updateFiles, "/dev/ttyUSB0", 1, "00012345",
                       static_cast<std::uint32_t>(run + 1), UpdateState::Finished);
        times.push_back(WallSeconds() - wall0);
    }
    CloseStore();
    const double s = Median(times);
    const bool met = s <= kShareBound * wall;
    std::printf(
        "store share of a whole update: %.3f s of %.3f s = %.2f %% (bound %.0f %%); runs from "
        "%.3f to %.3f s%s\n",
        s, wall, 100 * s / wall, 100 * kShareBound, *std::min_element(times.begin(), times.end()),
        *std::max_element(times.begin(), times.end()), met ? "" : "  MISSED");
    std::fflush(stdout);
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    bool connect = argc == 1;
    bool update = argc == 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "connect") {
            connect = true;
        } else if (arg == "update") {
            update = true;
        } else {
            std::fprintf(stderr, "usage: bench_store [connect] [update]\n");
            return 2;
        }
    }

    const tmtest::ScratchDir scratch("tm-bench-store");
    const fs::path dir = scratch.Path();
    // The tools' settings and data go to the benchmark's folder, never to the user's.
    fs::create_directories(dir / "config");
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // The store's calls find the data folder as the program does (organization and application
    // name).
    if (InitConsoleInterface(argc, argv) == 0) {
        std::fprintf(stderr, "bench_store: the run-time cannot be started\n");
        return 1;
    }

    // A case that fails does not keep the other from running.
    auto run = [](bool (*runCase)(const fs::path&), const fs::path& where) {
        try {
            return runCase(where);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_store: %s\n", e.what());
            return false;
        }
    };
    bool ok = true;
    if (connect)
        ok = run(ConnectCase, dir / "connect") && ok;
    if (update)
        ok = run(UpdateCase, dir / "update") && ok;
    CloseStore();
    return ok ? 0 : 1;
}
