// Shared by the store's fuzz targets: a data folder of the run's own (on a memory file system where
// there is one, as the store syncs each commit), and every reader of the store run over what a
// store holds, with the checks that hold whatever it holds.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "inifile/inifile.h"
#include "platform/appdata.h"
#include "platform/ui.h"
#include "sensor/backupfile.h"
#include "sensor/jobfile.h"
#include "sensor/record.h"
#include "sensor/srecheck.h"
#include "sensor/store.h"
#include "sensor/unfinished.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/scratch_dir.h"

namespace fuzz {

// The store's file in a fresh data folder of this run, without a service record.
inline std::string StoreFileOfThisRun(int* argc, char*** argv, const char* name) {
    namespace fs = std::filesystem;
    static const std::string base =
        fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    setenv("TMPDIR", base.c_str(), 1);
    static const tmtest::ScratchDir dir(name);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    InitConsoleInterface(*argc, *argv);
    std::string why;
    return AppDataFilePath(STORE_FILE, why);
}

// Forgets the open store and its files, so that the next OpenStore reads `path` anew.
inline void DropStore(const std::string& path) {
    CloseStore();
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
}

// What the program reads of a store: the open updates and what names them, each update whole with
// its files' bytes (checked as a resume checks them), its image, and the updates and images of its
// sensor and of its line.
inline void RunStoreReaders() {
    std::string why;
    for (const StoredUpdate& open : OpenUpdates()) {
        FUZZ_CHECK(open.state == UpdateState::Open);
        const Stage from = ResumeStage(open);
        FUZZ_CHECK(static_cast<int>(from) >= 0 && static_cast<int>(from) < STAGE_COUNT);
        FUZZ_CHECK(!UnfinishedUpdateName(open).empty() && !HowToFinish(open).empty());
        (void)SerialInIdentification(open.identification);

        StoredUpdate full;
        if (LoadUpdate(open.id, full, why)) {
            (void)CheckSrecText(full.programMemory.bytes);
            (void)CheckSrecText(full.firmware.bytes);
            std::unique_ptr<IniDocument> document = CreateIniDocument();
            ReadIniString(document.get(), full.job.bytes);
            FirmwareJobRecord job{};
            (void)JobFromIni(document.get(), job);
        }
        if (open.image != 0) {
            StoredImage image;
            if (LoadStoredImage(open.image, image, why))
                FUZZ_CHECK(Sha256Hex(FormatBackupText(image.cells)) == image.sha256);
        }
        (void)OpenUpdateFor(open.device, open.port, open.serial);
        (void)OpenUpdateKeeping(open.backupPath);
        for (const StoredUpdate& update : UpdatesOf(open.serial, open.device))
            FUZZ_CHECK(UpdateStateName(update.state) != nullptr);
        for (const StoredImage& image : StoredImagesOf(open.serial, open.device))
            FUZZ_CHECK(image.cells == EepromCells{});  // a list carries no cells
    }
}

}  // namespace fuzz
