// The 36-byte frames, byte for byte, and the decoding of replies. Standard C++ only, like the
// frame code itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "com232/frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian bytes of the given words; written here, not taken from the code under test.
Bytes Be(const std::vector<std::uint16_t>& words) {
    Bytes bytes;
    for (std::uint16_t w : words) {
        // The high byte goes first, so 0x00BB becomes 0x00, 0xBB on either byte order of the host.
        bytes.push_back(static_cast<std::uint8_t>(w >> 8));
        bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return bytes;
}

// A copy of the 18 words of one frame, taken from the front of the shared transmit buffer; a later
// build does not change it.
Bytes Sent() {
    return Bytes(TransmitBuffer.begin(), TransmitBuffer.begin() + 36);
}

// The module state as start-up leaves it.
void StartValues() {
    FrameWords = 18;
    FrameHeader = 0x0055;
    CurrentCommand = 1;
    TransmitBuffer.fill(0);
    ReceiveBuffer.fill(0);
    ReplyWords.fill(0);
    EepromImage.fill(0);
}

// Sixteen words, which fill frame words 2-17 behind header and command. Frame word w is therefore
// kPattern[w - 2]: the rows below take begin() + 2 for word 4 and begin() + 10 for word 12.
const std::vector<std::uint16_t> kPattern = {0xA5C3, 0x3C5A, 0xA5C3, 0x3C5A, 0xA5C3, 0x3C5A,
                                             0xA5C3, 0x3C5A, 0xA5C3, 0x3C5A, 0xA5C3, 0x3C5A,
                                             0xA5C3, 0x3C5A, 0xA5C3, 0x3C5A};

std::vector<std::uint16_t> Cat(std::vector<std::uint16_t> a, const std::vector<std::uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The caller picks n so that head and zeros make 36 bytes, as in 4 + 32 or 6 + 30.
Bytes ThenZeros(Bytes head, std::size_t n) {
    head.insert(head.end(), n, 0x00);
    return head;
}

std::vector<std::uint16_t> Zeros(std::size_t n) {
    return std::vector<std::uint16_t>(n, 0);
}

// The pattern has to be filled in first, because the restart frame takes its words 2-17 from
// ReplyWords when it is built.
void Restart() {
    FillTestPattern();
    BuildCommandFrame(CMD_RESTART, 0, 0, 0, 0);
}

// Leaves zeros behind the address in the transmit buffer, which a following read frame then
// retains in words 4-17.
void Prepare() {
    BuildCommandFrame(CMD_PREPARE_PAGE, 0, 0, 0x1500, 0);
}

}  // namespace

// Several frames set only their leading words and retain the rest from the frame before, so each
// row gives the history as well as the build call.
TEST(Frames, BuiltByteExact) {
    struct Case {
        const char* name;
        std::function<void()> before;  // what ran since start-up
        std::function<void()> build;
        Bytes expected;
    } cases[] = {
        {.name = "identify right after start-up",
         .before = [] {},
         .build = [] { BuildCommandFrame(7, 0, 0, 0, 0); },
         .expected = ThenZeros({0x00, 0x55, 0x00, 0x07}, 32)},
        {.name = "restart after the test pattern",
         .before = [] { FillTestPattern(); },
         .build = [] { BuildCommandFrame(187, 0, 0, 0, 0); },
         .expected = Be(Cat({0x0055, 0x00BB}, kPattern))},
        {.name = "prepare 0x1300 whatever the buffer held",
         .before = [] { TransmitBuffer.fill(0xEE); },
         .build = [] { BuildCommandFrame(180, 0, 0, 0x1300, 0); },
         .expected = ThenZeros({0x00, 0x55, 0x00, 0xB4, 0x13, 0x00}, 30)},
        {.name = "read after restart keeps the pattern in words 4-17",
         .before = Restart,
         .build = [] { BuildCommandFrame(184, 0, 0, 0x1008, 8); },
         .expected = Be(Cat({0x0055, 0x00B8, 0x1008, 0x0008},
                            std::vector<std::uint16_t>(kPattern.begin() + 2, kPattern.end())))},
        {.name = "read after prepare has zeros in words 4-17",
         .before = Prepare,
         .build = [] { BuildCommandFrame(184, 0, 0, 0x1FF8, 8); },
         .expected = Be(Cat({0x0055, 0x00B8, 0x1FF8, 0x0008}, Zeros(14)))},
        {.name = "write page 2 start 16 carries cells 528-535, words 12-17 retained",
         .before =
             [] {
                 // A cell's value tells its index: page 2, start 16 is cell 2 * 256 + 16 = 528 =
                 // 0x210, expected as 0x8210.
                 for (std::size_t i = 0; i < EepromImage.size(); ++i)
                     EepromImage[i] = static_cast<std::uint16_t>(0x8000 + i);
                 // Puts the pattern in words 2-17; the write replaces words 2-11 and must leave
                 // the last six.
                 Restart();
             },
         .build = [] { BuildCommandFrame(182, 2, 16, 0x1210, 8); },
         .expected = Be(Cat({0x0055, 0x00B6, 0x1210, 0x0008, 0x8210, 0x8211, 0x8212, 0x8213, 0x8214,
                             0x8215, 0x8216, 0x8217},
                            std::vector<std::uint16_t>(kPattern.begin() + 10, kPattern.end())))},
        {.name = "identify carries the last decoded reply",
         .before =
             [] {
                 // Eighteen words, but the identify frame has room for sixteen behind its command,
                 // so 13 and 14 drop out.
                 const Bytes reply = Be({0x00AA, 0x00B8, 0x1000, 0x0008, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                         10, 11, 12, 13, 14});
                 std::copy(reply.begin(), reply.end(), ReceiveBuffer.begin());
                 DecodeReply();
             },
         .build = [] { BuildCommandFrame(7, 0, 0, 0, 0); },
         .expected = Be({0x0055, 0x0007, 0x00AA, 0x00B8, 0x1000, 0x0008, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                         10, 11, 12})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before every row, so that no row depends on its place in the table.
        StartValues();
        c.before();
        c.build();
        EXPECT_EQ(Sent(), c.expected);
    }
}

TEST(Frames, DecodeReplyTakesBytesUnsigned) {
    StartValues();
    // Bytes from 0x80 up would show a sign extension: 0x00, 0xFF must give 255, not 0xFFFF. The
    // final pair proves that decoding reaches word 17.
    const Bytes reply = {0x00, 0x55, 0x00, 0xB8, 0x12, 0x34, 0xFF, 0xFF, 0x80, 0x01, 0x00, 0xFF,
                         0xFF, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0xAB, 0xCD};
    std::copy(reply.begin(), reply.end(), ReceiveBuffer.begin());
    DecodeReply();
    EXPECT_EQ(ReplyWords[0], 0x0055);
    EXPECT_EQ(ReplyWords[1], 0x00B8);
    EXPECT_EQ(ReplyWords[2], 0x1234);
    EXPECT_EQ(ReplyWords[3], 0xFFFF);
    EXPECT_EQ(ReplyWords[4], 0x8001);
    EXPECT_EQ(ReplyWords[5], 255);
    EXPECT_EQ(ReplyWords[6], 0xFF00);
    EXPECT_EQ(ReplyWords[17], 0xABCD);
}

TEST(Frames, TestPatternLeavesWords16And17) {
    StartValues();
    // Nonzero marks, set after the reset, since a stray zero written there would otherwise go
    // unnoticed.
    ReplyWords[16] = 0x1111;
    ReplyWords[17] = 0x2222;
    FillTestPattern();
    for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(ReplyWords[k], kPattern[k]) << "word " << k;
    EXPECT_EQ(ReplyWords[16], 0x1111);
    EXPECT_EQ(ReplyWords[17], 0x2222);
}
