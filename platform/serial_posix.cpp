// Serial lines on a POSIX terminal device (a built-in port, a USB adapter, a pseudo-terminal).
//
// The line is driven straight through termios and a non-blocking descriptor, on the program's one
// thread and without an event loop:
// - XON/XOFF (the boot loader's mode) is handled here, not by the kernel. Several USB serial
//   adapters (CH34x among the commonest) do not stop on XOFF under Linux: what the kernel handed to
//   the driver keeps flowing, kilobytes of it, and a loader with a small buffer loses records. So
//   the writer hands the driver no more than kPacedLead bytes beyond what the line can have carried
//   (a clock at the line's rate, and the driver's output count where it reports one), and it
//   watches the incoming bytes for XOFF and XON itself: after XOFF nothing more is handed over
//   until XON, whatever the kernel and the adapter do. IXON stays off, because with it the kernel
//   takes XOFF and XON out of the input and the writer could not see them; IXANY stays off, as
//   any character from the loader (an echo, a progress dot) must not restart sending. IXOFF stays
//   on: the kernel sends XOFF to the loader when our input runs full.
// - The flow-control bytes never reach the reader: the loader's text comes through the same input.
// - A write waits for room with poll(), so a stopped or slow line sleeps instead of spinning, and
//   it never depends on what the input side holds.
// - The input queue is our own buffer of the queue size the caller asked for; what does not fit
//   stays in the kernel, whose own flow control (IXOFF) then holds the other side.
// - A hang-up or device error (EIO, POLLHUP, POLLERR, end of file on a terminal) marks the line
//   broken: every later call fails at once.
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial.h"
#include "platform/serial_input.h"
#include "platform/serial_line.h"
#include "platform/serial_seam.h"
#include "platform/timer.h"
#include "platform/ui.h"

namespace {

constexpr char XON = SERIAL_XON;
constexpr char XOFF = SERIAL_XOFF;

// Why the last open or set-up failed, with the system's own words (see LastLineError).
std::string lastLineError;

void NoteLineError(const std::string& what, int error) {
    lastLineError = what + ": " + std::strerror(error);
}

// Longest single sleep of a write that waits for room: short enough to notice a hang-up soon.
constexpr int kWritePollMs = 100;

// XON/XOFF mode: at most this many bytes handed to the system beyond what the line can have
// carried. The bound we promise is 64; the 16 below it (1.4 ms at 115200 baud) leave room for a
// receiver whose clock starts a little after ours: it sees the first byte only once it has come.
constexpr double kPacedLead = 48;
// A paced write waits until this much room is free (or what is left of the write) rather than
// waking for every byte; at 115200 baud 16 bytes are 1.4 ms.
constexpr double kPacedChunk = 16;
// Received bytes a paced write reads beyond a full input queue while it looks for XOFF and XON.
constexpr std::size_t kScanLimit = 65536;

// testseam::SerialBytesWritten, SerialBytesRead and SerialXoffsTaken
std::atomic<long long> bytesWritten{0};
std::atomic<long long> bytesRead{0};
std::atomic<long long> xoffsTaken{0};

// TIOCGSERIAL and TIOCSSERIAL, the system's or a test's.
std::function<int(int, unsigned long, void*)> serialInfoIoctl;

int SerialInfoIoctl(int fd, unsigned long request, void* arg) {
    return serialInfoIoctl ? serialInfoIoctl(fd, request, arg) : ::ioctl(fd, request, arg);
}

// tcsetattr, the system's or a test's.
std::function<int(int, int, const termios*)> setAttrCall;

int SetAttr(int fd, int action, const termios* settings) {
    return setAttrCall ? setAttrCall(fd, action, settings) : ::tcsetattr(fd, action, settings);
}

// TIOCOUTQ of the XON/XOFF writer, the system's or a test's.
std::function<int(int)> outputQueueQuery;

// Bytes the driver still holds for the line; 0 when it cannot tell.
int DriverOutputQueue(int fd) {
    if (outputQueueQuery)
        return std::max(0, outputQueueQuery(fd));
    int queued = 0;
    return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : 0;
}

// Asks the driver to hand over received bytes at once: an FTDI adapter otherwise holds them up to
// its latency timer (16 ms), and every request/reply exchange pays that. ftdi_sio sets its latency
// timer to 1 ms for it; the 8250 and most USB drivers take the flag and change nothing. Drivers
// without serial info (CDC-ACM, pseudo-terminals) refuse the request; that is no error. Returns
// whether the flag was set here (it was off and the driver took it): then the close takes it off.
bool AskForLowLatency(int fd) {
    serial_struct info{};
    if (SerialInfoIoctl(fd, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY) != 0)
        return false;
    info.flags |= ASYNC_LOW_LATENCY;
    return SerialInfoIoctl(fd, TIOCSSERIAL, &info) == 0;
}

// The driver keeps the flag after the last close (ftdi_sio its 1 ms latency timer): the next
// program on the adapter would inherit it.
void DropLowLatency(int fd) {
    serial_struct info{};
    if (SerialInfoIoctl(fd, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY) == 0)
        return;
    info.flags &= ~ASYNC_LOW_LATENCY;
    SerialInfoIoctl(fd, TIOCSSERIAL, &info);
}

// What the open found in the driver and changed, so that the close can set it back.
struct FoundDriver {
    termios settings{};          // the terminal settings (rate, frame, flow control, modes)
    bool exclusive = false;      // in exclusive use (TIOCEXCL) before the open
    bool lowLatencySet = false;  // the open set ASYNC_LOW_LATENCY
};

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
    PosixLine(int fd, int queueSize, const FoundDriver& found)
        : fd_(fd), queueSize_(static_cast<std::size_t>(queueSize)), found_(found) {
        input_.reserve(queueSize_);
    }

    ~PosixLine() override {
        // Unsent bytes are dropped: close() would otherwise wait for a stopped line (an XOFF that
        // never ends, a pulled plug) to drain, up to the driver's closing wait of 30 s.
        tcflush(fd_, TCOFLUSH);
        // The driver as the open found it, for the next program on the device. A line that has
        // gone takes none of it; the calls then fail harmlessly.
        SetAttr(fd_, TCSANOW, &found_.settings);
        if (found_.lowLatencySet)
            DropLowLatency(fd_);
        if (!found_.exclusive)
            ioctl(fd_, TIOCNXCL);
        flock(fd_, LOCK_UN);
        close(fd_);
    }

    int Configure(long baud, int parity, int dataBits, int stopBits) override {
        if (broken_)
            return COM_UNKNOWN_IO_ERROR;
        termios t{};
        lastLineError.clear();
        if (tcgetattr(fd_, &t) != 0) {
            NoteLineError("tcgetattr", errno);
            return COM_BAD_PARAMETER;
        }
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
            SetAttr(fd_, TCSANOW, &t) != 0) {
            NoteLineError("tcsetattr " + std::to_string(baud) + " baud", errno);
            return COM_BAD_PARAMETER;
        }
        secondsPerByte_ =
            (1.0 + dataBits + (parity != 0 ? 1 : 0) + stopBits) / static_cast<double>(baud);
        lineFreeAt_ = 0;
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
            t.c_iflag |= IXOFF;  // the loader's XOFF and XON are ours to act on (see the top)
        if (SetAttr(fd_, TCSANOW, &t) != 0) {
            const int why = errno;
            NoteLineError(xonXoff ? "tcsetattr XON/XOFF" : "tcsetattr flow control", why);
            // A device that went away fails every call from now on; one that refuses the mode
            // is a setting it does not take.
            return why == EIO || why == ENODEV || why == ENXIO ? Fail() : COM_BAD_PARAMETER;
        }
        // Output stopped by an XOFF that the kernel acted on before must not stay stopped.
        tcflow(fd_, TCOON);
        paced_ = xonXoff && !rtsCts;
        peerStopped_ = false;
        return 0;
    }

    int FlushInput() override {
        if (broken_)
            return COM_UNKNOWN_IO_ERROR;
        tcflush(fd_, TCIFLUSH);
        input_.clear();
        lastCount_ = 0;
        return 0;
    }

    int FlushOutput() override {
        if (broken_)
            return COM_UNKNOWN_IO_ERROR;
        tcflush(fd_, TCOFLUSH);
        lineFreeAt_ = 0;  // what was dropped never goes on the line
        return 0;
    }

    int Write(const std::uint8_t* data, int count, double timeoutS) override {
        if (broken_)
            return COM_UNKNOWN_IO_ERROR;
        if (paced_)
            return PacedWrite(data, count, timeoutS);
        using Clock = std::chrono::steady_clock;
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(std::max(0.0, timeoutS)));
        int done = 0;
        while (done < count) {
            const ssize_t n = ::write(fd_, data + done, static_cast<std::size_t>(count - done));
            if (n > 0) {
                done += static_cast<int>(n);
                bytesWritten += n;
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
        if (r > 0 && (p.revents & POLLIN) != 0 && !Fill(queueSize_))
            return Broken();
        lastCount_ = std::min(input_.size(), queueSize_);
        return static_cast<int>(lastCount_);
    }

    int Read(std::uint8_t* buffer, int count, int terminator) override {
        if (broken_)
            return COM_UNKNOWN_IO_ERROR;
        if (static_cast<std::size_t>(count) > input_.size() && !Fill(queueSize_))
            return Broken();
        const std::size_t take =
            input_.Read(buffer, static_cast<std::size_t>(std::max(count, 0)), terminator);
        lastCount_ = std::min(input_.size(), queueSize_);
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

    int Drain(double timeoutS) override {
        if (broken_)
            return COM_UNKNOWN_IO_ERROR;
        // tcdrain() would wait without a bound for a line held by XOFF: the driver's count is
        // watched instead, a millisecond at a time.
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(timeoutS));
        while (DriverOutputQueue(fd_) > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tcflush(fd_, TCOFLUSH);
        lineFreeAt_ = 0;
        return 0;
    }

  private:
    using Clock = std::chrono::steady_clock;

    // XON/XOFF mode. Hands the bytes over in pieces, each when the line has room for it within
    // kPacedLead, and none while the loader holds us with XOFF. The lead is the larger of what the
    // clock says the line has not yet carried and what the driver reports still queued (a stalled
    // line keeps its bytes queued, whatever the clock says). Incoming bytes are read between the
    // pieces, so an XOFF stops the next piece; every wait also wakes for incoming bytes. Returns
    // the count handed over: fewer when `timeoutS` ran out (an XOFF without XON, a line that does
    // not move).
    int PacedWrite(const std::uint8_t* data, int count, double timeoutS) {
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(std::max(0.0, timeoutS)));
        int done = 0;
        while (done < count) {
            // An XOFF or XON may sit behind text that a full input queue has no room for: a write
            // reads past it (as far as kScanLimit), so that it never misses one.
            if (!Fill(kScanLimit))
                return Broken();
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                break;
            // Held by the loader's XOFF, the write would wait out its whole time-out with the
            // technician's Ctrl-C unanswered: it gives up, and the download ends as a failure.
            if (peerStopped_ && InterruptIsPending())
                break;
            double waitS = 0;  // Timer() seconds until there is room
            if (!peerStopped_) {
                const double now = Timer();
                const int queued = DriverOutputQueue(fd_);
                const double lead =
                    std::max(std::max(0.0, lineFreeAt_ - now) / secondsPerByte_, double(queued));
                const int room = static_cast<int>(kPacedLead - std::ceil(lead));
                const int want = std::min(count - done, static_cast<int>(kPacedChunk));
                if (room >= want) {
                    const ssize_t n = ::write(
                        fd_, data + done, static_cast<std::size_t>(std::min(room, count - done)));
                    if (n > 0) {
                        done += static_cast<int>(n);
                        bytesWritten += n;
                        // An idle line starts on these bytes when write() takes them, which can be
                        // well after `now` on a busy machine (the thread is not scheduled in
                        // between); the clock read after it is the line's latest possible start.
                        lineFreeAt_ = std::max(lineFreeAt_, Timer()) + double(n) * secondsPerByte_;
                        continue;
                    }
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                        return Fail();
                    // The driver's own queue is full: wait for room below.
                } else {
                    waitS = (lead - (kPacedLead - want)) * secondsPerByte_;
                }
            }
            // Sleep until there is room (or for a while when stopped or the driver is full),
            // waking at once for incoming bytes: an XOFF or XON may be among them.
            double realS = peerStopped_ || waitS <= 0 ? kWritePollMs / 1000.0 : RealDuration(waitS);
            realS = std::min(realS, std::chrono::duration<double>(left).count());
            realS = std::clamp(realS, 0.0001, kWritePollMs / 1000.0);
            const short events = static_cast<short>((input_.size() < kScanLimit ? POLLIN : 0) |
                                                    (!peerStopped_ && waitS <= 0 ? POLLOUT : 0));
            pollfd p{fd_, events, 0};
            const auto ns = static_cast<long>(realS * 1e9);
            const timespec ts{ns / 1000000000L, ns % 1000000000L};
            const int r = ppoll(&p, 1, &ts, nullptr);
            if (r < 0 && errno != EINTR)
                return Fail();
            if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0)
                return Fail();
            if (r > 0 && (p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0)
                return Fail();
        }
        return done;
    }

    // Moves what the kernel holds into the input queue, as far as `limit` bytes in it. In XON/XOFF
    // mode the loader's XOFF and XON are taken out on the way and stop or resume the writer.
    // Returns false when the line is gone.
    bool Fill(std::size_t limit) {
        while (input_.size() < limit) {
            std::uint8_t chunk[4096];
            const std::size_t room = std::min(sizeof chunk, limit - input_.size());
            const ssize_t n = ::read(fd_, chunk, room);
            if (n > 0) {
                bytesRead += n;
                xoffsTaken += static_cast<long long>(
                    input_.Receive(chunk, static_cast<std::size_t>(n), paced_, peerStopped_));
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
    FoundDriver found_;
    SerialInput input_;
    std::size_t lastCount_ = 0;  // what the last InputCount reported
    bool broken_ = false;
    double secondsPerByte_ = 10.0 / 9600;  // on the line, as Configure set it
    bool paced_ = false;        // XON/XOFF mode: PacedWrite, and XOFF/XON taken from the input
    bool peerStopped_ = false;  // the other side sent XOFF and no XON since
    double lineFreeAt_ = 0;     // Timer() when the line will have carried all we handed over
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

long long testseam::SerialBytesWritten() {
    return bytesWritten.load();
}

long long testseam::SerialBytesRead() {
    return bytesRead.load();
}

long long testseam::SerialXoffsTaken() {
    return xoffsTaken.load();
}

void testseam::ReplaceSerialInfoIoctl(std::function<int(int, unsigned long, void*)> ioctl) {
    serialInfoIoctl = std::move(ioctl);
}

void testseam::ReplaceSetAttr(std::function<int(int, int, const termios*)> setAttr) {
    setAttrCall = std::move(setAttr);
}

void testseam::ReplaceOutputQueueQuery(std::function<int(int)> query) {
    outputQueueQuery = std::move(query);
}

bool LastOpenRefused(std::string& group) {
    group = lastOpenRefused ? lastRefusedGroup : std::string();
    return lastOpenRefused;
}

std::string LastLineError() {
    return lastLineError;
}

std::unique_ptr<SerialLine> OpenSerialLine(const std::string& device, int inputQueueSize,
                                           int& error) {
    lastOpenRefused = false;
    lastRefusedGroup.clear();
    lastLineError.clear();
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int why = errno;
        NoteLineError("open " + device, why);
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
        NoteLineError(device + " is no serial line: tcgetattr", errno);
        close(fd);
        error = COM_BAD_PARAMETER;
        return nullptr;
    }
    // One owner per device: another program (or a second port number naming the same device)
    // gets "Cannot open port" rather than half of the bytes.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        NoteLineError("flock " + device + " (another program has it open)", errno);
        close(fd);
        error = COM_CANNOT_OPEN;
        return nullptr;
    }
    FoundDriver found{.settings = t};
    int exclusive = 0;
    found.exclusive = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    ioctl(fd, TIOCEXCL);
    found.lowLatencySet = AskForLowLatency(fd);
    return std::make_unique<PosixLine>(fd, inputQueueSize > 0 ? inputQueueSize : 4096, found);
}
