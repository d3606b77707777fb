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

#include "clock.h"
#include "firmware.h"
#include "loader.h"

namespace sim {

namespace {

using namespace std::chrono_literals;

// The simulator's own delays, in seconds before the clock speed divides them (the loader has its
// own).
constexpr double kFrameGap = 0.050;  // a partial frame this old is dropped
// Not scaled: these guard against races on the pty, not the sensor's timing.
constexpr Dur kSpinBefore = 150us;  // wire time: polled, not slept, this close to a deadline
constexpr Dur kChunk = 1ms;         // a USB serial adapter hands over bytes about every millisecond
constexpr Dur kSaveIdle = 50ms;     // EEPROM file is saved once writes pause this long
// Under a test's clock, the longest sleep (real time) between two readings of it while a time on it
// is awaited: the clock counts at most 5 ms of real time a reading.
constexpr Dur kTestClockPoll = 2ms;
// behind() gives up when nothing has moved for this long (real time): no byte read or sent on
// either side, no XOFF taken. A test whose clock waits for it then goes on, and says so. It is no
// time-out of anything a test waits for: bytes on their way always arrive, but a busy machine can
// leave them in the pseudo-terminal for seconds (2.8 s seen with both cores kept busy and four
// tests running), and the clock must wait for them. Only bytes lost in a way the simulator does
// not learn of would hold it this long.
constexpr Dur kLongestStandstill = 20s;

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
    App,     // application firmware
    Loader,  // boot loader, in one of its phases
    Off,     // power cycle: off, then booting until powerOnAt; deaf and mute
    Gone,    // the pty is closed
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

class SimSensor::Impl : public LoaderHost {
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
    int powerCycleCount = 0;
    Mode mode = Mode::App;
    Time powerOnAt;  // Mode::Off: when the sensor has booted
    std::vector<std::string> firmware;
    Line frameLine;
    BootLoader loader{opt, *this};

    // The thread's own state (also under mu while it runs a step).
    bool dirty = false;
    Time lastWriteAt;
    std::vector<std::uint8_t> partial;  // a request being gathered
    Time partialAt;                     // when its last byte came
    int faultFrames = 0;                // frames counted for the planted fault
    bool rxFlowing = false;             // wire time: bytes are being taken at the line's pace
    Time rxNext;                        // wire time: when the bytes taken so far had arrived
    double rxByteTime = 0;
    std::deque<Segment> txq;
    Time txFree;             // wire time: when the line's transmitter is free again
    long long received = 0;  // bytes read from the program, all of them
    long long sent = 0;      // bytes written to the program, all of them
    // What the program's counts (Options::peer..) stood at when the simulator's own counts were
    // zero, moved by what a flush on the program's side dropped on the way.
    mutable long long writtenBase = 0;
    mutable long long readBase = 0;
    mutable long long xoffBase = 0;
    // behind(): since when it has been behind with nothing moving, and what had moved by then.
    mutable std::optional<std::chrono::steady_clock::time_point> stuckSince;
    mutable long long movedBefore = -1;
    mutable bool stuckTold = false;

    Dur scaled(double seconds) const { return toDur(seconds / opt.clockSpeed); }

    // The simulator's time: a test's clock when it gave one (never read under mu: the clock asks
    // behind()), else real time.
    Time at(double testSeconds) const { return Time{} + toDur(testSeconds / opt.clockSpeed); }
    Time clockNow() const { return opt.testClock ? at(opt.testClock()) : Clock::now(); }

    Line lineNow() const {
        termios t{};
        // On Linux tcgetattr on the master reports the slave's settings: what the program set.
        if (master.get() < 0 || ::tcgetattr(master.get(), &t) != 0)
            return {};
        return {baudOf(::cfgetospeed(&t)), (t.c_iflag & (IXON | IXOFF)) != 0};
    }

    int listenBaud() const { return mode == Mode::App ? opt.appBaud : kLoaderBaud; }

    // Under wire time the application firmware takes requests at the line's pace; the boot loader
    // reads at once and times the bytes against its own line clock.
    bool paced() const { return opt.wireTime && mode == Mode::App; }

    std::size_t rxRoom() const { return 4096; }

    bool wantRead() const { return mode != Mode::Gone && !(paced() && rxFlowing); }

    void run();
    void step(Time now);
    Time nextDeadline(Time now) const;
    void onReadable(Time now, double lineTime);
    ssize_t readData(std::uint8_t* out, std::size_t n);
    void readStatus();
    void noteStatus(std::uint8_t status);
    long long onWayToUs() const;
    long long onWayToProgram() const;
    bool behind(Time now) const;
    bool behindSchedule(Time now) const;
    void takePaced(Time now);
    // `arrivedAt`: when the last of the bytes had come over the wire (wire time), else now;
    // `lineTime`: the loader's line clock when they were read.
    void accept(const std::uint8_t* data, std::size_t n, Time now, Time arrivedAt, Line line,
                double lineTime = 0);
    double lineTime() const {
        if (opt.lineClock)
            return opt.lineClock();
        return std::chrono::duration<double>(Clock::now().time_since_epoch()).count() *
               opt.clockSpeed;
    }
    void onFrame(const std::vector<std::uint8_t>& f, Time now, Line line);
    void queue(std::vector<std::uint8_t> bytes, Time notBefore, int baud,
               bool startsLoader = false);
    void pumpTx(Time now);
    void sendLine(const std::uint8_t* data, std::size_t n, int baud);
    void enterBoot(Time now);
    void powerCycle(Time now);
    void powerUp(Time now);
    void goGone();
    void removeLink();
    void saveCells();
    void wake() {
        const char c = 'x';
        [[maybe_unused]] const ssize_t w = ::write(wakeWrite.get(), &c, 1);
    }

    // The boot loader's view of the line.
    Line line() const override { return lineNow(); }
    bool sendNow(std::uint8_t byte) override {
        if (lineNow().baud != kLoaderBaud || ::write(master.get(), &byte, 1) != 1)
            return false;
        ++sent;
        return true;
    }
    void queueText(const std::string& text, Time notBefore) override {
        queue(std::vector<std::uint8_t>(text.begin(), text.end()), notBefore, kLoaderBaud);
    }
    void restartPacing() override { rxFlowing = false; }
    void startApplication(const std::vector<std::string>* newFirmware) override;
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

    // Whatever the program counted before this simulator started is not its concern.
    writtenBase = opt.peerWritten ? opt.peerWritten() : 0;
    readBase = opt.peerRead ? opt.peerRead() : 0;
    xoffBase = opt.peerXoffsTaken ? opt.peerXoffsTaken() : 0;
    const Time now = clockNow();
    lastWriteAt = partialAt = rxNext = txFree = powerOnAt = now;
    if (!loader.firmwareComplete())
        mode = Mode::Off;  // up at once, in its boot loader (the thread's first step)
    thread = std::thread([this] { run(); });
}

SimSensor::Impl::~Impl() {
    stopping = true;
    wake();
    if (thread.joinable())
        thread.join();
    saveCells();
    removeLink();
}

// The link goes with the device, as a /dev/serial/by-id link does when the adapter is pulled: a
// new pseudo-terminal that gets the same number is not mistaken for this sensor.
void SimSensor::Impl::removeLink() {
    if (!linkMade)
        return;
    char target[256];
    const ssize_t n = ::readlink(opt.linkPath.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, std::size_t(n)) == slavePath)
        ::unlink(opt.linkPath.c_str());
    linkMade = false;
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
        const Time now = clockNow();
        {
            std::lock_guard lock(mu);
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
            auto left = std::max(Dur::zero(), deadline - (opt.testClock ? now : Clock::now()));
            // Real time passes meanwhile, but the test's clock only counts it when it is read.
            if (opt.testClock)
                left = std::min(left, kTestClockPoll);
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
            // Before the lock: a test's clock may ask behind(). Only the loader times its bytes.
            bool loading = false;
            {
                std::lock_guard lock(mu);
                loading = mode == Mode::Loader;
            }
            const double line = loading ? lineTime() : 0;
            const Time at = clockNow();
            std::lock_guard lock(mu);
            onReadable(at, line);
        }
    }
}

void SimSensor::Impl::step(Time now) {
    if (mode == Mode::Gone)
        return;
    if (mode == Mode::Off && now >= powerOnAt)
        powerUp(now);
    if (paced() && rxFlowing)
        takePaced(now);
    if (mode == Mode::App && !partial.empty() && !rxFlowing &&
        now - partialAt >= scaled(kFrameGap)) {
        partial.clear();
    }
    if (mode == Mode::Loader)
        loader.step(now);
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
    if (mode == Mode::Loader)
        consider(loader.nextDeadline(now));
    if (mode == Mode::Off)
        consider(powerOnAt);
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

void SimSensor::Impl::onReadable(Time now, double lineTime) {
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
        accept(buf, std::size_t(got), now, now, lineNow(), lineTime);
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
            // A status of the program's port (stopped, flushed): not on the wire.
            noteStatus(buf[0]);
            continue;
        }
        std::memcpy(out, buf + 1, std::size_t(got - 1));
        received += got - 1;
        return got - 1;
    }
}

void SimSensor::Impl::readStatus() {
    // A status waiting is always read before data, so one byte takes it and no data.
    std::uint8_t status = TIOCPKT_DATA;
    if (::read(master.get(), &status, 1) == 1)
        noteStatus(status);
}

void SimSensor::Impl::noteStatus(std::uint8_t status) {
    // The program flushed its output: what it handed over and this side has not read is gone.
    if ((status & TIOCPKT_FLUSHWRITE) != 0 && opt.peerWritten)
        writtenBase = opt.peerWritten() - received;
    // The program flushed its input: what was sent to it and it has not read is gone.
    if ((status & TIOCPKT_FLUSHREAD) != 0) {
        int arrived = 0;
        if (slave.get() < 0 || ::ioctl(slave.get(), FIONREAD, &arrived) != 0)
            arrived = 0;
        if (opt.peerRead)
            readBase = opt.peerRead() - sent + arrived;
        if (opt.peerXoffsTaken)
            xoffBase = opt.peerXoffsTaken() - loader.xoffsSent();
    }
}

// Each count is corrected when more arrives than it allowed for (a flush dropped less than all
// that was on its way when the simulator learnt of it), so that an error never outlives the bytes.
long long SimSensor::Impl::onWayToUs() const {
    if (!opt.peerWritten)
        return 0;
    const long long onWay = opt.peerWritten() - writtenBase - received;
    if (onWay < 0)
        writtenBase += onWay;
    return std::max(onWay, 0LL);
}

long long SimSensor::Impl::onWayToProgram() const {
    if (!opt.peerRead || slave.get() < 0)
        return 0;
    // Bytes that reached the program's side wait there (the slave's input), or the program took
    // them.
    int arrived = 0;
    if (::ioctl(slave.get(), FIONREAD, &arrived) != 0)
        arrived = 0;
    const long long onWay = sent - (opt.peerRead() - readBase) - arrived;
    if (onWay < 0)
        readBase -= onWay;
    return std::max(onWay, 0LL);
}

bool SimSensor::Impl::behind(Time now) const {
    if (!behindSchedule(now)) {
        stuckSince.reset();
        return false;
    }
    // The counts only grow, so their sum changes whenever anything moved.
    const long long moved =
        received + sent + loader.xoffsSent() + (opt.peerWritten ? opt.peerWritten() : 0) +
        (opt.peerRead ? opt.peerRead() : 0) + (opt.peerXoffsTaken ? opt.peerXoffsTaken() : 0);
    const auto real = std::chrono::steady_clock::now();
    if (!stuckSince || moved != movedBefore) {
        stuckSince = real;
        movedBefore = moved;
        stuckTold = false;
        return true;
    }
    if (real - *stuckSince < kLongestStandstill)
        return true;
    if (!stuckTold) {
        // A test that fails after this had a clock that did not wait for what it needed.
        stuckTold = true;
        std::fprintf(stderr,
                     "sim: behind for 20 s with nothing moving (mode %d, %lld bytes on their way "
                     "to it, %lld to the program); the test's clock runs on\n",
                     static_cast<int>(mode), onWayToUs(), onWayToProgram());
    }
    return false;
}

bool SimSensor::Impl::behindSchedule(Time now) const {
    if (mode == Mode::Gone)
        return false;
    if (wantRead()) {
        int waiting = 0;
        if (::ioctl(master.get(), FIONREAD, &waiting) == 0 && waiting > 0)
            return true;
        if (onWayToUs() > 0)
            return true;
    }
    if (onWayToProgram() > 0)
        return true;
    if (mode == Mode::Loader && loader.holding() && opt.peerXoffsTaken &&
        loader.xoffsSent() > opt.peerXoffsTaken() - xoffBase)
        return true;
    return nextDeadline(now) <= now;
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
                             Line line, double lineTime) {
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
            loader.take(data, n, now, line, lineTime);
            return;
        case Mode::Off:
        case Mode::Gone:
            return;
    }
}

void SimSensor::Impl::onFrame(const std::vector<std::uint8_t>& f, Time now, Line line) {
    if (wordAt(f, 0) != FRAME_HEADER)
        return;
    frames.push_back(f);
    frameLine = line;
    const std::uint16_t cmd = wordAt(f, 1);

    bool faultHere = false;
    if (isReplyFault(opt.fault.kind) && (opt.fault.command == -1 || opt.fault.command == cmd)) {
        const int index = faultFrames++;
        faultHere = opt.fault.atFrame == -1 || opt.fault.atFrame == index;
    }
    if (faultHere && opt.fault.kind == FaultKind::LineGone) {
        goGone();
        return;
    }

    // WriteNotStored: the write is answered as always, but its cells never reach the EEPROM.
    Cells notStored;
    const bool store = !(faultHere && opt.fault.kind == FaultKind::WriteNotStored);
    if (!store)
        notStored = cells;
    std::optional<Reply> reply =
        answer(f, store ? cells : notStored, firmware, opt.idLength, opt.serialNumber);
    if (!reply)
        return;
    if (!store)
        reply->wroteCells = false;
    if (reply->wroteCells) {
        dirty = true;
        lastWriteAt = now;
    }
    if (reply->restart) {
        ++restartCount;
        if (dirty)
            saveCells();
    }
    const Delivery delivery = faultHere ? applyReplyFault(opt.fault, cmd, *reply) : Delivery{};

    const std::vector<std::uint8_t>& bytes = reply->bytes;
    const std::size_t size = bytes.size();
    const int pieces = delivery.pieces;
    for (int p = 0; p < pieces; ++p) {
        const std::size_t from = size * std::size_t(p) / std::size_t(pieces);
        const std::size_t to = size * std::size_t(p + 1) / std::size_t(pieces);
        queue(std::vector<std::uint8_t>(bytes.begin() + long(from), bytes.begin() + long(to)),
              now + scaled(delivery.delaySeconds) + scaled(delivery.gapSeconds) * p, opt.appBaud,
              reply->restart && p == pieces - 1);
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
        sent += w;
        data += w;
        n -= std::size_t(w);
    }
}

void SimSensor::Impl::enterBoot(Time now) {
    mode = Mode::Loader;
    partial.clear();
    rxFlowing = false;
    loader.boot(now);
}

void SimSensor::Impl::startApplication(const std::vector<std::string>* newFirmware) {
    if (newFirmware != nullptr) {
        firmware = *newFirmware;
        if (!opt.firmwareFile.empty()) {
            std::string text;
            for (const std::string& r : firmware) text += r + "\n";
            if (!saveLines(opt.firmwareFile, text)) {
                std::fprintf(stderr, "sensorsim: cannot save firmware file %s\n",
                             opt.firmwareFile.c_str());
            }
        }
    }
    mode = Mode::App;
    partial.clear();
    rxFlowing = false;
}

void SimSensor::Impl::powerCycle(Time now) {
    ++powerCycleCount;
    if (mode == Mode::Gone)
        return;  // the adapter is gone with its line; the sensor behind it is no concern
    mode = Mode::Off;
    powerOnAt = now + scaled(kPowerOnSeconds);
    txq.clear();  // replies, the restart acknowledgement, loader text: never sent
    partial.clear();
    rxFlowing = false;
    loader.powerOff();
    if (dirty)
        saveCells();
    wake();
}

void SimSensor::Impl::powerUp(Time now) {
    if (loader.firmwareComplete()) {
        startApplication(nullptr);
        return;
    }
    mode = Mode::Loader;
    partial.clear();
    rxFlowing = false;
    loader.powerOn(now);
}

void SimSensor::Impl::goGone() {
    if (dirty)
        saveCells();
    mode = Mode::Gone;
    txq.clear();
    rxFlowing = false;
    master.reset();
    slave.reset();
    removeLink();
}

SimSensor::SimSensor(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SimSensor::~SimSensor() = default;

bool SimSensor::behind(double clockNow) const {
    std::lock_guard lock(impl_->mu);
    return impl_->behind(impl_->opt.testClock ? impl_->at(clockNow) : Clock::now());
}

const std::string& SimSensor::devicePath() const {
    return impl_->slavePath;
}

std::array<std::uint16_t, kEepromCells> SimSensor::eeprom() const {
    std::lock_guard lock(impl_->mu);
    return impl_->cells;
}

void SimSensor::setEeprom(const std::array<std::uint16_t, kEepromCells>& cells) {
    const Time now = impl_->clockNow();
    std::lock_guard lock(impl_->mu);
    impl_->cells = cells;
    impl_->dirty = true;
    impl_->lastWriteAt = now;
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

void SimSensor::powerCycle() {
    const Time now = impl_->clockNow();
    std::lock_guard lock(impl_->mu);
    impl_->powerCycle(now);
}

void SimSensor::pullLine() {
    std::lock_guard lock(impl_->mu);
    if (impl_->mode != Mode::Gone) {
        impl_->goGone();
        impl_->wake();
    }
}

int SimSensor::powerCycles() const {
    std::lock_guard lock(impl_->mu);
    return impl_->powerCycleCount;
}

bool SimSensor::poweredUp() const {
    std::lock_guard lock(impl_->mu);
    return impl_->mode != Mode::Off;
}

bool SimSensor::firmwareComplete() const {
    std::lock_guard lock(impl_->mu);
    return impl_->loader.firmwareComplete();
}

bool SimSensor::inLoader() const {
    std::lock_guard lock(impl_->mu);
    return impl_->mode == Mode::Loader;
}

std::vector<std::string> SimSensor::lastFirmware() const {
    std::lock_guard lock(impl_->mu);
    return impl_->firmware;
}

std::string SimSensor::loaderReceived() const {
    std::lock_guard lock(impl_->mu);
    return impl_->loader.received();
}

long long SimSensor::bytesSent() const {
    std::lock_guard lock(impl_->mu);
    return impl_->sent;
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
    return impl_->loader.xoffsSent();
}

SimSensor::LineReport SimSensor::lineReport() const {
    std::lock_guard lock(impl_->mu);
    return impl_->loader.report();
}

int SimSensor::overflows() const {
    std::lock_guard lock(impl_->mu);
    return impl_->loader.overflows();
}

}  // namespace sim
