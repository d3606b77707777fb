// Fuzz target: the input queue of a POSIX serial line (SerialInput, platform/serial_input.h), which
// takes the other side's XOFF and XON out of what it receives in XON/XOFF mode and hands the rest
// to the reads.
//
// The input picks the mode, then a run of steps: bytes received in a piece of any size (a terminal
// hands them over however they came), or a read of any count with or without a terminator. A queue
// written here from the line's rules (a deque; XOFF stops, XON resumes, the last of them decides,
// neither is queued) runs alongside.
//
// Asserts, after every step: the same bytes waiting, each read giving the same bytes in the same
// order (stopping after its terminator), the same stop state and the same count of XOFFs taken; and
// that the bytes read in the end are all bytes received but the flow-control ones, however the
// pieces were cut.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/serial_input.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const bool flowControl = in.Byte() % 2 == 0;

    SerialInput queue;
    bool stopped = false;
    std::size_t xoffs = 0;
    std::deque<std::uint8_t> model;
    bool modelStopped = false;
    std::size_t modelXoffs = 0;
    std::vector<std::uint8_t> readAll;
    std::vector<std::uint8_t> wantAll;

    std::vector<std::uint8_t> buffer;
    while (!in.Empty()) {
        const std::uint8_t step = in.Byte();
        if (step % 3 != 0) {
            // Received: a piece of up to 4096 bytes, mostly short ones.
            const std::size_t length = step % 3 == 1 ? in.Byte() % 16 : in.Word() % 4097;
            const std::string_view piece = in.Take(length);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
            xoffs += queue.Receive(bytes, piece.size(), flowControl, stopped);
            for (const std::uint8_t b : piece) {
                if (flowControl && b == SERIAL_XOFF) {
                    modelStopped = true;
                    ++modelXoffs;
                } else if (flowControl && b == SERIAL_XON) {
                    modelStopped = false;
                } else {
                    model.push_back(b);
                    wantAll.push_back(b);
                }
            }
        } else {
            const std::size_t count = in.Word() % 5000;
            const int terminator = in.Byte() % 4 == 0 ? in.Byte() : -1;
            buffer.assign(count, 0xEE);
            const std::size_t got = queue.Read(buffer.data(), count, terminator);
            std::size_t want = std::min(count, model.size());
            if (terminator >= 0) {
                const auto end = std::find(model.begin(), model.begin() + static_cast<long>(want),
                                           static_cast<std::uint8_t>(terminator));
                if (end != model.begin() + static_cast<long>(want))
                    want = static_cast<std::size_t>(end - model.begin()) + 1;
            }
            FUZZ_CHECK(got == want);
            FUZZ_CHECK(
                std::equal(buffer.begin(), buffer.begin() + static_cast<long>(got), model.begin()));
            // Nothing is written past what was read.
            FUZZ_CHECK(std::all_of(buffer.begin() + static_cast<long>(got), buffer.end(),
                                   [](std::uint8_t b) { return b == 0xEE; }));
            readAll.insert(readAll.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
            model.erase(model.begin(), model.begin() + static_cast<long>(got));
        }
        FUZZ_CHECK(queue.size() == model.size());
        FUZZ_CHECK(stopped == modelStopped && xoffs == modelXoffs);
    }
    buffer.assign(queue.size(), 0);
    const std::size_t rest = queue.Read(buffer.data(), buffer.size(), -1);
    readAll.insert(readAll.end(), buffer.begin(), buffer.begin() + static_cast<long>(rest));
    FUZZ_CHECK(queue.size() == 0);
    FUZZ_CHECK(readAll == wantAll);
    return 0;
}
