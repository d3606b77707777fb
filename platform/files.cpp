/*
 * Offers folder lookup, a write check and text reading as plain functions that report by return
 * value. Paths handed to std::filesystem go through u8path, so they are taken as UTF-8, and its
 * calls fill an error_code instead of throwing. Open text files sit in one table keyed by integer
 * handle: OpenFile adds the entry, ReadLine works on its stream and CloseFile erases it. That
 * table has no lock of its own.
 */
#include "platform/files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

struct TextFile {
    std::ifstream in;
};
std::map<int, std::unique_ptr<TextFile>> openFiles;
// Counts up and is not turned back by CloseFile, so a handle kept after closing finds no entry and
// ReadLine answers -1.
int nextHandle = 1;

}  // namespace

int GetProjectDir(std::string& dir) {
    dir = QDir::toNativeSeparators(QCoreApplication::applicationDirPath()).toStdString();
    return 0;
}

int SetDir(const std::string& dir) {
    std::error_code ec;
    fs::current_path(fs::u8path(dir), ec);
    return ec ? -1 : 0;
}

bool FolderWritable(const std::string& dir) {
#ifdef _WIN32
    const QFileInfo info(QString::fromStdString(dir));
    return info.isDir() && info.isWritable();
#else
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Making a file in a folder takes search permission as well as write permission.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return false;
    // access() never refuses the superuser; the mode still says whether the folder is meant to be
    // written.
    return ::geteuid() != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
#endif
}

std::string WorkingFolder() {
    const QString current = QDir::currentPath();
    if (FolderWritable(current.toStdString()))
        return QDir::toNativeSeparators(current).toStdString();
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty() || !QDir().mkpath(documents))
        documents = QDir::homePath();
    return QDir::toNativeSeparators(documents).toStdString();
}

int GetFileInfo(const std::string& path, long long& size) {
    std::error_code ec;
    const fs::path p = fs::u8path(path);
    const fs::file_status status = fs::status(p, ec);
    // A missing path can set ec too; the type tells it (0) from a real failure such as a folder
    // that may not be searched (-1).
    if (ec)
        return status.type() == fs::file_type::not_found ? 0 : -1;
    if (!fs::is_regular_file(status))
        return 0;
    // The file can vanish after the status call; ec then turns the answer into -1.
    size = static_cast<long long>(fs::file_size(p, ec));
    return ec ? -1 : 1;
}

int OpenFile(const std::string& path) {
    auto file = std::make_unique<TextFile>();
    // Binary mode keeps Windows from translating CR LF, so ReadLine sees the bytes as stored.
    file->in.open(fs::u8path(path), std::ios::binary);
    if (!file->in.is_open())
        return -1;
    const int handle = nextHandle++;
    openFiles[handle] = std::move(file);
    return handle;
}

int ReadLine(int handle, std::string& line, int maxChars) {
    line.clear();
    auto it = openFiles.find(handle);
    if (it == openFiles.end())
        return -1;
    std::ifstream& in = it->second->in;
    if (in.bad())
        return -1;
    // Looked at before reading, so a last line without a line end still returns its count and the
    // call after it gives READLINE_EOF.
    if (in.peek() == std::char_traits<char>::eof())
        return in.bad() ? -1 : READLINE_EOF;
    // With maxChars 4, "abcdef" comes back as "abcd" (4) and then "ef" (2). maxChars must be at
    // least 1, or a line with text would not advance.
    while (static_cast<int>(line.size()) < maxChars) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof())
            break;
        if (c == '\n')
            return static_cast<int>(line.size());
        if (c == '\r') {
            if (in.peek() == '\n')
                in.get();
            return static_cast<int>(line.size());
        }
        line.push_back(static_cast<char>(c));
    }
    if (in.bad())
        return -1;
    // A line longer than maxChars: the rest comes with the next call. A line end right after the
    // limit belongs to this line.
    const int next = in.peek();
    // With maxChars 4, "abcd" and its LF are used up together; left behind, the LF would read as
    // an extra empty line.
    if (next == '\n') {
        in.get();
    } else if (next == '\r') {
        in.get();
        if (in.peek() == '\n')
            in.get();
    }
    return static_cast<int>(line.size());
}

int CloseFile(int handle) {
    // Erasing the entry destroys the stream, which closes the file.
    return openFiles.erase(handle) == 1 ? 0 : -1;
}

void KeepStandardStreamsOpen() {
#ifndef _WIN32
    // Goes upward, so the lower numbers are already taken when open() picks the lowest free one.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            // The lowest free number is the closed stream's own.
            const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
#endif
}
