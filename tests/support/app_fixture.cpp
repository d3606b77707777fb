#include "tests/support/app_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/startup.h"
#include "com232/com232.h"
#include "gui/panels.h"
#include "platform/serial.h"
#include "platform/serial_seam.h"
#include "platform/testseam.h"
#include "platform/timer.h"
#include "platform/ui.h"
#include "tests/support/program_clock.h"

namespace fs = std::filesystem;

namespace {

void PrepareEnvironment() {
    static bool done = false;
    if (done)
        return;
    done = true;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The program's settings go to a folder of the tests, never to a technician's real settings;
    // it goes with the process.
    static const tmtest::ScratchDir config("tm-test-config");
    setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
}

}  // namespace

void AppTest::StartApp(sim::Options options, double clockSpeed, bool withSensor) {
    PrepareEnvironment();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : leaf) {
        if (c == '/' || c == '<' || c == '>' || c == ' ')
            c = '_';
    }
    dir_ = tmtest::ScratchDir("tm-test-" + leaf.substr(0, 100));
    // Each test has a service record of its own: an update one test leaves unfinished must not
    // be offered to the next.
    dataHome_ = tmtest::ScratchDir("tm-data");
    setenv("XDG_DATA_HOME", dataHome_.Path().c_str(), 1);

    testseam::SetClockSpeed(clockSpeed);
    clockSpeed_ = clockSpeed;
    testseam::QueuePopups(true);
    testseam::ResetDirHistory();
    if (withSensor) {
        PlugInSensor(std::move(options));
        // The program's clock waits for a starved simulator: a busy machine must not turn into
        // a reply that came "too late". So does it while bytes are still on their way through the
        // pty, either way, and while the loader's XOFF has not reached the program's writer.
        testseam::SetClockHold([this](double now) { return sensor && sensor->behind(now); });
    } else {
        SetComPortDevice(1, (dir_ / "no-such-device").string());
    }
    static int argc = 1;
    static char name[] = "TessmarkV40";
    static char* argv[] = {name, nullptr};
    ASSERT_EQ(StartUp(argc, argv, TM_RESOURCE_FILE), 0);
    mark_ = 0;
}

void AppTest::PlugInSensor(sim::Options options) {
    options.clockSpeed = clockSpeed_;
    tmtest::KeepOnProgramClock(options);
    // Port 1 names a link that goes with the sensor's line: when a planted fault pulls it, a
    // pseudo-terminal that another test opens under the same number is not reached.
    if (options.linkPath.empty()) {
        linkDir_ = tmtest::ScratchDir("tm-link");
        options.linkPath = (linkDir_ / "sensor").string();
    }
    sensor.reset();
    sensor = std::make_unique<sim::SimSensor>(options);
    SetComPortDevice(1, options.linkPath);
}

void AppTest::TearDown() {
    testseam::DropEventsWaiting();
    if (MAINP != 0)
        ShutDown();
    testseam::SetClockHold(nullptr);
    sensor.reset();
    SetComPortDevice(1, "");
    testseam::SetClockSpeed(1.0);
    testseam::QueuePopups(false);
    dir_.Remove();
    linkDir_.Remove();
}

std::string AppTest::Log() const {
    return StatusLogText();
}

std::string AppTest::NewLog() {
    const std::string all = StatusLogText();
    const std::string fresh = mark_ <= all.size() ? all.substr(mark_) : all;
    mark_ = all.size();
    return fresh;
}

void AppTest::MarkLog() {
    mark_ = StatusLogText().size();
}

void AppTest::Commit(int panel, int control) {
    testseam::RaiseEvent(panel, control, EVENT_COMMIT);
}

void AppTest::RightClick(int panel, int control) {
    testseam::RaiseEvent(panel, control, EVENT_RIGHT_CLICK);
}
