// Small helpers the tests share: files byte for byte, texts, frames the simulated sensor received.
// Standard C++ and the simulator only, so tests that run the programs as processes use them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/sim.h"

// Writes `text` to `path` byte for byte.
inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The bytes of a file ("" when it does not exist).
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// How often `part` stands in `text`, overlaps counted.
inline bool StartsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

inline std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

inline bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// How many frames of `command` the simulated sensor received.
inline std::size_t FrameCount(const sim::SimSensor& s, std::uint16_t command) {
    std::size_t n = 0;
    for (const auto& f : s.receivedFrames()) {
        if (f.size() >= 4 && ((f[2] << 8) | f[3]) == command)
            ++n;
    }
    return n;
}
