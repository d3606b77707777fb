// The disk-file primitives on Windows (see diskfile_os.h): the C run-time's wide-character calls,
// so that a path of any characters opens, and MoveFileExW for the replace.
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

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "inifile/diskfile_os.h"
#include "inifile/inifile.h"

namespace fs = std::filesystem;

namespace diskos {

// Checks the path twice, by name before opening and by descriptor after, then appends the file to
// `content` block by block. The limit counts bytes already in `content`, so callers pass it empty.
// After kIniReadError it holds what was read so far, which ReadIniFile still parses.
int ReadWhole(const fs::path& path, std::size_t maxBytes, std::string& content, int* error) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A status of none means the query itself failed; ENOENT is reported when `ec` carries no
    // code.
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
    // The path may name another file by the time it is opened, so type and size are checked again
    // on the open descriptor.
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
        // The file can still grow while it is read. With a limit of 1048576, 512 full blocks of
        // 2048 pass; one byte more makes 1048577, and everything is discarded.
        if (content.size() + got > maxBytes) {
            content.clear();
            SetError(error, EFBIG);
            return kIniTooLarge;
        }
        content.append(block.data(), got);
        // A short block means end of file or an error, and only ferror tells them apart. A file of
        // exactly 2048 bytes takes a second read, which returns 0.
        if (got < block.size()) {
            if (std::ferror(file.get())) {
                SetError(error, errno);
                return kIniReadError;
            }
            return kIniOk;
        }
    }
}

std::FILE* OpenStream(const fs::path& path, const char* mode) {
    // Widens char by char, which is enough for the ASCII letters of a mode.
    std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(path.c_str(), wideMode.c_str());
}

std::FILE* CreateExclusive(const fs::path& path, bool) {
    // The C run-time of MinGW builds (msvcrt) ignores the "x" of a mode and truncates a file that
    // exists; the exclusive create goes through the descriptor layer, which has _O_EXCL.
    const int fd =
        _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor, and fclose closes both.
    std::FILE* f = _fdopen(fd, "wb");
    if (f == nullptr) {
        // _close and _wunlink may overwrite errno, so the cause is saved first. The file deleted
        // is the one just created, since _O_EXCL refuses an existing name.
        const int saved = errno;
        _close(fd);
        _wunlink(path.c_str());
        errno = saved;
    }
    return f;
}

// _commit sees only what has reached the descriptor, so the stream must be flushed before this
// call.
int CommitToDisk(std::FILE* f) {
    return _commit(_fileno(f));
}

// A file that could be written has no read-only attribute to keep.
void TakeOverAttributes(std::FILE*, const fs::path&) {}

void CommitDirectory(const fs::path&) {}

int RenameOver(const fs::path& source, const fs::path& target, int* error) {
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return kIniOk;
    }
    // Codes that the switch does not list leave 0 here and return kIniIoError.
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
}

}  // namespace diskos
