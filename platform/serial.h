// Serial port services. Every call names the port by its number. On Windows port n is "COMn"; on
// Linux the present serial devices get stable numbers (ttySk: k + 1, ttyUSBk: 33 + k, ttyACMk: 65 +
// k, others from 97 on), and the setting group "Ports" (key n, value a device path) gives any
// device, a pseudo-terminal included, port number n; a setting wins over a found device.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Result codes of OpenComConfig and the other calls.
constexpr int COM_UNKNOWN_SYSTEM_ERROR = -1;
constexpr int COM_INVALID_PORT = -2;  // port number outside 1..255
constexpr int COM_PORT_NOT_OPEN = -3;
constexpr int COM_UNKNOWN_IO_ERROR = -4;
constexpr int COM_BAD_PARAMETER = -5;  // a line setting the device does not take
constexpr int COM_NO_PORT_FOUND = -6;  // no device behind that port number
constexpr int COM_CANNOT_OPEN = -7;    // device busy or access not permitted
constexpr int COM_TIMEOUT = -99;

struct PortEntry {
    int number;
    std::string device;  // native device name, e.g. "/dev/ttyUSB0" or "COM3"
};
// Present devices and the "Ports" setting, by number. Re-reads the setting.
std::vector<PortEntry> ListComPorts();
// Test seam and settings: port `number` is the device at `path` ("" removes the override).
void SetComPortDevice(int number, const std::string& path);

// Opens the port (closing it first if open). deviceName "" = the device follows from the number.
// parity 0 = none; dataBits 5..8; stopBits 1 or 2. Queue sizes are accepted for compatibility; the
// operating system's queues are used. Returns 0 or a negative code above.
int OpenComConfig(int port, const std::string& deviceName, long baud, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int outputQueueSize);
// Whether the last OpenComConfig failed because the operating system refused this user the device
// (Linux: the user is not in the group that owns it). Then `device` is the device that was refused
// and `group` the name of the group that owns it ("" when that cannot be told). False after any
// other outcome, success included.
bool OpenRefusedAccess(std::string& device, std::string& group);
// Why the last OpenComConfig or ReconfigureCom failed, down to the system call ("open
// /dev/ttyUSB0: Device or resource busy"); "" after a success or when the system gave no reason.
std::string OpenFailureReason();
// Sets the line of the open port `port` anew without closing it, so that the lock and the
// exclusive use taken at the open hold through an operation that changes rate or mode: waits at
// most about a second beyond what the bytes handed over take on the line for them to go out (what
// is left then is dropped, as a close drops it), sets the rate and frame, and discards what was
// received. Flow control and the write time-out are kept; the caller sets them anew. Returns 0,
// COM_PORT_NOT_OPEN when the port is not open, COM_BAD_PARAMETER when the device refuses a
// setting (OpenFailureReason says why, down to the system call) and COM_UNKNOWN_IO_ERROR when the
// line has gone: then the port must be opened again.
int ReconfigureCom(int port, long baud, int parity, int dataBits, int stopBits);
// Whether port `port` is open.
bool ComIsOpen(int port);
// Closes the line and sets the driver back as the open found it (the terminal settings, the
// low-latency flag, the exclusive use). Harmless when the port is not open.
int CloseCom(int port);
// Limits how long one write may block waiting for room in the output queue.
int SetComTime(int port, double seconds);
// Hardware (CTS/RTS) handshake on (1) or off (0).
int SetCTSMode(int port, int mode);
// XON/XOFF: 1 = sending pauses on XOFF and resumes on XON; 0 = none. On Linux the program itself
// acts on the XOFF and XON it receives (they are taken out of the input), whether or not the kernel
// and the adapter would, and ComWrt keeps within 64 bytes of the line (see serial_posix.cpp); on
// Windows the driver's XON/XOFF does it.
int SetXMode(int port, int mode);
int FlushInQ(int port);
int FlushOutQ(int port);
// Queues `count` bytes and hands them to the device, waiting while the output queue is full (with
// XON/XOFF on Linux: while the line has not carried what was handed over before, or the other side
// holds it with XOFF), at most the SetComTime limit. Returns the number of bytes handed over (fewer
// on time-out), or a negative code when the port is not open or the device failed.
int ComWrt(int port, std::span<const std::uint8_t> bytes, int count);
int ComWrt(int port, const std::string& text);
// Count of received bytes waiting. Returns at once when bytes arrived since the last call;
// otherwise it may block up to about a millisecond for incoming bytes, so that wait loops do not
// spin. Negative code when the port is not open or the device failed (a pulled USB adapter).
int GetInQLen(int port);
// As GetInQLen, but when nothing new has arrived it blocks up to `seconds` of Timer() time (at
// least about a millisecond, at most a second of real time); a byte that arrives ends the wait at
// once. For a loop that waits for a reply: it wakes for the reply, not every millisecond.
int AwaitInQLen(int port, double seconds);
// As AwaitInQLen, for a reply of `want` bytes: returns when `want` bytes are waiting or `seconds`
// have passed (as it found them when the port fails). Once part of the reply is in, it sleeps
// through most of the time the rest takes at the port's rate instead of waking for each byte.
int AwaitInQLenFor(int port, int want, double seconds);
// Takes up to `count` waiting bytes (never more than the buffer holds) without waiting. Returns the
// number taken or a negative code.
int ComRd(int port, std::span<std::uint8_t> buffer, int count);
// As ComRd, but stops after a byte equal to `terminator` (which is stored). Returns the count
// stored.
int ComRdTerm(int port, std::span<std::uint8_t> buffer, int count, int terminator);
// Bytes handed to the port but not yet sent (as far as the platform can tell).
int GetOutQLen(int port);
// Bytes handed to ports (ComWrt) and taken from them (ComRd, ComRdTerm) since the program started,
// all ports together: what a transfer rate is shown from.
long long ComBytesMoved();
