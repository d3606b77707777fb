/*
 * Plays the sensor's end of the line for the simulator, one request frame at a time. `answer`
 * decodes the frame, reads or changes the caller's cells and builds the reply a healthy sensor
 * would give, or none. `applyReplyFault` can then spoil that finished reply and returns how it is
 * to be delivered, so a fault on a write acts after the cells have changed. No state is kept here:
 * cells, firmware lines and serial number come in with each call.
 */
#include "firmware.h"

#include <algorithm>

#include "srec.h"

namespace sim {

namespace {

constexpr std::uint16_t WRONG_HEADER = 0x01AA;
constexpr std::uint16_t WRONG_READ_ECHO = 0x00B9;
constexpr std::uint16_t WRONG_RESTART_ECHO = 0x00BC;
constexpr std::size_t kWrongEchoByte = 9;  // low byte of word 4: the first cell of a write
constexpr std::uint8_t kStrayByte = 0xFF;
constexpr std::size_t kReadCellsReplied = 8;  // words 4..11 of the read reply
constexpr std::size_t kMaxWriteCells = kFrameWords - 4;
static_assert(kMaxWriteCells == 14);
constexpr const char* kFirmwareVersion = "2.10";  // reported until a download names another

void setWord(std::vector<std::uint8_t>& f, std::size_t i, std::uint16_t v) {
    f[2 * i] = static_cast<std::uint8_t>(v >> 8);
    f[2 * i + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

bool inRange(std::uint32_t a) {
    return a >= kEepromBase && a < kEepromBase + kEepromCells;
}

}  // namespace

// High byte first: 0x01, 0xAA gives 0x01AA. The index is not checked, so the frame must hold at
// least 2 * i + 2 bytes.
std::uint16_t wordAt(const std::vector<std::uint8_t>& f, std::size_t i) {
    return static_cast<std::uint16_t>((f[2 * i] << 8) | f[2 * i + 1]);
}

std::string identification(const std::vector<std::string>& firmware, int length,
                           const std::string& serial) {
    std::string version = headerVersion(firmware);
    if (version.empty())
        version = kFirmwareVersion;
    std::string text = "TESSMARK V4.0 SN:" + serial + " FW:" + version;
    // The result is exactly `length` bytes, line end included: for 40, the text is cut or padded
    // with spaces to 38 and "\r\n" follows. The last resize matters only below 2, where 1 leaves
    // just "\r" and 0 or a negative length leaves nothing.
    const std::size_t len = static_cast<std::size_t>(std::max(0, length));
    text.resize(len >= 2 ? len - 2 : 0, ' ');
    text += "\r\n";
    text.resize(len);
    return text;
}

std::optional<Reply> answer(const std::vector<std::uint8_t>& f, Cells& cells,
                            const std::vector<std::string>& firmware, int idLength,
                            const std::string& serial) {
    Reply reply;
    const std::uint16_t address = wordAt(f, 2);
    const std::uint16_t count = wordAt(f, 3);
    switch (wordAt(f, 1)) {
        case CMD_IDENTIFY: {
            const std::string text = identification(firmware, idLength, serial);
            reply.bytes.assign(text.begin(), text.end());
            // Marks the reply as plain text, so the header and echo faults leave it alone.
            reply.isFrame = false;
            return reply;
        }
        case CMD_READ_CELLS:
            reply.bytes.assign(kFrameBytes, 0);
            setWord(reply.bytes, 0, REPLY_HEADER);
            setWord(reply.bytes, 1, CMD_READ_CELLS);
            setWord(reply.bytes, 2, address);
            setWord(reply.bytes, 3, count);
            // The count is echoed as asked, but at most eight cells are filled in: a request for
            // 12 gets 12 back in word 3 and cells in words 4 to 11 only. Addresses outside the
            // EEPROM read as 0 from the zeroed frame.
            for (std::size_t i = 0; i < std::min<std::size_t>(count, kReadCellsReplied); ++i) {
                // The sum is taken in 32 bits, so an address near 0xFFFF runs out of range instead
                // of wrapping round to low cells.
                const std::uint32_t a = address + std::uint32_t(i);
                if (inRange(a))
                    setWord(reply.bytes, 4 + i, cells[a - kEepromBase]);
            }
            return reply;
        case CMD_PREPARE_PAGE:
            reply.bytes = f;
            setWord(reply.bytes, 0, REPLY_HEADER);
            return reply;
        case CMD_WRITE_CELLS:
            if (count > kMaxWriteCells)
                return std::nullopt;  // no such frame: the firmware ignores it
            // Cells outside the EEPROM are skipped silently; the reply still echoes the whole
            // request, so the echo alone does not prove that they were stored.
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t a = address + std::uint32_t(i);
                if (inRange(a))
                    cells[a - kEepromBase] = wordAt(f, 4 + i);
            }
            reply.wroteCells = true;
            reply.bytes = f;
            setWord(reply.bytes, 0, REPLY_HEADER);
            return reply;
        case CMD_RESTART:
            // The eight guard pairs fill words 2 to 17, and a single wrong word leaves the request
            // unanswered. Unlike the other frame replies, the acknowledgement starts with
            // FRAME_HEADER.
            for (std::size_t k = 0; k < 8; ++k) {
                if (wordAt(f, 2 + 2 * k) != GUARD1 || wordAt(f, 3 + 2 * k) != GUARD2)
                    return std::nullopt;
            }
            reply.bytes.assign(kFrameBytes, 0);
            setWord(reply.bytes, 0, FRAME_HEADER);
            setWord(reply.bytes, 1, CMD_RESTART);
            setWord(reply.bytes, 2, RESTART_ACK);
            reply.restart = true;
            return reply;
        default:
            return std::nullopt;
    }
}

bool isReplyFault(FaultKind k) {
    switch (k) {
        case FaultKind::NoReply:
        case FaultKind::LateReply:
        case FaultKind::ReplyInPieces:
        case FaultKind::PausedReply:
        case FaultKind::ExtraBytes:
        case FaultKind::MissingBytes:
        case FaultKind::WrongHeader:
        case FaultKind::WrongEcho:
        case FaultKind::WrongAck:
        case FaultKind::LineGone:
        case FaultKind::WriteNotStored:
            return true;
        default:
            return false;
    }
}

// Changes the bytes in place and leaves timing and splitting to the returned Delivery. LineGone
// and WriteNotStored count as reply faults above but change nothing here.
Delivery applyReplyFault(const Fault& fault, std::uint16_t cmd, Reply& reply) {
    Delivery delivery;
    std::vector<std::uint8_t>& bytes = reply.bytes;
    switch (fault.kind) {
        case FaultKind::NoReply:
            bytes.clear();
            break;
        case FaultKind::LateReply:
            delivery.delaySeconds = fault.delaySeconds;
            break;
        case FaultKind::ReplyInPieces:
            delivery.pieces = 3;
            break;
        case FaultKind::PausedReply:
            delivery.pieces = 2;
            delivery.gapSeconds = fault.delaySeconds;
            break;
        case FaultKind::ExtraBytes:
            // The stray bytes go in front, so the real header no longer starts the reply.
            bytes.insert(bytes.begin(), std::size_t(std::max(0, fault.extraBytes)), kStrayByte);
            break;
        case FaultKind::MissingBytes: {
            const auto missing =
                std::min(bytes.size(), std::size_t(std::max(0, fault.missingBytes)));
            // The number is capped at the reply's size, so a larger one empties the reply.
            bytes.erase(bytes.end() - long(missing), bytes.end());
            break;
        }
        case FaultKind::WrongHeader:
            if (reply.isFrame)
                setWord(bytes, 0, WRONG_HEADER);
            break;
        case FaultKind::WrongEcho:
            if (cmd == CMD_READ_CELLS) {
                setWord(bytes, 1, WRONG_READ_ECHO);
            } else if (cmd == CMD_RESTART) {
                setWord(bytes, 1, WRONG_RESTART_ECHO);
            } else if (reply.isFrame) {
                // Flipping all eight bits guarantees a different byte, such as 0xED for 0x12,
                // whatever was sent.
                bytes[kWrongEchoByte] ^= 0xFF;
            }
            break;
        case FaultKind::WrongAck:
            if (cmd == CMD_RESTART)
                setWord(bytes, 2, RESTART_ACK + 1);
            break;
        default:
            break;
    }
    return delivery;
}

}  // namespace sim
