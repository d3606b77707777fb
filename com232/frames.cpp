/*
 * Converts between 16-bit words and the big-endian byte frames of the serial link, working wholly
 * on shared global buffers without locking. Requests are built into TransmitBuffer, and received
 * bytes are decoded into ReplyWords. ReplyWords also feeds some requests, so a test pattern must
 * be filled in after the last decode and before the frame is built.
 */
#include "com232/frames.h"

#include <algorithm>

std::uint16_t FrameWords = 0;
std::uint16_t FrameHeader = 0;
std::uint16_t CurrentCommand = 0;
std::array<std::uint8_t, COM_BUFFER_BYTES> TransmitBuffer{};
std::array<std::uint8_t, COM_BUFFER_BYTES> ReceiveBuffer{};
std::array<std::uint16_t, FRAME_WORDS> ReplyWords{};
std::int32_t BytesWaiting = 0;
std::array<std::uint16_t, EEPROM_CELLS> EepromImage{};

namespace {

// Shifting and masking fix the byte order whatever the host's own: 0x1234 is stored as 0x12, 0x34.
void PutWord(std::size_t i, std::uint16_t value) {
    TransmitBuffer[2 * i] = static_cast<std::uint8_t>(value >> 8);
    TransmitBuffer[2 * i + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace

void BuildCommandFrame(std::uint16_t command, std::uint16_t page, std::uint16_t start,
                       std::uint16_t address, std::uint16_t count) {
    PutWord(0, FrameHeader);
    PutWord(1, command);
    switch (command) {
        case CMD_PREPARE_PAGE:
            PutWord(2, address);
            for (std::size_t i = 3; i < FRAME_WORDS; ++i) PutWord(i, 0);
            break;
        case CMD_WRITE_CELLS: {
            PutWord(2, address);
            PutWord(3, count);
            // The payload holds at most 14 cells; the source never reaches past the image.
            const std::size_t first = PAGE_CELLS * page + start;
            const std::size_t fit = std::min<std::size_t>(count, FRAME_WORDS - 4);
            // Page 2, start 8, count 8 gives first = 520, so cells 520 to 527 go into words 4 to
            // 11.
            for (std::size_t k = 0; k < fit && first + k < EEPROM_CELLS; ++k) {
                PutWord(4 + k, EepromImage[first + k]);
            }
            break;
        }
        case CMD_READ_CELLS:
            PutWord(2, address);
            PutWord(3, count);
            break;
        default:
            for (std::size_t k = 0; k < 16; ++k) PutWord(2 + k, ReplyWords[k]);
            break;
    }
}

// Takes no byte count: after a short reply, the remaining words come from older buffer contents,
// so callers check the length first.
void DecodeReply() {
    for (std::size_t i = 0; i < FRAME_WORDS; ++i) {
        ReplyWords[i] =
            static_cast<std::uint16_t>(256u * ReceiveBuffer[2 * i] + ReceiveBuffer[2 * i + 1]);
    }
}

void FillTestPattern() {
    for (std::size_t k = 0; k < 8; ++k) {
        ReplyWords[2 * k] = GUARD_WORD_1;
        ReplyWords[2 * k + 1] = GUARD_WORD_2;
    }
}

std::uint16_t TransmitWord(std::size_t i) {
    return static_cast<std::uint16_t>(TransmitBuffer[2 * i] << 8 | TransmitBuffer[2 * i + 1]);
}
