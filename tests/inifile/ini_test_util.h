// Helpers shared by the INI tests: a compact picture of a document, and a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inifile/inifile.h"
#include "tests/support/scratch_dir.h"

namespace initest {

// "[Section]tag=raw,tag=\"raw\"\n" per section: sections, order, tags, raw values and quoted flags.
inline std::string Dump(const IniDocument& document) {
    std::string out;
    for (const IniSection& section : document.sections) {
        out += "[" + section.name + "]";
        bool first = true;
        for (const IniEntry& entry : section.entries) {
            if (!first)
                out += ",";
            first = false;
            out += entry.tag + "=";
            // Nothing is escaped: a comma or quote inside a raw value looks the same as the
            // picture's own punctuation.
            out += entry.quoted ? "\"" + entry.rawValue + "\"" : entry.rawValue;
        }
        // A section without entries still gives its line, "[A]\n", while a document without
        // sections gives "".
        out += "\n";
    }
    return out;
}

// Uses EXPECT because gtest's ASSERT macros need a void function; after a failed read the test is
// marked failed but still gets the document.
inline std::unique_ptr<IniDocument> Parse(std::string_view text) {
    auto document = CreateIniDocument();
    EXPECT_NE(document, nullptr);
    EXPECT_EQ(ReadIniString(document.get(), text), 0);
    return document;
}

inline std::string ReadBytes(const std::filesystem::path& path) {
    // Binary mode keeps "\r\n" as two bytes on every platform. A file that cannot be opened gives
    // "", just like an empty one.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed ASSERT leaves only this helper, so the calling test runs on.
    ASSERT_TRUE(out.good()) << path;
}

// A fresh empty directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_ = tmtest::ScratchDir("tm-inifile");
        dir_ = scratch_.Path();
    }
    void TearDown() override { scratch_.Remove(); }

    // Only joins the names; nothing is created or checked on disk.
    std::filesystem::path Path(std::string_view name) const { return dir_ / name; }

    // Names in the directory, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(dir_)) {
            names.push_back(item.path().filename().string());
        }
        // directory_iterator promises no order, so sorting lets tests compare with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The namespace is needed here, since plain ScratchDir means this fixture inside its own
    // class.
    tmtest::ScratchDir scratch_;
    std::filesystem::path dir_;
};

}  // namespace initest
