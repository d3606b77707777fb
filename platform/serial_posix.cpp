// Serial lines on a POSIX terminal device (a built-in port, a USB adapter, a pseudo-terminal).
//
// The line is driven straight through termios and a non-blocking descriptor, on the program's one
// thread and without an event loop:
// - XON/XOFF is IXON | IXOFF with IXANY cleared. With IXANY, any character from the boot loader
//   (an echo, a progress dot, CR LF) restarts output that its XOFF stopped, and its receive buffer
//   overflows.
// - A write waits for room with poll(), so a stopped or slow line sleeps instead of spinning, and
//   it never depends on what the input side holds.
// - The input queue is our own buffer of the queue size the caller asked for; what does not fit
//   stays in the kernel, whose own flow control (IXOFF) then holds the other side.
// - A hang-up or device error (EIO, POLLHUP, POLLERR, end of file on a terminal) marks the line
//   broken: every later call fails at once.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial.h"
#include "platform/serial_line.h"

namespace {

constexpr char XON = 0x11;
constexpr char XOFF = 0x13;

// Longest single sleep of a write that waits for room: short enough to notice a hang-up soon.
constexpr int kWritePollMs = 100;

speed_t SpeedFor(long baud) {
    switch (baud) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
#ifdef B460800
        case 460800:
            return B460800;
#endif
#ifdef B921600
        case 921600:
            return B921600;
#endif
        default:
            return 0;
    }
}

class PosixLine final : public SerialLine {
  public:
    PosixLine(int fd, int queueSize) : fd_(fd), queueSize_(static_cast<std::size_t>(queueSize)) {
        input_.reserve(queueSize_);
    }

    ~PosixLine() override {
        // Unsent bytes are dropped: close() would otherwise wait for a stopped line (an XOFF that
        // never ends, a pulled plug) to drain, up to the driver's closing wait of 30 s.
        tcflush(fd_, TCOFLUSH);
        ioctl(fd_, TIOCNXCL);
        flock(fd_, LOCK_UN);
        close(fd_);
    }

    int Configure(long baud, int parity, int dataBits, int stopBits) override {
        if (broken_)
            return COM_UNKNOWN_IO_ERROR;
        termios t{};
        if (tcgetattr(fd_, &t) != 0)
            return COM_BAD_PARAMETER;
        const speed_t speed = SpeedFor(baud);
        if (speed == 0 || dataBits < 5 || dataBits > 8 || (stopBits != 1 && stopBits != 2) ||
            parity < 0 || parity > 4)
            return COM_BAD_PARAMETER;
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
        static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag |= kSizes[dataBits - 5];
        if (stopBits == 2)
            t.c_cflag |= CSTOPB;
#ifdef CMSPAR
        t.c_cflag &= ~CMSPAR;
#endif
        switch (parity) {
            case 1:
                t.c_cflag |= PARENB | PARODD;
                break;
            case 2:
                t.c_cflag |= PARENB;
                break;
#ifdef CMSPAR
            case 3:
                t.c_cflag |= PARENB | CMSPAR | PARODD;
                break;
            case 4:
                t.c_cflag |= PARENB | CMSPAR;
                break;
#else
            case 3:
            case 4:
                return COM_BAD_PARAMETER;
#endif
            default:
                break;
        }
        // VMIN 1 on a non-blocking descriptor: a read with nothing waiting fails with EAGAIN, so
        // that a read of 0 bytes means a hang-up. (With VMIN 0 an idle line reads 0 as well.)
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        t.c_cc[VSTART] = XON;
        t.c_cc[VSTOP] = XOFF;
        if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 ||
            tcsetattr(fd_, TCSANOW, &t) != 0)
            return COM_BAD_PARAMETER;
        return 0;
    }

    int SetFlowControl(bool rtsCts, bool xonXoff) override {
        if (broken_)
            return COM_UNKNOWN_IO_ERROR;
        termios t{};
        if (tcgetattr(fd_, &t) != 0)
            return Fail();
        t.c_cflag &= ~CRTSCTS;
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        if (rtsCts)
            t.c_cflag |= CRTSCTS;
        else if (xonXoff)
            t.c_iflag |= IXON | IXOFF;
        if (tcsetattr(fd_, TCSANOW, &t) != 0)
            return Fail();
        // Output that an XOFF of the previous mode stopped must not stay stopped.
        if (!xonXoff)
            tcflow(fd_, TCOON);
        return 0;
    }

    int FlushInput() override {
        if (broken_)
            return COM_UNKNOWN_IO_ERROR;
        tcflush(fd_, TCIFLUSH);
        input_.clear();
        return 0;
    }

    int FlushOutput() override {
        if (broken_)
            return COM_UNKNOWN_IO_ERROR;
        tcflush(fd_, TCOFLUSH);
        return 0;
    }

    int Write(const std::uint8_t* data, int count, double timeoutS) override {
        if (broken_)
            return COM_UNKNOWN_IO_ERROR;
        using Clock = std::chrono::steady_clock;
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(std::max(0.0, timeoutS)));
        int done = 0;
        while (done < count) {
            const ssize_t n = ::write(fd_, data + done, static_cast<std::size_t>(count - done));
            if (n > 0) {
                done += static_cast<int>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return Fail();
            // The output queue is full (a slow line, or the other side's XOFF): sleep until there
            // is room, the line is gone or the time-out has run out.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0)
                break;
            pollfd p{fd_, POLLOUT, 0};
            const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, kWritePollMs)));
            if (r < 0 && errno != EINTR)
                return Fail();
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return Fail();
        }
        return done;
    }

    int InputCount(int waitMs) override {
        if (broken_) {
            PauseAfterError();
            return COM_UNKNOWN_IO_ERROR;
        }
        // Bytes the kernel holds end the poll at once. With nothing new since the last look it
        // blocks up to waitMs for new bytes instead of letting the caller's wait loop spin. With
        // the queue full only a hang-up is waited for, as more bytes could not be taken anyway.
        // Polling first spares the read that would find nothing, once for every wake-up.
        const bool seenAll = input_.size() == lastCount_;
        pollfd p{fd_, static_cast<short>(input_.size() < queueSize_ ? POLLIN : 0), 0};
        const int r = poll(&p, 1, seenAll ? std::max(waitMs, 0) : 0);
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0)
            return Broken();
        if (r > 0 && (p.revents & POLLIN) != 0 && !Fill())
            return Broken();
        lastCount_ = input_.size();
        return static_cast<int>(input_.size());
    }

    int Read(std::uint8_t* buffer, int count, int terminator) override {
        if (broken_)
            return COM_UNKNOWN_IO_ERROR;
        if (static_cast<std::size_t>(count) > input_.size() && !Fill())
            return Broken();
        std::size_t take = std::min(input_.size(), static_cast<std::size_t>(std::max(count, 0)));
        if (terminator >= 0) {
            const auto end = std::find(input_.begin(), input_.begin() + static_cast<long>(take),
                                       static_cast<std::uint8_t>(terminator));
            if (end != input_.begin() + static_cast<long>(take))
                take = static_cast<std::size_t>(end - input_.begin()) + 1;
        }
        std::copy_n(input_.begin(), take, buffer);
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(take));
        lastCount_ = input_.size();
        return static_cast<int>(take);
    }

    int OutputCount() override {
        if (broken_)
            return COM_UNKNOWN_IO_ERROR;
        int pending = 0;
        if (ioctl(fd_, TIOCOUTQ, &pending) != 0)
            return Fail();
        return pending;
    }

  private:
    // Moves what the kernel holds into the input queue, as far as it has room. Returns false when
    // the line is gone.
    bool Fill() {
        while (input_.size() < queueSize_) {
            std::uint8_t chunk[4096];
            const std::size_t room = std::min(sizeof chunk, queueSize_ - input_.size());
            const ssize_t n = ::read(fd_, chunk, room);
            if (n > 0) {
                input_.insert(input_.end(), chunk, chunk + n);
                // A short read took all the terminal held; asking again would only find nothing.
                if (static_cast<std::size_t>(n) < room)
                    return true;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            // End of file on a terminal in non-blocking raw mode is a hang-up; EIO a device that
            // went away (a pseudo-terminal whose other end closed reads EIO, too).
            return false;
        }
        return true;
    }

    int Fail() {
        broken_ = true;
        return COM_UNKNOWN_IO_ERROR;
    }

    // A broken line answers at once; the pause keeps a caller that polls it in a loop from
    // spinning.
    int Broken() {
        broken_ = true;
        PauseAfterError();
        return COM_UNKNOWN_IO_ERROR;
    }

    static void PauseAfterError() {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    int fd_;
    std::size_t queueSize_;
    std::vector<std::uint8_t> input_;
    std::size_t lastCount_ = 0;  // what the last InputCount reported
    bool broken_ = false;
};

}  // namespace

namespace {

// Set by every OpenSerialLine: whether the system refused the device, and its owning group.
bool lastOpenRefused = false;
std::string lastRefusedGroup;

std::string OwningGroup(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0)
        return {};
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return {};
    return found->gr_name;
}

}  // namespace

bool LastOpenRefused(std::string& group) {
    group = lastOpenRefused ? lastRefusedGroup : std::string();
    return lastOpenRefused;
}

std::unique_ptr<SerialLine> OpenSerialLine(const std::string& device, int inputQueueSize,
                                           int& error) {
    lastOpenRefused = false;
    lastRefusedGroup.clear();
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int why = errno;
        // Permission bits (EACCES) or a security module (EPERM) keep this user out; the group that
        // owns the device is the usual way in.
        if (why == EACCES || why == EPERM) {
            lastOpenRefused = true;
            lastRefusedGroup = OwningGroup(device);
        }
        switch (why) {
            case ENOENT:
            case ENODEV:
            case ENXIO:
            case ENOTDIR:
                error = COM_NO_PORT_FOUND;
                break;
            case EACCES:
            case EPERM:
            case EBUSY:
                error = COM_CANNOT_OPEN;
                break;
            default:
                error = COM_UNKNOWN_SYSTEM_ERROR;
                break;
        }
        return nullptr;
    }
    termios t{};
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        close(fd);
        error = COM_BAD_PARAMETER;
        return nullptr;
    }
    // One owner per device: another program (or a second port number naming the same device)
    // gets "Cannot open port" rather than half of the bytes.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        error = COM_CANNOT_OPEN;
        return nullptr;
    }
    ioctl(fd, TIOCEXCL);
    return std::make_unique<PosixLine>(fd, inputQueueSize > 0 ? inputQueueSize : 4096);
}
