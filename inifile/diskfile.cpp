#include "inifile/diskfile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "inifile/inifile.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;         // links followed in a row before it counts as a loop
constexpr int kNumberedNames = 1000;  // ini$$0.TMP ... ini$$999.TMP
constexpr int kMaxRefused = 100;      // names refused with access denied before giving up
constexpr int kRandomNameAttempts = 100;
constexpr std::size_t kRandomLetters = 12;
constexpr std::size_t kTargetNameKept = 64;  // of the target's name in an unpredictable name

void SetError(int* error, int value) {
    if (error != nullptr)
        *error = value;
}

struct StreamCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

std::FILE* OpenStream(const fs::path& path, const char* mode) {
#ifdef _WIN32
    std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(path.c_str(), wideMode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

int CodeForErrno(int error) {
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

// ---- Reading ------------------------------------------------------------------------------------

// Whether a file of this type and size may be read; 0 or the refusal's code.
int CheckReadable(bool regular, bool directory, unsigned long long size, std::size_t maxBytes,
                  int* error) {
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

#ifdef _WIN32

int ReadWhole(const fs::path& path, std::size_t maxBytes, std::string& content, int* error) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::none || status.type() == fs::file_type::not_found) {
        SetError(error, ec ? ec.value() : ENOENT);
        return kIniCannotOpen;
    }
    const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
    int result =
        CheckReadable(fs::is_regular_file(status), fs::is_directory(status), size, maxBytes, error);
    if (result != kIniOk)
        return result;
    errno = 0;
    Stream file(_wfopen(path.c_str(), L"rb"));
    if (!file) {
        SetError(error, errno);
        return kIniCannotOpen;
    }
    struct _stat64 st {};
    if (_fstat64(_fileno(file.get()), &st) != 0) {
        SetError(error, errno);
        return kIniCannotOpen;
    }
    result = CheckReadable((st.st_mode & _S_IFMT) == _S_IFREG, (st.st_mode & _S_IFMT) == _S_IFDIR,
                           static_cast<unsigned long long>(st.st_size), maxBytes, error);
    if (result != kIniOk)
        return result;
    std::vector<char> block(kIniReadBlockBytes);
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
        if (content.size() + got > maxBytes) {
            content.clear();
            SetError(error, EFBIG);
            return kIniTooLarge;
        }
        content.append(block.data(), got);
        if (got < block.size()) {
            if (std::ferror(file.get())) {
                SetError(error, errno);
                return kIniReadError;
            }
            return kIniOk;
        }
    }
}

#else

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

int ReadWhole(const fs::path& path, std::size_t maxBytes, std::string& content, int* error) {
    // The type is looked at before anything is opened: opening a pipe for reading waits for a
    // writer, and a device may answer for ever.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        SetError(error, errno);
        return kIniCannotOpen;
    }
    int result = CheckReadable(S_ISREG(st.st_mode), S_ISDIR(st.st_mode),
                               static_cast<unsigned long long>(st.st_size), maxBytes, error);
    if (result != kIniOk)
        return result;
    // Something else may stand at the path by now: opening without blocking and looking at what
    // was opened leaves no gap in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        SetError(error, errno);
        return kIniCannotOpen;
    }
    const FdCloser closer{fd};
    if (::fstat(fd, &st) != 0) {
        SetError(error, errno);
        return kIniCannotOpen;
    }
    result = CheckReadable(S_ISREG(st.st_mode), S_ISDIR(st.st_mode),
                           static_cast<unsigned long long>(st.st_size), maxBytes, error);
    if (result != kIniOk)
        return result;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    std::vector<char> block(kIniReadBlockBytes);
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            SetError(error, errno);
            return kIniReadError;
        }
        if (got == 0)
            return kIniOk;
        // The size said nothing for files the system makes up as they are read (/proc).
        if (content.size() + static_cast<std::size_t>(got) > maxBytes) {
            content.clear();
            SetError(error, EFBIG);
            return kIniTooLarge;
        }
        content.append(block.data(), static_cast<std::size_t>(got));
    }
}

#endif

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

// Opens a new file for writing; fails when anything, a link included, already has that name.
// `ownerOnly`: readable by the owner only, else by whom the creation mask allows.
std::FILE* CreateExclusive(const fs::path& path, bool ownerOnly) {
#ifdef _WIN32
    // The C run-time of MinGW builds (msvcrt) ignores the "x" of a mode and truncates a file that
    // exists; the exclusive create goes through the descriptor layer, which has _O_EXCL.
    (void)ownerOnly;
    const int fd =
        _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return nullptr;
    std::FILE* f = _fdopen(fd, "wb");
    if (f == nullptr) {
        const int saved = errno;
        _close(fd);
        _wunlink(path.c_str());
        errno = saved;
    }
    return f;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                          ownerOnly ? 0600 : 0666);
    if (fd < 0)
        return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        const int saved = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = saved;
    }
    return f;
#endif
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

// Commits the written bytes to the disk, so that the rename never puts an empty or partial file in
// place of the old one after a power loss.
int CommitToDisk(std::FILE* f) {
#ifdef _WIN32
    return _commit(_fileno(f));
#else
    return ::fsync(fileno(f));
#endif
}

// The old file's permission bits, and its owner and group where this process may set them (a
// technician running the tool with more rights must not take a file away from its owner). The
// bits matter; the owner is best effort.
void TakeOverAttributes(std::FILE* f, const fs::path& old) {
#ifdef _WIN32
    (void)f;
    (void)old;  // a file that could be written has no read-only attribute to keep
#else
    struct stat st {};
    if (::stat(old.c_str(), &st) != 0)
        return;
    const int fd = fileno(f);
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
        (void)::fchown(fd, st.st_uid, st.st_gid);
    // Bits of its own, with no set-user or set-group bits a job or backup file never needs.
    ::fchmod(fd, st.st_mode & 0777);
#endif
}

// Makes the rename itself durable. Best effort: the new content is complete either way.
void CommitDirectory(const fs::path& directory) {
#ifndef _WIN32
    const fs::path dir = directory.empty() ? fs::path(".") : directory;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    (void)directory;
#endif
}

// Step 5: replaces `target` by `source` in one step; on failure both files stay as they were.
int RenameOver(const fs::path& source, const fs::path& target, int* error) {
#ifdef _WIN32
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return kIniOk;
    }
    SetError(error, 0);
    switch (GetLastError()) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            SetError(error, EACCES);
            return kIniNotWritable;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            SetError(error, ENOSPC);
            return kIniDiskFull;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            SetError(error, ENOMEM);
            return kIniOutOfMemory;
        default:
            return kIniIoError;
    }
#else
    if (::rename(source.c_str(), target.c_str()) == 0)
        return kIniOk;
    SetError(error, errno);
    return CodeForErrno(errno);
#endif
}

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
