// The serial port to the sensor and its two modes.
//
// Sensor mode (OpenSensorPort): the application firmware's rate chosen by baudIndex, 2.0 s
// time-out, no XON/XOFF. Loader mode (OpenLoaderPort): 115200 baud, 60.0 s time-out, XON/XOFF on.
// Both use 8 data bits, no parity, 1 stop bit, queues of 4096 bytes and no hardware handshake,
// close the port first, and return the open's result (also kept in openResult): 0 or a negative
// code. The operator-level callers log a failed open as one line (OpenErrorText) and go on; the
// operation then fails with its own time-outs and texts.
#pragma once

#include <cstdint>
#include <string>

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
