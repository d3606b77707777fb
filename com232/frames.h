// Command frames of the sensor's application firmware.
//
// Every request and every reply is one frame of FrameWords = 18 words of 16 bits, each sent high
// byte first, so word i occupies bytes 2i (high) and 2i+1 (low):
//
//   word 0      bytes 0-1    header: FrameHeader 0x0055 in requests; 0x00AA or 0x0055 in replies
//   word 1      bytes 2-3    command code (the reply repeats the code it answers)
//   words 2-17  bytes 4-35   payload, by command:
//     CMD_PREPARE_PAGE  word 2 = base address of the page, words 3-17 = 0
//     CMD_WRITE_CELLS   word 2 = first address, word 3 = count, words 4.. = the cells
//     CMD_READ_CELLS    word 2 = first address, word 3 = count, words 4-17 left as they were
//     others (CMD_IDENTIFY, CMD_RESTART): words 2-17 = ReplyWords 0-15
//
// A command writes only the words its layout names; every other word of the transmit buffer keeps
// what the previous frame left there. EEPROM addresses count cells: cell o of page p is at
// 0x1000 + 256 p + o. This file depends on nothing but the standard library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::uint16_t FRAME_WORDS = 18;
constexpr std::size_t FRAME_BYTES = 2 * FRAME_WORDS;
constexpr std::uint16_t FRAME_HEADER = 0x0055;
constexpr std::uint16_t REPLY_HEADER = 0x00AA;  // the other header a reply may carry
static_assert(FRAME_BYTES == 36);

constexpr std::size_t EEPROM_CELLS = 4096;
constexpr std::size_t EEPROM_PAGES = 16;
constexpr std::size_t PAGE_CELLS = 256;
constexpr std::size_t CHUNK_CELLS = 8;  // cells moved by one read or write frame
constexpr std::uint16_t EEPROM_BASE_ADDRESS = 0x1000;
static_assert(EEPROM_PAGES * PAGE_CELLS == EEPROM_CELLS);
static_assert(4 + CHUNK_CELLS <= FRAME_WORDS);

// Command codes.
constexpr std::uint16_t CMD_IDENTIFY = 7;        // answer with the identification text
constexpr std::uint16_t CMD_PREPARE_PAGE = 180;  // announce the write frames of one page
constexpr std::uint16_t CMD_WRITE_CELLS = 182;   // write count cells from address on (echoed)
constexpr std::uint16_t CMD_READ_CELLS = 184;    // read count cells from address on
constexpr std::uint16_t CMD_RESTART = 187;       // acknowledge, then restart into the boot loader

// The restart frame carries the test pattern: the two guard words alternating, which the
// application firmware checks before it restarts; it acknowledges with RESTART_ACK in word 2.
constexpr std::uint16_t GUARD_WORD_1 = 0xA5C3;
constexpr std::uint16_t GUARD_WORD_2 = 0x3C5A;
constexpr std::uint16_t RESTART_ACK = 0xB007;

constexpr std::size_t COM_BUFFER_BYTES = 4096;  // the size of the port's input queue

extern std::uint16_t FrameWords;      // 18, set at start-up
extern std::uint16_t FrameHeader;     // 0x0055, set at start-up
extern std::uint16_t CurrentCommand;  // code of the frame being built; 1 at start-up, never sent
extern std::array<std::uint8_t, COM_BUFFER_BYTES> TransmitBuffer;  // the request, bytes 0-35
extern std::array<std::uint8_t, COM_BUFFER_BYTES> ReceiveBuffer;   // every byte read; reply 0-35
extern std::array<std::uint16_t, FRAME_WORDS> ReplyWords;  // last decoded reply or test pattern
extern std::int32_t BytesWaiting;  // received-byte count seen at the last check

// The PC's copy of the sensor's EEPROM: cell o of page p at index 256 p + o. The write frames take
// their cells from here. All zero at start; never cleared.
extern std::array<std::uint16_t, EEPROM_CELLS> EepromImage;

// Writes FrameHeader and `command` into words 0 and 1 of the transmit buffer and the payload by
// the command's layout. `page` and `start` are used by CMD_WRITE_CELLS only (source cells
// EepromImage[256 page + start ...]), `address` by 180, 182 and 184, `count` by 182 and 184.
// A CMD_WRITE_CELLS count above 14, or a source range past the image, is cut to what fits.
void BuildCommandFrame(std::uint16_t command, std::uint16_t page, std::uint16_t start,
                       std::uint16_t address, std::uint16_t count);
// ReplyWords[i] = 256 * ReceiveBuffer[2i] + ReceiveBuffer[2i+1], bytes unsigned.
void DecodeReply();
// ReplyWords 0, 2, ..., 14 = GUARD_WORD_1 and 1, 3, ..., 15 = GUARD_WORD_2; 16 and 17 untouched.
void FillTestPattern();
// Frame word i of the transmit buffer (for tests and diagnostics).
std::uint16_t TransmitWord(std::size_t i);
