#include "platform/serial_input.h"

#include <algorithm>

void SerialInput::clear() {
    bytes_.clear();
    head_ = 0;
}

std::size_t SerialInput::Receive(const std::uint8_t* data, std::size_t count, bool flowControl,
                                 bool& stopped) {
    if (!flowControl) {
        bytes_.insert(bytes_.end(), data, data + count);
        return 0;
    }
    std::size_t xoffs = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (data[i] == SERIAL_XOFF) {
            stopped = true;
            ++xoffs;
        } else if (data[i] == SERIAL_XON) {
            stopped = false;
        } else {
            bytes_.push_back(data[i]);
        }
    }
    return xoffs;
}

std::size_t SerialInput::Read(std::uint8_t* buffer, std::size_t count, int terminator) {
    const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(head_);
    std::size_t take = std::min(size(), count);
    if (terminator >= 0) {
        const auto last = first + static_cast<std::ptrdiff_t>(take);
        const auto end = std::find(first, last, static_cast<std::uint8_t>(terminator));
        if (end != last)
            take = static_cast<std::size_t>(end - first) + 1;
    }
    std::copy_n(first, take, buffer);
    head_ += take;
    // What was read goes once it is as long as what waits (or all was read): a byte is moved at
    // most once more, however small the reads, where taking it off the front each time would move
    // the whole queue for every read.
    if (head_ == bytes_.size()) {
        clear();
    } else if (head_ >= size()) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    return take;
}
