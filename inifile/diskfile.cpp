#include "inifile/diskfile.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "inifile/diskfile_os.h"
#include "inifile/inifile.h"

namespace fs = std::filesystem;

using diskos::CodeForErrno;
using diskos::CommitDirectory;
using diskos::CommitToDisk;
using diskos::CreateExclusive;
using diskos::OpenStream;
using diskos::ReadWhole;
using diskos::RenameOver;
using diskos::SetError;
using diskos::Stream;
using diskos::TakeOverAttributes;

void diskos::SetError(int* error, int value) {
    if (error != nullptr)
        *error = value;
}

int diskos::CodeForErrno(int error) {
    switch (error) {
        case ENOMEM:
            return kIniOutOfMemory;
        case EACCES:
        case EPERM:
            return kIniNotWritable;
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return kIniDiskFull;
        default:
            return kIniIoError;  // a missing error number included
    }
}

int diskos::CheckReadable(bool regular, bool directory, unsigned long long size,
                          std::size_t maxBytes, int* error) {
    if (!regular) {
        SetError(error, directory ? EISDIR : 0);
        return kIniCannotOpen;
    }
    if (size > maxBytes) {
        SetError(error, EFBIG);
        return kIniTooLarge;
    }
    return kIniOk;
}

namespace {

constexpr int kMaxLinks = 40;         // links followed in a row before it counts as a loop
constexpr int kNumberedNames = 1000;  // ini$$0.TMP ... ini$$999.TMP
constexpr int kMaxRefused = 100;      // names refused with access denied before giving up
constexpr int kRandomNameAttempts = 100;
constexpr std::size_t kRandomLetters = 12;
constexpr std::size_t kTargetNameKept = 64;  // of the target's name in an unpredictable name

// ---- Replacing ----------------------------------------------------------------------------------

// Step 1: the file that a chain of links leads to; the path itself when it is no link.
int ResolveLinks(const fs::path& target, fs::path& resolved, int* error) {
    fs::path path = target;
    for (int links = 0; links <= kMaxLinks; ++links) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        if (status.type() == fs::file_type::none) {
            SetError(error, ec.value());
            return kIniStateUnknown;
        }
        if (status.type() != fs::file_type::symlink) {
            resolved = path;
            return kIniOk;
        }
        const fs::path link = fs::read_symlink(path, ec);
        if (ec) {
            SetError(error, ec.value());
            return kIniStateUnknown;
        }
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    SetError(error, ELOOP);
    return kIniStateUnknown;
}

// Step 2. `exists` tells whether there is an old file whose bits the new one takes.
int CheckTargetWritable(const fs::path& target, bool& exists, int* error) {
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    exists = false;
    switch (status.type()) {
        case fs::file_type::none:
            SetError(error, ec.value());
            return kIniStateUnknown;
        case fs::file_type::not_found: {
            // Created exclusively: never truncate a file that appeared since the status was taken.
            errno = 0;
            Stream probe(CreateExclusive(target, true));
            if (!probe) {
                SetError(error, errno);
                return kIniNotWritable;
            }
            probe.reset();
            fs::remove(target, ec);
            return kIniOk;
        }
        case fs::file_type::regular: {
            // The rename would replace a read-only file as easily as any other; its missing write
            // bits are what tells the technician's intention, also to a process running as root.
            constexpr fs::perms kWrite =
                fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
            if ((status.permissions() & kWrite) == fs::perms::none) {
                SetError(error, EACCES);
                return kIniNotWritable;
            }
            errno = 0;
            Stream probe(OpenStream(target, "r+b"));
            if (!probe) {
                SetError(error, errno);
                return kIniNotWritable;
            }
            exists = true;
            return kIniOk;
        }
        default:
            // A directory, a device, ...: no file can replace it.
            SetError(error, status.type() == fs::file_type::directory ? EISDIR : 0);
            return kIniNotWritable;
    }
}

fs::path::string_type RandomLetters() {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    fs::path::string_type letters;
    for (std::size_t i = 0; i < kRandomLetters; ++i)
        letters.push_back(static_cast<fs::path::value_type>(kLetters[pick(device)]));
    return letters;
}

// The temporary file of one replace; deleted again unless it became the target.
class TempFile {
  public:
    ~TempFile() { Discard(); }

    // Step 3. Returns 0 with the file open for writing, or the failure's code.
    int Create(const fs::path& target, TempNaming naming, bool ownerOnly, int* error) {
        return naming == TempNaming::Numbered ? CreateNumbered(target, ownerOnly, error)
                                              : CreateUnpredictable(target, ownerOnly, error);
    }

    std::FILE* Get() const { return file_; }
    const fs::path& Path() const { return path_; }

    // Closes the file; returns 0 or the code of a failed close.
    int Close(int* error) {
        std::FILE* f = std::exchange(file_, nullptr);
        errno = 0;
        if (f != nullptr && std::fclose(f) != 0) {
            SetError(error, errno);
            return CodeForErrno(errno);
        }
        return kIniOk;
    }

    void Keep() { keep_ = true; }

  private:
    int CreateNumbered(const fs::path& target, bool ownerOnly, int* error) {
        const fs::path directory = target.parent_path();
        int refused = 0;
        for (int n = 0; n < kNumberedNames; ++n) {
            const fs::path candidate = directory / ("ini$$" + std::to_string(n) + ".TMP");
            std::error_code ec;
            const fs::file_status status = fs::symlink_status(candidate, ec);
            if (status.type() == fs::file_type::none) {
                SetError(error, ec.value());
                return kIniStateUnknown;
            }
            if (status.type() != fs::file_type::not_found)
                continue;  // taken
            errno = 0;
            if (Open(candidate, ownerOnly))
                return kIniOk;
            // Access denied (on Windows also a file that is being deleted) or a name another
            // process took meanwhile: the next number may do.
            SetError(error, errno);
            if (errno != EACCES && errno != EEXIST)
                return kIniCannotCreateTemp;
            if (++refused >= kMaxRefused)
                return kIniCannotCreateTemp;
        }
        return refused > 0 ? kIniCannotCreateTemp : kIniNoTempName;
    }

    int CreateUnpredictable(const fs::path& target, bool ownerOnly, int* error) {
        fs::path::string_type stem = target.filename().native().substr(0, kTargetNameKept);
        for (int attempt = 0; attempt < kRandomNameAttempts; ++attempt) {
            fs::path::string_type name = stem;
            name.push_back('.');
            try {
                name += RandomLetters();
            } catch (const std::exception&) {
                SetError(error, 0);  // no source of random numbers
                return kIniCannotCreateTemp;
            }
            for (char c : std::string_view(".tmp")) name.push_back(c);
            errno = 0;
            if (Open(target.parent_path() / name, ownerOnly))
                return kIniOk;
            SetError(error, errno);
            if (errno != EEXIST)
                return kIniCannotCreateTemp;
        }
        return kIniNoTempName;
    }

    bool Open(const fs::path& candidate, bool ownerOnly) {
        std::FILE* f = CreateExclusive(candidate, ownerOnly);
        if (f == nullptr)
            return false;
        file_ = f;
        path_ = candidate;
        return true;
    }

    void Discard() {
        if (file_ != nullptr)
            std::fclose(std::exchange(file_, nullptr));
        if (!keep_ && !path_.empty()) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }

    std::FILE* file_ = nullptr;
    fs::path path_;
    bool keep_ = false;
};

}  // namespace

int ReadSmallFile(const fs::path& path, std::size_t maxBytes, std::string& content, int* error) {
    content.clear();
    SetError(error, 0);
    try {
        const int result = ReadWhole(path, maxBytes, content, error);
        if (result != kIniOk && result != kIniReadError)
            content.clear();
        return result;
    } catch (const std::bad_alloc&) {
        content.clear();
        SetError(error, ENOMEM);
        return kIniOutOfMemory;
    }
}

int ReplaceFileContent(const fs::path& target, std::string_view content, TempNaming naming,
                       int* error) {
    SetError(error, 0);
    // The stream buffer is had before anything on disk is touched, and outlives the stream.
    std::vector<char> buffer;
    try {
        buffer.resize(kIniWriteBufferBytes);
    } catch (const std::bad_alloc&) {
        SetError(error, ENOMEM);
        return kIniOutOfMemory;
    }

    fs::path resolved;
    int result = ResolveLinks(target, resolved, error);
    if (result != kIniOk)
        return result;
    bool exists = false;
    result = CheckTargetWritable(resolved, exists, error);
    if (result != kIniOk)
        return result;

    TempFile temp;
    result = temp.Create(resolved, naming, exists, error);
    if (result != kIniOk)
        return result;

    std::FILE* f = temp.Get();
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    errno = 0;
    if (std::fwrite(content.data(), 1, content.size(), f) != content.size()) {
        SetError(error, errno);
        return CodeForErrno(errno);
    }
    errno = 0;
    if (std::fflush(f) != 0) {
        SetError(error, errno);
        return CodeForErrno(errno);
    }
    if (exists)
        TakeOverAttributes(f, resolved);
    errno = 0;
    if (CommitToDisk(f) != 0) {
        SetError(error, errno);
        return CodeForErrno(errno);
    }
    result = temp.Close(error);
    if (result != kIniOk)
        return result;

    result = RenameOver(temp.Path(), resolved, error);
    if (result != kIniOk)
        return result;
    temp.Keep();  // it is the target now
    CommitDirectory(resolved.parent_path());
    return kIniOk;
}
