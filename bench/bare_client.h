// The yardstick for the EEPROM read-out: the least a client can do on the line. Plain POSIX, none
// of the program's code: a raw terminal at the rate, and for each of the 512 chunks the 36-byte
// read frame written, then poll and read until the 36-byte reply is in.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace bench {

// Reads the whole EEPROM from the sensor on `device` at `baud` (B19200 or B115200 in `speed`).
// Returns false when the line cannot be opened or a reply does not come within a second.
inline bool BareReadOut(const std::string& device, speed_t speed) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);
    bool ok = true;
    for (int chunk = 0; chunk < 512 && ok; ++chunk) {
        const std::uint16_t words[4] = {0x0055, 184, static_cast<std::uint16_t>(0x1000 + 8 * chunk),
                                        8};
        std::uint8_t frame[36] = {};
        for (int i = 0; i < 4; ++i) {
            frame[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
            frame[2 * i + 1] = static_cast<std::uint8_t>(words[i]);
        }
        ok = write(fd, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
        std::uint8_t reply[36];
        std::size_t got = 0;
        while (ok && got < sizeof reply) {
            pollfd p{fd, POLLIN, 0};
            ok = poll(&p, 1, 1000) == 1;
            const ssize_t n = ok ? read(fd, reply + got, sizeof reply - got) : -1;
            ok = n > 0;
            got += ok ? static_cast<std::size_t>(n) : 0;
        }
    }
    close(fd);
    return ok;
}

}  // namespace bench
