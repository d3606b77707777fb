// The path rules: joining, the directory part, and which names are plain file names. The same rules
// hold on every platform; only the separator that joining adds is the platform's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"

namespace {

// Each test runs a table of inputs and expected results through one of JoinPath, DirectoryOf and
// IsPlainFileName. Slash, backslash and drive-letter rows run on every platform, so a rule that
// holds only on the build's own system fails here. kSep enters only the expected joins that need a
// new separator; the cast is there because preferred_separator is a wchar_t on Windows.
const std::string kSep(1, static_cast<char>(std::filesystem::path::preferred_separator));

// An empty directory must add nothing, or "job.ini" would turn into "/job.ini" at the root. Either
// kind of trailing slash counts as a separator already present, while "C:\\jobs" gains kSep, which
// on POSIX gives "C:\\jobs/job.ini".
TEST(Paths, JoinAddsThePlatformSeparatorOnlyWhereNoneIs) {
    const struct {
        const char* dir;
        const char* name;
        std::string joined;
    } cases[] = {
        {.dir = "", .name = "job.ini", .joined = "job.ini"},
        {.dir = "jobs", .name = "job.ini", .joined = "jobs" + kSep + "job.ini"},
        {.dir = "/jobs/", .name = "job.ini", .joined = "/jobs/job.ini"},
        {.dir = "C:\\jobs\\", .name = "job.ini", .joined = "C:\\jobs\\job.ini"},
        {.dir = "C:\\jobs", .name = "job.ini", .joined = "C:\\jobs" + kSep + "job.ini"},
        {.dir = "/", .name = "job.ini", .joined = "/job.ini"},
    };
    for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.joined) << c.dir;
}

// The separator before the file name is dropped except at a root, where "/job.ini" gives "/". A
// bare name gives "", which JoinPath takes back without adding a separator.
TEST(Paths, DirectoryOfNamesTheDirectoryThatHoldsTheFile) {
    const struct {
        const char* path;
        const char* dir;
    } cases[] = {
        {.path = "job.ini", .dir = ""},
        {.path = "jobs/job.ini", .dir = "jobs"},
        {.path = "/home/u/jobs/job.ini", .dir = "/home/u/jobs"},
        {.path = "/job.ini", .dir = "/"},
        {.path = "C:\\jobs\\job.ini", .dir = "C:\\jobs"},
        {.path = "C:/jobs/job.ini", .dir = "C:/jobs"},
        {.path = "\\\\server\\share\\job.ini", .dir = "\\\\server\\share"},
        // The root of a drive keeps its separator: "C:" alone is the drive's current directory.
        {.path = "C:\\job.ini", .dir = "C:\\"},
        {.path = "d:/job.ini", .dir = "d:/"},
    };
    for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.path), c.dir) << c.path;
}

// Device names are matched against the whole part before the first dot: "lpt1.s19.bak" is refused
// for "lpt1", but "fw.nul" and "COM10.s19" pass. The bytes C2 B9 are a superscript one in UTF-8,
// which Windows accepts as a port digit. The explicit length 7 keeps the embedded NUL; without it
// the string would end at "fw", a plain name.
TEST(Paths, PlainFileNames) {
    const struct {
        std::string name;
        bool plain;
    } cases[] = {
        {.name = "fw.s19", .plain = true},
        {.name = "name with blanks.s19", .plain = true},
        {.name = "..x", .plain = true},
        {.name = "x..", .plain = true},
        {.name = "", .plain = false},
        {.name = ".", .plain = false},
        {.name = "..", .plain = false},
        {.name = "sub/x", .plain = false},
        {.name = "sub\\x", .plain = false},
        {.name = "/abs", .plain = false},
        {.name = "\\\\srv\\s", .plain = false},
        {.name = "C:x", .plain = false},
        {.name = "x.s19:stream", .plain = false},
        {.name = std::string("fw\0.s19", 7), .plain = false},
        // Windows devices, whatever the case, extension or blanks before the dot.
        {.name = "NUL", .plain = false},
        {.name = "nul.s19", .plain = false},
        {.name = "Com1.s19", .plain = false},
        {.name = "COM9", .plain = false},
        {.name = "lpt1.s19.bak", .plain = false},
        {.name = "AUX .txt", .plain = false},
        {.name = "con", .plain = false},
        {.name = "CONOUT$", .plain = false},
        {.name = "COM\xC2\xB9.s19", .plain = false},
        {.name = "COM10.s19", .plain = true},
        {.name = "COM.s19", .plain = true},
        {.name = "console.s19", .plain = true},
        {.name = "nullfw.s19", .plain = true},
        {.name = "fw.nul", .plain = true},
        {.name = "my com1.s19", .plain = true},
    };
    // EXPECT_EQ carries on after a mismatch, so one run reports every failing row; the row with
    // the empty name adds no text to its message.
    for (const auto& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << c.name;
}

}  // namespace
