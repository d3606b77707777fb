#include "platform/appdata.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>
#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

#ifndef _WIN32
// Writes all of `bytes`, going on after a short write or an interrupting signal.
bool WriteAll(int fd, const std::string& bytes, int& error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        if (n == 0) {
            error = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A new file's name is on the disk only once its folder is flushed as well.
void FlushFolderOf(const std::string& path) {
    const std::string folder = QFileInfo(QString::fromStdString(path)).absolutePath().toStdString();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
#endif

}  // namespace

std::string AppDataFilePath(const std::string& name, std::string& why) {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty()) {
        why = "no data folder is known for this user";
        return "";
    }
    if (!QDir().mkpath(folder)) {
        why = "the folder " + QDir::toNativeSeparators(folder).toStdString() + " cannot be made";
        return "";
    }
    return QDir::toNativeSeparators(QDir(folder).filePath(QString::fromStdString(name)))
        .toStdString();
}

int AppendLineDurably(const std::string& path, const std::string& line, std::string& why) {
#ifdef _WIN32
    const std::wstring wide = QString::fromStdString(path).toStdWString();
    const int fd =
        ::_wopen(wide.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        why = ErrorText(errno);
        return -1;
    }
    const long long before = ::_lseeki64(fd, 0, SEEK_END);
    const int written = ::_write(fd, line.data(), static_cast<unsigned>(line.size()));
    int result = 0;
    if (written != static_cast<int>(line.size())) {
        why = written < 0 ? ErrorText(errno) : "the disk is full";
        if (before >= 0)
            ::_chsize_s(fd, before);
        result = -1;
    } else if (::_commit(fd) != 0) {
        why = ErrorText(errno);
        result = -1;
    }
    ::_close(fd);
    return result;
#else
    struct stat status {};
    const bool existed = ::stat(path.c_str(), &status) == 0;
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = ErrorText(errno);
        return -1;
    }
    // The lock keeps other appenders out while the line goes in, and while a half-written line
    // is cut off again: cutting back to the size before must not take a line of theirs.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    int result = 0;
    const off_t before = ::lseek(fd, 0, SEEK_END);
    int error = 0;
    if (!WriteAll(fd, line, error)) {
        why = ErrorText(error);
        if (before >= 0 && ::ftruncate(fd, before) == 0)
            ::fsync(fd);
        result = -1;
    } else if (::fsync(fd) != 0) {
        why = ErrorText(errno);
        result = -1;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (result == 0 && !existed)
        FlushFolderOf(path);
    return result;
#endif
}

std::string ComputerName() {
    return QSysInfo::machineHostName().toStdString();
}

std::string UtcTimestamp() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}
