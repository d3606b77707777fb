// The clock lease between a command-line test and the `tessmark` it runs in a process of its own.
//
// In the test's process the simulated sensor can be starved of a processor for seconds on a busy
// machine while `tessmark` runs on: its reply waits then run out on real time, and the test fails
// on what is only the machine's load. The in-process tests stop the program's clock while the
// simulator is behind (testseam::SetClockHold); a child process cannot be asked so. Instead the
// test lends the child its time: a keeper thread beside the simulator moves a deadline on
// (CLOCK_MONOTONIC, the same for every process) whenever the simulator is not behind, and the
// child's clock stands still once that deadline has passed. A starved test process stops moving
// the deadline, so the child's clock stops with it.
//
// The child's half lives in tests/support/clock_lease_child.cpp, linked only into the copy of
// `tessmark` that the tests build; it takes the page's path from TM_TEST_CLOCK_LEASE.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tmtest {

inline constexpr const char* kClockLeaseVariable = "TM_TEST_CLOCK_LEASE";

struct ClockLeasePage {
    // Nanoseconds of std::chrono::steady_clock until which the child's clock may run.
    std::atomic<std::int64_t> until{0};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

inline std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Maps the page in `path` (made with its size when `create`); null when that fails.
inline ClockLeasePage* MapClockLease(const std::string& path, bool create) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
    if (fd < 0)
        return nullptr;
    if (create && ::ftruncate(fd, sizeof(ClockLeasePage)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* p = ::mmap(nullptr, sizeof(ClockLeasePage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<ClockLeasePage*>(p);
}

// The test's half: while it lives, a thread moves the deadline 100 ms past the present whenever
// `behind` says the simulator keeps up (looked at every millisecond). At its end the child's
// clock runs freely again.
class ClockLender {
  public:
    ClockLender(const std::string& path, std::function<bool()> behind)
        : page_(MapClockLease(path, true)), behind_(std::move(behind)) {
        if (page_ == nullptr)
            throw std::runtime_error("cannot make the clock lease " + path);
        page_->until.store(SteadyNanoseconds() + kAhead);
        thread_ = std::thread([this] {
            while (!done_) {
                if (!behind_())
                    page_->until.store(SteadyNanoseconds() + kAhead);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~ClockLender() {
        done_ = true;
        thread_.join();
        page_->until.store(INT64_MAX);
        ::munmap(page_, sizeof(ClockLeasePage));
    }
    ClockLender(const ClockLender&) = delete;
    ClockLender& operator=(const ClockLender&) = delete;

  private:
    static constexpr std::int64_t kAhead = 100'000'000;
    ClockLeasePage* page_;
    std::function<bool()> behind_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace tmtest
