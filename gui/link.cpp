#include "gui/link.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <string>

#include "com232/com232.h"
#include "com232/frames.h"
#include "gui/panels.h"
#include "gui/record.h"
#include "platform/serial.h"
#include "platform/timer.h"
#include "platform/ui.h"

std::uint16_t LinkOk = 0;
std::uint16_t UpdateGo = 0;
std::string LastIdentification;

namespace {

std::map<int, std::string> IdentificationByPort;

// Longest wait for reply bytes between two rounds of event processing: the buttons answer
// within this, which a person cannot tell from at once.
constexpr double REPLY_EVENT_SLICE_S = 0.01;

// When a reply wait last processed events, in real time: it is about how soon a click is seen.
std::chrono::steady_clock::time_point EventsSeenAt;

bool EventsDue() {
    return std::chrono::steady_clock::now() - EventsSeenAt >=
           std::chrono::duration<double>(REPLY_EVENT_SLICE_S);
}

bool IsIdentificationLength(std::int32_t count) {
    return count == 36 || count == 48 || count == 72;
}

void SendFrame() {
    ComWrt(SensorLink.portNumber, TransmitBuffer, 2 * FrameWords);
}

}  // namespace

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
    if (result == COM_CANNOT_OPEN && OpenRefusedAccess(device, group))
        AppendStatusLog(AccessHint(device, group));
}

Outcome ConnectSensor() {
    CloseCom(SensorLink.portNumber);
    int port = 0;
    int baud = 0;
    ReadLinkSelectors(port, baud);
    SensorLink.portNumber = static_cast<std::uint16_t>(port);
    SensorLink.baudIndex = static_cast<std::uint16_t>(baud);
    const int opened = OpenSensorPort();
    ReportOpenResult(opened);
    IdentifySensor();
    if (opened < 0)
        return Outcome::NoPort(OpenErrorText(opened));
    if (LastIdentification.empty())
        return Outcome::Failure("no identification from the sensor");
    return Outcome::Success();
}

std::string IdentificationSeenOn(int port) {
    const auto found = IdentificationByPort.find(port);
    return found == IdentificationByPort.end() ? "" : found->second;
}

Outcome ConnectCommand() {
    int port = 0;
    int baud = 0;
    ReadLinkSelectors(port, baud);
    ServiceRecord record(OPERATION_CONNECT, port);
    const Outcome outcome = ConnectSensor();
    record.IdentifiedAfter(LastIdentification);
    record.Finish(outcome);
    return outcome;
}

void IdentifySensor() {
    std::array<std::uint8_t, 1024> text{};
    CurrentCommand = CMD_IDENTIFY;
    BuildCommandFrame(CurrentCommand, 0, 0, 0, 0);
    FlushInQ(SensorLink.portNumber);
    FlushOutQ(SensorLink.portNumber);
    SendFrame();
    // A fixed wait: the identification has no frame of its own, so its end cannot be recognised.
    BytesWaiting = 0;
    Delay(IDENTIFY_WAIT_S);
    BytesWaiting = GetInQLen(SensorLink.portNumber);
    if (IsIdentificationLength(BytesWaiting)) {
        ComRdTerm(SensorLink.portNumber, text, BytesWaiting, 0);
        const char* chars = reinterpret_cast<const char*>(text.data());
        LastIdentification.assign(chars, strnlen(chars, text.size()));
        AppendStatusLog(LastIdentification);
        AppendStatusLog("\n");
    } else {
        LastIdentification.clear();
        AppendStatusLog(CONNECTION_FAILURE);
    }
    IdentificationByPort[SensorLink.portNumber] = LastIdentification;
}

int AwaitReply(double limitS, bool processEvents) {
    const double start = Timer();
    do {
        // Events are seen when the wait starts and then once a slice, unless a wait saw them less
        // than a slice ago: a read-out at 115200 baud comes here every 6 ms, and each round costs
        // as much as a small frame.
        if (processEvents && EventsDue()) {
            ProcessSystemEvents();
            EventsSeenAt = std::chrono::steady_clock::now();
        }
        // The wait ends when the whole reply is in, so the slice costs the reply nothing: it only
        // says how often events are seen meanwhile.
        const double left = limitS - (Timer() - start);
        BytesWaiting = AwaitInQLenFor(SensorLink.portNumber, static_cast<int>(FRAME_BYTES),
                                      std::clamp(left, 0.0, REPLY_EVENT_SLICE_S));
    } while (BytesWaiting < static_cast<std::int32_t>(FRAME_BYTES) && Timer() - start <= limitS);
    const int taken =
        BytesWaiting > 0 ? ComRd(SensorLink.portNumber, ReceiveBuffer, BytesWaiting) : 0;
    return taken > 0 ? taken : 0;
}

void ReportLinkFailure() {
    LinkOk = 0;
    UpdateGo = 0;
    AppendStatusLog(LINK_FAILURE_TEXT);
}

void AwaitEchoReply(std::int32_t n) {
    AwaitReply(ECHO_TIMEOUT_S, true);
    if (BytesWaiting != static_cast<std::int32_t>(FRAME_BYTES)) {
        ReportLinkFailure();
        return;
    }
    LinkOk = 1;
    if (ReceiveBuffer[0] != 0x00 || (ReceiveBuffer[1] != 0xAA && ReceiveBuffer[1] != 0x55))
        LinkOk = 0;
    const std::int32_t lastByte = std::min<std::int32_t>(2 * n, FRAME_BYTES) - 1;
    for (std::int32_t i = 2; i <= lastByte; ++i) {
        if (ReceiveBuffer[i] != TransmitBuffer[i])
            LinkOk = 0;
    }
    if (LinkOk == 0)
        ReportLinkFailure();
}

void RestartSensor() {
    FillTestPattern();
    LinkOk = 1;
    CurrentCommand = CMD_RESTART;
    BuildCommandFrame(CurrentCommand, 0, 0, 0, 0);
    FlushInQ(SensorLink.portNumber);
    FlushOutQ(SensorLink.portNumber);
    BytesWaiting = 0;
    SendFrame();
    // The restart exchange holds the thread: no events are processed while it waits.
    AwaitReply(RESTART_TIMEOUT_S, false);
    if (BytesWaiting != static_cast<std::int32_t>(FRAME_BYTES)) {
        // The sensor may have restarted without answering; a hardware reset brings up the loader.
        AppendStatusLog("\nCONNECTION FAILURE \n");
        AppendStatusLog("Waiting for HARDWARE RESET!");
        return;
    }
    DecodeReply();
    const std::uint16_t header = ReplyWords[0];
    if ((header == 0x0055 || header == 0x0000 || header == 0x00AA) &&
        ReplyWords[1] == CMD_RESTART && ReplyWords[2] == RESTART_ACK) {
        LinkOk = 1;
        return;
    }
    AppendStatusLog("\nCONNECTION FAILURE \n");
    AppendStatusLog("Waiting for HARDWARE RESET \n");
    LinkOk = 0;
}
