// Test seams of the POSIX serial lines: the system calls through which an opened line asks its
// driver for low latency, sets its terminal settings and asks for its output count. The real
// program never calls these.
#pragma once

#include <termios.h>

#include <functional>

namespace testseam {

// From now on the TIOCGSERIAL and TIOCSSERIAL requests of OpenSerialLine go to `ioctl` instead of
// the system (arguments as ioctl(2) takes them; -1 with errno set for a driver that refuses). Null
// gives them back to the system.
void ReplaceSerialInfoIoctl(std::function<int(int fd, unsigned long request, void* arg)> ioctl);

// From now on every tcsetattr of the serial lines goes to `setAttr` instead of the system
// (arguments as tcsetattr(3) takes them; -1 with errno set for a device that refuses a setting).
// Null gives them back to the system.
void ReplaceSetAttr(std::function<int(int fd, int action, const termios* settings)> setAttr);

// From now on the XON/XOFF writer asks `query` instead of the driver (TIOCOUTQ) how many bytes the
// driver still holds for the line; -1 for a driver that cannot tell. It is asked between the
// writer's reading of the clock and its write. Null gives the question back to the driver.
void ReplaceOutputQueueQuery(std::function<int(int fd)> query);

// Bytes the serial lines have handed to the system since the program started, all lines together,
// counted as each piece goes (ComBytesMoved counts a write once it returns). A test compares it
// with what the simulated sensor has read, to tell bytes still on their way through the
// pseudo-terminal. Any thread may call it.
long long SerialBytesWritten();
// Bytes the serial lines have taken from the system since the program started, all lines together,
// flow-control bytes included: a test compares it with what the simulated sensor has sent, to tell
// bytes still on their way to the program.
long long SerialBytesRead();
// XOFFs the serial lines have taken from their input in XON/XOFF mode since the program started:
// a test compares it with the XOFFs the simulated loader sent, to tell one still on its way.
long long SerialXoffsTaken();

}  // namespace testseam
