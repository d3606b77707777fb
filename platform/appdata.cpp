#include "platform/appdata.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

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

#include "platform/testseam.h"

namespace {

std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

// "call: reason", the reason in the system's own words.
std::string CallFailed(const char* call, int error) {
    return std::string(call) + ": " + ErrorText(error);
}

// Owns a file descriptor. On POSIX, closing it also drops the flock taken on it: it is the only
// descriptor of its open file description (O_CLOEXEC, never duplicated).
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
#ifdef _WIN32
            ::_close(fd_);
#else
            ::close(fd_);
#endif
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const {
        return fd_;
    }

  private:
    int fd_;
};

// Between two tries at a lock that another process holds: short against kAppendLockWait, long
// enough not to keep a core busy.
constexpr std::chrono::milliseconds kLockRetryPause{20};

void SleepBeforeNextTry() {
    std::this_thread::sleep_for(kLockRetryPause);
}

// The pause between two tries at a lock: the sleep above, or what a test installs
// (testseam::SetAppendLockPause). Any thread may append, so it is read under the mutex.
std::mutex lockPauseMutex;
std::function<void()> lockPause = SleepBeforeNextTry;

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
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

// "3", "0.2": a wait in seconds, for a reason the technician reads.
std::string SecondsText(std::chrono::milliseconds wait) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(wait.count()) / 1000.0);
    return text;
}

// Takes the file's lock. A blocking flock would wait for as long as another process holds the
// lock, which may be for ever; so the lock is tried without blocking, again after each short
// pause, until `wait` has passed. An interrupting signal is no reason to give up.
bool LockWithin(int fd, std::chrono::milliseconds wait, std::string& why) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            why = CallFailed("flock", errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            why = "it is locked by another program (waited " + SecondsText(wait) + " s)";
            return false;
        }
        std::function<void()> pause;
        {
            std::lock_guard lock(lockPauseMutex);
            pause = lockPause;
        }
        pause();
    }
}

// Whether the file of `size` bytes ends inside a line: one that a crash mid-append (of a version
// that did not take half lines back) or another program left without its line break. False for
// an empty file. Read under the lock, so that no appender of ours is half-way through a line.
bool EndsInsideALine(int fd, off_t size, bool& inside, std::string& why) {
    char last = '\n';
    while (size > 0 && ::pread(fd, &last, 1, size - 1) < 0) {
        if (errno != EINTR) {
            why = CallFailed("pread", errno);
            return false;
        }
    }
    inside = last != '\n';
    return true;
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

int AppendLineDurably(const std::string& path, const std::string& line, std::string& why,
                      [[maybe_unused]] std::chrono::milliseconds lockWait) {
#ifdef _WIN32
    const std::wstring wide = QString::fromStdString(path).toStdWString();
    // Read access for the last byte; _O_APPEND still puts every write at the end.
    const FileDescriptor file(::_wopen(wide.c_str(),
                                       _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                                       _S_IREAD | _S_IWRITE));
    if (file.get() < 0) {
        why = CallFailed("_wopen", errno);
        return -1;
    }
    struct _stat64 status {};
    if (::_fstat64(file.get(), &status) != 0) {
        why = CallFailed("_fstat64", errno);
        return -1;
    }
    if ((status.st_mode & _S_IFMT) != _S_IFREG) {
        why = "it is not a regular file";
        return -1;
    }
    const long long before = ::_lseeki64(file.get(), 0, SEEK_END);
    if (before < 0) {
        why = CallFailed("_lseeki64", errno);
        return -1;
    }
    // A last line without its line break must not swallow this one (see the POSIX branch).
    char last = '\n';
    if (before > 0 &&
        (::_lseeki64(file.get(), before - 1, SEEK_SET) < 0 || ::_read(file.get(), &last, 1) < 0)) {
        why = CallFailed("_read", errno);
        return -1;
    }
    const std::string bytes = last != '\n' ? "\n" + line : line;
    const int written = ::_write(file.get(), bytes.data(), static_cast<unsigned>(bytes.size()));
    if (written != static_cast<int>(bytes.size())) {
        why = written < 0 ? CallFailed("_write", errno) : "the disk is full";
        ::_chsize_s(file.get(), before);
        return -1;
    }
    if (::_commit(file.get()) != 0) {
        why = CallFailed("_commit", errno);
        return -1;
    }
    return 0;
#else
    struct stat status {};
    const bool existed = ::stat(path.c_str(), &status) == 0;
    // O_NONBLOCK: a pipe in the file's place would hold open() until a reader came; a regular file
    // ignores it. O_NOCTTY: a terminal device in its place must not become ours. Read access for
    // the last byte (EndsInsideALine); O_APPEND still puts every write at the end.
    const FileDescriptor file(
        ::open(path.c_str(),
               O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (file.get() < 0) {
        // ENXIO comes from a socket, or from a device without its driver.
        why = errno == ENXIO ? "it is not a regular file (" + CallFailed("open", errno) + ")"
                             : CallFailed("open", errno);
        return -1;
    }
    if (::fstat(file.get(), &status) != 0) {
        why = CallFailed("fstat", errno);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        why = "it is not a regular file";
        return -1;
    }
    // The lock keeps other appenders out while the line goes in, and while a half-written line
    // is cut off again: cutting back to the size before must not take a line of theirs.
    if (!LockWithin(file.get(), lockWait, why))
        return -1;
    const off_t before = ::lseek(file.get(), 0, SEEK_END);
    if (before < 0) {
        why = CallFailed("lseek", errno);
        return -1;
    }
    bool inside = false;
    if (!EndsInsideALine(file.get(), before, inside, why))
        return -1;
    const std::string bytes = inside ? "\n" + line : line;
    int error = 0;
    if (!WriteAll(file.get(), bytes, error)) {
        why = CallFailed("write", error);
        if (::ftruncate(file.get(), before) == 0)
            ::fsync(file.get());
        return -1;
    }
    if (::fsync(file.get()) != 0) {
        why = CallFailed("fsync", errno);
        return -1;
    }
    if (!existed)
        FlushFolderOf(path);
    return 0;
#endif
}

namespace testseam {
void SetAppendLockPause(std::function<void()> pause) {
    std::lock_guard lock(lockPauseMutex);
    lockPause = pause ? std::move(pause) : SleepBeforeNextTry;
}
}  // namespace testseam

std::string ComputerName() {
    return QSysInfo::machineHostName().toStdString();
}

std::string UtcTimestamp() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}
