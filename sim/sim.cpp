#include "sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "srec.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the clock ppoll() times out on
using Time = Clock::time_point;
using Dur = Clock::duration;
using namespace std::chrono_literals;

constexpr std::uint16_t WRONG_HEADER = 0x01AA;
constexpr std::uint16_t WRONG_READ_ECHO = 0x00B9;
constexpr std::uint16_t WRONG_RESTART_ECHO = 0x00BC;
constexpr std::size_t kWrongEchoByte = 9;  // low byte of word 4: the first cell of a write
constexpr std::uint8_t kStrayByte = 0xFF;
constexpr std::uint8_t XON = 0x11;
constexpr std::uint8_t XOFF = 0x13;
constexpr std::size_t kReadCellsReplied = 8;  // words 4..11 of the read reply
constexpr std::size_t kMaxWriteCells = kFrameWords - 4;
static_assert(kMaxWriteCells == 14);
constexpr const char* kFirmwareVersion = "2.10";  // reported until a download names another

// The simulator's own delays, in seconds before the clock speed divides them.
constexpr double kFrameGap = 0.050;        // a partial frame this old is dropped
constexpr double kLoaderBoot = 0.100;      // from the restart acknowledgement to the banner
constexpr double kLineWait = 2.0;          // for the port to reach 115200, else application
constexpr double kLoaderSilence = 1.0;     // quiet time that ends the discard after an error
constexpr double kPieceGap = 0.020;        // ReplyInPieces
constexpr double kBannerPieceGap = 0.050;  // BannerInTwoPieces
// Not scaled: these guard against races on the pty, not the sensor's timing.
constexpr Dur kLineSettle = 20ms;   // the program flushes its queues right after it set the speed
constexpr Dur kLinePoll = 2ms;      // how often the booting loader looks at the port's speed
constexpr Dur kSpinBefore = 150us;  // wire time: polled, not slept, this close to a deadline
constexpr Dur kChunk = 1ms;         // a USB serial adapter hands over bytes about every millisecond
constexpr Dur kSaveIdle = 50ms;     // EEPROM file is saved once writes pause this long

Dur toDur(double seconds) {
    return std::chrono::duration_cast<Dur>(std::chrono::duration<double>(seconds));
}

int baudOf(speed_t s) {
    switch (s) {
        case B1200:
            return 1200;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        default:
            return 0;
    }
}

std::uint16_t wordAt(const std::vector<std::uint8_t>& f, std::size_t i) {
    return static_cast<std::uint16_t>((f[2 * i] << 8) | f[2 * i + 1]);
}

void setWord(std::vector<std::uint8_t>& f, std::size_t i, std::uint16_t v) {
    f[2 * i] = static_cast<std::uint8_t>(v >> 8);
    f[2 * i + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

bool isFrameFault(FaultKind k) {
    switch (k) {
        case FaultKind::NoReply:
        case FaultKind::LateReply:
        case FaultKind::ReplyInPieces:
        case FaultKind::ExtraBytes:
        case FaultKind::MissingBytes:
        case FaultKind::WrongHeader:
        case FaultKind::WrongEcho:
        case FaultKind::WrongAck:
        case FaultKind::LineGone:
            return true;
        default:
            return false;
    }
}

using Cells = std::array<std::uint16_t, kEepromCells>;

Cells defaultCells() {
    Cells c{};
    for (std::uint32_t i = 0; i < kEepromCells; ++i) {
        c[i] = static_cast<std::uint16_t>((i * 2654435761u >> 16) & 0xFFFF);
    }
    return c;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Any whitespace-separated decimals: one per line as we write them, and also the program's own
// backup layout of 16 tab-separated values per line.
Cells loadCells(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read EEPROM file " + path);
    Cells cells{};
    std::size_t n = 0;
    std::string token;
    while (in >> token) {
        std::size_t used = 0;
        unsigned long v = 0;
        try {
            v = std::stoul(token, &used, 10);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != token.size() || token[0] == '-' || v > 0xFFFF || n >= kEepromCells) {
            throw std::runtime_error("EEPROM file " + path + " does not hold 4096 values 0..65535");
        }
        cells[n++] = static_cast<std::uint16_t>(v);
    }
    if (n != kEepromCells) {
        throw std::runtime_error("EEPROM file " + path + " does not hold 4096 values 0..65535");
    }
    return cells;
}

// Written beside the target and renamed over it, so a reader never sees half a file.
bool saveLines(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out)
            return false;
        out << text;
        out.flush();
        if (!out)
            return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

enum class Mode {
    App,            // application firmware
    LoaderBoot,     // restarting; the loader waits for its boot time and for the port's speed
    Loader,         // loader taking records
    LoaderDiscard,  // after a bad record: dropping input until the line is quiet
    LoaderSilent,   // planted fault: takes bytes, never answers
    Gone,           // the pty is closed
};

// A piece of output. Its bytes go out after notBefore and after everything queued before it.
struct Segment {
    std::vector<std::uint8_t> bytes;
    Time notBefore;
    int baud = 0;               // the rate the sensor talks at for these bytes
    bool startsLoader = false;  // the restart acknowledgement: boot once it has gone out
    bool started = false;
    Time start;
    std::size_t sent = 0;
};

}  // namespace

class SimSensor::Impl {
  public:
    explicit Impl(Options options);
    ~Impl();

    Options opt;
    std::string slavePath;
    Fd master;
    Fd slave;  // kept open so the master never sees a hang-up when the program closes the port
    Fd wakeRead;
    Fd wakeWrite;
    bool linkMade = false;
    std::thread thread;
    std::atomic<bool> stopping{false};
    mutable std::mutex mu;

    // Read by the accessors; guarded by mu.
    Cells cells;
    std::vector<std::vector<std::uint8_t>> frames;
    int restartCount = 0;
    Mode mode = Mode::App;
    std::vector<std::string> firmware;
    std::string loaderTaken;
    Line frameLine;
    int xoffCount = 0;
    int overflowCount = 0;

    // The thread's own state (also under mu while it runs a step).
    bool dirty = false;
    Time lastWriteAt;
    std::vector<std::uint8_t> partial;  // a request being gathered
    Time partialAt;                     // when its last byte came
    int faultFrames = 0;                // frames counted for the planted fault
    bool rxFlowing = false;             // wire time: bytes are being taken at the line's pace
    Time rxNext;                        // wire time: when the bytes taken so far had arrived
    double rxByteTime = 0;
    Time lastRxAt;
    std::deque<Segment> txq;
    Time txFree;  // wire time: when the line's transmitter is free again
    Time bootEnd, bootLimit;
    std::optional<Time> lineReadyAt;
    int download = -1;
    std::deque<std::uint8_t> rxbuf;  // the loader's receive buffer
    std::string record;
    std::size_t recordChars = 0;
    int recordIndex = 0;
    std::vector<std::string> records;
    Time busyUntil;
    bool xoffActive = false;  // the loader holds the sender
    // The master runs in packet mode, so the pty reports when the program's port stops and resumes
    // its output: the only view of the sender's flow control that a pseudo-terminal gives, where
    // bytes written before the port saw XOFF may sit in the pty for a while. On a real line the
    // loader sees the same as bytes that stop coming and start again.
    bool holdOnPort = false;       // this hold's XOFF went to a port that obeys XON/XOFF
    bool senderStopped = false;    // the port has stopped for this hold
    bool senderRestarted = false;  // ... and resumed before the loader's XON
    bool startAwaited = false;     // the resumption that the last XON causes is not seen yet
    bool dotSent = false;          // the chatty loader's dot of this hold
    std::size_t afterXoff = 0;     // bytes taken from a sender that did not stay stopped

    Dur scaled(double seconds) const { return toDur(seconds / opt.clockSpeed); }

    Line lineNow() const {
        termios t{};
        // On Linux tcgetattr on the master reports the slave's settings: what the program set.
        if (master.get() < 0 || ::tcgetattr(master.get(), &t) != 0)
            return {};
        return {baudOf(::cfgetospeed(&t)), (t.c_iflag & IXON) != 0};
    }

    int listenBaud() const { return mode == Mode::App ? opt.appBaud : kLoaderBaud; }

    bool paced() const { return opt.wireTime && (mode == Mode::App || mode == Mode::Loader); }

    std::size_t rxRoom() const {
        // A sender that resumed against the loader's XOFF is on the line whether there is room or
        // not.
        if (mode != Mode::Loader || senderRestarted)
            return 4096;
        return opt.loaderBuffer > rxbuf.size() ? opt.loaderBuffer - rxbuf.size() : 0;
    }

    bool wantRead() const { return mode != Mode::Gone && !(paced() && rxFlowing) && rxRoom() > 0; }

    bool loaderFaultHere(FaultKind k) const {
        return opt.fault.kind == k && (opt.fault.atFrame == -1 || opt.fault.atFrame == download);
    }

    void run();
    void step(Time now);
    Time nextDeadline(Time now) const;
    void onReadable(Time now);
    ssize_t readData(std::uint8_t* out, std::size_t n);
    void readStatus();
    void onStatus(std::uint8_t status);
    void takePaced(Time now);
    // `arrivedAt`: when the last of the bytes had come over the wire (wire time), else now.
    void accept(const std::uint8_t* data, std::size_t n, Time now, Time arrivedAt, Line line);
    void onFrame(const std::vector<std::uint8_t>& f, Time now, Line line);
    std::string idText() const;
    void queue(std::vector<std::uint8_t> bytes, Time notBefore, int baud,
               bool startsLoader = false);
    void queueText(const std::string& text, Time notBefore) {
        queue(std::vector<std::uint8_t>(text.begin(), text.end()), notBefore, kLoaderBaud);
    }
    void pumpTx(Time now);
    void sendLine(const std::uint8_t* data, std::size_t n, int baud);
    void sendControl(std::uint8_t c);
    void enterBoot(Time now);
    void startDownload(Time now);
    void processLoader(Time now);
    void loaderError(Time now);
    void loaderDone(Time now);
    void flowControl();
    void holdSender();
    void releaseSender();
    void resetHold();
    void overflow(Time now);
    void goGone();
    void saveCells();
    void wake() {
        const char c = 'x';
        [[maybe_unused]] const ssize_t w = ::write(wakeWrite.get(), &c, 1);
    }
};

SimSensor::Impl::Impl(Options options) : opt(std::move(options)), cells(defaultCells()) {
    if (!(opt.clockSpeed > 0))
        opt.clockSpeed = 1.0;
    if (opt.loaderBuffer == 0)
        opt.loaderBuffer = 1;
    if (!opt.eepromFile.empty() && fileExists(opt.eepromFile))
        cells = loadCells(opt.eepromFile);
    if (!opt.firmwareFile.empty() && fileExists(opt.firmwareFile)) {
        std::ifstream in(opt.firmwareFile);
        std::string line;
        while (std::getline(in, line)) {
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
            if (!line.empty())
                firmware.push_back(line);
        }
    }

    master.reset(::posix_openpt(O_RDWR | O_NOCTTY));
    if (master.get() < 0)
        throw std::system_error(errno, std::generic_category(), "posix_openpt");
    ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        throw std::system_error(errno, std::generic_category(), "grantpt/unlockpt");
    }
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) {
        throw std::system_error(errno, std::generic_category(), "ptsname_r");
    }
    slavePath = name;
    slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0)
        throw std::system_error(errno, std::generic_category(), slavePath);
    termios t{};
    ::tcgetattr(slave.get(), &t);
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&t, B19200);
    ::cfsetospeed(&t, B19200);
    ::tcsetattr(slave.get(), TCSANOW, &t);
    ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
    int packetMode = 1;
    if (::ioctl(master.get(), TIOCPKT, &packetMode) != 0)
        throw std::system_error(errno, std::generic_category(), "TIOCPKT");

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    wakeRead.reset(pipeFds[0]);
    wakeWrite.reset(pipeFds[1]);

    if (!opt.linkPath.empty()) {
        struct stat st;
        if (::lstat(opt.linkPath.c_str(), &st) == 0) {
            // A stale link of an earlier run is replaced; anything else is not ours to remove.
            if (!S_ISLNK(st.st_mode)) {
                throw std::runtime_error(opt.linkPath + " exists and is not a symbolic link");
            }
            ::unlink(opt.linkPath.c_str());
        }
        if (::symlink(slavePath.c_str(), opt.linkPath.c_str()) != 0) {
            throw std::system_error(errno, std::generic_category(), "symlink " + opt.linkPath);
        }
        linkMade = true;
    }

    const Time now = Clock::now();
    lastWriteAt = partialAt = rxNext = lastRxAt = txFree = busyUntil = now;
    thread = std::thread([this] { run(); });
}

SimSensor::Impl::~Impl() {
    stopping = true;
    wake();
    if (thread.joinable())
        thread.join();
    saveCells();
    if (linkMade) {
        char target[256];
        const ssize_t n = ::readlink(opt.linkPath.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, std::size_t(n)) == slavePath) {
            ::unlink(opt.linkPath.c_str());
        }
    }
}

void SimSensor::Impl::saveCells() {
    dirty = false;
    if (opt.eepromFile.empty())
        return;
    std::string text;
    text.reserve(kEepromCells * 6);
    for (std::uint16_t v : cells) {
        text += std::to_string(v);
        text += '\n';
    }
    if (!saveLines(opt.eepromFile, text)) {
        std::fprintf(stderr, "sensorsim: cannot save EEPROM file %s\n", opt.eepromFile.c_str());
    }
}

void SimSensor::Impl::run() {
    // The default timer slack (50 us) would make every timed wake-up late by that much; wire time
    // must not add latency of its own.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::uint8_t drain[64];
    while (!stopping) {
        bool read;
        Time deadline;
        {
            std::lock_guard lock(mu);
            const Time now = Clock::now();
            step(now);
            read = wantRead();
            deadline = nextDeadline(now);
        }
        pollfd fds[2] = {{wakeRead.get(), POLLIN, 0},
                         {master.get(), short(POLLPRI | (read ? POLLIN : 0)), 0}};
        const nfds_t nfds = master.get() >= 0 ? 2 : 1;
        timespec ts{};
        timespec* tsp = nullptr;
        if (deadline != Time::max()) {
            auto left = std::max(Dur::zero(), deadline - Clock::now());
            // A timed wake-up comes late by the scheduler's latency (tens of microseconds on a
            // busy machine), and under wire time every late byte adds to the exchange. So the
            // thread sleeps until shortly before a deadline and then polls without sleeping.
            if (opt.wireTime && left > kSpinBefore)
                left -= kSpinBefore;
            else if (opt.wireTime)
                left = Dur::zero();
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            tsp = &ts;
        }
        const int r = ::ppoll(fds, nfds, tsp, nullptr);
        if (r <= 0)
            continue;
        if (fds[0].revents) {
            while (::read(wakeRead.get(), drain, sizeof drain) > 0) {
            }
        }
        if (nfds == 2 && (fds[1].revents & POLLPRI)) {
            std::lock_guard lock(mu);
            readStatus();
        }
        if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::lock_guard lock(mu);
            onReadable(Clock::now());
        }
    }
}

void SimSensor::Impl::step(Time now) {
    if (mode == Mode::Gone)
        return;
    if (paced() && rxFlowing)
        takePaced(now);
    if (mode == Mode::App && !partial.empty() && !rxFlowing &&
        now - partialAt >= scaled(kFrameGap)) {
        partial.clear();
    }
    if (mode == Mode::Loader)
        processLoader(now);
    if (mode == Mode::LoaderBoot) {
        if (lineNow().baud == kLoaderBaud) {
            if (!lineReadyAt)
                lineReadyAt = now;
        } else {
            lineReadyAt.reset();
        }
        if (now >= bootEnd && lineReadyAt && now >= *lineReadyAt + kLineSettle) {
            startDownload(now);
        } else if (now >= bootLimit && !lineReadyAt) {
            // Nobody joined at the loader's rate, so no download is coming (the restart that ends
            // an EEPROM restore): the loader starts the application firmware again.
            mode = Mode::App;
            partial.clear();
            rxFlowing = false;
        }
    }
    if (mode == Mode::LoaderDiscard && now - lastRxAt >= scaled(kLoaderSilence))
        startDownload(now);
    pumpTx(now);
    if (dirty && now - lastWriteAt >= kSaveIdle)
        saveCells();
}

Time SimSensor::Impl::nextDeadline(Time now) const {
    if (mode == Mode::Gone)
        return Time::max();
    Time t = Time::max();
    auto consider = [&t](Time x) { t = std::min(t, x); };
    const Dur byteTime = toDur(rxByteTime);
    if (paced() && rxFlowing && rxRoom() > 0) {
        if (mode == Mode::App) {
            // Wake exactly when the rest of the request can have arrived.
            consider(rxNext + byteTime * static_cast<int>(kFrameBytes - partial.size()));
        } else {
            consider(std::max(now + kChunk, rxNext + byteTime));
        }
    }
    if (mode == Mode::App && !partial.empty() && !rxFlowing)
        consider(partialAt + scaled(kFrameGap));
    if (mode == Mode::Loader && !rxbuf.empty())
        consider(busyUntil);
    if (mode == Mode::LoaderBoot) {
        consider(now + kLinePoll);
        consider(std::max(bootEnd, lineReadyAt ? *lineReadyAt + kLineSettle : bootLimit));
    }
    if (mode == Mode::LoaderDiscard)
        consider(lastRxAt + scaled(kLoaderSilence));
    if (!txq.empty()) {
        const Segment& s = txq.front();
        if (!s.started) {
            consider(s.notBefore);
        } else if (opt.wireTime) {
            const Dur bt = toDur(10.0 / s.baud);
            const Time end = s.start + bt * static_cast<int>(s.bytes.size());
            const Time nextByte = s.start + bt * static_cast<int>(s.sent + 1);
            // Chunks about every millisecond, but the last byte exactly when its time has come.
            consider(std::max(nextByte, std::min(now + kChunk, end)));
        } else {
            consider(now);
        }
    }
    if (dirty)
        consider(lastWriteAt + kSaveIdle);
    return t;
}

void SimSensor::Impl::onReadable(Time now) {
    if (mode == Mode::Gone)
        return;
    if (paced()) {
        int waiting = 0;
        if (!rxFlowing && ::ioctl(master.get(), FIONREAD, &waiting) == 0 && waiting > 0) {
            // The first byte started on the line now; bytes are taken as their wire time passes.
            const Line line = lineNow();
            rxFlowing = true;
            rxNext = now;
            rxByteTime = 10.0 / (line.baud > 0 ? line.baud : listenBaud());
        }
        return;
    }
    std::uint8_t buf[4096];
    const std::size_t n = std::min(rxRoom(), sizeof buf);
    if (n == 0)
        return;
    const ssize_t got = readData(buf, n);
    if (got > 0)
        accept(buf, std::size_t(got), now, now, lineNow());
}

// In packet mode a read brings either one status byte or TIOCPKT_DATA followed by data.
ssize_t SimSensor::Impl::readData(std::uint8_t* out, std::size_t n) {
    std::uint8_t buf[4097];
    n = std::min(n, sizeof buf - 1);
    for (;;) {
        const ssize_t got = ::read(master.get(), buf, n + 1);
        if (got <= 0)
            return got;
        if (buf[0] != TIOCPKT_DATA) {
            onStatus(buf[0]);
            continue;
        }
        std::memcpy(out, buf + 1, std::size_t(got - 1));
        return got - 1;
    }
}

void SimSensor::Impl::readStatus() {
    // A status waiting is always read before data, so one byte takes it and no data.
    std::uint8_t status = TIOCPKT_DATA;
    if (::read(master.get(), &status, 1) == 1 && status != TIOCPKT_DATA)
        onStatus(status);
}

void SimSensor::Impl::onStatus(std::uint8_t status) {
    if (status & TIOCPKT_START) {
        if (startAwaited) {
            startAwaited = false;
        } else if (xoffActive && senderStopped) {
            senderRestarted = true;
        }
    }
    // Until the last XON has shown, a stop may still be that of the hold before.
    if ((status & TIOCPKT_STOP) && xoffActive && holdOnPort && !startAwaited) {
        senderStopped = true;
        // The dot goes out only now: had the port seen it before the XOFF took effect, its stop
        // and resumption would reach us as one status, and a port that resumes on it would go
        // unnoticed.
        if (opt.chattyLoader && !dotSent) {
            dotSent = true;
            sendLine(reinterpret_cast<const std::uint8_t*>(&kLoaderDot), 1, kLoaderBaud);
        }
    }
}

void SimSensor::Impl::takePaced(Time now) {
    const double elapsed = std::chrono::duration<double>(now - rxNext).count();
    const auto allowed =
        static_cast<std::size_t>(std::max(0.0, std::floor(elapsed / rxByteTime + 1e-6)));
    std::uint8_t buf[4096];
    const std::size_t room = rxRoom();
    const std::size_t n = std::min({allowed, room, sizeof buf});
    if (n == 0) {
        if (room == 0)
            rxNext = now;  // a full buffer holds the line: no credit builds up
        return;
    }
    const ssize_t got = readData(buf, n);
    if (got <= 0) {
        rxFlowing = false;
        return;
    }
    rxNext += toDur(rxByteTime * double(got));
    const Time arrivedAt = rxNext;
    if (std::size_t(got) < n) {
        rxFlowing = false;  // the sender paused; the next byte starts its own timing
    } else if (n < allowed) {
        rxNext = now;
    }
    accept(buf, std::size_t(got), now, arrivedAt, lineNow());
}

void SimSensor::Impl::accept(const std::uint8_t* data, std::size_t n, Time now, Time arrivedAt,
                             Line line) {
    lastRxAt = now;
    switch (mode) {
        case Mode::App:
            if (line.baud != opt.appBaud)
                return;  // sent at another speed: noise to the UART
            for (std::size_t i = 0; i < n && mode == Mode::App; ++i) {
                partial.push_back(data[i]);
                if (partial.size() == kFrameBytes) {
                    const std::vector<std::uint8_t> frame = std::move(partial);
                    partial.clear();
                    // The firmware answers as soon as the last byte is in, not when this
                    // thread happened to wake up.
                    onFrame(frame, arrivedAt, line);
                }
            }
            partialAt = now;
            return;
        case Mode::Loader:
            if (line.baud != kLoaderBaud)
                return;
            if (xoffActive && (senderRestarted || !line.xonXoff)) {
                afterXoff += n;
                if (afterXoff > kXoffSlack) {
                    overflow(now);
                    return;
                }
            }
            loaderTaken.append(reinterpret_cast<const char*>(data), n);
            rxbuf.insert(rxbuf.end(), data, data + n);
            processLoader(now);
            return;
        case Mode::LoaderDiscard:
        case Mode::LoaderSilent:
            if (line.baud == kLoaderBaud)
                loaderTaken.append(reinterpret_cast<const char*>(data), n);
            return;
        case Mode::LoaderBoot:
        case Mode::Gone:
            return;
    }
}

std::string SimSensor::Impl::idText() const {
    std::string version = headerVersion(firmware);
    if (version.empty())
        version = kFirmwareVersion;
    std::string text = "TESSMARK V4.0 SN:00012345 FW:" + version;
    const std::size_t len = static_cast<std::size_t>(std::max(0, opt.idLength));
    text.resize(len >= 2 ? len - 2 : 0, ' ');
    text += "\r\n";
    text.resize(len);
    return text;
}

void SimSensor::Impl::onFrame(const std::vector<std::uint8_t>& f, Time now, Line line) {
    if (wordAt(f, 0) != FRAME_HEADER)
        return;
    frames.push_back(f);
    frameLine = line;
    const std::uint16_t cmd = wordAt(f, 1);

    FaultKind fault = FaultKind::None;
    if (isFrameFault(opt.fault.kind) && (opt.fault.command == -1 || opt.fault.command == cmd)) {
        const int index = faultFrames++;
        if (opt.fault.atFrame == -1 || opt.fault.atFrame == index)
            fault = opt.fault.kind;
    }
    if (fault == FaultKind::LineGone) {
        goGone();
        return;
    }

    std::vector<std::uint8_t> reply;
    bool isFrame = true;
    bool restart = false;
    const std::uint16_t address = wordAt(f, 2);
    const std::uint16_t count = wordAt(f, 3);
    auto inRange = [](std::uint32_t a) {
        return a >= kEepromBase && a < kEepromBase + kEepromCells;
    };
    switch (cmd) {
        case CMD_IDENTIFY: {
            const std::string text = idText();
            reply.assign(text.begin(), text.end());
            isFrame = false;
            break;
        }
        case CMD_READ_CELLS:
            reply.assign(kFrameBytes, 0);
            setWord(reply, 0, REPLY_HEADER);
            setWord(reply, 1, CMD_READ_CELLS);
            setWord(reply, 2, address);
            setWord(reply, 3, count);
            for (std::size_t i = 0; i < std::min<std::size_t>(count, kReadCellsReplied); ++i) {
                const std::uint32_t a = address + std::uint32_t(i);
                if (inRange(a))
                    setWord(reply, 4 + i, cells[a - kEepromBase]);
            }
            break;
        case CMD_PREPARE_PAGE:
            reply = f;
            setWord(reply, 0, REPLY_HEADER);
            break;
        case CMD_WRITE_CELLS:
            if (count > kMaxWriteCells)
                return;  // no such frame: the firmware ignores it
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t a = address + std::uint32_t(i);
                if (inRange(a))
                    cells[a - kEepromBase] = wordAt(f, 4 + i);
            }
            dirty = true;
            lastWriteAt = now;
            reply = f;
            setWord(reply, 0, REPLY_HEADER);
            break;
        case CMD_RESTART:
            for (std::size_t k = 0; k < 8; ++k) {
                if (wordAt(f, 2 + 2 * k) != GUARD1 || wordAt(f, 3 + 2 * k) != GUARD2)
                    return;
            }
            ++restartCount;
            if (dirty)
                saveCells();
            reply.assign(kFrameBytes, 0);
            setWord(reply, 0, FRAME_HEADER);
            setWord(reply, 1, CMD_RESTART);
            setWord(reply, 2, RESTART_ACK);
            restart = true;
            break;
        default:
            return;
    }

    Dur delay = Dur::zero();
    int pieces = 1;
    switch (fault) {
        case FaultKind::NoReply:
            reply.clear();
            break;
        case FaultKind::LateReply:
            delay = scaled(opt.fault.delaySeconds);
            break;
        case FaultKind::ReplyInPieces:
            pieces = 3;
            break;
        case FaultKind::ExtraBytes:
            reply.insert(reply.begin(), std::size_t(std::max(0, opt.fault.extraBytes)), kStrayByte);
            break;
        case FaultKind::MissingBytes: {
            const auto missing =
                std::min(reply.size(), std::size_t(std::max(0, opt.fault.missingBytes)));
            reply.erase(reply.end() - long(missing), reply.end());
            break;
        }
        case FaultKind::WrongHeader:
            if (isFrame)
                setWord(reply, 0, WRONG_HEADER);
            break;
        case FaultKind::WrongEcho:
            if (cmd == CMD_READ_CELLS) {
                setWord(reply, 1, WRONG_READ_ECHO);
            } else if (cmd == CMD_RESTART) {
                setWord(reply, 1, WRONG_RESTART_ECHO);
            } else if (isFrame) {
                reply[kWrongEchoByte] ^= 0xFF;
            }
            break;
        case FaultKind::WrongAck:
            if (cmd == CMD_RESTART)
                setWord(reply, 2, RESTART_ACK + 1);
            break;
        default:
            break;
    }

    const std::size_t size = reply.size();
    for (int p = 0; p < pieces; ++p) {
        const std::size_t from = size * std::size_t(p) / std::size_t(pieces);
        const std::size_t to = size * std::size_t(p + 1) / std::size_t(pieces);
        queue(std::vector<std::uint8_t>(reply.begin() + long(from), reply.begin() + long(to)),
              now + delay + scaled(kPieceGap) * p, opt.appBaud, restart && p == pieces - 1);
    }
}

void SimSensor::Impl::queue(std::vector<std::uint8_t> bytes, Time notBefore, int baud,
                            bool startsLoader) {
    Segment s;
    s.bytes = std::move(bytes);
    s.notBefore = notBefore;
    s.baud = baud;
    s.startsLoader = startsLoader;
    txq.push_back(std::move(s));
}

void SimSensor::Impl::pumpTx(Time now) {
    while (!txq.empty() && mode != Mode::Gone) {
        Segment& s = txq.front();
        if (!s.started) {
            if (now < s.notBefore)
                return;
            s.started = true;
            s.start = opt.wireTime ? std::max(s.notBefore, txFree) : now;
        }
        const double bt = 10.0 / s.baud;
        std::size_t due = s.bytes.size();
        if (opt.wireTime) {
            const double elapsed = std::chrono::duration<double>(now - s.start).count();
            due = std::min(
                due, static_cast<std::size_t>(std::max(0.0, std::floor(elapsed / bt + 1e-6))));
        }
        if (due > s.sent) {
            sendLine(s.bytes.data() + s.sent, due - s.sent, s.baud);
            s.sent = due;
        }
        if (s.sent < s.bytes.size())
            return;
        txFree = opt.wireTime ? s.start + toDur(bt * double(s.bytes.size())) : now;
        const bool boot = s.startsLoader;
        txq.pop_front();
        if (boot)
            enterBoot(now);
    }
}

void SimSensor::Impl::sendLine(const std::uint8_t* data, std::size_t n, int baud) {
    // What the sensor sends while the port runs at another speed arrives as garbage: lost.
    if (lineNow().baud != baud)
        return;
    while (n > 0) {
        const ssize_t w = ::write(master.get(), data, n);
        if (w <= 0)
            return;  // the program's input queue is full: the rest is lost, as on a UART
        data += w;
        n -= std::size_t(w);
    }
}

void SimSensor::Impl::sendControl(std::uint8_t c) {
    if (lineNow().baud != kLoaderBaud)
        return;
    if (::write(master.get(), &c, 1) == 1 && c == XOFF)
        ++xoffCount;
}

void SimSensor::Impl::enterBoot(Time now) {
    mode = Mode::LoaderBoot;
    bootEnd = now + scaled(kLoaderBoot);
    bootLimit = bootEnd + scaled(kLineWait);
    lineReadyAt.reset();
    loaderTaken.clear();
    partial.clear();
    rxFlowing = false;
    rxbuf.clear();
    resetHold();
}

void SimSensor::Impl::startDownload(Time now) {
    ++download;
    records.clear();
    record.clear();
    recordIndex = 0;
    rxbuf.clear();
    busyUntil = now;
    rxFlowing = false;
    const std::string banner = kLoaderBanner;
    if (loaderFaultHere(FaultKind::BannerInTwoPieces)) {
        const std::size_t split = banner.find("Waiting") + 3;
        queueText(banner.substr(0, split), now);
        queueText(banner.substr(split), now + scaled(kBannerPieceGap));
    } else if (!loaderFaultHere(FaultKind::NoBanner)) {
        queueText(banner, now);
    }
    mode = loaderFaultHere(FaultKind::Silence) ? Mode::LoaderSilent : Mode::Loader;
}

void SimSensor::Impl::processLoader(Time now) {
    while (mode == Mode::Loader && !rxbuf.empty() && now >= busyUntil) {
        const char c = static_cast<char>(rxbuf.front());
        rxbuf.pop_front();
        if (record.empty()) {
            // Line ends between records are tolerated, and so are stray flow-control bytes.
            if (c == '\r' || c == '\n' || c == char(XON) || c == char(XOFF))
                continue;
            if (c != 'S') {
                loaderError(now);
                break;
            }
        }
        record.push_back(c);
        if (record.size() == kRecordHeadChars) {
            const auto len = recordLength(record);
            if (!len) {
                loaderError(now);
                break;
            }
            recordChars = *len;
        }
        if (record.size() < kRecordHeadChars || record.size() < recordChars)
            continue;

        SRecord rec;
        const bool planted =
            loaderFaultHere(FaultKind::LoaderErrorAtRecord) && recordIndex == opt.fault.record;
        ++recordIndex;
        if (decodeRecord(record, rec) != RecordStatus::Ok || planted) {
            loaderError(now);
            break;
        }
        records.push_back(std::move(record));
        record.clear();
        if (isDataRecord(rec.type))
            busyUntil = now + scaled(opt.flashSecondsPerRecord);
        if (isTermination(rec.type)) {
            loaderDone(now);
            break;
        }
    }
    flowControl();
}

void SimSensor::Impl::flowControl() {
    if (mode != Mode::Loader)
        return;
    const std::size_t cap = opt.loaderBuffer;
    // The next hold waits until the last XON has shown, so that every stop and resumption the pty
    // reports belongs to the hold it is matched with. Meanwhile a full buffer holds the line.
    if (!xoffActive && !startAwaited && rxbuf.size() * 4 > cap * 3) {
        holdSender();
    } else if (xoffActive && rxbuf.size() * 4 < cap) {
        releaseSender();
    }
}

void SimSensor::Impl::holdSender() {
    resetHold();
    xoffActive = true;
    const Line line = lineNow();
    holdOnPort = line.baud == kLoaderBaud && line.xonXoff;
    sendControl(XOFF);
}

void SimSensor::Impl::releaseSender() {
    if (!xoffActive)
        return;
    if (opt.chattyLoader && !dotSent)
        sendLine(reinterpret_cast<const std::uint8_t*>(&kLoaderDot), 1, kLoaderBaud);
    const Line line = lineNow();
    // A port that resumed on its own does not report resuming again.
    if (holdOnPort && !senderRestarted && line.baud == kLoaderBaud && line.xonXoff)
        startAwaited = true;
    sendControl(XON);
    resetHold();
}

void SimSensor::Impl::resetHold() {
    xoffActive = false;
    holdOnPort = false;
    senderStopped = false;
    senderRestarted = false;
    dotSent = false;
    afterXoff = 0;
}

// Bytes beyond the FIFO's slack are lost: the record they belong to cannot be right.
void SimSensor::Impl::overflow(Time now) {
    ++overflowCount;
    loaderError(now);
}

void SimSensor::Impl::loaderError(Time now) {
    releaseSender();  // else the sender's port stays stopped
    queueText(kLoaderError, now);
    mode = Mode::LoaderDiscard;
    rxbuf.clear();
    record.clear();
    rxFlowing = false;
    lastRxAt = now;
}

void SimSensor::Impl::loaderDone(Time now) {
    releaseSender();
    queueText(kLoaderStarted, now);
    firmware = records;
    if (!opt.firmwareFile.empty()) {
        std::string text;
        for (const std::string& r : firmware) text += r + "\n";
        if (!saveLines(opt.firmwareFile, text)) {
            std::fprintf(stderr, "sensorsim: cannot save firmware file %s\n",
                         opt.firmwareFile.c_str());
        }
    }
    mode = Mode::App;
    rxbuf.clear();
    partial.clear();
    rxFlowing = false;
}

void SimSensor::Impl::goGone() {
    if (dirty)
        saveCells();
    mode = Mode::Gone;
    txq.clear();
    rxFlowing = false;
    master.reset();
    slave.reset();
}

SimSensor::SimSensor(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SimSensor::~SimSensor() = default;

const std::string& SimSensor::devicePath() const {
    return impl_->slavePath;
}

std::array<std::uint16_t, kEepromCells> SimSensor::eeprom() const {
    std::lock_guard lock(impl_->mu);
    return impl_->cells;
}

void SimSensor::setEeprom(const std::array<std::uint16_t, kEepromCells>& cells) {
    std::lock_guard lock(impl_->mu);
    impl_->cells = cells;
    impl_->dirty = true;
    impl_->lastWriteAt = Clock::now();
    impl_->wake();  // so the thread saves the file once the writes pause
}

std::vector<std::vector<std::uint8_t>> SimSensor::receivedFrames() const {
    std::lock_guard lock(impl_->mu);
    return impl_->frames;
}

int SimSensor::restarts() const {
    std::lock_guard lock(impl_->mu);
    return impl_->restartCount;
}

bool SimSensor::inLoader() const {
    std::lock_guard lock(impl_->mu);
    return impl_->mode != Mode::App && impl_->mode != Mode::Gone;
}

std::vector<std::string> SimSensor::lastFirmware() const {
    std::lock_guard lock(impl_->mu);
    return impl_->firmware;
}

std::string SimSensor::loaderReceived() const {
    std::lock_guard lock(impl_->mu);
    return impl_->loaderTaken;
}

SimSensor::Line SimSensor::currentLine() const {
    std::lock_guard lock(impl_->mu);
    return impl_->lineNow();
}

SimSensor::Line SimSensor::lineAtLastFrame() const {
    std::lock_guard lock(impl_->mu);
    return impl_->frameLine;
}

int SimSensor::xoffsSent() const {
    std::lock_guard lock(impl_->mu);
    return impl_->xoffCount;
}

int SimSensor::overflows() const {
    std::lock_guard lock(impl_->mu);
    return impl_->overflowCount;
}

}  // namespace sim
