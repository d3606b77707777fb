#include "com232/com232.h"

#include <algorithm>
#include <chrono>

#include "com232/frames.h"
#include "platform/serial.h"
#include "platform/timer.h"

SensorLinkState SensorLink{};

long BaudForIndex(std::uint16_t baudIndex) {
    switch (baudIndex) {
        case 0:
            return 9600;
        case 1:
            return 19200;
        case 2:
            return 38400;
        case 3:
            return 57600;
        case 4:
            return 115200;
        default:
            return 19200;
    }
}

std::string OpenErrorText(int code) {
    switch (code) {
        case -1:
            return "Unknown system error";
        case -2:
            return "Invalid port number";
        case -3:
            return "Port is not open";
        case -4:
            return "Unknown I/0 error";
        case -6:
            return "No serial port found";
        case -7:
            return "Cannot open port";
        case -99:
            return "Timeout";
        default:
            return "RS-232 error!";
    }
}

namespace {

int OpenPort(long baud, double timeout, int xMode) {
    const int port = SensorLink.portNumber;
    // An open port changes rate and mode in place: a close would let the lock and the exclusive
    // use go, and another program waiting for the device (a terminal, a modem prober) could take
    // it between the close and the open, in the middle of an update. Only a line that has gone is
    // opened anew (an adapter plugged back in is a new device file).
    int result = ReconfigureCom(port, baud, 0, 8, 1);
    if (result == COM_PORT_NOT_OPEN || result == COM_UNKNOWN_IO_ERROR)
        result = OpenComConfig(port, "", baud, 0, 8, 1, COM_QUEUE_BYTES, COM_QUEUE_BYTES);
    if (result == 0) {
        SetComTime(port, timeout);
        FlushInQ(port);
        FlushOutQ(port);
        if (SetCTSMode(port, 0) != 0 || SetXMode(port, xMode) != 0)
            result = COM_BAD_PARAMETER;
    }
    SensorLink.openResult = static_cast<std::int16_t>(result);
    return result;
}

}  // namespace

int OpenSensorPort() {
    return OpenPort(BaudForIndex(SensorLink.baudIndex), SENSOR_TIMEOUT_S, 0);
}

int OpenLoaderPort() {
    return OpenPort(LOADER_BAUD, LOADER_TIMEOUT_S, 1);
}

void CloseSensorPort() {
    CloseCom(SensorLink.portNumber);
}

void FlushSensorPort() {
    FlushInQ(SensorLink.portNumber);
    FlushOutQ(SensorLink.portNumber);
}

int SendText(const std::string& text) {
    return ComWrt(SensorLink.portNumber, text);
}

int BytesWaitingNow() {
    return GetInQLen(SensorLink.portNumber);
}

int TakeText(std::span<std::uint8_t> buffer, int count, int terminator) {
    return ComRdTerm(SensorLink.portNumber, buffer, count, terminator);
}

long long LineBytesMoved() {
    return ComBytesMoved();
}

std::vector<PortInfo> SerialPorts() {
    std::vector<PortInfo> ports;
    for (const PortEntry& entry : ListComPorts()) ports.push_back({entry.number, entry.device});
    return ports;
}

std::string DeviceOfPort(int number) {
    for (const PortEntry& entry : ListComPorts()) {
        if (entry.number == number)
            return entry.device;
    }
    return "";
}

void NamePortDevice(int number, const std::string& path) {
    SetComPortDevice(number, path);
}

std::string WhyOpenFailed() {
    return OpenFailureReason();
}

std::string PortFailureText(int code) {
    const std::string why = OpenFailureReason();
    return OpenErrorText(code) + (why.empty() ? "" : " (" + why + ")");
}

bool OpenWasRefusedAccess(std::string& device, std::string& group) {
    return OpenRefusedAccess(device, group);
}

namespace {

// Longest wait for reply bytes between two rounds of event processing: the buttons answer
// within this, which a person cannot tell from at once.
constexpr double REPLY_EVENT_SLICE_S = 0.01;

// When a reply wait last let events run, in real time: it is about how soon a click is seen.
std::chrono::steady_clock::time_point EventsSeenAt;

bool EventsDue() {
    return std::chrono::steady_clock::now() - EventsSeenAt >=
           std::chrono::duration<double>(REPLY_EVENT_SLICE_S);
}

bool IsReplyHeader(std::uint16_t header) {
    return header == REPLY_HEADER || header == FRAME_HEADER;
}

}  // namespace

int SendFrame() {
    return ComWrt(SensorLink.portNumber, TransmitBuffer, 2 * FrameWords);
}

int AwaitReply(double limitS, const std::function<void()>& letEventsRun) {
    const double start = Timer();
    do {
        // Events are seen when the wait starts and then once a slice, unless a wait saw them less
        // than a slice ago: a read-out at 115200 baud comes here every 6 ms, and each round costs
        // as much as a small frame.
        if (letEventsRun && EventsDue()) {
            letEventsRun();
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

bool ReplyEchoesRequest(std::int32_t n) {
    const std::uint16_t header =
        static_cast<std::uint16_t>(256 * ReceiveBuffer[0] + ReceiveBuffer[1]);
    if (!IsReplyHeader(header))
        return false;
    // Only the frame's words can be echoed; a count far out of range must not overflow 2 n.
    const std::int32_t words = std::clamp<std::int32_t>(n, 0, FRAME_WORDS);
    const std::int32_t lastByte = 2 * words - 1;
    for (std::int32_t i = 2; i <= lastByte; ++i) {
        if (ReceiveBuffer[i] != TransmitBuffer[i])
            return false;
    }
    return true;
}

bool ReplyAnswersRead() {
    return IsReplyHeader(ReplyWords[0]) && ReplyWords[1] == CMD_READ_CELLS;
}

bool ReplyAcknowledgesRestart() {
    const std::uint16_t header = ReplyWords[0];
    // The restart acknowledgement may also come with a header of 0x0000.
    return (IsReplyHeader(header) || header == 0x0000) && ReplyWords[1] == CMD_RESTART &&
           ReplyWords[2] == RESTART_ACK;
}
