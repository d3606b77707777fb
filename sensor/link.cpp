#include "sensor/link.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "com232/com232.h"
#include "com232/frames.h"
#include "platform/timer.h"
#include "sensor/job.h"
#include "sensor/operator.h"
#include "sensor/record.h"
#include "sensor/unfinished.h"

std::uint16_t LinkOk = 0;
std::uint16_t UpdateGo = 0;
std::string LastIdentification;

namespace {

const std::function<void()> LetEventsRun = [] { ProcessEvents(); };

}  // namespace

bool IsIdentificationLength(std::int32_t count) {
    return count == 36 || count == 48 || count == 72;
}

std::string IdentificationText(std::span<const std::uint8_t> read) {
    const auto zero = std::find(read.begin(), read.end(), std::uint8_t{0});
    return std::string(reinterpret_cast<const char*>(read.data()),
                       static_cast<std::size_t>(zero - read.begin()));
}

std::string AccessHint(const std::string& device, const std::string& group) {
    // Serial devices belong to group dialout on Debian and its kin; a device whose group cannot be
    // told most likely does too.
    const std::string g = group.empty() ? "dialout" : group;
    return "Access to " + device + " is not permitted: add the user to group " + g +
           " (sudo adduser $USER " + g + ") and log in again.\n";
}

void ReportOpenResult(int result) {
    if (result >= 0)
        return;
    AppendStatusLog(OpenErrorText(result) + "\n");
    std::string device;
    std::string group;
    if (OpenWasRefusedAccess(device, group))
        AppendStatusLog(AccessHint(device, group));
}

Outcome PortNotSet(const std::string& mode, int code) {
    ReportOpenResult(code);
    const std::string device = DeviceOfPort(SensorLink.portNumber);
    const std::string port = "port " + std::to_string(SensorLink.portNumber) +
                             (device.empty() ? "" : " (" + device + ")");
    const std::string text = PortFailureText(code);
    AppendStatusLog("The " + port + " could not be set to " + mode + ": " + text + "\n");
    return Outcome::Failure(port + " could not be set to " + mode + ": " + text);
}

void SetStartValues() {
    FrameWords = FRAME_WORDS;
    SensorLink.portNumber = 1;
    FrameHeader = FRAME_HEADER;
    CurrentCommand = 1;
    JobReady = 0;
}

namespace {

// The connect with the port and baud index the technician chose, read once by the caller. `anew`:
// the technician's own connect, which opens the port afresh (a way out of a port in a bad state);
// any other connect keeps an open port open, so that an operation holds the line throughout.
Outcome ConnectTo(int port, int baud, bool noteUnfinished, bool anew) {
    if (anew || port != SensorLink.portNumber)
        CloseSensorPort();
    SensorLink.portNumber = static_cast<std::uint16_t>(port);
    SensorLink.baudIndex = static_cast<std::uint16_t>(baud);
    const int opened = OpenSensorPort();
    ReportOpenResult(opened);
    IdentifySensor();
    if (noteUnfinished)
        NoteUnfinishedUpdate(port, LastIdentification);
    if (opened < 0)
        return Outcome::NoPort(PortFailureText(opened));
    if (LastIdentification.empty())
        return Outcome::Failure("no identification from the sensor");
    return Outcome::Success();
}

}  // namespace

Outcome ConnectSensor(bool noteUnfinished) {
    int port = 0;
    int baud = 0;
    Op().ChosenLink(port, baud);
    return ConnectTo(port, baud, noteUnfinished, false);
}

Outcome ConnectRecorded() {
    int port = 0;
    int baud = 0;
    Op().ChosenLink(port, baud);
    ServiceRecord record(OPERATION_CONNECT, port, baud);
    const Outcome outcome = ConnectTo(port, baud, true, true);
    record.IdentifiedAfter(LastIdentification);
    record.Finish(outcome);
    return outcome;
}

void IdentifySensor() {
    std::array<std::uint8_t, 1024> text{};
    CurrentCommand = CMD_IDENTIFY;
    BuildCommandFrame(CurrentCommand, 0, 0, 0, 0);
    FlushSensorPort();
    SendFrame();
    // A fixed wait: the identification has no frame of its own, so its end cannot be recognised.
    BytesWaiting = 0;
    Delay(IDENTIFY_WAIT_S);
    BytesWaiting = BytesWaitingNow();
    if (IsIdentificationLength(BytesWaiting)) {
        const int got = TakeText(text, BytesWaiting, 0);
        LastIdentification =
            IdentificationText(std::span(text).first(static_cast<std::size_t>(std::max(got, 0))));
        AppendStatusLog(LastIdentification);
        AppendStatusLog("\n");
    } else {
        LastIdentification.clear();
        AppendStatusLog(CONNECTION_FAILURE);
    }
    NoteIdentification(SensorLink.portNumber, LastIdentification);
}

namespace {

std::string TakeIdentification(int count) {
    std::array<std::uint8_t, 1024> text{};
    const int got = TakeText(text, count, 0);
    return IdentificationText(std::span(text).first(static_cast<std::size_t>(std::max(got, 0))));
}

}  // namespace

std::string CheckIdentification(bool* answered) {
    CurrentCommand = CMD_IDENTIFY;
    BuildCommandFrame(CurrentCommand, 0, 0, 0, 0);
    FlushSensorPort();
    SendFrame();
    // The whole second, as for the technician's connect: a sensor may pause within its text, and
    // the end of a text taken early would arrive into whatever comes next.
    Delay(IDENTIFY_WAIT_S);
    const int count = BytesWaitingNow();
    std::string text = IsIdentificationLength(count) ? TakeIdentification(count) : "";
    if (answered != nullptr)
        *answered = count > 0;
    FlushSensorPort();
    return text;
}

void ReportLinkFailure() {
    LinkOk = 0;
    UpdateGo = 0;
    AppendStatusLog(LINK_FAILURE_TEXT);
}

void AwaitEchoReply(std::int32_t n) {
    AwaitReply(ECHO_TIMEOUT_S, LetEventsRun);
    if (BytesWaiting != static_cast<std::int32_t>(FRAME_BYTES)) {
        ReportLinkFailure();
        return;
    }
    LinkOk = ReplyEchoesRequest(n) ? 1 : 0;
    if (LinkOk == 0)
        ReportLinkFailure();
}

void RestartSensor() {
    FillTestPattern();
    LinkOk = 1;
    CurrentCommand = CMD_RESTART;
    BuildCommandFrame(CurrentCommand, 0, 0, 0, 0);
    FlushSensorPort();
    BytesWaiting = 0;
    SendFrame();
    // The restart exchange holds the thread: no events are processed while it waits.
    AwaitReply(RESTART_TIMEOUT_S, nullptr);
    if (BytesWaiting != static_cast<std::int32_t>(FRAME_BYTES)) {
        // The sensor may have restarted without answering; a hardware reset brings up the loader.
        AppendStatusLog("\nCONNECTION FAILURE \n");
        AppendStatusLog("Waiting for HARDWARE RESET!");
        return;
    }
    DecodeReply();
    if (ReplyAcknowledgesRestart()) {
        LinkOk = 1;
        return;
    }
    AppendStatusLog("\nCONNECTION FAILURE \n");
    AppendStatusLog("Waiting for HARDWARE RESET \n");
    LinkOk = 0;
}
