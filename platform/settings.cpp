#include "platform/settings.h"

#include <QSettings>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#endif

namespace {

#ifndef _WIN32
// The settings hold the access password's hash, so the file is its owner's alone, from the moment
// it exists: a missing file is created empty with mode 0600 before QSettings writes it, and an
// existing one is tightened first. QSettings replaces the file through a temporary that takes over
// the permissions of the file it replaces, so its write keeps the mode. Returns false when the file
// cannot be made owner-only.
bool KeepOwnerOnly(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        return ::close(fd) == 0;
    if (errno != EEXIST)
        return false;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    const mode_t wider = status.st_mode & 07777 & ~static_cast<mode_t>(0600);
    return wider == 0 || ::chmod(path.c_str(), status.st_mode & 0600) == 0;
}
#endif

}  // namespace

std::string GetSetting(const std::string& key, const std::string& fallback) {
    QSettings settings(QStringLiteral("TessmarkV40"), QStringLiteral("TessmarkV40"));
    const QVariant value = settings.value(QString::fromStdString(key));
    return value.isValid() ? value.toString().toStdString() : fallback;
}

int PutSetting(const std::string& key, const std::string& value) {
    QSettings settings(QStringLiteral("TessmarkV40"), QStringLiteral("TessmarkV40"));
#ifndef _WIN32
    if (!KeepOwnerOnly(settings.fileName().toStdString()))
        return -1;
#endif
    settings.setValue(QString::fromStdString(key), QString::fromStdString(value));
    settings.sync();
    return settings.status() == QSettings::NoError ? 0 : -1;
}
