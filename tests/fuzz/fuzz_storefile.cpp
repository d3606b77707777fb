// Fuzz target: the tool's own store (sensor/store.h) as a file on the disk that anything may have
// damaged: the input is the bytes of "store.sqlite3" in the data folder (the seeds are stores the
// program made). The store is opened through its own OpenStore, which checks the schema version and
// the integrity of its tables; where it opens, every reader of the store runs over what it holds
// (fuzz_store_support.h).
//
// Asserts: no crash, hang or sanitizer report whatever the file holds; an open store gives only
// open updates from OpenUpdates, a resume stage that exists, texts that name each update, and
// images whose cells match their SHA-256 when they load.
#include <cstdint>
#include <fstream>
#include <string>

#include "tests/fuzz/fuzz_store_support.h"

namespace {

std::string StoreFile;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    StoreFile = fuzz::StoreFileOfThisRun(argc, argv, "tm-fuzz-storefile");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DropStore(StoreFile);
    {
        std::ofstream out(StoreFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string why;
    if (OpenStore(why))
        fuzz::RunStoreReaders();
    else
        FUZZ_CHECK(!why.empty());
    return 0;
}
