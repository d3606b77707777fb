// The input queue of a POSIX serial line (serial_posix.cpp): the bytes the terminal handed over,
// waiting to be read, with the other side's XOFF and XON taken out on the way in XON/XOFF mode.
// No system calls: the line reads the terminal and hands each piece here, however the pieces are
// cut, so that what arrives is judged the same whatever its pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr std::uint8_t SERIAL_XON = 0x11;   // DC1: the other side may send again
constexpr std::uint8_t SERIAL_XOFF = 0x13;  // DC3: the other side must stop sending

class SerialInput {
  public:
    // Bytes waiting to be read.
    std::size_t size() const { return bytes_.size() - head_; }
    // Makes room for `count` waiting bytes ahead of time.
    void reserve(std::size_t count) { bytes_.reserve(count); }
    // Drops every waiting byte.
    void clear();

    // Queues `count` received bytes. With `flowControl` (XON/XOFF mode) every XOFF sets `stopped`,
    // every XON clears it, and neither is queued: the last of them decides. Returns the number of
    // XOFFs taken.
    std::size_t Receive(const std::uint8_t* data, std::size_t count, bool flowControl,
                        bool& stopped);
    // Moves up to `count` waiting bytes, the oldest first, into `buffer`; with `terminator` >= 0
    // it stops after the first byte equal to it (which is moved as well). Returns the count moved.
    // Costs what it moves, however much stays waiting.
    std::size_t Read(std::uint8_t* buffer, std::size_t count, int terminator);

  private:
    std::vector<std::uint8_t> bytes_;  // what was read lies before head_, what waits from it on
    std::size_t head_ = 0;
};
