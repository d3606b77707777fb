// The simulated sensor, driven from a bare POSIX serial port on the slave end of its pty: the
// same view of the line as the program has, without any of the program's code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"
#include "tests/support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// How long a read waits for bytes that must come: it ends as soon as they are there, so this only
// bounds a failing test. A busy machine can keep bytes in the pseudo-terminal for seconds (2.8 s
// seen with both cores kept busy and four tests running).
constexpr auto kMustCome = 10000ms;
using Ms = std::chrono::duration<double, std::milli>;
namespace fs = std::filesystem;

const std::string kBannerPhrase = "\r\n\r\n Waiting for application S-Record.";
const std::string kBannerEnd = "S-Record.\r\n";
const std::string kStarted = "Application started from address 0x00A4";
const std::string kError = "\r\nError # 02\r\n";

speed_t speedOf(int baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        default:
            return B115200;
    }
}

// What a port has written and read, for a simulator told of them (sim::Options::peerWritten,
// peerRead): it then tells bytes still on their way (SimSensor::behind).
struct PortCounts {
    std::atomic<long long> written{0};
    std::atomic<long long> read{0};
    void tell(sim::Options& o) {
        o.peerWritten = [this] { return written.load(); };
        o.peerRead = [this] { return read.load(); };
    }
};

// The program's end of the line, as small as a test needs: a raw port on the slave device.
class Port {
  public:
    Port(const std::string& path, int baud, bool xonXoff = false) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0)
            setLine(baud, xonXoff);
    }
    ~Port() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }
    void countInto(PortCounts* counts) { counts_ = counts; }

    // Like the program's port open: speed and flow control, then both queues flushed.
    void setLine(int baud, bool xonXoff, bool flush = true) {
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        ::cfsetispeed(&t, speedOf(baud));
        ::cfsetospeed(&t, speedOf(baud));
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        if (xonXoff)
            t.c_iflag |= IXON | IXOFF;
        ::tcsetattr(fd_, TCSANOW, &t);
        if (flush)
            ::tcflush(fd_, TCIOFLUSH);
    }

    // With IXANY any byte received, not only XON, resumes output stopped by XOFF.
    void setIxany() {
        termios t{};
        ::tcgetattr(fd_, &t);
        t.c_iflag |= IXANY;
        ::tcsetattr(fd_, TCSANOW, &t);
    }

    // Writes all bytes, waiting for room; returns how many times the port refused to take more.
    int send(const std::string& bytes) {
        int refused = 0;
        std::size_t done = 0;
        const auto deadline = Clock::now() + 5s;
        while (done < bytes.size() && Clock::now() < deadline) {
            const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (w > 0) {
                done += std::size_t(w);
                if (counts_ != nullptr)
                    counts_->written += w;
                continue;
            }
            if (w < 0 && errno != EAGAIN)
                break;
            ++refused;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
        EXPECT_EQ(done, bytes.size()) << "port did not take all bytes";
        return refused;
    }

    // Reads until `want` bytes came or `timeout` passed. Notes when the first and last bytes came.
    std::string read(std::size_t want, std::chrono::milliseconds timeout) {
        std::string got;
        const auto start = Clock::now();
        const auto deadline = start + timeout;
        firstAt = lastAt = start;
        while (got.size() < want) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count()) + 1) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, want - got.size()));
            if (n <= 0) {
                if (n < 0 && errno == EAGAIN)
                    continue;
                break;
            }
            if (got.empty())
                firstAt = Clock::now();
            lastAt = Clock::now();
            got.append(buf, std::size_t(n));
            if (counts_ != nullptr)
                counts_->read += n;
        }
        return got;
    }

    // What has come, without waiting.
    std::string readNow() {
        std::string got;
        char buf[512];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            got.append(buf, std::size_t(n));
            if (counts_ != nullptr)
                counts_->read += n;
        }
        return got;
    }

    std::string readUntil(const std::string& phrase, std::chrono::milliseconds timeout) {
        std::string got;
        const auto deadline = Clock::now() + timeout;
        while (got.find(phrase) == std::string::npos && Clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            got += read(1, std::max(left, 1ms));
            got += read(4096, 0ms);
        }
        return got;
    }

    Clock::time_point firstAt, lastAt;

  private:
    int fd_ = -1;
    PortCounts* counts_ = nullptr;
};

// A clock the test moves by hand (sim::Options::testClock, in seconds of the simulator's clock
// times its clock speed), with the counts of the test's port: after each step the test waits until
// the simulator has done all that was due and no byte is on its way, so what it sees next follows
// from the steps alone, however busy the machine.
struct HandClock {
    std::atomic<double> now{0};
    PortCounts counts;
    void tell(sim::Options& o) {
        o.testClock = [this] { return now.load(); };
        counts.tell(o);
    }
    void settle(const sim::SimSensor& sensor) {
        const auto giveUp = Clock::now() + 60s;  // a bound for a failing test only
        while (sensor.behind(now) && Clock::now() < giveUp) std::this_thread::sleep_for(100us);
    }
    void advance(double seconds, const sim::SimSensor& sensor) {
        now = now + seconds;
        settle(sensor);
    }
};

std::string frame(std::uint16_t cmd, const std::vector<std::uint16_t>& payload = {},
                  std::uint16_t header = 0x0055) {
    std::string f(36, '\0');
    std::vector<std::uint16_t> words(18, 0);
    words[0] = header;
    words[1] = cmd;
    for (std::size_t i = 0; i < payload.size() && i + 2 < 18; ++i) words[i + 2] = payload[i];
    for (std::size_t i = 0; i < 18; ++i) {
        f[2 * i] = char(words[i] >> 8);
        f[2 * i + 1] = char(words[i] & 0xFF);
    }
    return f;
}

std::uint16_t wordOf(const std::string& s, std::size_t i) {
    return std::uint16_t((std::uint8_t(s[2 * i]) << 8) | std::uint8_t(s[2 * i + 1]));
}

std::string restartFrame(bool goodGuards = true) {
    std::vector<std::uint16_t> guards;
    for (int k = 0; k < 8; ++k) {
        guards.push_back(0xA5C3);
        guards.push_back(0x3C5A);
    }
    if (!goodGuards)
        guards[15] = 0x3C5B;
    return frame(187, guards);
}

// A data record built here, independently of the loader's decoder.
std::string dataRecord(std::uint16_t address, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> body = {std::uint8_t(address >> 8), std::uint8_t(address & 0xFF)};
    body.insert(body.end(), data.begin(), data.end());
    unsigned sum = unsigned(body.size() + 1);
    for (std::uint8_t b : body) sum += b;
    body.insert(body.begin(), std::uint8_t(body.size() + 1));
    body.push_back(std::uint8_t(~sum & 0xFF));
    std::string text = "S1";
    char hex[3];
    for (std::uint8_t b : body) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
    }
    return text;
}

// Header "TESSMARK FW 2.11", one data record, termination.
const std::vector<std::string> kFirmware = {
    "S0130000544553534D41524B20465720322E3131E3",
    "S111003848656C6C6F20776F726C642E0A0042",
    "S9030000FC",
};

std::string joined(const std::vector<std::string>& records, const std::string& sep = "") {
    std::string out;
    for (const std::string& r : records) out += r + sep;
    return out;
}

sim::Options options(double clockSpeed = 1.0) {
    sim::Options o;
    o.clockSpeed = clockSpeed;
    return o;
}

// A folder of this test's own, removed when it goes.
tmtest::ScratchDir tempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return tmtest::ScratchDir(std::string("tm-sim-") + info->name());
}

// Restart exchange at the application rate, then the port in loader mode and the banner read.
std::string enterLoader(Port& port, bool expectBanner = true) {
    port.send(restartFrame());
    const std::string ack = port.read(36, kMustCome);
    EXPECT_EQ(ack.size(), 36u);
    if (ack.size() == 36) {
        EXPECT_EQ(wordOf(ack, 2), 0xB007);
    }
    port.setLine(115200, true);
    if (!expectBanner)
        return {};
    const std::string banner = port.readUntil(kBannerEnd, kMustCome);
    EXPECT_NE(banner.find(kBannerPhrase), std::string::npos) << banner;
    return banner;
}

TEST(SimSensorTest, IdentifyAnswersWithATextOfTheConfiguredLength) {
    for (int length : {36, 48, 72, 40}) {
        SCOPED_TRACE(length);
        sim::Options o = options();
        o.idLength = length;
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), 19200);
        port.send(frame(7));
        const std::string text = port.read(std::size_t(length), kMustCome);
        ASSERT_EQ(text.size(), std::size_t(length));
        EXPECT_TRUE(port.read(1, 50ms).empty());
        EXPECT_EQ(text.rfind("TESSMARK V4.0 SN:00012345 FW:2.10", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        EXPECT_EQ(text.find('\0'), std::string::npos);
    }
}

TEST(SimSensorTest, ReadCellsReturnsTheEepromChunk) {
    sim::SimSensor sensor(options());
    std::array<std::uint16_t, 4096> cells{};
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = std::uint16_t(i ^ 0xA55A);
    sensor.setEeprom(cells);
    Port port(sensor.devicePath(), 19200);

    struct Case {
        std::uint16_t address;
        std::uint16_t count;
        int inRange;  // cells of the chunk inside 0x1000..0x1FFF
    };
    for (const Case& c :
         {Case{0x1000, 8, 8}, Case{0x17A8, 8, 8}, Case{0x1FF8, 8, 8}, Case{0x1FFC, 8, 4}}) {
        SCOPED_TRACE(c.address);
        port.send(frame(184, {c.address, c.count}));
        const std::string reply = port.read(36, kMustCome);
        ASSERT_EQ(reply.size(), 36u);
        EXPECT_EQ(wordOf(reply, 0), 0x00AA);
        EXPECT_EQ(wordOf(reply, 1), 184);
        EXPECT_EQ(wordOf(reply, 2), c.address);
        EXPECT_EQ(wordOf(reply, 3), c.count);
        for (int k = 0; k < 8; ++k) {
            const std::uint16_t want = k < c.inRange ? cells[c.address - 0x1000 + k] : 0;
            EXPECT_EQ(wordOf(reply, 4 + k), want) << "cell " << k;
        }
        for (int w = 12; w < 18; ++w) EXPECT_EQ(wordOf(reply, w), 0) << "word " << w;
    }
}

TEST(SimSensorTest, WriteAndPrepareAreEchoedAndOnlyValidCellsChange) {
    struct Case {
        const char* name;
        std::uint16_t cmd, address, count;
        bool replied;
        std::size_t firstCell, cellsWritten;  // EEPROM indexes that must change
    };
    const Case cases[] = {
        {.name = "write 8 cells",
         .cmd = 182,
         .address = 0x1300,
         .count = 8,
         .replied = true,
         .firstCell = 0x300,
         .cellsWritten = 8},
        {.name = "write over the top end",
         .cmd = 182,
         .address = 0x1FFC,
         .count = 8,
         .replied = true,
         .firstCell = 0xFFC,
         .cellsWritten = 4},
        {.name = "write from below the base",
         .cmd = 182,
         .address = 0x0FFE,
         .count = 4,
         .replied = true,
         .firstCell = 0,
         .cellsWritten = 2},
        {.name = "write 14 cells",
         .cmd = 182,
         .address = 0x1800,
         .count = 14,
         .replied = true,
         .firstCell = 0x800,
         .cellsWritten = 14},
        {.name = "write 15 cells is no frame",
         .cmd = 182,
         .address = 0x1300,
         .count = 15,
         .replied = false,
         .firstCell = 0,
         .cellsWritten = 0},
        {.name = "prepare page",
         .cmd = 180,
         .address = 0x1300,
         .count = 0,
         .replied = true,
         .firstCell = 0,
         .cellsWritten = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimSensor sensor(options());
        const auto before = sensor.eeprom();
        Port port(sensor.devicePath(), 19200);
        std::vector<std::uint16_t> payload = {c.address, c.count};
        for (int k = 0; k < 14; ++k) payload.push_back(std::uint16_t(0xC000 + k));
        const std::string request = frame(c.cmd, payload);
        port.send(request);
        const std::string reply = port.read(36, c.replied ? 500ms : 150ms);
        if (!c.replied) {
            EXPECT_TRUE(reply.empty());
        } else {
            ASSERT_EQ(reply.size(), 36u);
            EXPECT_EQ(wordOf(reply, 0), 0x00AA);
            EXPECT_EQ(reply.substr(2), request.substr(2));
        }
        const auto after = sensor.eeprom();
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (i >= c.firstCell && i < c.firstCell + c.cellsWritten) {
                // Cell i has the address 0x1000 + i, so it took payload cell 0x1000 + i - address.
                ASSERT_EQ(after[i], std::uint16_t(0xC000 + (0x1000 + i - c.address)))
                    << "cell " << i;
            } else {
                ASSERT_EQ(after[i], before[i]) << "cell " << i;
            }
        }
    }
}

TEST(SimSensorTest, RequestsTheFirmwareDoesNotKnowGetNoReply) {
    struct Case {
        const char* name;
        std::string request;
        bool recorded;
    };
    const Case cases[] = {
        {.name = "header not 0x0055", .request = frame(7, {}, 0x0056), .recorded = false},
        {.name = "unknown command", .request = frame(99), .recorded = true},
        {.name = "restart with a wrong guard", .request = restartFrame(false), .recorded = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimSensor sensor(options());
        Port port(sensor.devicePath(), 19200);
        port.send(c.request);
        EXPECT_TRUE(port.read(1, 150ms).empty());
        EXPECT_EQ(sensor.receivedFrames().size(), c.recorded ? 1u : 0u);
        EXPECT_EQ(sensor.restarts(), 0);
        EXPECT_FALSE(sensor.inLoader());
        // The sensor still answers the next good request.
        port.send(frame(7));
        EXPECT_EQ(port.read(36, kMustCome).size(), 36u);
    }
}

TEST(SimSensorTest, PartialFrameIsDroppedAfterAGap) {
    const std::string id = frame(7);
    struct Case {
        const char* name;
        std::string first, second;
        double pause;  // seconds of the sensor's clock between the two
        bool replied;
    };
    const Case cases[] = {
        {.name = "stray bytes, a gap, then a frame",
         .first = std::string(10, '\x55'),
         .second = id,
         .pause = 0.120,
         .replied = true},
        {.name = "frame in two writes close together",
         .first = id.substr(0, 20),
         .second = id.substr(20),
         .pause = 0.010,
         .replied = true},
        {.name = "frame in two writes a gap apart",
         .first = id.substr(0, 20),
         .second = id.substr(20),
         .pause = 0.120,
         .replied = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandClock clock;
        sim::Options o = options();
        clock.tell(o);
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), 19200);
        port.countInto(&clock.counts);
        port.send(c.first);
        clock.settle(sensor);
        clock.advance(c.pause, sensor);
        port.send(c.second);
        clock.settle(sensor);
        EXPECT_EQ(port.readNow().size(), c.replied ? 36u : 0u);
    }
}

TEST(SimSensorTest, OnlyBytesAtTheSensorsRateAreUnderstood) {
    struct Case {
        int appBaud, portBaud;
        bool understood;
    };
    for (const Case& c :
         {Case{19200, 19200, true}, Case{19200, 9600, false}, Case{19200, 115200, false},
          Case{57600, 57600, true}, Case{57600, 19200, false}}) {
        SCOPED_TRACE(std::to_string(c.appBaud) + " at " + std::to_string(c.portBaud));
        sim::Options o = options();
        o.appBaud = c.appBaud;
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), c.portBaud);
        EXPECT_EQ(sensor.currentLine().baud, c.portBaud);
        EXPECT_FALSE(sensor.currentLine().xonXoff);
        port.send(frame(184, {0x1000, 8}));
        EXPECT_EQ(port.read(36, c.understood ? 500ms : 150ms).size(), c.understood ? 36u : 0u);
        EXPECT_EQ(sensor.receivedFrames().size(), c.understood ? 1u : 0u);
        if (c.understood) {
            EXPECT_EQ(sensor.lineAtLastFrame().baud, c.portBaud);
        }
    }
}

TEST(SimSensorTest, ReplyIsLostWhileThePortRunsAtAnotherSpeed) {
    HandClock clock;
    sim::Options o = options();
    o.fault = {.kind = sim::FaultKind::LateReply, .command = 7, .atFrame = 0, .delaySeconds = 0.1};
    clock.tell(o);
    sim::SimSensor sensor(o);
    Port port(sensor.devicePath(), 19200);
    port.countInto(&clock.counts);
    port.send(frame(7));
    clock.advance(0.02, sensor);
    // The reply goes out while the port is at 9600; nothing is flushed on the way back.
    port.setLine(9600, false, false);
    clock.advance(0.2, sensor);
    port.setLine(19200, false, false);
    EXPECT_TRUE(port.readNow().empty());
    port.send(frame(7));
    clock.settle(sensor);
    EXPECT_EQ(port.readNow().size(), 36u);
}

TEST(SimSensorTest, RestartAndDownloadReturnToTheApplicationWithTheNewFirmware) {
    for (const std::string sep : {"", "\r\n"}) {
        SCOPED_TRACE(sep.empty() ? "back to back" : "with line ends");
        const tmtest::ScratchDir dir = tempDir();
        sim::Options o = options(10.0);
        o.firmwareFile = (dir / "firmware.s19").string();
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), 19200);

        port.send(restartFrame());
        const std::string ack = port.read(36, kMustCome);
        ASSERT_EQ(ack.size(), 36u);
        EXPECT_EQ(wordOf(ack, 0), 0x0055);
        EXPECT_EQ(wordOf(ack, 1), 187);
        EXPECT_EQ(wordOf(ack, 2), 0xB007);
        EXPECT_EQ(ack.substr(6), std::string(30, '\0'));
        EXPECT_EQ(sensor.restarts(), 1);
        EXPECT_TRUE(sensor.inLoader());

        port.setLine(115200, true);
        const std::string banner = port.readUntil(kBannerPhrase, kMustCome);
        EXPECT_NE(banner.find(kBannerPhrase), std::string::npos);

        port.send(joined(kFirmware, sep));
        const std::string answer = port.readUntil(kStarted, kMustCome);
        EXPECT_NE(answer.find(kStarted), std::string::npos) << answer;
        EXPECT_EQ(answer.find("Error"), std::string::npos);
        EXPECT_EQ(sensor.lastFirmware(), kFirmware);
        EXPECT_EQ(sensor.loaderReceived(), joined(kFirmware, sep));
        EXPECT_FALSE(sensor.inLoader());

        std::ifstream file(o.firmwareFile);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        EXPECT_EQ(lines, kFirmware);

        // Back in the application at its own rate, reporting the version of the header record.
        port.setLine(19200, false);
        port.send(frame(7));
        const std::string id = port.read(36, kMustCome);
        EXPECT_NE(id.find("FW:2.11"), std::string::npos) << id;
    }
}

TEST(SimSensorTest, BannerWaitsForThePortToReachTheLoaderRate) {
    sim::SimSensor sensor(options());
    Port port(sensor.devicePath(), 19200);
    port.send(restartFrame());
    ASSERT_EQ(port.read(36, kMustCome).size(), 36u);
    std::this_thread::sleep_for(400ms);  // well past the loader's boot time
    port.setLine(115200, true);
    const std::string banner = port.readUntil(kBannerPhrase, kMustCome);
    EXPECT_NE(banner.find(kBannerPhrase), std::string::npos);
}

// A restart that no download follows (the end of an EEPROM restore): the port stays at the
// application's rate, and the sensor answers there again once the loader has given up.
TEST(SimSensorTest, LoaderWithoutADownloadStartsTheApplicationAgain) {
    HandClock clock;
    sim::Options o = options(10.0);
    clock.tell(o);
    sim::SimSensor sensor(o);
    Port port(sensor.devicePath(), 19200);
    port.countInto(&clock.counts);
    port.send(restartFrame());
    clock.settle(sensor);
    EXPECT_EQ(port.readNow().size(), 36u);
    EXPECT_TRUE(sensor.inLoader());
    clock.advance(1.0, sensor);  // still waiting
    port.send(frame(7));
    clock.settle(sensor);
    EXPECT_EQ(port.readNow().size(), 0u);
    clock.advance(1.5, sensor);  // past the 2 s the loader waits for the port's speed
    EXPECT_FALSE(sensor.inLoader());
    port.send(frame(7));
    clock.settle(sensor);
    EXPECT_NE(port.readNow().find("FW:2.10"), std::string::npos);
    EXPECT_EQ(sensor.loaderReceived(), "");
}

TEST(SimSensorTest, BadRecordAnswersErrorThenTheLoaderStartsAgain) {
    struct Case {
        const char* name;
        std::string bad;
    };
    const Case cases[] = {
        {.name = "bad checksum", .bad = "S111003848656C6C6F20776F726C642E0A0043"},
        {.name = "not hex", .bad = "S111003848656C6C6F20776F726C642E0A00G2"},
        {.name = "unknown type", .bad = "S4030000FC"},
        {.name = "count too small for the address", .bad = "S1020000"},
        {.name = "text that is no record", .bad = "hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimSensor sensor(options(10.0));
        Port port(sensor.devicePath(), 19200);
        enterLoader(port);
        port.send(kFirmware[0] + c.bad + kFirmware[1]);
        const std::string answer = port.readUntil(kError, kMustCome);
        EXPECT_NE(answer.find(kError), std::string::npos) << answer;
        EXPECT_EQ(answer.find(kStarted), std::string::npos);
        // After a quiet second (a tenth here) the loader prints its banner and takes a new
        // download.
        const std::string again = port.readUntil(kBannerPhrase, kMustCome);
        EXPECT_NE(again.find(kBannerPhrase), std::string::npos);
        port.send(joined(kFirmware));
        EXPECT_NE(port.readUntil(kStarted, kMustCome).find(kStarted), std::string::npos);
        EXPECT_EQ(sensor.lastFirmware(), kFirmware);
    }
}

TEST(SimSensorTest, WireTimePacesRequestAndReply) {
    struct Case {
        bool wireTime;
        double minMs, maxMs;  // write of the request to the last byte of the reply
        double minSpreadMs;   // first to last byte of the reply
    };
    // 72 bytes of 10 bits at 19200 baud: 37.5 ms on the wire.
    for (const Case& c : {Case{true, 37.0, 37.5 + 25.0, 12.0}, Case{false, 0.0, 15.0, 0.0}}) {
        SCOPED_TRACE(c.wireTime ? "wire time" : "at once");
        sim::Options o = options();
        o.wireTime = c.wireTime;
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), 19200);
        // Never faster than the line, in every exchange. The upper bound is the simulator's own
        // latency and the spread is seen only by a reader that is prompt: a busy machine may
        // spoil any one exchange, so the best of a few counts for those two.
        double best = 1e9;
        double widest = 0;
        for (int attempt = 0; attempt < 8 && (best > c.maxMs || widest < c.minSpreadMs);
             ++attempt) {
            const auto start = Clock::now();
            port.send(frame(184, {0x1000, 8}));
            ASSERT_EQ(port.read(36, kMustCome).size(), 36u);
            const double total = Ms(port.lastAt - start).count();
            EXPECT_GE(total, c.minMs);
            best = std::min(best, total);
            widest = std::max(widest, Ms(port.lastAt - port.firstAt).count());
        }
        EXPECT_LE(best, c.maxMs);
        EXPECT_GE(widest, c.minSpreadMs);
    }
}

// Header, 40 data records of 16 bytes (some 1800 characters), termination.
std::vector<std::string> largeFirmware() {
    std::vector<std::string> records = {kFirmware[0]};
    for (int r = 0; r < 40; ++r) {
        std::vector<std::uint8_t> data(16);
        for (int k = 0; k < 16; ++k) data[k] = std::uint8_t(r * 16 + k);
        records.push_back(dataRecord(std::uint16_t(0x0100 + 16 * r), data));
    }
    records.push_back("S9030000FC");
    return records;
}

// How the sending port treats the loader's flow control: it stops on XOFF until XON, stops on
// XOFF until any byte comes (IXANY), or sends on regardless.
enum class Flow { XonXoff, Ixany, None };

// A sender faster than the loader, in pieces of `perPiece` records, doing XON/XOFF itself as the
// program's port does. Between two pieces it waits until no byte is on its way either way (the
// simulator counts the port's bytes), so that an XOFF always stops the next piece, however long a
// busy machine keeps bytes in the pseudo-terminal. Returns all it received (flow control included)
// and counts the XOFFs that stopped it.
struct Sent {
    std::string received;
    int stops = 0;
};
Sent sendRecords(Port& port, const sim::SimSensor& sensor, const std::vector<std::string>& records,
                 std::size_t perPiece, Flow flow) {
    Sent out;
    bool stopped = false;
    const auto deadline = Clock::now() + 60s;  // a bound for a failing test only
    const auto takeAll = [&] {
        for (;;) {
            const std::string got = port.readNow();
            if (got.empty())
                return;
            for (const char c : got) {
                if (c == '\x13' && flow != Flow::None) {
                    stopped = true;
                    ++out.stops;
                } else if (flow == Flow::Ixany || c == '\x11') {
                    stopped = false;
                }
            }
            out.received += got;
        }
    };
    for (std::size_t i = 0; i < records.size() && Clock::now() < deadline;) {
        std::string piece;
        for (std::size_t k = 0; k < perPiece && i < records.size(); ++k) piece += records[i++];
        port.send(piece);
        // The loader has read the piece, and all it sent since has reached the port.
        while (sensor.behind(0) && Clock::now() < deadline) {
            takeAll();
            std::this_thread::sleep_for(100us);
        }
        takeAll();
        while (stopped && !sensor.lineReport().ended && Clock::now() < deadline) {
            pollfd p{port.fd(), POLLIN, 0};
            ::poll(&p, 1, 10);  // wakes for the byte that resumes it
            takeAll();
        }
        if (sensor.lineReport().ended)
            break;
    }
    return out;
}

// What the loader answered: `received` and, unless it holds `phrase` already, what follows until
// it.
std::string AnswerUntil(Port& port, const std::string& received, const std::string& phrase) {
    if (received.find(phrase) != std::string::npos)
        return received;
    return received + port.readUntil(phrase, 10000ms);
}

// A loader that writes its flash page by page holds the sender with XOFF each time it has taken
// half a buffer of records, and lets it go on with XON: a sender that obeys gets its records
// through whole, and the flow-control bytes are no part of the loader's text.
TEST(SimSensorTest, LoaderPacesTheSenderWithXoffWhenItsBufferFills) {
    sim::Options o = options();
    o.loaderBuffer = 1024;
    o.xoffHoldSeconds = 0.02;
    PortCounts counts;
    counts.tell(o);
    sim::SimSensor sensor(o);
    Port port(sensor.devicePath(), 19200);
    port.countInto(&counts);
    enterLoader(port);
    port.setLine(115200, false, false);  // flow control in the sender, which sees XON and XOFF

    const std::vector<std::string> records = largeFirmware();
    const Sent sent = sendRecords(port, sensor, records, 3, Flow::XonXoff);
    const std::string answer = AnswerUntil(port, sent.received, kStarted);
    EXPECT_NE(answer.find(kStarted), std::string::npos);
    // Some 1800 bytes of records, half a buffer (512) a hold.
    EXPECT_GE(sensor.xoffsSent(), 3);
    EXPECT_EQ(sent.stops, sensor.xoffsSent()) << "an XOFF did not reach the sender";
    EXPECT_GE(std::count(answer.begin(), answer.end(), '\x11'), sensor.xoffsSent());
    std::string text = answer;
    std::erase(text, '\x11');
    std::erase(text, '\x13');
    EXPECT_EQ(text, "\r\nApplication started from address 0x00A4\r\n") << "loader text besides";
    EXPECT_EQ(sensor.overflows(), 0);
    EXPECT_EQ(sensor.lastFirmware(), records);
}

// The loader's buffer holds only as long as the sender stays stopped from XOFF to XON and does not
// run far ahead of the line. A chatty loader prints a dot during every hold; a port with IXANY
// resumes on it and overruns the buffer, and so does a port without XON/XOFF: the loader refuses
// the download. The loaders below hold the sender once, at byte 400 of the download: for 0.3 s
// where the sender is to get through, and for good where it is not, so that a sender that goes on
// sends all it has into the held buffer however slow a busy machine makes it. Under wire time the
// sender hands over all its records at once, hundreds of bytes ahead of the line: even a port that
// stops at once has them on the line at the XOFF, and they arrive all the same.
TEST(SimSensorTest, LoaderRefusesASenderThatDoesNotStayStopped) {
    const struct {
        const char* name;
        bool chatty = false;
        Flow flow = Flow::None;
        bool wireTime = false;
        bool refused = false;
    } cases[] = {
        {.name = "XON/XOFF, chatty loader",
         .chatty = true,
         .flow = Flow::XonXoff,
         .refused = false},
        {.name = "XON/XOFF, chatty loader, wire time",
         .chatty = true,
         .flow = Flow::XonXoff,
         .wireTime = true,
         .refused = true},
        {.name = "IXANY, quiet loader", .flow = Flow::Ixany, .refused = false},
        {.name = "IXANY, chatty loader", .chatty = true, .flow = Flow::Ixany, .refused = true},
        {.name = "IXANY, chatty loader, wire time",
         .chatty = true,
         .flow = Flow::Ixany,
         .wireTime = true,
         .refused = true},
        {.name = "no XON/XOFF", .flow = Flow::None, .refused = true},
    };
    const std::vector<std::string> records = largeFirmware();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Options o = options();
        o.loaderBuffer = c.wireTime ? 256 : 1024;
        o.chattyLoader = c.chatty;
        o.wireTime = c.wireTime;
        o.fault = {.kind = sim::FaultKind::XoffAtByte,
                   .atFrame = 0,
                   .delaySeconds = c.refused ? 600 : 0.3,
                   .byte = 400};
        PortCounts counts;
        counts.tell(o);
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), 19200);
        port.countInto(&counts);
        enterLoader(port);
        port.setLine(115200, false, false);

        // Three records (some 130 bytes) at a time run ahead of the line; all of them at once
        // far ahead.
        const Sent sent =
            sendRecords(port, sensor, records, c.wireTime ? records.size() : 3, c.flow);
        const std::string answer = AnswerUntil(port, sent.received, c.refused ? kError : kStarted);
        const sim::SimSensor::LineReport report = sensor.lineReport();
        EXPECT_GT(report.maxLead, 64u) << "the lead of a sender faster than the line";
        if (c.refused) {
            EXPECT_NE(answer.find(kError), std::string::npos) << answer;
            EXPECT_GE(sensor.overflows(), 1);
            EXPECT_TRUE(report.ended && !report.ok);
            EXPECT_NE(sensor.lastFirmware(), records);
        } else {
            EXPECT_NE(answer.find(kStarted), std::string::npos) << answer;
            EXPECT_EQ(answer.find(kError), std::string::npos) << answer;
            EXPECT_EQ(sensor.overflows(), 0);
            EXPECT_EQ(sensor.lastFirmware(), records);
            // One dot for every hold.
            EXPECT_GT(sensor.xoffsSent(), 0);
            EXPECT_EQ(std::count(answer.begin(), answer.end(), '.'),
                      c.chatty ? sensor.xoffsSent() : 0);
        }
    }
}

TEST(SimSensorTest, FaultChangesOnlyTheChosenReply) {
    using K = sim::FaultKind;
    struct Case {
        const char* name;
        sim::Fault fault;
        std::function<void(const std::string& got, const std::string& good, double firstMs,
                           double spreadMs)>
            check;
    };
    const Case cases[] = {
        {.name = "no reply",
         .fault = {.kind = K::NoReply},
         .check = [](const std::string& got, const std::string&, double,
                     double) { EXPECT_TRUE(got.empty()); }},
        {.name = "late reply",
         .fault = {.kind = K::LateReply, .delaySeconds = 0.15},
         .check =
             [](const std::string& got, const std::string& good, double firstMs, double) {
                 EXPECT_EQ(got, good);
                 EXPECT_GE(firstMs, 140.0);
             }},
        {.name = "reply in pieces",
         .fault = {.kind = K::ReplyInPieces},
         .check =
             [](const std::string& got, const std::string& good, double, double spreadMs) {
                 EXPECT_EQ(got, good);
                 EXPECT_GE(spreadMs, 30.0);
             }},
        {.name = "extra bytes",
         .fault = {.kind = K::ExtraBytes, .extraBytes = 2},
         .check = [](const std::string& got, const std::string& good, double,
                     double) { EXPECT_EQ(got, "\xFF\xFF" + good); }},
        {.name = "missing bytes",
         .fault = {.kind = K::MissingBytes, .missingBytes = 3},
         .check = [](const std::string& got, const std::string& good, double,
                     double) { EXPECT_EQ(got, good.substr(0, 33)); }},
        {.name = "wrong header",
         .fault = {.kind = K::WrongHeader},
         .check =
             [](const std::string& got, const std::string& good, double, double) {
                 ASSERT_EQ(got.size(), 36u);
                 EXPECT_EQ(wordOf(got, 0), 0x01AA);
                 EXPECT_EQ(got.substr(2), good.substr(2));
             }},
        {.name = "wrong echo",
         .fault = {.kind = K::WrongEcho},
         .check =
             [](const std::string& got, const std::string& good, double, double) {
                 ASSERT_EQ(got.size(), 36u);
                 EXPECT_EQ(wordOf(got, 1), 0x00B9);
                 EXPECT_EQ(got.substr(4), good.substr(4));
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Options o = options();
        o.fault = c.fault;
        o.fault.command = 184;
        o.fault.atFrame = 1;
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), 19200);
        const std::string request = frame(184, {0x1010, 8});
        port.send(request);
        const std::string good = port.read(36, kMustCome);
        ASSERT_EQ(good.size(), 36u);

        const auto start = Clock::now();
        port.send(request);
        // As many bytes as the fault leaves of the reply (or more, for the check to see); a reply
        // that never comes is waited for a while.
        const std::size_t expected = c.fault.kind == K::NoReply        ? 0
                                     : c.fault.kind == K::MissingBytes ? 36 - 3
                                                                       : 36;
        std::string got = expected > 0 ? port.read(expected, kMustCome) : port.read(36, 300ms);
        const double firstMs = Ms(port.firstAt - start).count();
        const double spreadMs = Ms(port.lastAt - port.firstAt).count();
        got += port.read(64, 60ms);  // anything beyond a frame
        c.check(got, good, firstMs, spreadMs);

        port.send(request);
        EXPECT_EQ(port.read(36, kMustCome), good) << "the fault hit a later frame too";
    }
}

TEST(SimSensorTest, FaultHitsTheFramesOfItsCommandAndIndex) {
    struct Case {
        int command, atFrame;
        std::vector<std::uint16_t> sent;
        std::vector<bool> replied;
    };
    const Case cases[] = {
        {.command = 182,
         .atFrame = -1,
         .sent = {184, 182, 182, 184},
         .replied = {true, false, false, true}},
        {.command = -1,
         .atFrame = 2,
         .sent = {7, 184, 182, 184},
         .replied = {true, true, false, true}},
        {.command = 184,
         .atFrame = 1,
         .sent = {184, 182, 184, 184},
         .replied = {true, true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + "/" + std::to_string(c.atFrame));
        sim::Options o = options();
        o.fault = {.kind = sim::FaultKind::NoReply, .command = c.command, .atFrame = c.atFrame};
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), 19200);
        for (std::size_t i = 0; i < c.sent.size(); ++i) {
            port.send(frame(c.sent[i], {0x1100, 8}));
            EXPECT_EQ(port.read(36, c.replied[i] ? 500ms : 150ms).size(), c.replied[i] ? 36u : 0u)
                << "frame " << i;
        }
        // A write that got no reply was still carried out.
        if (c.command == 182) {
            EXPECT_EQ(sensor.eeprom()[0x100], 0);
        }
    }
}

TEST(SimSensorTest, EchoAndAcknowledgementFaults) {
    using K = sim::FaultKind;
    {
        SCOPED_TRACE("wrong echo of a write flips a cell byte");
        sim::Options o = options();
        o.fault = {.kind = K::WrongEcho, .command = 182};
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), 19200);
        const std::string request = frame(182, {0x1200, 8, 1, 2, 3, 4, 5, 6, 7, 8});
        port.send(request);
        const std::string reply = port.read(36, kMustCome);
        ASSERT_EQ(reply.size(), 36u);
        int differing = 0;
        for (std::size_t i = 2; i < 36; ++i) differing += reply[i] != request[i];
        EXPECT_EQ(differing, 1);
        EXPECT_NE(reply.substr(4, 20), request.substr(4, 20));
        EXPECT_EQ(sensor.eeprom()[0x200], 1);  // the cells were written as sent
    }
    {
        SCOPED_TRACE("wrong acknowledgement word");
        sim::Options o = options(10.0);
        o.fault = {.kind = K::WrongAck, .command = 187};
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), 19200);
        port.send(restartFrame());
        const std::string ack = port.read(36, kMustCome);
        ASSERT_EQ(ack.size(), 36u);
        EXPECT_EQ(wordOf(ack, 1), 187);
        EXPECT_NE(wordOf(ack, 2), 0xB007);
    }
}

TEST(SimSensorTest, LineGoneClosesTheLineUnderTheProgram) {
    sim::Options o = options();
    o.fault = {.kind = sim::FaultKind::LineGone, .command = 184, .atFrame = 1};
    sim::SimSensor sensor(o);
    Port port(sensor.devicePath(), 19200);
    port.send(frame(184, {0x1000, 8}));
    ASSERT_EQ(port.read(36, kMustCome).size(), 36u);
    port.send(frame(184, {0x1000, 8}));
    pollfd p{port.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 500), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    char c;
    EXPECT_LE(::read(port.fd(), &c, 1), 0);
    EXPECT_EQ(sensor.currentLine().baud, 0);
    EXPECT_LT(::open(sensor.devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
}

TEST(SimSensorTest, LoaderFaults) {
    using K = sim::FaultKind;
    struct Case {
        const char* name;
        sim::Fault fault;
        double clockSpeed;
        std::function<void(sim::SimSensor&, Port&)> run;
    };
    const Case cases[] = {
        {.name = "no banner, records still taken",
         .fault = {.kind = K::NoBanner},
         .clockSpeed = 10.0,
         .run =
             [](sim::SimSensor& sensor, Port& port) {
                 enterLoader(port, false);
                 EXPECT_TRUE(port.read(1, 200ms).empty());
                 port.send(joined(kFirmware));
                 EXPECT_NE(port.readUntil(kStarted, kMustCome).find(kStarted), std::string::npos);
                 EXPECT_EQ(sensor.lastFirmware(), kFirmware);
             }},
        {.name = "banner in two pieces",
         .fault = {.kind = K::BannerInTwoPieces},
         .clockSpeed = 1.0,
         .run =
             [](sim::SimSensor&, Port& port) {
                 enterLoader(port, false);
                 const std::string first = port.readUntil("Wai", kMustCome);
                 const auto firstAt = port.lastAt;
                 EXPECT_EQ(first.find(kBannerPhrase), std::string::npos);
                 const std::string all = first + port.readUntil("S-Record.", kMustCome);
                 EXPECT_NE(all.find(kBannerPhrase), std::string::npos) << all;
                 EXPECT_GE(Ms(port.lastAt - firstAt).count(), 40.0);
             }},
        {.name = "error at record 1, then a good download",
         .fault = {.kind = K::LoaderErrorAtRecord, .record = 1},
         .clockSpeed = 10.0,
         .run =
             [](sim::SimSensor& sensor, Port& port) {
                 enterLoader(port);
                 port.send(joined(kFirmware));
                 const std::string answer = port.readUntil(kError, kMustCome);
                 EXPECT_NE(answer.find(kError), std::string::npos);
                 EXPECT_EQ(answer.find(kStarted), std::string::npos);
                 EXPECT_TRUE(sensor.lastFirmware().empty());
                 EXPECT_NE(port.readUntil(kBannerPhrase, kMustCome).find(kBannerPhrase),
                           std::string::npos);
                 port.send(joined(kFirmware));
                 EXPECT_NE(port.readUntil(kStarted, kMustCome).find(kStarted), std::string::npos);
             }},
        {.name = "silence after the banner",
         .fault = {.kind = K::Silence},
         .clockSpeed = 10.0,
         .run =
             [](sim::SimSensor& sensor, Port& port) {
                 enterLoader(port);
                 port.send(joined(kFirmware) + "garbage");
                 EXPECT_TRUE(port.read(1, 300ms).empty());
                 EXPECT_TRUE(sensor.inLoader());
                 EXPECT_EQ(sensor.loaderReceived(), joined(kFirmware) + "garbage");
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Options o = options(c.clockSpeed);
        o.fault = c.fault;
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), 19200);
        c.run(sensor, port);
    }
}

// Waits up to `timeout` for `done`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A download cut short leaves the firmware incomplete: after a power cycle the loader starts with
// its banner, and a whole download there starts the application with the new records.
TEST(SimSensorTest, PowerCycleAfterAnInterruptedDownloadStartsTheLoader) {
    using K = sim::FaultKind;
    struct Case {
        const char* name;
        sim::Fault fault;
        std::string sent;    // after the first banner
        std::string answer;  // what the loader says to it
    };
    const Case cases[] = {
        {.name = "cut inside a record",
         .fault = {},
         .sent = kFirmware[0] + kFirmware[1].substr(0, 12),
         .answer = ""},
        {.name = "Error # 02 at record 1",
         .fault = {.kind = K::LoaderErrorAtRecord, .record = 1},
         .sent = joined(kFirmware),
         .answer = kError},
        {.name = "a loader fallen silent",
         .fault = {.kind = K::Silence},
         .sent = joined(kFirmware),
         .answer = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Options o = options(10.0);
        o.fault = c.fault;
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), 19200);
        EXPECT_TRUE(sensor.firmwareComplete());
        enterLoader(port);
        port.send(c.sent);
        if (!c.answer.empty()) {
            EXPECT_NE(port.readUntil(c.answer, kMustCome).find(c.answer), std::string::npos);
            // After a quiet second the loader prints its banner for the next download.
            EXPECT_NE(port.readUntil(kBannerEnd, kMustCome).find(kBannerPhrase), std::string::npos);
        }
        ASSERT_TRUE(eventually([&] { return sensor.loaderReceived() == c.sent; }, 1000ms));
        EXPECT_FALSE(sensor.firmwareComplete());

        sensor.powerCycle();
        EXPECT_EQ(sensor.powerCycles(), 1);
        EXPECT_FALSE(sensor.poweredUp());
        EXPECT_FALSE(sensor.inLoader());
        const std::string banner = port.readUntil(kBannerEnd, kMustCome);
        EXPECT_NE(banner.find(kBannerPhrase), std::string::npos) << banner;
        EXPECT_TRUE(sensor.poweredUp());
        EXPECT_TRUE(sensor.inLoader());
        EXPECT_EQ(sensor.loaderReceived(), "");

        port.send(joined(kFirmware));
        EXPECT_NE(port.readUntil(kStarted, kMustCome).find(kStarted), std::string::npos);
        EXPECT_TRUE(sensor.firmwareComplete());
        EXPECT_EQ(sensor.lastFirmware(), kFirmware);
        port.setLine(19200, false);
        port.send(frame(7));
        EXPECT_NE(port.read(36, kMustCome).find("FW:2.11"), std::string::npos);
    }
}

TEST(SimSensorTest, PowerCycleWithCompleteFirmwareStartsTheApplication) {
    struct Case {
        const char* name;
        std::function<void(sim::SimSensor&, Port&)> before;
    };
    const Case cases[] = {
        {.name = "a late reply pending",
         .before =
             [](sim::SimSensor& sensor, Port& port) {
                 port.send(frame(7));
                 EXPECT_TRUE(
                     eventually([&] { return sensor.receivedFrames().size() == 1; }, 500ms));
             }},
        {.name = "the loader waiting after a restart",
         .before =
             [](sim::SimSensor& sensor, Port& port) {
                 port.send(restartFrame());
                 EXPECT_EQ(port.read(36, kMustCome).size(), 36u);
                 EXPECT_TRUE(sensor.inLoader());
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Options o = options(10.0);
        o.fault = {.kind = sim::FaultKind::LateReply, .command = 7, .delaySeconds = 1.0};
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), 19200);
        c.before(sensor, port);
        sensor.powerCycle();
        ASSERT_TRUE(eventually([&] { return sensor.poweredUp(); }, 500ms));
        EXPECT_FALSE(sensor.inLoader());
        EXPECT_TRUE(port.read(1, 200ms).empty());  // the late reply was dropped, nothing printed
        port.send(frame(7));
        const std::string id = port.read(36, kMustCome);
        EXPECT_NE(id.find("FW:2.10"), std::string::npos) << id;
        EXPECT_FALSE(sensor.inLoader());
    }
}

// With its firmware incomplete the loader never starts the application, nor understands the
// application's requests at 19200 baud; a banner at another speed is lost.
TEST(SimSensorTest, LoaderWithIncompleteFirmwareStaysInTheLoader) {
    for (const bool powerCycled : {false, true}) {
        SCOPED_TRACE(powerCycled ? "after a power cycle" : "after the restart's download");
        sim::SimSensor sensor(options(10.0));
        Port port(sensor.devicePath(), 19200);
        enterLoader(port);
        port.send(kFirmware[0]);
        ASSERT_TRUE(eventually([&] { return !sensor.firmwareComplete(); }, 1000ms));
        port.setLine(19200, false);
        if (powerCycled)
            sensor.powerCycle();
        std::this_thread::sleep_for(300ms);  // 3 s of the sensor's clock, past the loader's 2 s
        EXPECT_TRUE(sensor.inLoader());
        port.send(frame(7));
        EXPECT_TRUE(port.read(1, 100ms).empty());
        port.send(restartFrame());
        EXPECT_TRUE(port.read(1, 100ms).empty());
        EXPECT_EQ(sensor.restarts(), 1);
        EXPECT_TRUE(sensor.inLoader());
        port.setLine(115200, true);
        EXPECT_TRUE(port.read(1, 100ms).empty());  // the banner went out at 115200 before
    }
}

TEST(SimSensorTest, SensorStartedWithIncompleteFirmwareIsInItsLoader) {
    sim::Options o = options(10.0);
    o.firmwareIncomplete = true;
    sim::SimSensor sensor(o);
    EXPECT_FALSE(sensor.firmwareComplete());
    ASSERT_TRUE(eventually([&] { return sensor.inLoader(); }, 500ms));
    Port port(sensor.devicePath(), 115200, true);
    sensor.powerCycle();
    EXPECT_NE(port.readUntil(kBannerEnd, kMustCome).find(kBannerPhrase), std::string::npos);
    port.send(joined(kFirmware));
    EXPECT_NE(port.readUntil(kStarted, kMustCome).find(kStarted), std::string::npos);
    EXPECT_TRUE(sensor.firmwareComplete());
}

TEST(SimSensorTest, WriteNotStoredEchoesRightAndKeepsTheCells) {
    sim::Options o = options();
    o.fault = {.kind = sim::FaultKind::WriteNotStored, .command = 182, .atFrame = 1};
    sim::SimSensor sensor(o);
    const auto before = sensor.eeprom();
    Port port(sensor.devicePath(), 19200);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::uint16_t address = std::uint16_t(0x1200 + 8 * i);
        const std::string request = frame(182, {address, 2, 0xBEEF, 0xCAFE});
        port.send(request);
        const std::string reply = port.read(36, kMustCome);
        ASSERT_EQ(reply.size(), 36u);
        EXPECT_EQ(wordOf(reply, 0), 0x00AA);
        EXPECT_EQ(reply.substr(2), request.substr(2));
        const auto cells = sensor.eeprom();
        const std::size_t cell = address - 0x1000;
        if (i == 1) {
            EXPECT_EQ(cells[cell], before[cell]);
            EXPECT_EQ(cells[cell + 1], before[cell + 1]);
        } else {
            EXPECT_EQ(cells[cell], 0xBEEF);
            EXPECT_EQ(cells[cell + 1], 0xCAFE);
        }
    }
}

double cpuSeconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

TEST(SimSensorTest, WaitingStatesDoNotKeepACoreBusy) {
    using K = sim::FaultKind;
    struct Case {
        const char* name;
        sim::Fault fault;
        std::function<void(Port&)> reach;
    };
    const Case cases[] = {
        {.name = "idle application", .fault = {}, .reach = [](Port&) {}},
        {.name = "half a frame received",
         .fault = {},
         .reach = [](Port& port) { port.send(frame(7).substr(0, 20)); }},
        {.name = "loader waiting for records",
         .fault = {},
         .reach = [](Port& port) { enterLoader(port); }},
        {.name = "loader waiting for the port's speed",
         .fault = {},
         .reach =
             [](Port& port) {
                 port.send(restartFrame());
                 port.read(36, kMustCome);
             }},
        {.name = "loader fallen silent",
         .fault = {.kind = K::Silence},
         .reach = [](Port& port) { enterLoader(port); }},
        {.name = "line gone",
         .fault = {.kind = K::LineGone, .command = 7},
         .reach =
             [](Port& port) {
                 port.send(frame(7));
                 std::this_thread::sleep_for(20ms);
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Options o = options();
        o.fault = c.fault;
        o.wireTime = true;
        sim::SimSensor sensor(o);
        Port port(sensor.devicePath(), 19200);
        c.reach(port);
        const double before = cpuSeconds();
        std::this_thread::sleep_for(200ms);
        EXPECT_LT(cpuSeconds() - before, 0.02);  // a spinning thread would use about 0.2 s
    }
}

std::vector<std::uint16_t> readValues(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::uint16_t> values;
    for (unsigned v; in >> v;) values.push_back(std::uint16_t(v));
    return values;
}

TEST(SimSensorTest, EepromFileIsLoadedAndKeptCurrent) {
    const tmtest::ScratchDir dir = tempDir();
    const fs::path file = dir / "eeprom.txt";
    {
        // The program's backup layout: 256 lines of 16 tab-separated values.
        std::ofstream out(file);
        for (int line = 0; line < 256; ++line) {
            for (int k = 0; k < 16; ++k)
                out << (line * 16 + k) * 7 % 65536 << (k < 15 ? "\t" : "\n");
        }
    }
    sim::Options o = options(10.0);
    o.eepromFile = file.string();
    {
        sim::SimSensor sensor(o);
        EXPECT_EQ(sensor.eeprom()[4095], 4095 * 7 % 65536);
        Port port(sensor.devicePath(), 19200);
        port.send(frame(182, {0x1FF8, 8, 11, 12, 13, 14, 15, 16, 17, 18}));
        ASSERT_EQ(port.read(36, kMustCome).size(), 36u);
        // A restore ends with the restart exchange: by its acknowledgement the file is current.
        port.send(restartFrame());
        ASSERT_EQ(port.read(36, kMustCome).size(), 36u);
        const auto values = readValues(file);
        ASSERT_EQ(values.size(), 4096u);
        EXPECT_EQ(values[4088], 11);
        EXPECT_EQ(values[4095], 18);
        EXPECT_EQ(values[0], 0);
        EXPECT_EQ(values[100], 700);
    }
    {
        sim::SimSensor sensor(o);  // reloads what the last one saved
        EXPECT_EQ(sensor.eeprom()[4095], 18);
        std::array<std::uint16_t, 4096> cells{};
        cells[5] = 65535;
        sensor.setEeprom(cells);
    }
    const auto values = readValues(file);
    ASSERT_EQ(values.size(), 4096u);
    EXPECT_EQ(values[5], 65535);
    EXPECT_EQ(values[4095], 0);
}

TEST(SimSensorTest, BrokenEepromFileIsRefusedAndLeftAlone) {
    const tmtest::ScratchDir dir = tempDir();
    std::string full;
    for (int i = 0; i < 4096; ++i) full += "1\n";
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {.name = "too few values", .content = full.substr(2)},
        {.name = "too many values", .content = full + "1\n"},
        {.name = "value above 65535", .content = "65536\n" + full.substr(2)},
        {.name = "negative value", .content = "-1\n" + full.substr(2)},
        {.name = "not a number", .content = "x1\n" + full.substr(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "eeprom.txt";
        std::ofstream(file) << c.content;
        sim::Options o = options();
        o.eepromFile = file.string();
        EXPECT_THROW(sim::SimSensor sensor(o), std::runtime_error);
        std::ifstream in(file);
        std::stringstream now;
        now << in.rdbuf();
        EXPECT_EQ(now.str(), c.content);
    }
}

// Runs sensorsim with `args`; returns its pid and its first line of output.
struct Program {
    pid_t pid = -1;
    std::string line;
};

Program startSensorsim(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0)
        return {};
    Program p;
    p.pid = ::fork();
    if (p.pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv = {const_cast<char*>(SENSORSIM_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(SENSORSIM_PATH, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char c;
    pollfd pf{out[0], POLLIN, 0};
    while (::poll(&pf, 1, 3000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') p.line += c;
    ::close(out[0]);
    return p;
}

int waitExit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -2;
}

TEST(SensorsimTest, ServesOnItsLinkUntilTerminated) {
    const tmtest::ScratchDir dir = tempDir();
    const fs::path link = dir / "tessmark-sensor";
    Program p = startSensorsim({"--link", link.string(), "--speed", "10", "--id-length", "48"});
    ASSERT_GT(p.pid, 0);
    EXPECT_EQ(p.line.rfind("sensorsim: sensor on /dev/pts/", 0), 0u) << p.line;
    EXPECT_NE(p.line.find(" (link " + link.string() + ")"), std::string::npos) << p.line;
    {
        Port port(link.string(), 19200);
        ASSERT_GE(port.fd(), 0);
        port.send(frame(7));
        EXPECT_EQ(port.read(48, kMustCome).size(), 48u);
        EXPECT_TRUE(port.read(1, 50ms).empty());
    }
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(waitExit(p.pid), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// A power cycle on SIGUSR1 and on a line "power-cycle" in the control file: a sensor whose
// download was cut short prints its loader's banner again.
TEST(SensorsimTest, PowerCyclesOnSignalAndControlFile) {
    const tmtest::ScratchDir dir = tempDir();
    const fs::path control = dir / "control";
    Program p =
        startSensorsim({"--speed", "10", "--firmware-incomplete", "--control", control.string()});
    ASSERT_GT(p.pid, 0);
    ASSERT_EQ(p.line.rfind("sensorsim: sensor on /dev/pts/", 0), 0u) << p.line;
    {
        Port port(p.line.substr(std::string("sensorsim: sensor on ").size()), 115200, true);
        ASSERT_GE(port.fd(), 0);
        port.read(4096, 200ms);  // the banner at the start, if the port was at 115200 in time
        std::ofstream(control) << "power-cycle\n";
        EXPECT_NE(port.readUntil(kBannerEnd, kMustCome).find(kBannerPhrase), std::string::npos);
        EXPECT_FALSE(fs::exists(control));
        ::kill(p.pid, SIGUSR1);
        EXPECT_NE(port.readUntil(kBannerEnd, kMustCome).find(kBannerPhrase), std::string::npos);
    }
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(waitExit(p.pid), 0);
}

TEST(SensorsimTest, RejectsBadArguments) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--fault", "NoSuchFault"},
                                               {"--baud"},
                                               {"--speed", "0"},
                                               {"--bogus"},
                                               {"--fault", "NoReply:x"},
                                               {"--control"}}) {
        SCOPED_TRACE(args[0]);
        Program p = startSensorsim(args);
        ASSERT_GT(p.pid, 0);
        EXPECT_EQ(waitExit(p.pid), 2);
        EXPECT_TRUE(p.line.empty());
    }
}

}  // namespace
