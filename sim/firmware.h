// The sensor's application firmware: its answers to request frames, and how a planted reply
// fault changes an answer. No timing and no line: the caller puts the reply on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim.h"

namespace sim {

using Cells = std::array<std::uint16_t, kEepromCells>;

std::uint16_t wordAt(const std::vector<std::uint8_t>& frame, std::size_t i);

// The identification text of `length` bytes, ending in CR LF, with the firmware version that the
// header of the last download names, and the sensor's serial number.
std::string identification(const std::vector<std::string>& firmware, int length,
                           const std::string& serial);

struct Reply {
    std::vector<std::uint8_t> bytes;
    bool isFrame = true;   // false: the identification text
    bool restart = false;  // the restart acknowledgement: the loader starts once it has gone out
    bool wroteCells = false;
};

// Acts on a request whose word 0 is FRAME_HEADER (writes go into `cells`) and returns the reply.
// Commands the firmware does not know, writes of more cells than a frame holds and restarts with
// wrong guards get none.
std::optional<Reply> answer(const std::vector<std::uint8_t>& request, Cells& cells,
                            const std::vector<std::string>& firmware, int idLength,
                            const std::string& serial);

// Faults that hit request frames rather than downloads.
bool isReplyFault(FaultKind kind);

// When and in how many pieces a reply goes out.
struct Delivery {
    double delaySeconds = 0;  // of the simulator's own time, before the clock speed divides it
    int pieces = 1;
    double gapSeconds = 0.020;  // between pieces, of the simulator's own time
};

// Changes `reply` to the request with `command` as `fault` says (LineGone is the caller's).
Delivery applyReplyFault(const Fault& fault, std::uint16_t command, Reply& reply);

}  // namespace sim
