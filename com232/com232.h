// The serial port to the sensor and its two modes.
//
// Sensor mode (OpenSensorPort): the application firmware's rate chosen by baudIndex, 2.0 s
// time-out, no XON/XOFF. Loader mode (OpenLoaderPort): 115200 baud, 60.0 s time-out, XON/XOFF on.
// Both use 8 data bits, no parity, 1 stop bit, queues of 4096 bytes and no hardware handshake, and
// return the result (also kept in openResult): 0 or a negative code. When the port is open they
// set the new mode on the open line (what was sent goes out first, what was received is
// discarded), so that the device stays locked and in exclusive use from an operation's first byte
// to its last; a port that is not open, or whose line has gone, is opened. A connect of its own
// (CloseSensorPort first) opens anew. Callers log a failure as one line (OpenErrorText); an
// operation that cannot set the port fails with PortFailureText.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

struct SensorLinkState {
    std::uint16_t portNumber;  // port given to every serial call; 1 at start-up, then control 3
    std::uint16_t baudIndex;   // index into the baud table; from control 4 at each connect
    std::int16_t openResult;   // result of the last open: 0 or a negative code
};
extern SensorLinkState SensorLink;

constexpr long LOADER_BAUD = 115200;
constexpr int COM_QUEUE_BYTES = 4096;
constexpr double SENSOR_TIMEOUT_S = 2.0;
constexpr double LOADER_TIMEOUT_S = 60.0;

// Baud rate for a baud index: 0 9600, 1 19200, 2 38400, 3 57600, 4 115200, anything else 19200.
long BaudForIndex(std::uint16_t baudIndex);
// The status-log text for an open error code (without the line break).
std::string OpenErrorText(int code);

int OpenSensorPort();
int OpenLoaderPort();

// ---- The sensor's port (SensorLink.portNumber): the only way to it above this folder ----------
//
// Each call passes on the serial layer's result: a count, or a negative code when the port is not
// open or its line has gone.

// Closes the port; harmless when it is not open.
void CloseSensorPort();
// Empties the input queue, then the output queue.
void FlushSensorPort();
// Writes `bytes` (a record line, say); returns the count written. A count short of the whole
// means the line held XOFF past the time-out or has gone.
int SendText(const std::string& text);
// Bytes received and waiting now.
int BytesWaitingNow();
// Reads up to `count` waiting bytes into `buffer`, stopping after `terminator`; returns the count.
int TakeText(std::span<std::uint8_t> buffer, int count, int terminator);
// Bytes moved on any line since the start, both ways (for the transfer rate).
long long LineBytesMoved();

struct PortInfo {
    int number;
    std::string device;  // native device name, e.g. "/dev/ttyUSB0" or "COM3"
};
// Present devices and the "Ports" setting, by number.
std::vector<PortInfo> SerialPorts();
// The device of port `number`, "" when none.
std::string DeviceOfPort(int number);
// Port `number` is the device at `path` for this process ("" removes it).
void NamePortDevice(int number, const std::string& path);
// Why the last open failed, down to the system call ("open /dev/ttyUSB0: Device or resource
// busy"); "" after a success or when the system gave no reason.
std::string WhyOpenFailed();
// OpenErrorText of `code` with the system's reason of the last open or mode change in brackets:
// "RS-232 error! (tcsetattr 115200 baud: Invalid argument)".
std::string PortFailureText(int code);
// Whether the last open failed because the system refused this user the device; then `device` and
// the `group` that owns it ("" when that cannot be told).
bool OpenWasRefusedAccess(std::string& device, std::string& group);

// ---- The frame exchange -------------------------------------------------------------------------

// Sends the frame in TransmitBuffer (2 * FrameWords bytes); returns the count written.
int SendFrame();
// The reply wait of every frame exchange: waits until a whole frame (36 bytes) is waiting or more
// than `limitS` has passed, calling `letEventsRun` (when given) on the first pass and after every
// 10 ms without a new byte (a wait ends early when bytes arrive), then takes every waiting byte
// into ReceiveBuffer, so that a stray byte or a second frame makes the count wrong. Leaves the
// count last seen in BytesWaiting (negative for a port that is not open or has gone) and returns
// the count taken.
int AwaitReply(double limitS, const std::function<void()>& letEventsRun);
// Whether the reply in ReceiveBuffer (exactly 36 bytes taken) carries an echo header (byte 0 0x00,
// byte 1 REPLY_HEADER's or FRAME_HEADER's low byte) and repeats bytes 2 .. 2n-1 of the request
// (none for n below 2, at most up to byte 35 for any larger n).
bool ReplyEchoesRequest(std::int32_t n);
// Whether the decoded reply (ReplyWords) is the answer to CMD_READ_CELLS: header 0x00AA or
// 0x0055, command word 184.
bool ReplyAnswersRead();
// Whether the decoded reply acknowledges CMD_RESTART: header 0x0055, 0x0000 or 0x00AA, command
// word 187 and RESTART_ACK in word 2.
bool ReplyAcknowledgesRestart();
