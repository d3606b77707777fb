// For tests that hand a named pipe to code that must not open it: should the code wait in open()
// for a writer after all, the guard opens the write end after a few seconds, so the test fails on
// its check instead of hanging until the test runner gives up. Header only, POSIX.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tmtest {

class FifoGuard {
  public:
    explicit FifoGuard(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
        thread_ = std::thread([this] { Watch(); });
    }
    ~FifoGuard() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

    // True when the code under test had to be released from the pipe.
    bool Released() {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_;
    }

  private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; }))
            return;
        // Opening the write end without blocking succeeds only while a reader waits in open().
        while (!done_) {
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                released_ = true;
                ::close(fd);
            }
            wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
        }
    }

    std::filesystem::path fifo_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool released_ = false;
    std::thread thread_;
};

}  // namespace tmtest
