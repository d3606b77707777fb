// The disk-file primitives on POSIX systems (see diskfile_os.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "inifile/diskfile_os.h"
#include "inifile/inifile.h"

namespace fs = std::filesystem;

namespace diskos {

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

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

std::FILE* OpenStream(const fs::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

std::FILE* CreateExclusive(const fs::path& path, bool ownerOnly) {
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
}

// Commits the written bytes to the disk, so that the rename never puts an empty or partial file in
// place of the old one after a power loss.
int CommitToDisk(std::FILE* f) {
    return ::fsync(fileno(f));
}

// A technician running the tool with more rights must not take a file away from its owner. The
// bits matter; the owner is best effort.
void TakeOverAttributes(std::FILE* f, const fs::path& old) {
    struct stat st {};
    if (::stat(old.c_str(), &st) != 0)
        return;
    const int fd = fileno(f);
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
        (void)::fchown(fd, st.st_uid, st.st_gid);
    // Bits of its own, with no set-user or set-group bits a job or backup file never needs.
    ::fchmod(fd, st.st_mode & 0777);
}

void CommitDirectory(const fs::path& directory) {
    const fs::path dir = directory.empty() ? fs::path(".") : directory;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

int RenameOver(const fs::path& source, const fs::path& target, int* error) {
    if (::rename(source.c_str(), target.c_str()) == 0)
        return kIniOk;
    SetError(error, errno);
    return CodeForErrno(errno);
}

}  // namespace diskos
