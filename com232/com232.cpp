#include "com232/com232.h"

#include "platform/serial.h"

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
    CloseCom(SensorLink.portNumber);  // harmless when it was never opened
    const int result =
        OpenComConfig(SensorLink.portNumber, "", baud, 0, 8, 1, COM_QUEUE_BYTES, COM_QUEUE_BYTES);
    SensorLink.openResult = static_cast<std::int16_t>(result);
    if (result < 0)
        return result;
    SetComTime(SensorLink.portNumber, timeout);
    FlushInQ(SensorLink.portNumber);
    FlushOutQ(SensorLink.portNumber);
    SetCTSMode(SensorLink.portNumber, 0);
    SetXMode(SensorLink.portNumber, xMode);
    return 0;
}

}  // namespace

int OpenSensorPort() {
    return OpenPort(BaudForIndex(SensorLink.baudIndex), SENSOR_TIMEOUT_S, 0);
}

int OpenLoaderPort() {
    return OpenPort(LOADER_BAUD, LOADER_TIMEOUT_S, 1);
}
