// Start-up, shutdown, the status log and the busy state of the program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/startup.h"
#include "gui/panels.h"
#include "sensor/operator.h"
#include "platform/serial.h"
#include "platform/settings.h"
#include "platform/testseam.h"
#include "platform/ui.h"
#include "tests/support/app_fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs a command with the offscreen platform and returns its exit status.
int RunProgram(const std::string& command) {
    const std::string line = "QT_QPA_PLATFORM=offscreen " + command + " >/dev/null 2>&1";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

}  // namespace

TEST(StartUpResource, UnusableResourceFileEndsWithMinusOneBeforeAnyWindow) {
    const tmtest::ScratchDir dir("tm-resource");
    WriteFile(dir / "garbage.uir", "this is not a panel file");
    WriteFile(dir / "empty.uir", "");
    // A valid Designer file that lacks the password pop-up: the last panel load fails.
    std::string partial = ReadFile(TM_RESOURCE_FILE);
    const std::size_t property = partial.find("<number>4</number>", partial.find("PASSWORDP"));
    ASSERT_NE(property, std::string::npos);
    partial.replace(property, 18, "<number>44</number>");
    WriteFile(dir / "partial.uir", partial);

    static struct {
        const char* file;
    } cases[] = {{.file = "missing.uir"},
                 {.file = "garbage.uir"},
                 {.file = "empty.uir"},
                 {.file = "partial.uir"}};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        int argc = 1;
        char name[] = "TessmarkV40";
        char* argv[] = {name, nullptr};
        const std::string path = (dir / c.file).string();
        EXPECT_EQ(StartUp(argc, argv, path.c_str()), -1);
        EXPECT_FALSE(PanelVisible(MAINP));
        EXPECT_FALSE(PanelVisible(FWUDP));
    }
}

// Without a display the window system cannot start: the program ends with -1, silently, instead
// of aborting with a core dump.
TEST(StartUpResource, NoDisplayEndsWithMinusOneSilently) {
    const fs::path exe = fs::path(TM_RESOURCE_FILE).parent_path() / "TessmarkV40";
    const std::string line =
        "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb " + exe.string() + " 2>&1";
    FILE* out = popen(line.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string printed;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) printed += buffer;
    const int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(printed, "");
}

TEST(StartUpResource, ProgramWithoutResourceFileExitsWithMinusOne) {
    // The program looks for its resource file beside the executable: a copy without it must end
    // at once with -1 (255 as a process status).
    const tmtest::ScratchDir dir("tm-exe");
    const fs::path exe = fs::path(TM_RESOURCE_FILE).parent_path() / "TessmarkV40";
    ASSERT_TRUE(fs::exists(exe));
    fs::copy_file(exe, dir / "TessmarkV40", fs::copy_options::overwrite_existing);
    EXPECT_EQ(RunProgram((dir / "TessmarkV40").string()), 255);
}

class StartUpTest : public AppTest {};

TEST_F(StartUpTest, LogStartsWithRecommendationThenIdentification) {
    StartApp();
    const std::string log = Log();
    ASSERT_EQ(log.rfind(RECOMMENDATION_LINE, 0), 0u) << log;
    const std::string rest = log.substr(std::string(RECOMMENDATION_LINE).size());
    // The identification text of the sensor, as it sent it, then a line break.
    ASSERT_EQ(rest.size(), 36u + 1u) << rest;
    EXPECT_EQ(rest.back(), '\n');
    EXPECT_NE(rest.find("TESSMARK"), std::string::npos) << rest;
}

TEST_F(StartUpTest, WithoutSerialPortTheProgramStillComesUp) {
    StartApp({}, 10.0, /*withSensor=*/false);
    EXPECT_EQ(Log(), std::string(RECOMMENDATION_LINE) + "No serial port found\n" +
                         "CONNECTION FAILURE \n");
    EXPECT_TRUE(PanelVisible(MAINP));
    EXPECT_TRUE(PanelVisible(FWUDP));
    EXPECT_FALSE(PanelVisible(INIFILEP));
    EXPECT_FALSE(PanelVisible(PASSWORDP));
}

TEST_F(StartUpTest, PageTablePresetsBothRowsToTheirIndex) {
    StartApp({}, 10.0, false);
    for (int n = 1; n <= 16; ++n) {
        int row1 = -99;
        int row2 = -99;
        GetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(n, 1), row1);
        GetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(n, 2), row2);
        EXPECT_EQ(row1, n - 1);
        EXPECT_EQ(row2, n - 1);
    }
}

TEST_F(StartUpTest, SetBusyDimsExactlyTheFiveCommandControls) {
    StartApp({}, 10.0, false);
    const int busyControls[] = {FWUDP_CONNECT, FWUDP_READEEPROM, FWUDP_SAVEEEPROM, FWUDP_LOADJOB,
                                FWUDP_ARM};
    for (int on : {1, 0}) {
        SetBusy(on);
        for (int control = 1; control <= 20; ++control) {
            int dimmed = -1;
            if (GetCtrlAttribute(FWUDP, control, ATTR_DIMMED, dimmed) != 0)
                continue;
            const bool busy = std::find(std::begin(busyControls), std::end(busyControls),
                                        control) != std::end(busyControls);
            EXPECT_EQ(dimmed, busy ? on : 0) << "control " << control << " busy " << on;
        }
    }
}

TEST_F(StartUpTest, StatusLogKeepsTextExactlyAsAppended) {
    StartApp({}, 10.0, false);
    ClearStatusLog();
    AppendStatusLog("\r\n\r\n Waiting for application S-Record.");
    AppendStatusLog(".");
    AppendStatusLog("no line break");
    AppendStatusLog("\n\n");
    EXPECT_EQ(Log(), std::string(RECOMMENDATION_LINE) +
                         "\r\n\r\n Waiting for application S-Record..no line break\n\n");
}

TEST_F(StartUpTest, ClearLeavesExactlyTheRecommendationLine) {
    StartApp({}, 10.0, false);
    ResetTextBox(FWUDP, FWUDP_STATUS, "");
    Commit(FWUDP, FWUDP_CLEAR);
    EXPECT_EQ(Log(), RECOMMENDATION_LINE);
    for (int i = 0; i < 5000; ++i)
        AppendStatusLog("line " + std::to_string(i) + " of a long log\n");
    Commit(FWUDP, FWUDP_CLEAR);
    EXPECT_EQ(Log(), RECOMMENDATION_LINE);
}

// The window is kept open all day: the log shows and copies every line as appended, but does not
// spend a paragraph of the widget on each line.
TEST_F(StartUpTest, LongLogShowsEveryLineInFewParagraphs) {
    StartApp({}, 10.0, false);
    ClearStatusLog();
    std::string expected = RECOMMENDATION_LINE;
    for (int i = 0; i < 2000; ++i) {
        const std::string line = "\nline " + std::to_string(i) + " \n";
        AppendStatusLog(line);
        expected += line;
        if (i % 100 == 0) {
            for (int dot = 0; dot < 300; ++dot) AppendStatusLog(".");
            expected.append(300, '.');
        }
    }
    AppendStatusLog("\r\n\n");
    expected += "\n\n";  // a text box shows no carriage returns
    EXPECT_EQ(testseam::CopyAllText(FWUDP, FWUDP_STATUS), expected);
    EXPECT_LT(testseam::TextBoxParagraphs(FWUDP, FWUDP_STATUS), 4000 / 16);
    ClearStatusLog();
    EXPECT_EQ(testseam::CopyAllText(FWUDP, FWUDP_STATUS), RECOMMENDATION_LINE);
}

TEST_F(StartUpTest, ClosingMainWindowEndsEventLoopWithZeroChildPanelsDoNot) {
    StartApp({}, 10.0, false);
    // Closing the child panels must not end the loop (it would return long before 150 ms);
    // closing MAINP must.
    testseam::PostEvent(FWUDP, 0, EVENT_CLOSE, 5);
    testseam::PostEvent(INIFILEP, 0, EVENT_CLOSE, 10);
    testseam::PostEvent(MAINP, 0, EVENT_CLOSE, 150);
    const auto start = std::chrono::steady_clock::now();
    const int code = RunUserInterface();
    const auto ran = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, 0);
    EXPECT_GE(ran, std::chrono::milliseconds(140));
    EXPECT_TRUE(PanelVisible(FWUDP));
    EXPECT_FALSE(PanelVisible(INIFILEP));
    EXPECT_EQ(ShutDown(), 0);
}

TEST_F(StartUpTest, PortsSettingGivesADevicePathItsOwnNumber) {
    StartApp({}, 10.0, false);
    ASSERT_EQ(PutSetting("Ports/42", "/dev/pts/does-not-matter"), 0);
    std::string device;
    for (const PortEntry& port : ListComPorts()) {
        if (port.number == 42)
            device = port.device;
    }
    PutSetting("Ports/42", "");
    EXPECT_EQ(device, "/dev/pts/does-not-matter");
}
