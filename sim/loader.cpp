#include "loader.h"

#include <sys/ioctl.h>

#include <algorithm>

#include "srec.h"

namespace sim {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t XON = 0x11;
constexpr std::uint8_t XOFF = 0x13;

// The loader's own delays, in seconds before the clock speed divides them.
constexpr double kLoaderBoot = 0.100;      // from the restart acknowledgement to the banner
constexpr double kLineWait = 2.0;          // for the port to reach 115200, else application
constexpr double kLoaderSilence = 1.0;     // quiet time that ends the discard after an error
constexpr double kBannerPieceGap = 0.050;  // BannerInTwoPieces
// Not scaled: these guard against races on the pty, not the sensor's timing.
constexpr Dur kLineSettle = 20ms;  // the program flushes its queues right after it set the speed
constexpr Dur kLinePoll = 2ms;     // how often the booting loader looks at the port's speed

}  // namespace

void BootLoader::boot(Time now) {
    phase_ = Phase::Booting;
    bootEnd_ = now + scaled(kLoaderBoot);
    bootLimit_ = bootEnd_ + scaled(kLineWait);
    lineReadyAt_.reset();
    taken_.clear();
    rxbuf_.clear();
    resetHold();
}

bool BootLoader::faultHere(FaultKind k) const {
    return opt_.fault.kind == k && (opt_.fault.atFrame == -1 || opt_.fault.atFrame == download_);
}

void BootLoader::step(Time now) {
    if (phase_ == Phase::Taking)
        process(now);
    if (phase_ == Phase::Booting) {
        if (host_.line().baud == kLoaderBaud) {
            if (!lineReadyAt_)
                lineReadyAt_ = now;
        } else {
            lineReadyAt_.reset();
        }
        if (now >= bootEnd_ && lineReadyAt_ && now >= *lineReadyAt_ + kLineSettle) {
            startDownload(now);
        } else if (now >= bootLimit_ && !lineReadyAt_) {
            // Nobody joined at the loader's rate, so no download is coming (the restart that ends
            // an EEPROM restore): the loader starts the application firmware again.
            phase_ = Phase::Off;
            host_.startApplication(nullptr);
        }
    }
    if (phase_ == Phase::Discarding && now - lastRxAt_ >= scaled(kLoaderSilence))
        startDownload(now);
}

Time BootLoader::nextDeadline(Time now) const {
    Time t = Time::max();
    if (phase_ == Phase::Taking && !rxbuf_.empty())
        t = std::min(t, busyUntil_);
    if (phase_ == Phase::Booting) {
        t = std::min(t, now + kLinePoll);
        t = std::min(t,
                     std::max(bootEnd_, lineReadyAt_ ? *lineReadyAt_ + kLineSettle : bootLimit_));
    }
    if (phase_ == Phase::Discarding)
        t = std::min(t, lastRxAt_ + scaled(kLoaderSilence));
    return t;
}

std::size_t BootLoader::room() const {
    // A sender that resumed against the loader's XOFF is on the line whether there is room or not.
    if (phase_ != Phase::Taking || senderRestarted_)
        return 4096;
    return opt_.loaderBuffer > rxbuf_.size() ? opt_.loaderBuffer - rxbuf_.size() : 0;
}

void BootLoader::take(const std::uint8_t* data, std::size_t n, Time now, SimSensor::Line line) {
    lastRxAt_ = now;
    switch (phase_) {
        case Phase::Taking:
            if (line.baud != kLoaderBaud)
                return;
            if (xoffActive_ && (senderRestarted_ || !line.xonXoff)) {
                afterXoff_ += n;
                if (afterXoff_ > kXoffSlack) {
                    // Bytes beyond the FIFO's slack are lost: the record they belong to cannot
                    // be right.
                    ++overflows_;
                    error(now);
                    return;
                }
            }
            taken_.append(reinterpret_cast<const char*>(data), n);
            rxbuf_.insert(rxbuf_.end(), data, data + n);
            process(now);
            return;
        case Phase::Discarding:
        case Phase::Silent:
            if (line.baud == kLoaderBaud)
                taken_.append(reinterpret_cast<const char*>(data), n);
            return;
        case Phase::Off:
        case Phase::Booting:
            return;
    }
}

void BootLoader::onPortStatus(std::uint8_t status) {
    if (status & TIOCPKT_START) {
        if (startAwaited_) {
            startAwaited_ = false;
        } else if (xoffActive_ && senderStopped_) {
            senderRestarted_ = true;
        }
    }
    // Until the last XON has shown, a stop may still be that of the hold before.
    if ((status & TIOCPKT_STOP) && xoffActive_ && holdOnPort_ && !startAwaited_) {
        senderStopped_ = true;
        // The dot goes out only now: had the port seen it before the XOFF took effect, its stop
        // and resumption would reach us as one status, and a port that resumes on it would go
        // unnoticed.
        if (opt_.chattyLoader && !dotSent_)
            sendDot();
    }
}

void BootLoader::startDownload(Time now) {
    ++download_;
    records_.clear();
    record_.clear();
    recordIndex_ = 0;
    rxbuf_.clear();
    busyUntil_ = now;
    host_.restartPacing();
    const std::string banner = kLoaderBanner;
    if (faultHere(FaultKind::BannerInTwoPieces)) {
        const std::size_t split = banner.find("Waiting") + 3;
        host_.queueText(banner.substr(0, split), now);
        host_.queueText(banner.substr(split), now + scaled(kBannerPieceGap));
    } else if (!faultHere(FaultKind::NoBanner)) {
        host_.queueText(banner, now);
    }
    phase_ = faultHere(FaultKind::Silence) ? Phase::Silent : Phase::Taking;
}

void BootLoader::process(Time now) {
    while (phase_ == Phase::Taking && !rxbuf_.empty() && now >= busyUntil_) {
        const char c = static_cast<char>(rxbuf_.front());
        rxbuf_.pop_front();
        if (record_.empty()) {
            // Line ends between records are tolerated, and so are stray flow-control bytes.
            if (c == '\r' || c == '\n' || c == char(XON) || c == char(XOFF))
                continue;
            if (c != 'S') {
                error(now);
                break;
            }
        }
        record_.push_back(c);
        if (record_.size() == kRecordHeadChars) {
            const auto len = recordLength(record_);
            if (!len) {
                error(now);
                break;
            }
            recordChars_ = *len;
        }
        if (record_.size() < kRecordHeadChars || record_.size() < recordChars_)
            continue;

        SRecord rec;
        const bool planted =
            faultHere(FaultKind::LoaderErrorAtRecord) && recordIndex_ == opt_.fault.record;
        ++recordIndex_;
        if (decodeRecord(record_, rec) != RecordStatus::Ok || planted) {
            error(now);
            break;
        }
        records_.push_back(std::move(record_));
        record_.clear();
        if (isDataRecord(rec.type))
            busyUntil_ = now + scaled(opt_.flashSecondsPerRecord);
        if (isTermination(rec.type)) {
            done(now);
            break;
        }
    }
    flowControl();
}

void BootLoader::flowControl() {
    if (phase_ != Phase::Taking)
        return;
    const std::size_t cap = opt_.loaderBuffer;
    // The next hold waits until the last XON has shown, so that every stop and resumption the pty
    // reports belongs to the hold it is matched with. Meanwhile a full buffer holds the line.
    if (!xoffActive_ && !startAwaited_ && rxbuf_.size() * 4 > cap * 3) {
        holdSender();
    } else if (xoffActive_ && rxbuf_.size() * 4 < cap) {
        releaseSender();
    }
}

void BootLoader::holdSender() {
    resetHold();
    xoffActive_ = true;
    const SimSensor::Line line = host_.line();
    holdOnPort_ = line.baud == kLoaderBaud && line.xonXoff;
    if (host_.sendNow(XOFF))
        ++xoffs_;
}

void BootLoader::releaseSender() {
    if (!xoffActive_)
        return;
    if (opt_.chattyLoader && !dotSent_)
        sendDot();
    const SimSensor::Line line = host_.line();
    // A port that resumed on its own does not report resuming again.
    if (holdOnPort_ && !senderRestarted_ && line.baud == kLoaderBaud && line.xonXoff)
        startAwaited_ = true;
    host_.sendNow(XON);
    resetHold();
}

void BootLoader::resetHold() {
    xoffActive_ = false;
    holdOnPort_ = false;
    senderStopped_ = false;
    senderRestarted_ = false;
    dotSent_ = false;
    afterXoff_ = 0;
}

void BootLoader::sendDot() {
    dotSent_ = true;
    host_.sendNow(static_cast<std::uint8_t>(kLoaderDot));
}

void BootLoader::error(Time now) {
    releaseSender();  // else the sender's port stays stopped
    host_.queueText(kLoaderError, now);
    phase_ = Phase::Discarding;
    rxbuf_.clear();
    record_.clear();
    host_.restartPacing();
    lastRxAt_ = now;
}

void BootLoader::done(Time now) {
    releaseSender();
    host_.queueText(kLoaderStarted, now);
    phase_ = Phase::Off;
    rxbuf_.clear();
    host_.startApplication(&records_);
}

}  // namespace sim
