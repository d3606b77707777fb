// Benchmark: the readers of what comes from outside, each on a hostile input against a normal one
// of the same size. A reader whose time grew faster than its input (a search from the start for
// every line, a queue emptied from its front a byte at a time, a backtracking pattern) shows here
// as a ratio far above the bound.
//
// Each reader gets 10 MB, or its own limit where that is smaller (a backup file and a
// service-record line are refused past 1 MiB, an identification past 72 characters; such a refusal
// gets a line of its own, "10 MB refused in T s: <reason>"). The normal input is what the program
// meets (a record file of S3 records, a backup with its values, a service record of connects,
// read-outs and updates, the loader's text in the pieces a line at 115200 baud brings); each
// hostile input is built to cost the reader the most per byte (the longest line, the most lines or
// records, the deepest nesting, the most updates, near misses of the phrases looked for, the
// smallest reads). The time of each is the process's CPU time, the best of 3 runs, so that other
// load on the machine does not count. One line per reader and hostile input:
//   "<reader>: normal N s, <hostile input> H s, ratio R (bound 10)"
// The run fails (exit status 1) when a ratio is above the bound. Not a test: it runs only here.
//
// Optional arguments: the readers to run (srec, send, backup, record, json, loader, serial,
// identification, store); all by default.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/appdata.h"
#include "platform/json.h"
#include "platform/serial_input.h"
#include "platform/sqlite.h"
#include "platform/ui.h"
#include "sensor/backupfile.h"
#include "sensor/download.h"
#include "sensor/migrate.h"
#include "sensor/record.h"
#include "sensor/srecheck.h"
#include "sensor/store.h"
#include "sensor/unfinished.h"
#include "tests/download/srec_writer.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = 10'000'000;
constexpr double kBound = 10;
constexpr int kRuns = 3;

bool OverBound = false;

// This process's CPU time: the machine's other load does not count, as it would on a wall clock.
double CpuNow() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double Seconds(const std::function<void()>& work) {
    double best = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        const double start = CpuNow();
        work();
        best = std::min(best, CpuNow() - start);
    }
    return best;
}

// `unit` repeated to `size` bytes (the last copy cut).
std::string Repeated(const std::string& unit, std::size_t size) {
    std::string text;
    text.reserve(size);
    while (text.size() + unit.size() <= size) text += unit;
    text.append(unit, 0, size - text.size());
    return text;
}

struct Hostile {
    std::string what;
    std::string input;
};

// Times `reader` on the normal input and on each hostile one, and prints a line for each.
void Compare(const std::string& reader, const std::string& normal,
             const std::vector<Hostile>& hostile,
             const std::function<void(const std::string&)>& read) {
    const double base = Seconds([&] { read(normal); });
    for (const Hostile& h : hostile) {
        const double t = Seconds([&] { read(h.input); });
        const double ratio = t / std::max(base, 1e-9);
        const bool over = ratio > kBound;
        OverBound = OverBound || over;
        std::printf("%s: normal %.4f s, %s %.4f s, ratio %.1f (bound %.0f)%s\n", reader.c_str(),
                    base, h.what.c_str(), t, ratio, kBound, over ? " OVER THE BOUND" : "");
        std::fflush(stdout);
    }
}

void Refused(const std::string& reader, const std::string& reason, double seconds) {
    std::printf("%s: 10 MB refused in %.4f s: %s\n", reader.c_str(), seconds, reason.c_str());
    std::fflush(stdout);
}

// ---- Record files ----------------------------------------------------------------------------

std::string NormalRecordFile() {
    std::string text = srec::Record(0, 0, 2, {'F', 'W'}) + "\r\n";
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data(32);
    while (text.size() < kSize - 64) {
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(address + i);
        text += srec::Record(3, address, 4, data) + "\r\n";
        address += 32;
    }
    text += srec::Record(7, 0, 4, {}) + "\r\n";
    text.resize(kSize, '\n');
    return text;
}

std::vector<Hostile> HostileRecordFiles() {
    return {
        {"one line of hex digits", "S3" + std::string(kSize - 2, 'A')},
        {"only line ends (CR)", std::string(kSize, '\r')},
        {"only CR LF", Repeated("\r\n", kSize)},
        {"shortest data records", Repeated(srec::Record(1, 0, 2, {}) + "\n", kSize)},
    };
}

void BenchRecordFiles() {
    const std::string normal = NormalRecordFile();
    if (!CheckSrecText(normal).ok)
        std::printf("record-file check: the normal input does not pass: %s\n",
                    CheckSrecText(normal).reason.c_str());
    const std::vector<Hostile> hostile = HostileRecordFiles();
    Compare("record-file check", normal, hostile,
            [](const std::string& text) { CheckSrecText(text); });
}

void BenchSentLines() {
    Compare("record lines sent", NormalRecordFile(), HostileRecordFiles(),
            [](const std::string& text) { RecordLinesToSend(text); });
}

// ---- Backup files (limit 1 MiB) -----------------------------------------------------------------

void BenchBackup() {
    // A backup whose lines carry blanks up to the limit: all of it is read.
    EepromCells cells{};
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<std::uint16_t>(i * 13);
    const std::string sound = FormatBackupText(cells);
    const std::size_t pad = (BACKUP_MAX_FILE_BYTES - sound.size()) / 256;
    std::string normal;
    std::size_t start = 0;
    while (start < sound.size()) {
        const std::size_t end = sound.find("\r\n", start);
        normal += sound.substr(start, end - start) + std::string(pad, ' ') + "\r\n";
        start = end + 2;
    }
    const std::size_t size = normal.size();
    const std::vector<Hostile> hostile = {
        {"one line of values", Repeated("1 ", size)},
        {"only line ends", std::string(size, '\n')},
        {"one number of zeros", std::string(size, '0')},
    };
    EepromCells out{};
    std::string why;
    if (!ParseBackupText(normal, out, why))
        std::printf("backup file: the normal input does not pass: %s\n", why.c_str());
    Compare("backup file (1 MiB)", normal, hostile,
            [&](const std::string& text) { ParseBackupText(text, out, why); });
    const std::string big(kSize, '0');
    const double t = Seconds([&] { ParseBackupText(big, out, why); });
    Refused("backup file", why, t);
}

// ---- The service record --------------------------------------------------------------------

std::string RecordLine(const std::string& operation, const std::string& result,
                       const std::string& update, const std::string& device, int port,
                       const std::string& log) {
    std::string line =
        "{\"time\":\"2026-12-01T08:00:00.000Z\",\"computer\":\"bench-7\",\"operation\":\"" +
        operation + "\",\"port\":" + std::to_string(port) + ",\"device\":\"" + device +
        "\",\"baud\":19200,\"identificationBefore\":\"TESSMARK V4.0 SN:00012345 "
        "FW:2.10 \\r\\n\",\"job\":{\"path\":\"/home/t/job.ini\",\"sha256\":\"00\"},"
        "\"programMemoryFile\":null,\"firmwareFile\":{\"path\":\"/home/t/f.s19\","
        "\"sha256\":\"11\"},\"backupFile\":null";
    if (!update.empty())
        line += ",\"update\":\"" + update + "\",\"stage\":\"firmware\"";
    return line + ",\"result\":\"" + result +
           "\",\"durationSeconds\":20.5,\"log\":" + JsonString(log) + "}\n";
}

std::string NormalRecord() {
    const std::string log(600, 'l');
    std::string record;
    for (int n = 0; record.size() < kSize; ++n) {
        const std::string id = Sha256Hex(std::to_string(n)).substr(0, 16);
        record += RecordLine("connect", "success", "", "/dev/ttyUSB0", 33, log);
        record += RecordLine("read-out", "success", "", "/dev/ttyUSB0", 33, log);
        record += RecordLine("update", "begun", id, "/dev/ttyUSB0", 33, log);
        record += RecordLine("update", "success", id, "/dev/ttyUSB0", 33, log);
    }
    record.resize(kSize);
    return record;
}

std::vector<Hostile> HostileRecords() {
    std::string begun;
    for (int n = 0; begun.size() < kSize; ++n) {
        begun += "{\"operation\":\"update\",\"result\":\"begun\",\"update\":\"" +
                 std::to_string(n) + "\",\"device\":\"/dev/b" + std::to_string(n) + "\"}\n";
    }
    begun.resize(kSize);
    std::string successes;
    for (int n = 0; successes.size() < kSize; ++n) {
        successes += "{\"operation\":\"update\",\"result\":\"" +
                     std::string(n % 2 == 0 ? "begun" : "success") + "\",\"update\":\"" +
                     std::to_string(n) + "\",\"device\":\"/dev/b" + std::to_string(n % 5000) +
                     "\"}\n";
    }
    successes.resize(kSize);
    std::string nested = "{\"operation\":\"update\",\"result\":\"begun\",\"update\":\"n\",\"a\":";
    std::string close;
    for (int depth = 0; depth < 1000; ++depth) {
        nested += "{\"" + std::string(64, 'k') + "\":";
        close += "}";
    }
    nested += "1" + close + "}\n";
    return {
        {"most unfinished updates", begun},
        {"begun and success lines on 5000 lines", successes},
        {"deepest nesting", Repeated(nested, kSize)},
        {"one line of 10 MB",
         "{\"operation\":\"update\",\"log\":\"" + std::string(kSize - 40, 'x') + "\"}\n"},
    };
}

void BenchRecord(const fs::path& dir) {
    const fs::path data = dir / "record";
    int run = 0;
    const auto read = [&](const std::string& record) {
        // A fresh data folder each time: the import runs at the first open of a store.
        CloseStore();
        const fs::path home = data / std::to_string(run++);
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        std::string why;
        const std::string path = AppDataFilePath(SERVICE_RECORD_FILE, why);
        std::ofstream(path, std::ios::binary) << record;
        if (!OpenStore(why))
            std::printf("service record: the store cannot be opened: %s\n", why.c_str());
        CloseStore();
        fs::remove_all(home);
    };
    Compare("service record (import)", NormalRecord(), HostileRecords(), read);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
}

void BenchJson() {
    const std::string normal = RecordLine("update", "begun", "00aa11bb22cc33dd", "/dev/ttyUSB0", 33,
                                          std::string(IMPORT_LINE_LIMIT - 800, 'l'));
    const std::size_t size = normal.size();
    // Within the limits: objects JSON_FIELD_DEPTH deep with names of JSON_NAME_CHARS, as many
    // members as are taken, each a string of its share of the line.
    const std::string name(JSON_NAME_CHARS, 'k');
    std::string open;
    std::string close;
    for (int depth = 1; depth < JSON_FIELD_DEPTH; ++depth) {
        open += "\"" + name.substr(1) + std::to_string(depth) + "\":{";
        close += "}";
    }
    const std::size_t members = JSON_FIELD_LIMIT - (JSON_FIELD_DEPTH - 1);
    const std::size_t share = (size - open.size() - 2 * close.size()) / members - name.size() - 12;
    std::string widest = "{" + open;
    for (std::size_t n = 0; n < members; ++n)
        widest += (n > 0 ? ",\"" : "\"") + name.substr(4) + std::to_string(1000 + n) + "\":\"" +
                  std::string(share, 'x') + "\"";
    widest += close + "}";
    // Beyond them: refused after one look at each byte.
    std::string objects = "{";
    for (int n = 0; objects.size() + 40 < size; ++n)
        objects += "\"k" + std::to_string(n) + "\":{\"a\":1},";
    objects += "\"z\":0}";
    std::string deep;
    while (deep.size() + 2 < size / 2) deep += "{\"" + name + "\":";
    deep += "1" + std::string(deep.size() / (name.size() + 4), '}');
    const std::vector<Hostile> hostile = {
        {"deepest, longest names, most members taken", widest},
        {"most objects (refused)", objects},
        {"deepest nesting (refused)", deep},
    };
    std::map<std::string, std::string> fields;
    Compare("service-record line (1 MiB)", normal, hostile,
            [&](const std::string& line) { FlatJsonFields(line, fields); });
    if (!FlatJsonFields(widest, fields) || fields.size() != members)
        std::printf("service-record line: the widest line within the limits was not read whole\n");
}

// ---- The boot loader's text and the serial input ---------------------------------------------

// What a download does with `loader`'s bytes arriving `piece` bytes at a time: the serial input in
// XON/XOFF mode, a pass after each piece (at most 499 characters, to a zero byte), the transcript
// and its three phrases.
void TakeLoaderBytes(const std::string& loader, std::size_t piece) {
    SerialInput queue;
    bool stopped = false;
    LoaderText transcript;
    std::array<std::uint8_t, LOADER_CHUNK_CHARS> chunk{};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(loader.data());
    std::size_t found = 0;
    for (std::size_t at = 0; at < loader.size() || queue.size() > 0; at += piece) {
        if (at < loader.size())
            queue.Receive(bytes + at, std::min(piece, loader.size() - at), true, stopped);
        if (queue.size() == 0)
            continue;
        const std::size_t got =
            queue.Read(chunk.data(), std::min(queue.size(), LOADER_CHUNK_CHARS - 1), 0);
        transcript.Append(LoaderPassText(std::span(chunk).first(got)));
        found += transcript.Contains(LOADER_BANNER) + transcript.Contains(LOADER_SUCCESS) +
                 transcript.Contains(LOADER_ERROR);
    }
    if (found == 0xFFFFFFFF)
        std::printf("?");
}

void BenchLoader() {
    const std::string normal = std::string(LOADER_BANNER) +
                               Repeated("\r\nRecord accepted ....\r\n", kSize - 100) +
                               LOADER_SUCCESS;
    // Pieces of 12 bytes, what a pass finds at 115200 baud every millisecond.
    const std::vector<Hostile> hostile = {
        {"near misses", Repeated("Error # 0Application started from address 0x00A\r\n\r\n Waiting "
                                 "for application S-Record",
                                 kSize)},
        {"a zero byte every other byte", Repeated(std::string("E\0", 2), kSize)},
        {"flow control every other byte", Repeated("\x13"
                                                   "E\x11"
                                                   "r",
                                                   kSize)},
    };
    Compare("loader text", normal, hostile,
            [](const std::string& text) { TakeLoaderBytes(text, 12); });
}

void BenchSerialInput() {
    // Normal: pieces of 4096 bytes, each read whole. Hostile: the queue held full at the scan
    // limit of a paced write (64 KiB) and read a byte at a time, with XON/XOFF between.
    const std::string normal = Repeated("abcdefgh", kSize);
    const auto readWhole = [](const std::string& text) {
        SerialInput queue;
        bool stopped = false;
        std::vector<std::uint8_t> buffer(4096);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        for (std::size_t at = 0; at < text.size(); at += 4096) {
            queue.Receive(bytes + at, std::min<std::size_t>(4096, text.size() - at), true, stopped);
            queue.Read(buffer.data(), buffer.size(), -1);
        }
    };
    const auto readBytes = [](const std::string& text) {
        SerialInput queue;
        bool stopped = false;
        std::uint8_t byte = 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        std::size_t at = 0;
        while (at < text.size() || queue.size() > 0) {
            while (queue.size() < 65536 && at < text.size()) {
                const std::size_t piece = std::min<std::size_t>(4096, text.size() - at);
                queue.Receive(bytes + at, piece, true, stopped);
                at += piece;
            }
            queue.Read(&byte, 1, -1);
        }
    };
    const double base = Seconds([&] { readWhole(normal); });
    const double t = Seconds([&] {
        readBytes(
            Repeated("\x13"
                     "abc\x11"
                     "def",
                     kSize));
    });
    const double ratio = t / std::max(base, 1e-9);
    OverBound = OverBound || ratio > kBound;
    std::printf(
        "serial input: normal %.4f s, a byte a read from a full 64 KiB queue with "
        "XOFF/XON %.4f s, ratio %.1f (bound %.0f)%s\n",
        base, t, ratio, kBound, ratio > kBound ? " OVER THE BOUND" : "");
}

// ---- The identification, the store -----------------------------------------------------------

void BenchIdentification() {
    const std::string normal =
        "TESSMARK V4.0 SN:00012345 FW:2.10                                 \r\n";
    const std::vector<Hostile> hostile = {
        {"SN: over and over", Repeated("SN:", 72)},
        {"one serial number to the end", "SN:" + std::string(69, '9')},
    };
    Compare("serial number (72 characters)", normal, hostile, [](const std::string& text) {
        for (int i = 0; i < 1000; ++i) SerialInIdentification(text);
    });
    const std::string big = "SN:" + std::string(kSize - 3, '9');
    std::string serial;
    const double t = Seconds([&] { serial = SerialInIdentification(big); });
    Refused("serial number",
            serial.empty() ? "no serial number in a text longer than 72 characters" : serial, t);
}

// Stores of about 10 MB, timed at what a connect does with one: the open (with its checks) and
// the look for an open update of the line or the sensor. Normal: the images of 1000 read-outs,
// 200 finished updates and 2 open ones with their firmware. Hostile: open updates on lines of
// their own, more than the limit (refused) or as many as it allows with their files' bytes, or
// finished updates only.
struct StoreRows {
    int images = 0;
    int finished = 0;
    int open = 0;
    std::size_t bytesEach = 0;  // of each open update's firmware
};

void MakeStore(const fs::path& home, const StoreRows& rows) {
    CloseStore();
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    std::string why;
    OpenStore(why);
    const std::string path = AppDataFilePath(STORE_FILE, why);
    CloseStore();
    SqlDatabase db;
    db.Open(path, 1.0, why);
    db.Exec("BEGIN", why);
    EepromCells cells{};
    for (int n = 0; n < rows.images; ++n) {
        cells[0] = static_cast<std::uint16_t>(n);
        SqlStatement insert = db.Prepare(
            "INSERT INTO images(time, device, port, operation, identification, serial, sha256, "
            "cells, backup_path) VALUES ('2026-12-01T08:00:00.000Z', '/dev/ttyUSB0', 33, "
            "'read-out', 'TESSMARK SN:1', '1', ?, ?, '/home/t/b.dat')",
            why);
        insert.BindText(1, Sha256Hex(FormatBackupText(cells)));
        insert.BindBytes(2, std::string(8192, static_cast<char>(n)));
        insert.Run(why);
    }
    for (int n = 0; n < rows.finished + rows.open; ++n) {
        const bool open = n >= rows.finished;
        SqlStatement insert = db.Prepare(
            "INSERT INTO updates(id, began, ended, device, port, baud_index, identification, "
            "serial, state, stages_planned, stages_begun, stages_done, job_path, job_bytes, "
            "job_sha256, program_memory_path, program_memory_bytes, program_memory_sha256, "
            "firmware_path, firmware_bytes, firmware_sha256, backup_path) VALUES (?, "
            "'2026-12-01T08:00:00.000Z', ?, ?, 1, 1, 'TESSMARK SN:1', ?, ?, 31, 31, 3, "
            "'/home/t/job.ini', x'', 'a', '', x'', '', '/home/t/f.s19', ?, 'b', '/home/t/b.dat')",
            why);
        insert.BindText(1, std::to_string(n));
        if (open)
            insert.BindNull(2);
        else
            insert.BindText(2, "2026-12-01T09:00:00.000Z");
        insert.BindBytes(3, "/dev/u" + std::to_string(n));
        insert.BindBytes(4, std::to_string(100000 + n));
        insert.BindText(5, open ? "open" : "finished");
        insert.BindBytes(6, std::string(open ? rows.bytesEach : 0, 'S'));
        insert.Run(why);
        SqlStatement event = db.Prepare(
            "INSERT INTO update_events(update_id, time, stage, event) VALUES (?, 't', '', ?)", why);
        event.BindText(1, std::to_string(n));
        event.BindText(2, open ? "open" : "finished");
        event.Run(why);
    }
    db.Exec("COMMIT", why);
}

void BenchStore(const fs::path& dir) {
    const auto megabytes = [](const fs::path& home) {
        return static_cast<double>(
                   fs::file_size(home / "TessmarkV40" / "TessmarkV40" / STORE_FILE)) /
               1e6;
    };
    const auto connect = [](const fs::path& home, std::string& refused) {
        CloseStore();
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        std::string why;
        if (OpenStore(why))
            OpenUpdateFor("/dev/ttyUSB0", 33, "00012345");
        else
            refused = why;
    };
    const fs::path normal = dir / "store-normal";
    MakeStore(normal, {.images = 1000, .finished = 200, .open = 2, .bytesEach = 200'000});
    std::string ignored;
    const double base = Seconds([&] { connect(normal, ignored); });
    const struct {
        const char* what;
        StoreRows rows;
    } cases[] = {
        {"most open updates", {.images = 0, .finished = 0, .open = 40'000, .bytesEach = 0}},
        {"open updates to the limit, with their firmware",
         {.images = 0,
          .finished = 0,
          .open = static_cast<int>(STORE_OPEN_UPDATE_LIMIT),
          .bytesEach = 9'000}},
        {"most finished updates", {.images = 0, .finished = 35'000, .open = 0, .bytesEach = 0}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path home = dir / ("store-hostile-" + std::to_string(n++));
        MakeStore(home, c.rows);
        std::string refused;
        const double t = Seconds([&] { connect(home, refused); });
        const double ratio = t / std::max(base, 1e-9);
        OverBound = OverBound || ratio > kBound;
        std::printf(
            "store (a connect): normal (%.1f MB) %.4f s, %s (%.1f MB) %.4f s%s, ratio %.1f "
            "(bound %.0f)%s\n",
            megabytes(normal), base, c.what, megabytes(home), t,
            refused.empty()
                ? ""
                : (" (refused: " + refused.substr(refused.find(": ") + 2) + ")").c_str(),
            ratio, kBound, ratio > kBound ? " OVER THE BOUND" : "");
        std::fflush(stdout);
    }
    CloseStore();
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::set<std::string> chosen;
    for (int i = 1; i < argc; ++i) chosen.insert(argv[i]);
    const auto wanted = [&](const char* name) { return chosen.empty() || chosen.count(name) > 0; };

    const tmtest::ScratchDir scratch("tm-bench-readers");
    const fs::path dir = scratch.Path();
    fs::create_directories(dir / "config");
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    if (InitConsoleInterface(argc, argv) == 0) {
        std::fprintf(stderr, "bench_readers: the run-time cannot be started\n");
        return 1;
    }
    if (wanted("srec"))
        BenchRecordFiles();
    if (wanted("send"))
        BenchSentLines();
    if (wanted("backup"))
        BenchBackup();
    if (wanted("record"))
        BenchRecord(dir);
    if (wanted("json"))
        BenchJson();
    if (wanted("loader"))
        BenchLoader();
    if (wanted("serial"))
        BenchSerialInput();
    if (wanted("identification"))
        BenchIdentification();
    if (wanted("store"))
        BenchStore(dir);
    CloseStore();
    return OverBound ? 1 : 0;
}
