// Files on disk: the reader takes only small regular files, and the atomic replace follows links,
// keeps permission bits, never opens a name someone planted and refuses read-only files.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ini_test_util.h"
#include "inifile/diskfile.h"
#include "inifile/inifile.h"
#include "tests/support/fifo_guard.h"

namespace {

namespace fs = std::filesystem;
using initest::Dump;
using initest::ReadBytes;
using initest::WriteBytes;

class DiskFile : public initest::ScratchDir {
  protected:
    static mode_t Mode(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    static std::vector<std::string> NamesIn(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(dir))
            names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

const char* NamingName(TempNaming naming) {
    return naming == TempNaming::Numbered ? "numbered" : "unpredictable";
}

// ---- Reading ------------------------------------------------------------------------------------

// A job file `size` bytes long: one key, then a comment line filling the rest.
std::string JobOfSize(std::size_t size) {
    std::string text = "[Comment]\r\nComment = \"x\"\r\n;";
    text.resize(size, ';');
    return text;
}

// A pipe would hold the reader in open() until someone writes, a device such as /dev/zero never
// ends, and a huge file costs the window's thread seconds and gigabytes: none of them is read.
TEST_F(DiskFile, ReaderTakesOnlyRegularFilesUpTo1MiB) {
    const struct {
        const char* what;
        std::function<fs::path(const fs::path& dir)> make;
        int result;
        std::string dump;  // of the document afterwards
    } rows[] = {
        {.what = "named pipe",
         .make =
             [](const fs::path& dir) {
                 EXPECT_EQ(::mkfifo((dir / "pipe.ini").c_str(), 0600), 0);
                 return dir / "pipe.ini";
             },
         .result = kIniCannotOpen,
         .dump = ""},
        {.what = "link to a named pipe",
         .make =
             [](const fs::path& dir) {
                 EXPECT_EQ(::mkfifo((dir / "pipe2").c_str(), 0600), 0);
                 fs::create_symlink("pipe2", dir / "link.ini");
                 return dir / "link.ini";
             },
         .result = kIniCannotOpen,
         .dump = ""},
        {.what = "device without end",
         .make = [](const fs::path&) { return fs::path("/dev/zero"); },
         .result = kIniCannotOpen,
         .dump = ""},
        {.what = "directory",
         .make =
             [](const fs::path& dir) {
                 fs::create_directory(dir / "folder.ini");
                 return dir / "folder.ini";
             },
         .result = kIniCannotOpen,
         .dump = ""},
        {.what = "one byte over 1 MiB",
         .make =
             [](const fs::path& dir) {
                 WriteBytes(dir / "large.ini", JobOfSize(kIniMaxFileBytes + 1));
                 return dir / "large.ini";
             },
         .result = kIniTooLarge,
         .dump = ""},
        {.what = "exactly 1 MiB",
         .make =
             [](const fs::path& dir) {
                 WriteBytes(dir / "full.ini", JobOfSize(kIniMaxFileBytes));
                 return dir / "full.ini";
             },
         .result = kIniOk,
         .dump = "[Comment]Comment=\"x\"\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path path = row.make(dir_);
        auto document = CreateIniDocument();
        std::optional<tmtest::FifoGuard> guard;
        if (fs::is_fifo(path))
            guard.emplace(path);
        EXPECT_EQ(ReadIniFile(document.get(), path), row.result);
        if (guard) {
            EXPECT_FALSE(guard->Released()) << "the reader waited in open() for a writer";
        }
        EXPECT_EQ(Dump(*document), row.dump);
    }
}

// ---- Replacing ----------------------------------------------------------------------------------

enum class Link { None, Relative, Absolute, Chain, Dangling };

// The file behind the target gets the new content and keeps its permission bits; a link stays the
// link it was, and no temporary file is left on either side.
TEST_F(DiskFile, ReplaceWritesThroughLinksAndKeepsPermissionBits) {
    const struct {
        const char* what;
        TempNaming naming;
        Link link;
        mode_t mode;  // of the old file; 0: there is none yet
    } rows[] = {
        {.what = "plain file", .naming = TempNaming::Numbered, .link = Link::None, .mode = 0640},
        {.what = "plain file for its owner only",
         .naming = TempNaming::Unpredictable,
         .link = Link::None,
         .mode = 0600},
        {.what = "relative link into another folder",
         .naming = TempNaming::Numbered,
         .link = Link::Relative,
         .mode = 0604},
        {.what = "absolute link",
         .naming = TempNaming::Unpredictable,
         .link = Link::Absolute,
         .mode = 0660},
        {.what = "link to a link",
         .naming = TempNaming::Numbered,
         .link = Link::Chain,
         .mode = 0600},
        {.what = "link to a file not made yet",
         .naming = TempNaming::Unpredictable,
         .link = Link::Dangling,
         .mode = 0},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path base = dir_ / std::to_string(n++);
        const fs::path real = base / "real" / "data.txt";
        const fs::path linkDir = base / "links";
        fs::create_directories(real.parent_path());
        fs::create_directories(linkDir);
        if (row.mode != 0) {
            WriteBytes(real, "old content");
            ASSERT_EQ(::chmod(real.c_str(), row.mode), 0);
        }
        fs::path target = real;
        std::vector<std::string> linkNames = {};
        switch (row.link) {
            case Link::None:
                break;
            case Link::Relative:
            case Link::Dangling:
                fs::create_symlink("../real/data.txt", linkDir / "data.txt");
                break;
            case Link::Absolute:
                fs::create_symlink(real, linkDir / "data.txt");
                break;
            case Link::Chain:
                fs::create_symlink("../real/data.txt", linkDir / "hop");
                fs::create_symlink("hop", linkDir / "data.txt");
                linkNames.push_back("hop");
                break;
        }
        if (row.link != Link::None) {
            target = linkDir / "data.txt";
            linkNames.push_back("data.txt");
            std::sort(linkNames.begin(), linkNames.end());
        }
        const fs::path linkText = row.link != Link::None ? fs::read_symlink(target) : fs::path();

        int error = -1;
        EXPECT_EQ(ReplaceFileContent(target, "new content", row.naming, &error), kIniOk);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(ReadBytes(real), "new content");
        if (row.mode != 0) {
            EXPECT_EQ(Mode(real), row.mode);
        }
        EXPECT_EQ(NamesIn(real.parent_path()), std::vector<std::string>{"data.txt"});
        EXPECT_EQ(NamesIn(linkDir), linkNames);
        if (row.link != Link::None) {
            EXPECT_TRUE(fs::is_symlink(target));
            EXPECT_EQ(fs::read_symlink(target), linkText);
        }
    }
}

// Links planted under every name a temporary file could have had before (the backup store's
// "<name>.tmp", "<name>.tmp1", ... and the INI writer's "ini$$<n>.TMP") are never opened: the file
// they point to keeps its content.
TEST_F(DiskFile, PlantedLinksAtTemporaryNamesAreNeverOpened) {
    WriteBytes(Path("victim"), "precious");
    std::vector<std::string> planted;
    for (int n = 0; n < 10; ++n) {
        planted.push_back("ini$$" + std::to_string(n) + ".TMP");
        planted.push_back(n == 0 ? "target.dat.tmp" : "target.dat.tmp" + std::to_string(n));
    }
    for (const std::string& name : planted) fs::create_symlink(Path("victim"), Path(name));
    for (TempNaming naming : {TempNaming::Numbered, TempNaming::Unpredictable}) {
        SCOPED_TRACE(NamingName(naming));
        const std::string content = std::string("content by ") + NamingName(naming);
        EXPECT_EQ(ReplaceFileContent(Path("target.dat"), content, naming), kIniOk);
        EXPECT_EQ(ReadBytes(Path("target.dat")), content);
        EXPECT_EQ(ReadBytes(Path("victim")), "precious");
        for (const std::string& name : planted) EXPECT_TRUE(fs::is_symlink(Path(name))) << name;
        EXPECT_EQ(Names().size(), planted.size() + 2);
    }
}

// A file without any write bit is refused, also when the process could write it anyway (root):
// marking it read-only is how the technician protects it.
TEST_F(DiskFile, ReadOnlyTargetIsRefusedWhoeverRuns) {
    const struct {
        const char* what;
        TempNaming naming;
        bool viaLink;
    } rows[] = {
        {.what = "job file", .naming = TempNaming::Numbered, .viaLink = false},
        {.what = "backup file", .naming = TempNaming::Unpredictable, .viaLink = false},
        {.what = "backup file behind a link", .naming = TempNaming::Unpredictable, .viaLink = true},
    };
    WriteBytes(Path("protected.dat"), "old content");
    ASSERT_EQ(::chmod(Path("protected.dat").c_str(), 0444), 0);
    fs::create_symlink("protected.dat", Path("link.dat"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        int error = 0;
        EXPECT_EQ(ReplaceFileContent(Path(row.viaLink ? "link.dat" : "protected.dat"), "new",
                                     row.naming, &error),
                  kIniNotWritable);
        EXPECT_EQ(error, EACCES);
        EXPECT_EQ(ReadBytes(Path("protected.dat")), "old content");
        EXPECT_EQ(Mode(Path("protected.dat")), 0444u);
        EXPECT_EQ(Names(), (std::vector<std::string>{"link.dat", "protected.dat"}));
    }
}

}  // namespace

#endif
