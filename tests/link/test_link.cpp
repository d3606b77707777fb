// The port set-up, the identification, the echo rule and the restart exchange, on the real serial
// layer: against the simulated sensor, or against a raw pseudo-terminal peer where a test needs a
// reply the sensor would never send.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "com232/com232.h"
#include "com232/frames.h"
#include "gui/panels.h"
#include "platform/serial.h"
#include "platform/serial_seam.h"
#include "platform/testseam.h"
#include "platform/timer.h"
#include "platform/ui.h"
#include "sensor/link.h"
#include "tests/link/raw_peer.h"
#include "tests/support/app_fixture.h"

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

Bytes Be(const std::vector<std::uint16_t>& words) {
    Bytes bytes;
    for (std::uint16_t w : words) {
        bytes.push_back(static_cast<std::uint8_t>(w >> 8));
        bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return bytes;
}

class LinkTest : public AppTest {
  protected:
    // The program started without a sensor, then port 1 attached to a raw peer and opened.
    void StartWithPeer() {
        StartApp({}, 10.0, /*withSensor=*/false);
        peer = std::make_unique<RawPeer>();
        SetComPortDevice(1, peer->devicePath());
        SensorLink.portNumber = 1;
        SensorLink.baudIndex = 1;
        OpenSensorPort();
        ASSERT_EQ(SensorLink.openResult, 0);
        MarkLog();
    }
    void StartWithSensor(sim::Options options, double clockSpeed = 10.0) {
        StartApp(options, clockSpeed);
        MarkLog();
    }
    void TearDown() override {
        CloseCom(SensorLink.portNumber);
        peer.reset();
        AppTest::TearDown();
    }

    std::unique_ptr<RawPeer> peer;
};

const std::string kNoRestartReply = "\nCONNECTION FAILURE \nWaiting for HARDWARE RESET!";
const std::string kRestartRefused = "\nCONNECTION FAILURE \nWaiting for HARDWARE RESET \n";

}  // namespace

TEST_F(LinkTest, IdentificationShownOnlyForItsThreeLengths) {
    const struct {
        int length;
        bool shown;
    } cases[] = {{.length = 36, .shown = true},
                 {.length = 48, .shown = true},
                 {.length = 72, .shown = true},
                 {.length = 40, .shown = false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        sim::Options options;
        options.idLength = c.length;
        StartWithSensor(options);
        ConnectSensor();
        const std::string log = NewLog();
        if (c.shown) {
            // The whole text as the sensor sent it (padded to its length, ending in CR LF), then
            // the line break of the program.
            std::string text = "TESSMARK V4.0 SN:00012345 FW:2.10";
            text.resize(c.length - 2, ' ');
            EXPECT_EQ(log, text + "\r\n" + "\n");
        } else {
            EXPECT_EQ(log, "CONNECTION FAILURE \n");
        }
        TearDown();
    }
}

TEST_F(LinkTest, IdentificationStopsAtZeroByteAndLeavesTheRest) {
    StartWithPeer();
    std::thread answer([&] {
        peer->Receive(36, 2.0);
        Bytes text(36, 'x');
        for (std::size_t i = 0; i < 9; ++i) text[i] = static_cast<std::uint8_t>('A' + i);
        text[9] = 0;
        peer->Send(text);
    });
    IdentifySensor();
    answer.join();
    EXPECT_EQ(NewLog(), "ABCDEFGHI\n");
    EXPECT_EQ(GetInQLen(SensorLink.portNumber), 26);  // the rest waits for the next flush
}

TEST_F(LinkTest, SensorPortAtEveryBaudIndexLoaderPortAt115200WithXonXoff) {
    StartWithSensor({});
    const struct {
        std::uint16_t index;
        int baud;
    } cases[] = {{.index = 0, .baud = 9600},   {.index = 1, .baud = 19200},
                 {.index = 2, .baud = 38400},  {.index = 3, .baud = 57600},
                 {.index = 4, .baud = 115200}, {.index = 5, .baud = 19200},
                 {.index = 99, .baud = 19200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        SensorLink.baudIndex = c.index;
        OpenSensorPort();
        EXPECT_EQ(SensorLink.openResult, 0);
        EXPECT_EQ(sensor->currentLine().baud, c.baud);
        EXPECT_FALSE(sensor->currentLine().xonXoff);

        OpenLoaderPort();
        EXPECT_EQ(sensor->currentLine().baud, 115200);
        EXPECT_TRUE(sensor->currentLine().xonXoff);
        EXPECT_EQ(SensorLink.baudIndex, c.index);
    }
    EXPECT_EQ(NewLog(), "");
}

// In loader mode the program acts on the loader's XOFF and XON itself (the kernel would take them
// out of the input unseen, and many adapters do not stop on them): IXON is off, IXOFF stays on so
// that a full input still holds the loader. Sending pauses on XOFF and resumes on XON only, not on
// a progress dot; neither byte reaches the loader's text.
TEST_F(LinkTest, LoaderModeStopsOnXoffAndResumesOnXonOnly) {
    StartWithPeer();
    OpenLoaderPort();
    const termios loader = peer->Settings();
    EXPECT_EQ(loader.c_iflag & (IXON | IXOFF | IXANY), tcflag_t{IXOFF});
    EXPECT_EQ(loader.c_cc[VSTART], 0x11);
    EXPECT_EQ(loader.c_cc[VSTOP], 0x13);
    const int port = SensorLink.portNumber;
    SetComTime(port, 0.3);

    peer->Send({0x13, '.', '\r'});
    const std::string record = "S1130000000102030405060708090A0B0C0D0E0F74";
    EXPECT_EQ(ComWrt(port, record), 0) << "sent against the loader's XOFF";
    EXPECT_TRUE(peer->Receive(1, 0.05).empty());
    SetComTime(port, 10.0);
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer->Send({'x', 0x11});
    });
    EXPECT_EQ(ComWrt(port, record), static_cast<int>(record.size()));
    release.join();
    const Bytes got = peer->Receive(record.size(), 2.0);
    EXPECT_EQ(std::string(got.begin(), got.end()), record);
    std::uint8_t text[16] = {};
    ASSERT_EQ(GetInQLen(port), 3);
    EXPECT_EQ(ComRd(port, text, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 3), ".\rx");

    OpenSensorPort();
    EXPECT_EQ(peer->Settings().c_iflag & (IXON | IXOFF | IXANY), tcflag_t{0});
    // Sensor mode passes every byte: the frames are binary.
    peer->Send({0x13, 0x11});
    EXPECT_EQ(AwaitInQLen(port, 1.0), 2);
}

// On open the program asks the driver for low latency (an FTDI adapter's latency timer goes to
// 1 ms), keeping the driver's other settings; a driver that has no such setting or refuses it
// opens all the same. The close leaves the driver as the open found it: a flag the open set is
// taken off again, one that was on before stays on.
TEST_F(LinkTest, LowLatencyWhileOpenAndAsFoundAfterTheClose) {
    StartWithPeer();
    const struct {
        const char* what;
        int getResult;
        int initialFlags;
        int setResult;
        bool wantSet;
    } cases[] = {
        {.what = "driver takes it",
         .getResult = 0,
         .initialFlags = ASYNC_SPD_HI,
         .setResult = 0,
         .wantSet = true},
        {.what = "already low latency",
         .getResult = 0,
         .initialFlags = ASYNC_LOW_LATENCY,
         .setResult = 0,
         .wantSet = false},
        {.what = "no serial info (CDC-ACM, pty)",
         .getResult = ENOTTY,
         .initialFlags = 0,
         .setResult = 0,
         .wantSet = false},
        {.what = "driver refuses the change",
         .getResult = 0,
         .initialFlags = 0,
         .setResult = EPERM,
         .wantSet = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CloseSensorPort();
        int gets = 0;
        int flags = c.initialFlags;  // what the driver holds
        std::vector<serial_struct> sets;
        testseam::ReplaceSerialInfoIoctl([&](int, unsigned long request, void* arg) {
            auto* info = static_cast<serial_struct*>(arg);
            if (request == TIOCGSERIAL) {
                ++gets;
                if (c.getResult != 0) {
                    errno = c.getResult;
                    return -1;
                }
                *info = serial_struct{};
                info->flags = flags;
                info->baud_base = 24000000;
                return 0;
            }
            if (request == TIOCSSERIAL) {
                sets.push_back(*info);
                if (c.setResult != 0) {
                    errno = c.setResult;
                    return -1;
                }
                flags = info->flags;
                return 0;
            }
            ADD_FAILURE() << "unexpected request " << request;
            return -1;
        });
        OpenSensorPort();
        EXPECT_EQ(SensorLink.openResult, 0);
        EXPECT_EQ(gets, 1);
        ASSERT_EQ(sets.size(), c.wantSet ? 1u : 0u);
        if (c.wantSet) {
            EXPECT_EQ(sets[0].flags, c.initialFlags | ASYNC_LOW_LATENCY);
            EXPECT_EQ(sets[0].baud_base, 24000000);
        }
        EXPECT_EQ(NewLog(), "");
        // The port works after it, and the mode changes of an operation keep the line open.
        peer->Send({'A'});
        EXPECT_EQ(AwaitInQLen(SensorLink.portNumber, 1.0), 1);
        OpenLoaderPort();
        OpenSensorPort();
        EXPECT_EQ(gets, 1);
        CloseSensorPort();
        testseam::ReplaceSerialInfoIoctl(nullptr);
        EXPECT_EQ(flags, c.initialFlags);
        if (c.wantSet && c.setResult == 0) {
            ASSERT_EQ(sets.size(), 2u);
            EXPECT_EQ(sets[1].baud_base, 24000000);
        }
    }
    OpenSensorPort();
}

// The terminal settings the program changes (rate, raw mode, flow control) are set back on close,
// whatever mode the line was in last.
TEST_F(LinkTest, CloseSetsTheTerminalBackAsFound) {
    StartWithPeer();
    CloseSensorPort();
    const int fd = open(peer->devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios found{};
    ASSERT_EQ(tcgetattr(fd, &found), 0);
    found.c_lflag |= ICANON | ECHO;
    found.c_iflag |= IXON | ICRNL;
    cfsetispeed(&found, B4800);
    cfsetospeed(&found, B4800);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &found), 0);
    ASSERT_EQ(tcgetattr(fd, &found), 0);
    for (const bool loaderLast : {false, true}) {
        SCOPED_TRACE(loaderLast ? "loader mode last" : "sensor mode last");
        ASSERT_EQ(OpenSensorPort(), 0);
        termios open{};
        ASSERT_EQ(tcgetattr(fd, &open), 0);
        EXPECT_EQ(cfgetospeed(&open), B19200);
        EXPECT_EQ(open.c_lflag & ICANON, 0u);
        if (loaderLast) {
            ASSERT_EQ(OpenLoaderPort(), 0);
        }
        CloseSensorPort();
        termios after{};
        ASSERT_EQ(tcgetattr(fd, &after), 0);
        EXPECT_EQ(cfgetospeed(&after), B4800);
        EXPECT_EQ(after.c_iflag, found.c_iflag);
        EXPECT_EQ(after.c_oflag, found.c_oflag);
        EXPECT_EQ(after.c_cflag, found.c_cflag);
        EXPECT_EQ(after.c_lflag, found.c_lflag);
    }
    close(fd);
    OpenSensorPort();
}

// A full input queue neither holds a write nor makes the wait for input spin.
TEST_F(LinkTest, WritingDoesNotDependOnTheInputQueue) {
    StartWithPeer();
    peer->Send(Bytes(6000, 0x2E));
    const int port = SensorLink.portNumber;
    const double wall0 = Timer();
    int waiting = 0;
    while (waiting < COM_QUEUE_BYTES && Timer() - wall0 < 50.0) waiting = GetInQLen(port);
    ASSERT_EQ(waiting, COM_QUEUE_BYTES);  // the queue holds its size; the rest waits in the line

    const double cpu0 = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const Bytes frame = Be({0x0055, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    EXPECT_EQ(ComWrt(port, frame, static_cast<int>(frame.size())), 36);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(GetInQLen(port), COM_QUEUE_BYTES);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(peer->Receive(36, 5.0), frame);
    EXPECT_LT(CpuSeconds() - cpu0, 0.5 * wall) << wall << " s";
}

// Without any serial port the selector is empty; the connect says so, then that nobody answered.
TEST_F(LinkTest, NoSerialPortAtAll) {
    StartApp({}, 10.0, /*withSensor=*/false);
    testseam::HideFoundPorts(true);
    SetComPortDevice(1, "");
    MakePortSelector(FWUDP, FWUDP_COMPORT);
    MarkLog();
    Commit(FWUDP, FWUDP_CONNECT);
    testseam::HideFoundPorts(false);
    EXPECT_EQ(NewLog(), "No serial port found\nCONNECTION FAILURE \n");
}

TEST_F(LinkTest, FailedOpenAppendsItsTextAsOneLine) {
    StartWithSensor({});
    const struct {
        std::uint16_t port;
        const char* line;
    } cases[] = {{.port = 0, .line = "Invalid port number\n"},
                 {.port = 256, .line = "Invalid port number\n"},
                 {.port = 250, .line = "No serial port found\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        SensorLink.portNumber = c.port;
        ReportOpenResult(OpenSensorPort());
        EXPECT_LT(SensorLink.openResult, 0);
        EXPECT_EQ(NewLog(), c.line);
    }
    SensorLink.portNumber = 1;
}

TEST(PortSetUp, OpenErrorTexts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {.code = -1, .text = "Unknown system error"},
        {.code = -2, .text = "Invalid port number"},
        {.code = -3, .text = "Port is not open"},
        {.code = -4, .text = "Unknown I/0 error"},
        {.code = -5, .text = "RS-232 error!"},
        {.code = -6, .text = "No serial port found"},
        {.code = -7, .text = "Cannot open port"},
        {.code = -8, .text = "RS-232 error!"},
        {.code = -99, .text = "Timeout"},
        {.code = -98, .text = "RS-232 error!"},
        {.code = -100, .text = "RS-232 error!"},
    };
    for (const auto& c : cases) EXPECT_EQ(OpenErrorText(c.code), c.text) << "code " << c.code;
}

// The reply to a write frame: a raw peer answers with exactly the bytes of each row.
TEST_F(LinkTest, EchoRuleOnHeaderBytesAndEchoedWords) {
    StartWithPeer();
    for (std::size_t i = 0; i < 16; ++i) EepromImage[i] = static_cast<std::uint16_t>(0x4000 + i);
    BuildCommandFrame(CMD_WRITE_CELLS, 0, 0, 0x1000, 8);
    const Bytes request(TransmitBuffer.begin(), TransmitBuffer.begin() + 36);

    auto reply = [&](std::uint8_t b0, std::uint8_t b1) {
        Bytes r = request;
        r[0] = b0;
        r[1] = b1;
        return r;
    };
    auto changed = [](Bytes r, std::size_t at) {
        r[at] ^= 0x01;
        return r;
    };
    Bytes tailDiffers = reply(0x00, 0xAA);
    for (std::size_t i = 24; i < 36; ++i) tailDiffers[i] = 0x77;
    Bytes longer = reply(0x00, 0xAA);
    longer.push_back(0x00);

    const struct {
        const char* name;
        Bytes answer;
        std::int32_t n;
        bool good;
    } cases[] = {
        {.name = "0x00AA, bytes 24-35 differ", .answer = tailDiffers, .n = 12, .good = true},
        {.name = "0x0055", .answer = reply(0x00, 0x55), .n = 12, .good = true},
        {.name = "0x0000", .answer = reply(0x00, 0x00), .n = 12, .good = false},
        {.name = "0x01AA", .answer = reply(0x01, 0xAA), .n = 12, .good = false},
        {.name = "last cell byte differs",
         .answer = changed(reply(0x00, 0xAA), 23),
         .n = 12,
         .good = false},
        {.name = "command byte differs",
         .answer = changed(reply(0x00, 0xAA), 3),
         .n = 12,
         .good = false},
        {.name = "address differs, n = 2",
         .answer = changed(reply(0x00, 0xAA), 5),
         .n = 2,
         .good = true},
        {.name = "35 bytes",
         .answer = Bytes(request.begin(), request.end() - 1),
         .n = 12,
         .good = false},
        {.name = "37 bytes", .answer = longer, .n = 12, .good = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlushInQ(SensorLink.portNumber);
        UpdateGo = 1;
        LinkOk = 0;
        peer->Send(c.answer);
        AwaitEchoReply(c.n);
        EXPECT_EQ(LinkOk, c.good ? 1 : 0);
        EXPECT_EQ(UpdateGo, c.good ? 1 : 0);
        EXPECT_EQ(NewLog(), c.good ? "" : LINK_FAILURE_TEXT);
        EXPECT_EQ(GetInQLen(SensorLink.portNumber), 0);  // every waiting byte was taken
    }
}

// The echo rule for any word count the signed argument can carry: none echoed below 2, the whole
// frame from 18 on, and no overflow of 2 n at the ends of its range (the sanitizers watch that).
TEST(EchoRule, AnyWordCount) {
    FrameHeader = FRAME_HEADER;
    BuildCommandFrame(CMD_READ_CELLS, 0, 0, 0x1000, 8);
    std::copy_n(TransmitBuffer.begin(), FRAME_BYTES, ReceiveBuffer.begin());
    ReceiveBuffer[0] = 0x00;
    ReceiveBuffer[1] = 0xAA;
    ReceiveBuffer[35] = static_cast<std::uint8_t>(TransmitBuffer[35] ^ 0x01);  // the last byte
    const struct {
        std::int32_t n;
        bool good;
    } cases[] = {
        {.n = INT32_MIN, .good = true}, {.n = -1, .good = true},         {.n = 0, .good = true},
        {.n = 17, .good = true},        {.n = 18, .good = false},        {.n = 19, .good = false},
        {.n = 1 << 30, .good = false},  {.n = INT32_MAX, .good = false},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplyEchoesRequest(c.n), c.good) << "n = " << c.n;
}

TEST_F(LinkTest, RestartExchangeOutcomes) {
    StartWithPeer();
    auto ack = [](std::uint16_t header, std::uint16_t command, std::uint16_t word2) {
        std::vector<std::uint16_t> words(18, 0);
        words[0] = header;
        words[1] = command;
        words[2] = word2;
        return Be(words);
    };
    const struct {
        const char* name;
        Bytes answer;  // empty: no answer
        std::uint16_t linkOk;
        std::string log;
    } cases[] = {
        {.name = "0x0055", .answer = ack(0x0055, 187, 0xB007), .linkOk = 1, .log = ""},
        {.name = "0x0000", .answer = ack(0x0000, 187, 0xB007), .linkOk = 1, .log = ""},
        {.name = "0x00AA", .answer = ack(0x00AA, 187, 0xB007), .linkOk = 1, .log = ""},
        {.name = "wrong acknowledgement",
         .answer = ack(0x00AA, 187, 0xB008),
         .linkOk = 0,
         .log = kRestartRefused},
        {.name = "wrong command",
         .answer = ack(0x00AA, 184, 0xB007),
         .linkOk = 0,
         .log = kRestartRefused},
        {.name = "header 0x01AA",
         .answer = ack(0x01AA, 187, 0xB007),
         .linkOk = 0,
         .log = kRestartRefused},
        {.name = "no answer", .answer = {}, .linkOk = 1, .log = kNoRestartReply},
        {.name = "35 bytes", .answer = Bytes(35, 0x00), .linkOk = 1, .log = kNoRestartReply},
    };
    const Bytes restartFrame =
        Be({0x0055, 0x00BB, 0xA5C3, 0x3C5A, 0xA5C3, 0x3C5A, 0xA5C3, 0x3C5A, 0xA5C3, 0x3C5A, 0xA5C3,
            0x3C5A, 0xA5C3, 0x3C5A, 0xA5C3, 0x3C5A, 0xA5C3, 0x3C5A});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bytes left from before must not count: the exchange flushes first.
        peer->Send(Bytes(36, 0x00));
        UpdateGo = 1;
        LinkOk = 0;
        Bytes received;
        std::thread sensorSide([&] {
            received = peer->Receive(36, 2.0);
            if (!c.answer.empty())
                peer->Send(c.answer);
        });
        RestartSensor();
        sensorSide.join();
        EXPECT_EQ(received, restartFrame);
        EXPECT_EQ(LinkOk, c.linkOk);
        EXPECT_EQ(UpdateGo, 1);
        EXPECT_EQ(NewLog(), c.log);
    }
}

// A reply 2.5 s late: inside the echo wait's 3.0 s, outside the restart exchange's 2.0 s.
// The reply wait sleeps through the line time of a reply's rest: it must still end with the whole
// reply when that is in, and with what came when the rest never comes.
TEST_F(LinkTest, ReplyWaitEndsWithTheWholeReplyOrWhatCameByItsLimit) {
    StartWithPeer();
    const int port = SensorLink.portNumber;
    Bytes first(10, 0x11);
    peer->Send(first);
    double start = Timer();
    EXPECT_EQ(AwaitInQLenFor(port, 36, 0.5), 10);
    EXPECT_GE(Timer() - start, 0.5);

    std::thread rest([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        peer->Send(Bytes(26, 0x22));
    });
    start = Timer();
    const int count = AwaitInQLenFor(port, 36, 60.0);
    const double took = Timer() - start;
    rest.join();
    EXPECT_EQ(count, 36);
    EXPECT_LT(took, 30.0);  // the whole reply ends the wait, not its limit
    std::uint8_t reply[36] = {};
    ASSERT_EQ(ComRd(port, reply, 36), 36);
    EXPECT_EQ(reply[9], 0x11);
    EXPECT_EQ(reply[10], 0x22);

    CloseCom(port);
    EXPECT_LT(AwaitInQLenFor(port, 36, 0.1), 0);
}

TEST_F(LinkTest, LateReplyCountsAgainstEachWaitsOwnLimit) {
    const struct {
        const char* name;
        std::uint16_t command;
        double delay;
        bool echo;  // prepare frame and AwaitEchoReply, else RestartSensor
        std::uint16_t linkOk;
        std::string log;
    } cases[] = {
        {.name = "echo 2.5 s",
         .command = CMD_PREPARE_PAGE,
         .delay = 2.5,
         .echo = true,
         .linkOk = 1,
         .log = ""},
        {.name = "echo 3.5 s",
         .command = CMD_PREPARE_PAGE,
         .delay = 3.5,
         .echo = true,
         .linkOk = 0,
         .log = LINK_FAILURE_TEXT},
        {.name = "restart 1.5 s",
         .command = CMD_RESTART,
         .delay = 1.5,
         .echo = false,
         .linkOk = 1,
         .log = ""},
        {.name = "restart 2.5 s",
         .command = CMD_RESTART,
         .delay = 2.5,
         .echo = false,
         .linkOk = 1,
         .log = kNoRestartReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Options options;
        options.fault = {.kind = sim::FaultKind::LateReply,
                         .command = c.command,
                         .atFrame = 0,
                         .delaySeconds = c.delay};
        // A slower clock than usual keeps the half second between delay and limit clear of
        // scheduling noise.
        StartWithSensor(options, 2.0);
        UpdateGo = 1;
        if (c.echo) {
            BuildCommandFrame(CMD_PREPARE_PAGE, 0, 0, 0x1300, 0);
            ComWrt(SensorLink.portNumber, TransmitBuffer, 36);
            AwaitEchoReply(2);
        } else {
            RestartSensor();
        }
        EXPECT_EQ(LinkOk, c.linkOk);
        EXPECT_EQ(NewLog(), c.log);
        TearDown();
    }
}
