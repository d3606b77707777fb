// A raw peer on a pseudo-terminal, for replies the simulated sensor would never send.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// The other end of a pseudo-terminal, driven by the test byte by byte.
class RawPeer {
  public:
    RawPeer() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        slave_ = ptsname(master_);
    }
    ~RawPeer() {
        if (master_ >= 0)
            close(master_);
    }
    const std::string& devicePath() const { return slave_; }

    void Send(const Bytes& bytes) const {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads `count` bytes, or what came within `seconds` of real time.
    Bytes Receive(std::size_t count, double seconds) const {
        Bytes got;
        const int ms = static_cast<int>(seconds * 1000);
        while (got.size() < count) {
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, ms) <= 0)
                break;
            std::uint8_t buffer[64];
            const ssize_t n = read(master_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // The line settings the program made on its end.
    termios Settings() const {
        termios t{};
        tcgetattr(master_, &t);
        return t;
    }

  private:
    int master_ = -1;
    std::string slave_;
};
