// The program as a package installs it: its folder is current after start-up but not the user's
// to write into, and the serial devices belong to a group the user may not be in.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "sensor/eeprom.h"
#include "sensor/link.h"
#include "gui/panels.h"
#include "platform/files.h"
#include "platform/serial.h"
#include "platform/testseam.h"
#include "platform/ui.h"
#include "tests/support/app_fixture.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> FilesIn(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) found.push_back(entry.path());
    return found;
}

}  // namespace

// Start-up has made the program's folder current; the test puts a folder of its own in its place
// and a home folder of its own in HOME, so that the documents folder is known.
class InstalledFolderTest : public AppTest {
  protected:
    void SetUp() override {
        const char* home = std::getenv("HOME");
        oldHome_ = home != nullptr ? std::optional<std::string>(home) : std::nullopt;
        oldDir_ = fs::current_path();
    }
    // Runs after each row of a table as well as at the end.
    void TearDown() override {
        std::error_code ignored;
        if (!programDir_.empty())
            fs::permissions(programDir_, fs::perms::owner_all, ignored);
        programDir_.clear();
        fs::current_path(oldDir_, ignored);
        if (oldHome_) {
            setenv("HOME", oldHome_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        AppTest::TearDown();
    }
    // Makes the program's folder current with the given mode, and a fresh home folder.
    void InstallAt(fs::perms mode) {
        programDir_ = Dir() / "opt" / "tessmark";
        fs::create_directories(programDir_);
        fs::create_directories(Dir() / "home");
        setenv("HOME", (Dir() / "home").c_str(), 1);
        fs::permissions(programDir_, mode);
        ASSERT_EQ(SetDir(programDir_.string()), 0);
    }
    fs::path Documents() const { return Dir() / "home" / "Documents"; }

    fs::path programDir_;

  private:
    std::optional<std::string> oldHome_;
    fs::path oldDir_;
};

// Every command that shows a file pop-up, with the name it proposes; accepting that name must put
// the file into the folder the pop-up started in.
TEST_F(InstalledFolderTest, PopUpsStartInDocumentsWhenTheProgramFolderIsReadOnly) {
    static const struct {
        const char* what;
        fs::perms mode;
        bool wantDocuments;
    } rows[] = {
        {.what = "installed: read-only program folder",
         .mode = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
         .wantDocuments = true},
        {.what = "build folder: writable", .mode = fs::perms::owner_all, .wantDocuments = false},
    };
    static const struct {
        const char* what;
        int panel;  // 0: FWUDP, 1: INIFILEP
        int control;
        const char* name;  // the name the pop-up proposes, accepted as it stands
        bool writes;       // a file of that name is made
    } commands[] = {
        {.what = "read-out",
         .panel = 0,
         .control = FWUDP_READEEPROM,
         .name = BACKUP_DEFAULT_NAME,
         .writes = true},
        {.what = "job save",
         .panel = 1,
         .control = INIFILEP_SAVE,
         .name = "IniFile.ini",
         .writes = true},
        {.what = "job load",
         .panel = 0,
         .control = FWUDP_LOADJOB,
         .name = "IniFile.ini",
         .writes = false},
        {.what = "editor load",
         .panel = 1,
         .control = INIFILEP_LOAD,
         .name = "IniFile.ini",
         .writes = false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StartApp();
        InstallAt(row.mode);
        const fs::path want = row.wantDocuments ? Documents() : programDir_;
        for (const auto& command : commands) {
            SCOPED_TRACE(command.what);
            testseam::TakePopups();
            testseam::QueueFileSelect(command.writes ? 2 : 0, command.name);
            Commit(command.panel == 0 ? FWUDP : INIFILEP, command.control);
            const auto popups = testseam::TakePopups();
            ASSERT_FALSE(popups.empty());
            EXPECT_EQ(popups.front().kind, "file");
            EXPECT_EQ(popups.front().text, command.name);
            EXPECT_EQ(fs::path(popups.front().folder), want);
            if (command.writes) {
                EXPECT_TRUE(fs::is_regular_file(want / command.name));
            }
        }
        if (row.wantDocuments) {
            EXPECT_EQ(BackupPath, (Documents() / BACKUP_DEFAULT_NAME).string());
            EepromCells read{};
            std::string why;
            EXPECT_TRUE(ParseBackupText(ReadFile(BackupPath), read, why)) << why;
            EXPECT_EQ(read, sensor->eeprom());
            EXPECT_EQ(FilesIn(programDir_), std::vector<fs::path>{});
        }
        TearDown();
    }
}

TEST_F(InstalledFolderTest, DocumentsFolderIsMadeWhenMissing) {
    StartApp({}, 10.0, /*withSensor=*/false);
    InstallAt(fs::perms::owner_read | fs::perms::owner_exec);
    ASSERT_FALSE(fs::exists(Documents()));
    EXPECT_EQ(fs::path(WorkingFolder()), Documents());
    EXPECT_TRUE(fs::is_directory(Documents()));
}

// The line after "Cannot open port" when the system refused the device to this user, and none
// when the port was only busy or not there.
class AccessHintTest : public AppTest {};

TEST_F(AccessHintTest, RefusedPortTellsHowToGetAccess) {
    enum class Port { Refused, HeldElsewhere, Missing };
    static const struct {
        const char* what;
        Port port;
        const char* group;  // the group that owns the refused device
        const char* wantOpenLine;
        const char* wantGroup;  // nullptr: no hint
    } rows[] = {
        {.what = "refused, group dialout",
         .port = Port::Refused,
         .group = "dialout",
         .wantOpenLine = "Cannot open port\n",
         .wantGroup = "dialout"},
        {.what = "refused, the device's own group",
         .port = Port::Refused,
         .group = "uucp",
         .wantOpenLine = "Cannot open port\n",
         .wantGroup = "uucp"},
        {.what = "refused, group unknown",
         .port = Port::Refused,
         .group = "",
         .wantOpenLine = "Cannot open port\n",
         .wantGroup = "dialout"},
        {.what = "busy: another port holds the device",
         .port = Port::HeldElsewhere,
         .group = "",
         .wantOpenLine = "Cannot open port\n",
         .wantGroup = nullptr},
        {.what = "no device",
         .port = Port::Missing,
         .group = "",
         .wantOpenLine = "No serial port found\n",
         .wantGroup = nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StartApp({}, 10.0, /*withSensor=*/row.port != Port::Missing);
        std::string device;
        for (const PortEntry& entry : ListComPorts()) {
            if (entry.number == 1)
                device = entry.device;
        }
        ASSERT_FALSE(device.empty());
        switch (row.port) {
            case Port::Refused:
                testseam::RefuseNextOpen(row.group);
                break;
            case Port::HeldElsewhere:
                // Port 1 is closed first, so that the other number gets the device.
                CloseCom(1);
                ASSERT_EQ(OpenComConfig(2, device, 19200, 0, 8, 1, 4096, 4096), 0);
                break;
            case Port::Missing:
                break;
        }
        MarkLog();
        Commit(FWUDP, FWUDP_CONNECT);
        std::string want = row.wantOpenLine;
        if (row.wantGroup != nullptr) {
            want += "Access to " + device + " is not permitted: add the user to group " +
                    row.wantGroup + " (sudo adduser $USER " + row.wantGroup +
                    ") and log in again.\n";
        }
        want += "CONNECTION FAILURE \n";
        EXPECT_EQ(NewLog(), want);
        // The next open that works leaves no refusal behind.
        CloseCom(2);
        std::string refusedDevice;
        std::string refusedGroup;
        if (row.port != Port::Missing) {
            MarkLog();
            Commit(FWUDP, FWUDP_CONNECT);
            EXPECT_EQ(NewLog().find("CONNECTION FAILURE"), std::string::npos);
            EXPECT_FALSE(OpenRefusedAccess(refusedDevice, refusedGroup));
        }
        TearDown();
    }
}

// The refusal as the system gives it: a pseudo-terminal owned by root and group dialout, mode 0660,
// opened by user nobody. The tests run as root, whom no permission bits refuse, so the open runs in
// a child process that has given up root first.
TEST(AccessRefusedBySystem, OpenNamesTheDeviceAndItsGroup) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to open as another user";
    const group* dialout = getgrnam("dialout");
    if (dialout == nullptr)
        GTEST_SKIP() << "no group dialout on this system";
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    ASSERT_EQ(chown(slave.c_str(), 0, dialout->gr_gid), 0);

    static const struct {
        const char* what;
        mode_t mode;
        bool asNobody;
        int wantResult;
        bool wantRefused;
    } rows[] = {
        {.what = "nobody, mode 0660",
         .mode = 0660,
         .asNobody = true,
         .wantResult = COM_CANNOT_OPEN,
         .wantRefused = true},
        {.what = "nobody, mode 0666",
         .mode = 0666,
         .asNobody = true,
         .wantResult = 0,
         .wantRefused = false},
        {.what = "root, mode 0660",
         .mode = 0660,
         .asNobody = false,
         .wantResult = 0,
         .wantRefused = false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(chmod(slave.c_str(), row.mode), 0);
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            if (row.asNobody &&
                (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
                _exit(3);
            }
            const int result = OpenComConfig(7, slave, 19200, 0, 8, 1, 4096, 4096);
            std::string device;
            std::string groupName;
            const bool refused = OpenRefusedAccess(device, groupName);
            const std::string report = std::to_string(result) + "|" + (refused ? "1" : "0") + "|" +
                                       device + "|" + groupName;
            const ssize_t written = write(pipeFds[1], report.data(), report.size());
            _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 4);
        }
        close(pipeFds[1]);
        std::string report;
        char buffer[512];
        for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            report.append(buffer, n);
        close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        const std::string want = row.wantRefused
                                     ? std::to_string(row.wantResult) + "|1|" + slave + "|dialout"
                                     : std::to_string(row.wantResult) + "|0||";
        EXPECT_EQ(report, want);
    }
    close(master);
}
