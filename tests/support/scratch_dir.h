// A folder of the tests' own under the system's temporary folder. It is made with mkdtemp, so its
// name cannot be foreseen and it never is a folder (or a link) that someone else made first, and it
// is removed with everything in it when the object goes. Header only, for any test target.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace tmtest {

class ScratchDir {
  public:
    ScratchDir() = default;
    // A new folder "<prefix>-XXXXXX" (prefix: letters, digits, "-" or "_").
    explicit ScratchDir(const std::string& prefix) {
#ifdef _WIN32
        // create_directory makes the folder only when nothing of that name exists.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const auto candidate =
                std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate))
                path_ = candidate;
        }
        if (path_.empty())
            throw std::runtime_error("no scratch folder for " + prefix);
#else
        std::string pattern = (std::filesystem::temp_directory_path() / prefix).string();
        pattern += "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        path_ = pattern;
#endif
    }
    ~ScratchDir() {
        Remove();
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScratchDir& operator=(ScratchDir&& other) noexcept {
        if (this != &other) {
            Remove();
            path_ = std::exchange(other.path_, {});
        }
        return *this;
    }

    const std::filesystem::path& Path() const {
        return path_;
    }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

    void Remove() {
        if (path_.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        path_.clear();
    }

  private:
    std::filesystem::path path_;
};

}  // namespace tmtest
