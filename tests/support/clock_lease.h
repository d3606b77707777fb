// The clock lease between a command-line test and the `tessmark` it runs in a process of its own.
//
// In the test's process the simulated sensor can be starved of a processor for seconds on a busy
// machine while `tessmark` runs on: its reply waits then run out on real time, and the test fails
// on what is only the machine's load. The in-process tests stop the program's clock while the
// simulator is behind (testseam::SetClockHold); a child process cannot be asked so. Instead the
// test lends the child its time: a keeper thread beside the simulator moves a deadline on
// (CLOCK_MONOTONIC, the same for every process) whenever the simulator is not behind, and the
// child's clock stands still once that deadline has passed. A starved test process stops moving
// the deadline, so the child's clock stops with it. The time the deadline stood passed is counted
// as a stall and never passes for the child, however seldom it reads its clock; otherwise its
// clock runs as real time does, in step with the simulator's.
//
// The child's half lives in tests/support/clock_lease_child.cpp, linked only into the copy of
// `tessmark` that the tests build; it takes the page's path from TM_TEST_CLOCK_LEASE.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
    // Odd while the keeper writes the two below (a sequence lock: the child reads them again
    // when it changed meanwhile).
    std::atomic<std::uint64_t> sequence{0};
    // Nanoseconds of std::chrono::steady_clock until which the child's clock may run.
    std::atomic<std::int64_t> until{0};
    // Nanoseconds the deadline stood passed, in all: not the child's time.
    std::atomic<std::int64_t> stalled{0};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

inline std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The child's real time, in seconds: the steady clock up to the deadline, less every stall.
inline double LentSeconds(const ClockLeasePage& page) {
    for (;;) {
        const std::uint64_t before = page.sequence.load();
        const std::int64_t until = page.until.load();
        const std::int64_t stalled = page.stalled.load();
        if ((before & 1) == 0 && page.sequence.load() == before)
            return double(std::min(SteadyNanoseconds(), until) - stalled) * 1e-9;
        std::this_thread::yield();
    }
}

// Maps the page in `path` (made with its size when `create`); null when that fails.
inline ClockLeasePage* MapClockLease(const std::string& path, bool create) {
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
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
// `behind` says the simulator keeps up (looked at every millisecond, given the lent clock's
// reading). At its end the child's clock runs freely again.
class ClockLender {
  public:
    ClockLender(const std::string& path, std::function<bool(double lentNow)> behind)
        : page_(MapClockLease(path, true)), behind_(std::move(behind)) {
        if (page_ == nullptr)
            throw std::runtime_error("cannot make the clock lease " + path);
        Lend(SteadyNanoseconds() + kAhead);
        thread_ = std::thread([this] {
            while (!done_) {
                if (!behind_(LentSeconds(*page_)))
                    Lend(SteadyNanoseconds() + kAhead);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~ClockLender() {
        done_ = true;
        thread_.join();
        Lend(INT64_MAX);
        ::munmap(page_, sizeof(ClockLeasePage));
    }
    ClockLeasePage& Page() const { return *page_; }
    ClockLender(const ClockLender&) = delete;
    ClockLender& operator=(const ClockLender&) = delete;

  private:
    static constexpr std::int64_t kAhead = 100'000'000;
    // Moves the deadline to `until`; the time since the old one passed, if it did, is a stall.
    void Lend(std::int64_t until) {
        const std::int64_t now = SteadyNanoseconds();
        const std::int64_t old = page_->until.load();
        page_->sequence.fetch_add(1);
        if (old != 0 && old < now)
            page_->stalled.fetch_add(now - old);
        page_->until.store(until);
        page_->sequence.fetch_add(1);
    }

    ClockLeasePage* page_;
    std::function<bool(double)> behind_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace tmtest
