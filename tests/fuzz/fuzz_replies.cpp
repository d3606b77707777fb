// Fuzz target: the sensor's replies to command frames (com232/frames.h, com232/com232.h).
//
// The input gives a request (command, page, start, address and count, as BuildCommandFrame takes
// them, over an EEPROM image from the input), the word count `n` of an echo check (any 32-bit
// value), how many bytes the reply wait took (any count up to the 4096 of the receive buffer) and
// the bytes themselves. Then the reply is decoded (DecodeReply) and checked as the restore, the
// read-out and the restart exchange check it (ReplyEchoesRequest, ReplyAnswersRead,
// ReplyAcknowledgesRestart).
//
// Asserts:
//  - the request frame holds the header and the command in words 0 and 1 and its payload by the
//    command's layout; a write frame takes at most 14 cells and never any from past the image
//    (the sanitizers watch the reads);
//  - the decoded words are the reply's bytes, high byte first;
//  - each check's verdict equals the rule written here from the line's description: an echo has
//    byte 0 zero, byte 1 0xAA or 0x55 and repeats request bytes 2 .. 2n-1 (at most up to the
//    frame's 36 bytes); an answer to a read has header 0x00AA or 0x0055 and command 184; a restart
//    acknowledgement header 0x0055, 0x0000 or 0x00AA, command 187 and RESTART_ACK in word 2;
//  - nothing past the 36 bytes of a frame decides anything.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "com232/com232.h"
#include "com232/frames.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::uint16_t Word(const std::array<std::uint8_t, COM_BUFFER_BYTES>& buffer, std::size_t i) {
    return static_cast<std::uint16_t>(buffer[2 * i] << 8 | buffer[2 * i + 1]);
}

bool ReferenceEcho(std::int32_t n) {
    if (ReceiveBuffer[0] != 0 || (ReceiveBuffer[1] != 0xAA && ReceiveBuffer[1] != 0x55))
        return false;
    const std::int64_t last = std::min<std::int64_t>(2 * static_cast<std::int64_t>(n), 36);
    for (std::int64_t i = 2; i < last; ++i) {
        if (ReceiveBuffer[static_cast<std::size_t>(i)] !=
            TransmitBuffer[static_cast<std::size_t>(i)])
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    FrameWords = FRAME_WORDS;
    FrameHeader = in.Byte() % 8 == 0 ? in.Word() : FRAME_HEADER;

    static constexpr std::uint16_t kCommands[] = {CMD_IDENTIFY, CMD_PREPARE_PAGE, CMD_WRITE_CELLS,
                                                  CMD_READ_CELLS, CMD_RESTART};
    const std::uint8_t pick = in.Byte();
    const std::uint16_t command = pick < 200 ? kCommands[pick % 5] : in.Word();
    const std::uint16_t page = in.Word();
    const std::uint16_t start = in.Word();
    const std::uint16_t address = in.Word();
    const std::uint16_t count = in.Word();
    for (std::size_t i = 0; i < EEPROM_CELLS; ++i)
        EepromImage[i] = static_cast<std::uint16_t>(i * 7919u + page);
    if (command == CMD_RESTART || in.Byte() % 2 == 0)
        FillTestPattern();
    const std::array<std::uint16_t, FRAME_WORDS> pattern = ReplyWords;
    const std::array<std::uint8_t, COM_BUFFER_BYTES> previous = TransmitBuffer;
    BuildCommandFrame(command, page, start, address, count);

    FUZZ_CHECK(TransmitWord(0) == FrameHeader && TransmitWord(1) == command);
    switch (command) {
        case CMD_PREPARE_PAGE:
            FUZZ_CHECK(TransmitWord(2) == address);
            for (std::size_t i = 3; i < FRAME_WORDS; ++i) FUZZ_CHECK(TransmitWord(i) == 0);
            break;
        case CMD_WRITE_CELLS: {
            FUZZ_CHECK(TransmitWord(2) == address && TransmitWord(3) == count);
            const std::size_t first = PAGE_CELLS * page + start;
            for (std::size_t k = 0; k < FRAME_WORDS - 4; ++k) {
                const bool taken = k < count && first + k < EEPROM_CELLS;
                FUZZ_CHECK(TransmitWord(4 + k) ==
                           (taken ? EepromImage[first + k] : Word(previous, 4 + k)));
            }
            break;
        }
        case CMD_READ_CELLS:
            FUZZ_CHECK(TransmitWord(2) == address && TransmitWord(3) == count);
            for (std::size_t i = 4; i < FRAME_WORDS; ++i)
                FUZZ_CHECK(TransmitWord(i) == Word(previous, i));
            break;
        default:
            for (std::size_t k = 0; k < 16; ++k) FUZZ_CHECK(TransmitWord(2 + k) == pattern[k]);
            break;
    }
    // Nothing past the frame is written.
    FUZZ_CHECK(std::equal(TransmitBuffer.begin() + FRAME_BYTES, TransmitBuffer.end(),
                          previous.begin() + FRAME_BYTES));

    const std::int32_t n =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(in.Word()) << 16 | in.Word());
    ReceiveBuffer.fill(0);
    const std::string_view reply = in.Take(COM_BUFFER_BYTES);
    std::memcpy(ReceiveBuffer.data(), reply.data(), reply.size());

    DecodeReply();
    for (std::size_t i = 0; i < FRAME_WORDS; ++i)
        FUZZ_CHECK(ReplyWords[i] == Word(ReceiveBuffer, i));
    const bool echo = ReplyEchoesRequest(n);
    FUZZ_CHECK(echo == ReferenceEcho(n));
    const std::uint16_t header = ReplyWords[0];
    FUZZ_CHECK(ReplyAnswersRead() ==
               ((header == 0x00AA || header == 0x0055) && ReplyWords[1] == CMD_READ_CELLS));
    FUZZ_CHECK(ReplyAcknowledgesRestart() ==
               ((header == 0x0055 || header == 0x0000 || header == 0x00AA) &&
                ReplyWords[1] == CMD_RESTART && ReplyWords[2] == RESTART_ACK));

    // Bytes past the frame change no verdict.
    if (reply.size() > FRAME_BYTES) {
        std::fill(ReceiveBuffer.begin() + FRAME_BYTES, ReceiveBuffer.end(), 0xFF);
        DecodeReply();
        FUZZ_CHECK(ReplyEchoesRequest(n) == echo);
    }
    return 0;
}
