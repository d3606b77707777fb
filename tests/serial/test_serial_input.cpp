// The input queue of a POSIX serial line: the other side's XOFF and XON taken out in any position
// and however the bytes were cut into pieces, and reads that stop after their terminator.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/serial_input.h"

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string ReadAll(SerialInput& queue) {
    std::vector<std::uint8_t> buffer(queue.size() + 1, 0xEE);
    const std::size_t got = queue.Read(buffer.data(), buffer.size(), -1);
    return {buffer.begin(), buffer.begin() + static_cast<long>(got)};
}

}  // namespace

TEST(SerialInput, FlowControlBytesAreTakenOutWhereverTheyAreAndTheLastDecides) {
    const struct {
        const char* what;
        std::string received;
        bool flowControl;
        std::string queued;
        bool stopped;
        std::size_t xoffs;
    } cases[] = {
        {.what = "XOFF first",
         .received = "\x13"
                     "abc",
         .flowControl = true,
         .queued = "abc",
         .stopped = true,
         .xoffs = 1},
        {.what = "XOFF last",
         .received = "abc\x13",
         .flowControl = true,
         .queued = "abc",
         .stopped = true,
         .xoffs = 1},
        {.what = "XOFF then XON",
         .received = "a\x13"
                     "b\x11"
                     "c",
         .flowControl = true,
         .queued = "abc",
         .stopped = false,
         .xoffs = 1},
        {.what = "XON then XOFF",
         .received = "\x11\x13\x13",
         .flowControl = true,
         .queued = "",
         .stopped = true,
         .xoffs = 2},
        {.what = "without flow control they are text",
         .received = "a\x13"
                     "b\x11",
         .flowControl = false,
         .queued = "a\x13"
                   "b\x11",
         .stopped = false,
         .xoffs = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Whole, and a byte at a time: the same.
        for (const std::size_t piece : {c.received.size(), std::size_t{1}}) {
            SerialInput queue;
            bool stopped = false;
            std::size_t xoffs = 0;
            const std::vector<std::uint8_t> bytes = Bytes(c.received);
            for (std::size_t at = 0; at < bytes.size(); at += piece)
                xoffs += queue.Receive(bytes.data() + at, std::min(piece, bytes.size() - at),
                                       c.flowControl, stopped);
            EXPECT_EQ(stopped, c.stopped);
            EXPECT_EQ(xoffs, c.xoffs);
            EXPECT_EQ(ReadAll(queue), c.queued);
        }
    }
}

TEST(SerialInput, ReadsTakeTheOldestBytesAndStopAfterTheirTerminator) {
    SerialInput queue;
    bool stopped = false;
    const std::vector<std::uint8_t> bytes = Bytes(std::string("ID\0rest", 7));
    queue.Receive(bytes.data(), bytes.size(), false, stopped);
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(queue.Read(buffer, 7, 0), 3u);  // "ID" and the zero byte
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "ID");
    EXPECT_EQ(queue.size(), 4u);
    EXPECT_EQ(queue.Read(buffer, 2, -1), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "re");
    // What is received after a partial read queues behind what waits.
    queue.Receive(bytes.data(), 2, false, stopped);
    EXPECT_EQ(ReadAll(queue), "stID");
    EXPECT_EQ(queue.Read(buffer, 8, -1), 0u);
}

// A queue held full and read a byte at a time gives every byte once, in order: what was read is
// dropped in one go now and then, never lost or read twice.
TEST(SerialInput, SmallReadsOfAFullQueueGiveEveryByteOnce) {
    SerialInput queue;
    bool stopped = false;
    std::vector<std::uint8_t> sent;
    std::vector<std::uint8_t> read;
    std::uint32_t next = 0;
    for (int round = 0; round < 20000; ++round) {
        while (queue.size() < 1000) {
            const auto byte = static_cast<std::uint8_t>(next++ % 251);
            sent.push_back(byte);
            queue.Receive(&byte, 1, false, stopped);
        }
        std::uint8_t got[3] = {};
        const std::size_t n = queue.Read(got, 1 + round % 3, -1);
        read.insert(read.end(), got, got + n);
    }
    const std::string rest = ReadAll(queue);
    read.insert(read.end(), rest.begin(), rest.end());
    EXPECT_EQ(read, sent);
}
