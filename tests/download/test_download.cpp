// The S-record download against the simulated boot loader, one planted fault per case, and the
// transcript in which the loader's phrases are looked for.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "com232/com232.h"
#include "gui/commands.h"
#include "gui/panels.h"
#include "platform/serial_seam.h"
#include "platform/testseam.h"
#include "platform/timer.h"
#include "platform/ui.h"
#include "sensor/download.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/srecheck.h"
#include "sensor/update.h"
#include "tests/download/srec_writer.h"
#include "tests/support/app_fixture.h"

namespace {

const std::string kBanner = sim::kLoaderBanner;
const std::string kStarted = sim::kLoaderStarted;
const std::string kError = sim::kLoaderError;
const std::string kSuccessful = " \n\nFirmeware Update successful! \n";
const std::string kFailed = " \n\nFirmeware Update failed! \n";
const std::string kAbortedInLoop = " \nFirmeware Update aborted! \n";
const std::string kAbortedInBannerWait = "\nFirmeware Update aborted!\n";
const std::string kRestartRefused = "\nCONNECTION FAILURE \nWaiting for HARDWARE RESET \n";

const sim::SimSensor::Line kSensorMode{19200, false};
const sim::SimSensor::Line kLoaderMode{115200, true};

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line;
    return all;
}

// The log holds the loader's text up to the phrase that decided, then the tool's own text. The
// loader's line end after the phrase may or may not have been read before the download ended.
void ExpectLog(const std::string& log, const std::string& loaderText, const std::string& toolText) {
    ASSERT_GE(log.size(), loaderText.size() + toolText.size()) << log;
    EXPECT_EQ(log.substr(0, loaderText.size()), loaderText) << log;
    EXPECT_EQ(log.substr(log.size() - toolText.size()), toolText) << log;
    const std::string between =
        log.substr(loaderText.size(), log.size() - loaderText.size() - toolText.size());
    EXPECT_TRUE(between.empty() || between == "\r\n") << "unexpected text: " << between;
}

class DownloadTest : public AppTest {
  protected:
    void Start(sim::Fault fault = {}, double clockSpeed = 10.0) {
        StartApp(fault, clockSpeed);
        UpdateGo = 1;
        UpdateArmed = 0;
        testseam::TakePopups();
        MarkLog();
    }
    // Writes the firmware record file and makes it the one the download sends.
    void PlantFirmware(const std::string& text) {
        FirmwareRecordPath = PathIn("firmware.s19");
        WriteFile(FirmwareRecordPath, text);
    }
    // Runs the download and returns how long it took in the program's (scaled) seconds.
    double Download(int mode = DOWNLOAD_FIRMWARE) {
        const double start = Timer();
        DownloadSrecFile(mode);
        return Timer() - start;
    }
    static void ExpectPort(const sim::SimSensor& s, const sim::SimSensor::Line& line) {
        EXPECT_EQ(s.currentLine().baud, line.baud);
        EXPECT_EQ(s.currentLine().xonXoff, line.xonXoff);
    }
};

}  // namespace

TEST(LoaderTranscript, KeepsTheNewestTextAndFindsPhrasesSplitAcrossReads) {
    LoaderText transcript;
    const std::string noise(499, 'x');
    for (int i = 0; i < 12; ++i) {  // about 6000 characters, well past the capacity
        transcript.Append(noise);
        ASSERT_LE(transcript.text().size(), 4095u);
    }
    EXPECT_EQ(transcript.text().size(), 4095u);
    EXPECT_FALSE(transcript.Contains(LOADER_SUCCESS));

    // The phrase arrives split over two reads, the second a whole chunk long.
    const std::string phrase = "Application started from address 0x00A4";
    transcript.Append(noise.substr(0, 480) + phrase.substr(0, 19));
    transcript.Append(phrase.substr(19) + noise.substr(0, 499 - (phrase.size() - 19)));
    EXPECT_LE(transcript.text().size(), 4095u);
    EXPECT_TRUE(transcript.Contains(phrase));

    // The oldest text went first: what stays is the end of everything appended.
    transcript.Append("Error # 02");
    EXPECT_EQ(transcript.text().substr(transcript.text().size() - 10), "Error # 02");
    EXPECT_EQ(transcript.text().size(), 4095u);

    // A single piece longer than the whole transcript keeps its end.
    transcript.Append(std::string(5000, 'y') + "END");
    EXPECT_EQ(transcript.text().size(), 4095u);
    EXPECT_EQ(transcript.text().substr(4092), "END");
    EXPECT_FALSE(transcript.Contains("Error # 02"));

    transcript.Clear();
    EXPECT_TRUE(transcript.text().empty());
}

// A loader that sends its text a few bytes at a time: each phrase is found from the pass where it
// is complete until it has left the newest kCapacity characters, as when the text came in one
// piece.
TEST(LoaderTranscript, FindsPhrasesInTextOfAnyPieceSize) {
    const std::string phrase = LOADER_SUCCESS;
    const std::string text = std::string(1000, 'a') + phrase + std::string(5000, 'b');
    const std::size_t complete = 1000 + phrase.size();  // characters in when it is whole
    for (const std::size_t piece : {1u, 2u, 7u, 38u, 499u}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        LoaderText transcript;
        std::string in;
        for (std::size_t at = 0; at < text.size(); at += piece) {
            const std::string part = text.substr(at, piece);
            transcript.Append(part);
            in += part;
            const bool whole = in.size() >= complete;
            const bool kept = in.size() - (complete - phrase.size()) <= LoaderText::kCapacity;
            ASSERT_EQ(transcript.Contains(phrase), whole && kept) << in.size();
            ASSERT_EQ(transcript.text(),
                      std::string_view(in).substr(in.size() -
                                                  std::min(in.size(), LoaderText::kCapacity)));
        }
        EXPECT_FALSE(transcript.Contains(phrase));
        transcript.Clear();
        transcript.Append(phrase);
        EXPECT_TRUE(transcript.Contains(phrase));
    }
}

// A zero byte from the loader ends a read (terminator 0) and the text of that pass.
TEST(LoaderPassText, EndsAtTheLoadersZeroByte) {
    const std::uint8_t read[] = {'E', 'r', 'r', 0};
    EXPECT_EQ(LoaderPassText(read), "Err");
    EXPECT_EQ(LoaderPassText(std::span(read).first(2)), "Er");
    EXPECT_EQ(LoaderPassText({}), "");
}

// The sender sends the lines the check read, without their line ends, and nothing for an empty
// line, whatever ends the lines.
TEST(RecordLinesToSend, AreTheNonEmptyLinesTheCheckReads) {
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> sent;
    } cases[] = {
        {.what = "CR LF", .text = "S1\r\nS2\r\n", .sent = {"S1", "S2"}},
        {.what = "CR alone", .text = "S1\rS2\r", .sent = {"S1", "S2"}},
        {.what = "LF CR is two line ends", .text = "S1\n\rS2", .sent = {"S1", "S2"}},
        {.what = "empty lines", .text = "\n\r\n\rS1\n\n", .sent = {"S1"}},
        {.what = "no line end at the end", .text = "S1\nS9", .sent = {"S1", "S9"}},
        {.what = "blanks are part of a line", .text = " S1 \n", .sent = {" S1 "}},
        {.what = "nothing", .text = "", .sent = {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string_view> sent = RecordLinesToSend(c.text);
        EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.end()), c.sent);
        int lines = 0;
        ForEachSrecLine(c.text, [&lines](int, std::string_view line) {
            lines += line.empty() ? 0 : 1;
            return true;
        });
        EXPECT_EQ(lines, static_cast<int>(sent.size()));
    }
}

// Every way a download can end, with its texts, UpdateGo and the port's mode afterwards.
TEST_F(DownloadTest, OutcomeTable) {
    using K = sim::FaultKind;
    enum class PortAfter { Sensor, Loader };
    enum class Disarm { No, Before, InBannerWait, InLineLoop };
    const struct {
        const char* name;
        sim::Fault fault;
        double clockSpeed;
        bool fileMissing;
        Disarm disarm;
        std::string loaderText;  // what the loader said, as the log must show it
        std::string toolText;    // what the download appended after it
        std::uint16_t updateGo;
        PortAfter port;
        bool firmwareTaken;  // the loader got the whole file and started it
        double minSeconds;   // program seconds the download must at least take
        double maxSeconds;   // ... and at most
    } cases[] = {
        {.name = "success",
         .fault = {},
         .clockSpeed = 10,
         .fileMissing = false,
         .disarm = Disarm::No,
         .loaderText = kBanner + kStarted,
         .toolText = kSuccessful,
         .updateGo = 1,
         .port = PortAfter::Sensor,
         .firmwareTaken = true,
         .minSeconds = 0,
         .maxSeconds = 29},
        // Disarming between downloads must not stop the next one.
        {.name = "disarmed before the download",
         .fault = {},
         .clockSpeed = 10,
         .fileMissing = false,
         .disarm = Disarm::Before,
         .loaderText = kBanner + kStarted,
         .toolText = kSuccessful,
         .updateGo = 1,
         .port = PortAfter::Sensor,
         .firmwareTaken = true,
         .minSeconds = 0,
         .maxSeconds = 29},
        {.name = "wrong answer to the restart",
         .fault = {.kind = K::WrongAck, .command = sim::CMD_RESTART, .atFrame = 0},
         .clockSpeed = 10,
         .fileMissing = false,
         .disarm = Disarm::No,
         .loaderText = "",
         .toolText = kRestartRefused,
         .updateGo = 1,
         .port = PortAfter::Sensor,
         .firmwareTaken = false,
         .minSeconds = 0,
         .maxSeconds = 5},
        {.name = "disarm during the banner wait",
         .fault = {.kind = K::NoBanner, .command = -1, .atFrame = 0},
         .clockSpeed = 20,
         .fileMissing = false,
         .disarm = Disarm::InBannerWait,
         .loaderText = "",
         .toolText = kAbortedInBannerWait,
         .updateGo = 0,
         .port = PortAfter::Loader,
         .firmwareTaken = false,
         .minSeconds = 0,
         .maxSeconds = 29},
        {.name = "no banner within 30 s: sent anyway",
         .fault = {.kind = K::NoBanner, .command = -1, .atFrame = 0},
         .clockSpeed = 20,
         .fileMissing = false,
         .disarm = Disarm::No,
         .loaderText = kStarted,
         .toolText = kSuccessful,
         .updateGo = 1,
         .port = PortAfter::Sensor,
         .firmwareTaken = true,
         .minSeconds = 30,
         .maxSeconds = 59},
        {.name = "banner in two pieces",
         .fault = {.kind = K::BannerInTwoPieces, .command = -1, .atFrame = 0},
         .clockSpeed = 10,
         .fileMissing = false,
         .disarm = Disarm::No,
         .loaderText = kBanner + kStarted,
         .toolText = kSuccessful,
         .updateGo = 1,
         .port = PortAfter::Sensor,
         .firmwareTaken = true,
         .minSeconds = 0,
         .maxSeconds = 29},
        {.name = "record file missing: 30 s of silence",
         .fault = {},
         .clockSpeed = 20,
         .fileMissing = true,
         .disarm = Disarm::No,
         .loaderText = kBanner,
         .toolText = kAbortedInLoop,
         .updateGo = 0,
         .port = PortAfter::Sensor,
         .firmwareTaken = false,
         .minSeconds = 30,
         .maxSeconds = 59},
        {.name = "loader error at record 3",
         .fault = {.kind = K::LoaderErrorAtRecord,
                   .command = -1,
                   .atFrame = 0,
                   .delaySeconds = 0,
                   .record = 3},
         .clockSpeed = 10,
         .fileMissing = false,
         .disarm = Disarm::No,
         .loaderText = kBanner + "\r\nError # 02",
         .toolText = kFailed,
         .updateGo = 0,
         .port = PortAfter::Sensor,
         .firmwareTaken = false,
         .minSeconds = 0,
         .maxSeconds = 29},
        {.name = "loader silent after the last line",
         .fault = {.kind = K::Silence, .command = -1, .atFrame = 0},
         .clockSpeed = 20,
         .fileMissing = false,
         .disarm = Disarm::No,
         .loaderText = kBanner,
         .toolText = kAbortedInLoop,
         .updateGo = 0,
         .port = PortAfter::Sensor,
         .firmwareTaken = false,
         .minSeconds = 30,
         .maxSeconds = 59},
        {.name = "disarm during the line loop",
         .fault = {.kind = K::Silence, .command = -1, .atFrame = 0},
         .clockSpeed = 10,
         .fileMissing = false,
         .disarm = Disarm::InLineLoop,
         .loaderText = kBanner,
         .toolText = kAbortedInLoop,
         .updateGo = 0,
         .port = PortAfter::Sensor,
         .firmwareTaken = false,
         .minSeconds = 0,
         .maxSeconds = 20},
    };
    // Few records: every real millisecond of sending counts clockSpeed milliseconds. The 30 s cases
    // run 20 times faster, not more: the simulated loader stops waiting for the port to reach its
    // speed after 2 s of its clock, and reopening the port takes some 40 ms of real time.
    const std::vector<std::string> records = srec::Firmware("FW 3.01", 0x10000, 20 * 32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.fault, c.clockSpeed);
        if (c.fileMissing) {
            FirmwareRecordPath = PathIn("no-such-file.s19");
        } else {
            PlantFirmware(srec::Text(records));
        }
        if (c.disarm == Disarm::Before)
            DisarmTessmarkCommand();
        if (c.disarm == Disarm::InBannerWait)  // delivered by the first pass that runs events
            testseam::PostEvent(FWUDP, FWUDP_DISARM, EVENT_COMMIT, 0);
        if (c.disarm == Disarm::InLineLoop) {  // once the silent loader has taken record bytes
            testseam::PostEventWhen(FWUDP, FWUDP_DISARM, EVENT_COMMIT,
                                    [this] { return !sensor->loaderReceived().empty(); });
        }

        const double seconds = Download();

        ExpectLog(NewLog(), c.loaderText, c.toolText);
        EXPECT_EQ(UpdateGo, c.updateGo);
        ExpectPort(*sensor, c.port == PortAfter::Sensor ? kSensorMode : kLoaderMode);
        if (c.firmwareTaken) {
            EXPECT_EQ(sensor->lastFirmware(), records);
        } else {
            EXPECT_TRUE(sensor->lastFirmware().empty());
        }
        EXPECT_GE(seconds, c.minSeconds);
        EXPECT_LE(seconds, c.maxSeconds);
        int progress = -1;
        GetCtrlVal(FWUDP, FWUDP_PROGRESS, progress);
        EXPECT_EQ(progress, 0) << "progress bar not idle";
        TearDown();
    }
}

TEST_F(DownloadTest, WrongRestartAnswerSendsNothingToTheLoader) {
    Start({.kind = sim::FaultKind::WrongAck, .command = sim::CMD_RESTART, .atFrame = 0});
    PlantFirmware(srec::Text(srec::Firmware("FW 3.01", 0x10000, 256)));
    Download();
    EXPECT_EQ(LinkOk, 0);
    EXPECT_EQ(sensor->loaderReceived(), "");
    EXPECT_EQ(sensor->lineAtLastFrame().baud, 19200);
}

// A loader error ends the download at once, although lines remain.
TEST_F(DownloadTest, LoaderErrorStopsSendingTheRest) {
    Start({.kind = sim::FaultKind::LoaderErrorAtRecord,
           .command = -1,
           .atFrame = 0,
           .delaySeconds = 0,
           .record = 1});
    const std::vector<std::string> records = srec::Firmware("FW 3.01", 0x10000, 2000 * 32);
    PlantFirmware(srec::Text(records));
    Download();
    EXPECT_EQ(UpdateGo, 0);
    EXPECT_LT(sensor->loaderReceived().size(), Joined(records).size() / 2);
    EXPECT_EQ(sensor->loaderReceived().substr(0, records[0].size() + records[1].size()),
              records[0] + records[1]);
}

// The loader sees exactly the record characters, back to back, whatever the file's line ends.
TEST_F(DownloadTest, SendsOnlyRecordCharacters) {
    const std::vector<std::string> records = srec::Firmware("FW 3.01", 0x10000, 40 * 32);
    std::string withBlankLines;
    for (std::size_t i = 0; i < records.size(); ++i)
        withBlankLines += records[i] + (i == 5 ? "\r\n\r\n" : "\r\n");
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {.name = "CR LF", .text = srec::Text(records, "\r\n")},
        {.name = "LF", .text = srec::Text(records, "\n")},
        {.name = "CR", .text = srec::Text(records, "\r")},
        {.name = "no line end after the last record",
         .text = srec::Text(records, "\r\n").substr(0, srec::Text(records, "\r\n").size() - 2)},
        {.name = "an empty line inside and an empty last line", .text = withBlankLines + "\r\n"},
        // Far more empty lines than the loader's silence limit has passes of the loop.
        {.name = "many empty lines",
         .text = records[0] + std::string(60000, '\n') +
                 srec::Text({records.begin() + 1, records.end()})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        PlantFirmware(c.text);
        Download();
        EXPECT_EQ(sensor->loaderReceived(), Joined(records));
        EXPECT_EQ(sensor->lastFirmware(), records);
        EXPECT_EQ(UpdateGo, 1);
        TearDown();
    }
}

// Mode 0 sends the program-memory file, mode 1 the firmware file.
TEST_F(DownloadTest, ModeChoosesTheRecordFile) {
    const std::vector<std::string> programMemory = srec::Firmware("PM 1.10", 0x0, 10 * 32, 32, 7);
    const std::vector<std::string> firmware = srec::Firmware("FW 3.01", 0x10000, 12 * 32, 32, 8);
    for (int mode : {DOWNLOAD_PROGRAM_MEMORY, DOWNLOAD_FIRMWARE}) {
        SCOPED_TRACE(mode);
        Start();
        ProgramMemoryRecordPath = PathIn("progmem.s19");
        WriteFile(ProgramMemoryRecordPath, srec::Text(programMemory));
        PlantFirmware(srec::Text(firmware));
        Download(mode);
        EXPECT_EQ(sensor->lastFirmware(), mode == DOWNLOAD_FIRMWARE ? firmware : programMemory);
        TearDown();
    }
}

// A loader that says nothing between records is alive as long as it takes them: a download that
// lasts longer than the 30 s silence limit still completes.
TEST_F(DownloadTest, QuietLoaderTakingRecordsIsNotCutOff) {
    sim::Options options;
    // Slower than the records arrive, so the loader paces the line with XOFF/XON: 1200 records,
    // some 42 s. Its buffer leaves room for what a machine too busy to pass on its XOFF at once
    // still lets through at ten times the line's rate.
    options.flashSecondsPerRecord = 0.035;
    options.loaderBuffer = 4096;
    StartApp(options, 10);
    UpdateGo = 1;
    MarkLog();
    const std::vector<std::string> records = srec::Firmware("FW 3.01", 0x10000, 1200 * 32);
    PlantFirmware(srec::Text(records));
    // Real time: a write held by XOFF blocks in the port, where the test clock counts little.
    const auto start = std::chrono::steady_clock::now();
    Download();
    const double seconds =
        10 * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(seconds, 35.0);
    ExpectLog(NewLog(), kBanner + kStarted, kSuccessful);
    EXPECT_EQ(sensor->lastFirmware(), records);
    EXPECT_GT(sensor->xoffsSent(), 0);
}

// A loader that prints while it holds the line with XOFF (a progress dot) must not start the
// port's sending again: a download paced by a small loader buffer arrives whole.
TEST_F(DownloadTest, ChattyLoaderHoldsTheSenderUntilItsXon) {
    sim::Options options;
    options.chattyLoader = true;
    options.loaderBuffer = 256;
    // 10 ms of real time a record, far slower than the records arrive: the loader holds the line
    // several times.
    options.flashSecondsPerRecord = 0.1;
    StartApp(options, 10);
    UpdateGo = 1;
    MarkLog();
    const std::vector<std::string> records = srec::Firmware("FW 3.01", 0x10000, 60 * 32);
    PlantFirmware(srec::Text(records));
    Download();
    EXPECT_EQ(sensor->overflows(), 0);
    EXPECT_TRUE(sensor->lastFirmware() == records)
        << sensor->lastFirmware().size() << " of " << records.size() << " records arrived";
    EXPECT_EQ(UpdateGo, 1);
    ASSERT_GT(sensor->xoffsSent(), 0);
    // One dot for every hold, shown in the log as the loader sent it.
    const std::string dots(static_cast<std::size_t>(sensor->xoffsSent()), sim::kLoaderDot);
    ExpectLog(NewLog(), kBanner + dots + kStarted, kSuccessful);
}

// The sender keeps within 64 bytes of the line and stops within them after the loader's XOFF,
// whatever the cable does: the simulated loader trusts no cable to stop, and this one has a buffer
// of 128 bytes, sends XOFF when half of it is taken and then takes nothing for a long stretch, so
// that a sender further ahead loses records. The clocks run at real speed: the lead is measured
// against the line's clock.
TEST_F(DownloadTest, SenderKeepsWithin64BytesOfTheLineAndStopsOnXoff) {
    using K = sim::FaultKind;
    const std::vector<std::string> records = srec::Firmware("FW 3.01", 0x10000, 24 * 32);
    const std::size_t total = Joined(records).size();
    const std::size_t termination = records.back().size();
    const struct {
        const char* what;
        sim::Fault fault;
    } cases[] = {
        {.what = "holds of the small buffer only", .fault = {}},
        {.what = "XOFF with the banner",
         .fault = {.kind = K::XoffAtByte, .atFrame = 0, .delaySeconds = 0.3, .byte = 0}},
        {.what = "XOFF in the middle of a record",
         .fault = {.kind = K::XoffAtByte, .atFrame = 0, .delaySeconds = 0.3, .byte = 150}},
        {.what = "XOFF at the termination record",
         .fault = {.kind = K::XoffAtByte,
                   .atFrame = 0,
                   .delaySeconds = 0.3,
                   .byte = total - termination + 1}},
        {.what = "XON lost, then repeated", .fault = {.kind = K::XonLost, .atFrame = 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Options options;
        options.loaderBuffer = 128;
        options.xoffHoldSeconds = 0.02;
        options.fault = c.fault;
        StartApp(options, 1.0);
        UpdateGo = 1;
        MarkLog();
        PlantFirmware(srec::Text(records));
        Download();
        // The XON and XOFF bytes are not part of the loader's text.
        ExpectLog(NewLog(), kBanner + kStarted, kSuccessful);
        EXPECT_EQ(UpdateGo, 1);
        EXPECT_EQ(sensor->overflows(), 0);
        EXPECT_TRUE(sensor->lastFirmware() == records)
            << sensor->lastFirmware().size() << " of " << records.size() << " records arrived";
        const sim::SimSensor::LineReport report = sensor->lineReport();
        EXPECT_TRUE(report.ended && report.ok);
        EXPECT_EQ(report.bytes, total);
        EXPECT_GT(report.holds, 1);
        EXPECT_LE(report.maxLead, 64u);
        EXPECT_LE(report.maxBeyond, 64u);
        TearDown();
    }
}

// A writer that is held up between reading the clock and its write (a busy machine that does not
// schedule it, a slow driver call) finds the line idle when the bytes go, not when it looked: the
// line starts on them only then, and what follows must wait for it. The planted hold-up: a driver
// whose output count takes 8 ms of the program's clock (the line's) when the writer resumes after
// each of the loader's XOFFs, that is on an idle line, where the writer hands over most at once.
TEST_F(DownloadTest, WriterHeldUpBeforeItsWriteStaysWithin64BytesOfTheLine) {
    const std::vector<std::string> records = srec::Firmware("FW 3.01", 0x10000, 24 * 32);
    sim::Options options;
    options.loaderBuffer = 128;
    options.xoffHoldSeconds = 0.02;
    StartApp(options, 1.0);
    int stalls = 0;
    long long xoffsSeen = testseam::SerialXoffsTaken();
    testseam::ReplaceOutputQueueQuery([&](int) {
        if (testseam::SerialXoffsTaken() != xoffsSeen) {
            xoffsSeen = testseam::SerialXoffsTaken();
            ++stalls;
            Delay(0.008);
        }
        return 0;
    });
    UpdateGo = 1;
    MarkLog();
    PlantFirmware(srec::Text(records));
    Download();
    testseam::ReplaceOutputQueueQuery(nullptr);
    ExpectLog(NewLog(), kBanner + kStarted, kSuccessful);
    EXPECT_TRUE(sensor->lastFirmware() == records);
    const sim::SimSensor::LineReport report = sensor->lineReport();
    EXPECT_GT(stalls, 10);
    EXPECT_LE(report.maxLead, 64u);
}

// A record line the port cannot take is not followed by more records: the download fails at once
// instead of sending on into a broken line.
TEST_F(DownloadTest, LineThatCannotBeSentFailsTheDownload) {
    Start({.kind = sim::FaultKind::LineGone, .command = sim::CMD_RESTART, .atFrame = 0}, 20);
    PlantFirmware(srec::Text(srec::Firmware("FW 3.01", 0x10000, 20 * 32)));
    const double seconds = Download();
    // The restart exchange gets no answer, and the loader's mode cannot be set on a line that is
    // gone: the download fails at once, naming the port and why, rather than after 30 s of
    // silence.
    const std::string device = DeviceOfPort(1);
    EXPECT_EQ(NewLog(),
              "\nCONNECTION FAILURE \nWaiting for HARDWARE RESET!No serial port found\n"
              "The port 1 (" +
                  device +
                  ") could not be set to 115200 baud with XON/XOFF for the boot loader: "
                  "No serial port found (open " +
                  device + ": No such file or directory)\n" + kFailed);
    EXPECT_EQ(UpdateGo, 0);
    EXPECT_LT(seconds, 10.0);
}

// The adapter is pulled in the middle of the line loop: the download ends once, with the failure
// text and at once, not after the loader's silence runs out; sensor mode cannot be reopened.
TEST_F(DownloadTest, PulledPlugEndsTheDownloadOnceAndAtOnce) {
    sim::Options options;
    options.flashSecondsPerRecord = 0.01;  // a loader that takes its time over 400 records
    StartApp(options, 4.0);
    UpdateGo = 1;
    MarkLog();
    PlantFirmware(srec::Text(srec::Firmware("FW 3.01", 0x10000, 400 * 32)));

    std::atomic<double> pulledAt{-1.0};
    std::thread puller([&] {
        const auto records = [&] {
            const std::string got = sensor->loaderReceived();
            return std::count(got.begin(), got.end(), 'S');
        };
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (records() < 60 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        testseam::SetClockHold(nullptr);  // the hold reads the sensor this thread pulls
        sensor.reset();
        pulledAt = Timer();
    });
    Download();
    const double endedAt = Timer();
    puller.join();

    const std::string log = NewLog();
    ASSERT_GE(pulledAt.load(), 0.0);
    EXPECT_LT(endedAt - pulledAt, 10.0) << "the loader's 30 s of silence ran out first";
    EXPECT_EQ(log.substr(log.size() - std::min(log.size(), kFailed.size() + 21)),
              kFailed + "No serial port found\n");
    EXPECT_EQ(log.find(kAbortedInLoop), std::string::npos) << log;
    EXPECT_EQ(UpdateGo, 0);
}

// Both loops wait without keeping a core busy: the banner wait of a loader that prints none, then
// the line loop of a file that cannot be opened, 60 s of the program's clock.
TEST_F(DownloadTest, WaitsDoNotKeepACoreBusy) {
    const auto cpuSeconds = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    Start({.kind = sim::FaultKind::NoBanner, .command = -1, .atFrame = 0}, 20);
    FirmwareRecordPath = PathIn("no-such-file.s19");
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    Download();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpuSeconds() - cpu0;
    EXPECT_EQ(NewLog(), kAbortedInLoop);
    ASSERT_GT(wall, 2.5);
    EXPECT_LT(cpu, 0.25 * wall) << "cpu " << cpu << " s in " << wall << " s";
}
