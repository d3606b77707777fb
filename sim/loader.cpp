#include "loader.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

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
constexpr double kXonRepeat = 0.5;         // after an XON, quiet this long: XON again
// Not scaled: these guard against races on the pty, not the sensor's timing.
constexpr Dur kLineSettle = 20ms;  // the program flushes its queues right after it set the speed
constexpr Dur kLinePoll = 2ms;     // how often the booting loader looks at the port's speed
constexpr Dur kWireChunk = 1ms;    // wire time: how often bytes are taken from the line

}  // namespace

void BootLoader::boot(Time now) {
    phase_ = Phase::Booting;
    bootEnd_ = now + scaled(kLoaderBoot);
    bootLimit_ = bootEnd_ + scaled(kLineWait);
    lineReadyAt_.reset();
    taken_.clear();
    rxbuf_.clear();
    wire_.clear();
    xoffActive_ = false;
    xonRepeatAt_.reset();
}

void BootLoader::powerOff() {
    phase_ = Phase::Off;
    lineReadyAt_.reset();
    rxbuf_.clear();
    wire_.clear();
    record_.clear();
    records_.clear();
    xoffActive_ = false;
    xonRepeatAt_.reset();
}

void BootLoader::powerOn(Time now) {
    taken_.clear();
    lineReadyAt_.reset();
    startDownload(now);
}

bool BootLoader::faultHere(FaultKind k) const {
    return opt_.fault.kind == k && (opt_.fault.atFrame == -1 || opt_.fault.atFrame == download_);
}

void BootLoader::step(Time now) {
    if (phase_ == Phase::Taking) {
        // Under wire time the bytes reach the UART as the line carries them.
        while (phase_ == Phase::Taking && !wire_.empty() && wire_.front().second <= now) {
            const std::uint8_t b = wire_.front().first;
            wire_.pop_front();
            deliver(b, now);
        }
    }
    if (phase_ == Phase::Taking)
        process(now);
    if (phase_ == Phase::Taking && !xoffActive_ && xonRepeatAt_ && now >= *xonRepeatAt_) {
        // Nothing came since the XON: it may have been lost on the line.
        host_.sendNow(XON);
        xonRepeatAt_ = now + scaled(kXonRepeat);
    }
    if (phase_ == Phase::Booting) {
        if (host_.line().baud == kLoaderBaud) {
            if (!lineReadyAt_)
                lineReadyAt_ = now;
        } else {
            lineReadyAt_.reset();
        }
        if (now >= bootEnd_ && lineReadyAt_ && now >= *lineReadyAt_ + kLineSettle) {
            startDownload(now);
        } else if (now >= bootLimit_ && !lineReadyAt_ && firmwareComplete_) {
            // Nobody joined at the loader's rate, so no download is coming (the restart that ends
            // an EEPROM restore): the loader starts the application firmware again. Not one that
            // an interrupted download left incomplete: then it waits for the port's speed.
            phase_ = Phase::Off;
            host_.startApplication(nullptr);
        }
    }
    if (phase_ == Phase::Discarding && now - lastRxAt_ >= scaled(kLoaderSilence))
        startDownload(now);
}

Time BootLoader::nextDeadline(Time now) const {
    Time t = Time::max();
    if (phase_ == Phase::Taking) {
        // The UART's bytes are taken about every millisecond, not woken for one by one.
        if (!wire_.empty())
            t = std::min(t, std::max(wire_.front().second, now + kWireChunk));
        if (!rxbuf_.empty())
            t = std::min(t, std::max(busyUntil_, holdUntil_));
        if (xoffActive_ && holdUntil_ > now)
            t = std::min(t, holdUntil_);
        if (!xoffActive_ && xonRepeatAt_)
            t = std::min(t, *xonRepeatAt_);
    }
    if (phase_ == Phase::Booting) {
        t = std::min(t, now + kLinePoll);
        if (lineReadyAt_)
            t = std::min(t, std::max(bootEnd_, *lineReadyAt_ + kLineSettle));
        else if (firmwareComplete_)
            t = std::min(t, std::max(bootEnd_, bootLimit_));
    }
    if (phase_ == Phase::Discarding)
        t = std::min(t, lastRxAt_ + scaled(kLoaderSilence));
    return t;
}

double BootLoader::lineTimeAt(Time now) const {
    return lastLineTime_ + std::chrono::duration<double>(now - lastLineAt_).count() *
                               opt_.clockSpeed;
}

std::size_t BootLoader::onLine(double lineTime) const {
    if (lineFreeS_ <= lineTime)
        return 0;
    const int baud = host_.line().baud;
    const double bt = 10.0 / (baud > 0 ? baud : kLoaderBaud);
    return static_cast<std::size_t>(std::ceil((lineFreeS_ - lineTime) / bt - 1e-6));
}

void BootLoader::take(const std::uint8_t* data, std::size_t n, Time now, SimSensor::Line line,
                      double lineTime) {
    lastRxAt_ = now;
    switch (phase_) {
        case Phase::Taking: {
            if (line.baud != kLoaderBaud)
                return;
            xonRepeatAt_.reset();
            taken_.append(reinterpret_cast<const char*>(data), n);
            // The line carries one byte after the other from when the first of them was read;
            // what it has not carried yet the sender handed over ahead of it.
            const Dur bt = toDur(10.0 / line.baud / opt_.clockSpeed);
            if (xoffActive_)
                beyond_ += n;
            const bool wireTime = opt_.wireTime;
            for (std::size_t i = 0; i < n; ++i) {
                lineFree_ = std::max(lineFree_, now) + bt;
                if (wireTime)
                    wire_.emplace_back(data[i], lineFree_);
            }
            lastLineTime_ = lineTime;
            lastLineAt_ = now;
            lineFreeS_ = std::max(lineFreeS_, lineTime) + double(n) * 10.0 / line.baud;
            report_.bytes += n;
            report_.maxLead = std::max(report_.maxLead, onLine(lineTime));
            if (xoffActive_) {
                report_.maxBeyond = std::max(report_.maxBeyond, beyond_);
                report_.maxAfterXoff = std::max(report_.maxAfterXoff, inFlight_ + beyond_);
            }
            if (!wireTime) {
                for (std::size_t i = 0; i < n && phase_ == Phase::Taking; ++i) deliver(data[i], now);
            }
            return;
        }
        case Phase::Silent:
            // A loader that hangs in a download has begun to overwrite the application.
            if (line.baud == kLoaderBaud && n > 0)
                firmwareComplete_ = false;
            [[fallthrough]];
        case Phase::Discarding:
            if (line.baud == kLoaderBaud)
                taken_.append(reinterpret_cast<const char*>(data), n);
            return;
        case Phase::Off:
        case Phase::Booting:
            return;
    }
}

void BootLoader::deliver(std::uint8_t byte, Time now) {
    if (phase_ != Phase::Taking)
        return;
    if (rxbuf_.size() >= opt_.loaderBuffer + kXoffSlack) {
        // The byte is lost: the record it belongs to cannot be right.
        ++overflows_;
        error(now);
        return;
    }
    rxbuf_.push_back(byte);
    ++deliveredThisDownload_;
    if (faultHere(FaultKind::XoffAtByte) && !plantedHoldDone_ &&
        deliveredThisDownload_ >= opt_.fault.byte) {
        // Before this byte is looked at: at the start of a record, the record stays unread.
        plantedHoldDone_ = true;
        holdSender(now);
        holdUntil_ = now + scaled(opt_.fault.delaySeconds);
    }
    process(now);
}

void BootLoader::startDownload(Time now) {
    ++download_;
    records_.clear();
    record_.clear();
    recordIndex_ = 0;
    rxbuf_.clear();
    wire_.clear();
    busyUntil_ = holdUntil_ = lineFree_ = now;
    lastLineTime_ = lineFreeS_ = 0;
    lastLineAt_ = now;
    deliveredThisDownload_ = 0;
    sinceHold_ = 0;
    xoffActive_ = false;
    plantedHoldDone_ = false;
    xonRepeatAt_.reset();
    report_ = SimSensor::LineReport{};
    report_.download = download_;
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
    if (phase_ == Phase::Taking && faultHere(FaultKind::XoffAtByte) && opt_.fault.byte == 0) {
        plantedHoldDone_ = true;
        holdSender(now);
        holdUntil_ = now + scaled(opt_.fault.delaySeconds);
    }
}

void BootLoader::process(Time now) {
    while (phase_ == Phase::Taking && !rxbuf_.empty() && now >= busyUntil_ && now >= holdUntil_) {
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
        firmwareComplete_ = false;  // the application is being overwritten
        if (isDataRecord(rec.type))
            busyUntil_ = now + scaled(opt_.flashSecondsPerRecord);
        sinceHold_ += recordChars_;
        if (opt_.xoffHoldSeconds > 0 && isDataRecord(rec.type) && !xoffActive_ &&
            sinceHold_ * 2 >= opt_.loaderBuffer) {
            // Half a buffer of records taken: the holding loader writes them to its flash and
            // holds the sender meanwhile, whatever its buffer holds.
            holdSender(now);
            holdUntil_ = now + scaled(opt_.xoffHoldSeconds);
        }
        if (isTermination(rec.type)) {
            done(now);
            break;
        }
    }
    flowControl(now);
}

void BootLoader::flowControl(Time now) {
    if (phase_ != Phase::Taking)
        return;
    const std::size_t cap = opt_.loaderBuffer;
    // A holding loader keeps half its buffer for what comes after its XOFF; the others a quarter.
    const bool holding = opt_.xoffHoldSeconds > 0;
    const bool full = holding ? rxbuf_.size() * 2 >= cap : rxbuf_.size() * 4 > cap * 3;
    if (!xoffActive_ && full) {
        holdSender(now);
        if (holding)
            holdUntil_ = now + scaled(opt_.xoffHoldSeconds);
    } else if (xoffActive_ && now >= holdUntil_ && rxbuf_.size() * 4 < cap) {
        releaseSender(now);
    }
}

void BootLoader::holdSender(Time now) {
    xoffActive_ = true;
    sinceHold_ = 0;
    dotSent_ = false;
    inFlight_ = onLine(lineTimeAt(now));
    beyond_ = 0;
    xonLost_ = faultHere(FaultKind::XonLost) && report_.holds == 0;
    if (host_.sendNow(XOFF))
        ++xoffs_;
    ++report_.holds;
    report_.maxInFlight = std::max(report_.maxInFlight, inFlight_);
    report_.maxAfterXoff = std::max(report_.maxAfterXoff, inFlight_);
    if (opt_.chattyLoader)
        sendDot();
}

void BootLoader::releaseSender(Time now) {
    if (!xoffActive_)
        return;
    if (opt_.chattyLoader && !dotSent_)
        sendDot();
    if (!xonLost_)
        host_.sendNow(XON);
    xoffActive_ = false;
    xonRepeatAt_ = now + scaled(kXonRepeat);
}

void BootLoader::sendDot() {
    dotSent_ = true;
    host_.sendNow(static_cast<std::uint8_t>(kLoaderDot));
}

void BootLoader::error(Time now) {
    releaseSender(now);  // a sender that obeys XON/XOFF would stay stopped
    xonRepeatAt_.reset();
    host_.queueText(kLoaderError, now);
    phase_ = Phase::Discarding;
    rxbuf_.clear();
    wire_.clear();
    record_.clear();
    host_.restartPacing();
    lastRxAt_ = now;
    finishReport(false);
}

void BootLoader::done(Time now) {
    releaseSender(now);
    xonRepeatAt_.reset();
    host_.queueText(kLoaderStarted, now);
    phase_ = Phase::Off;
    rxbuf_.clear();
    wire_.clear();
    firmwareComplete_ = true;
    finishReport(true);
    host_.startApplication(&records_);
}

void BootLoader::finishReport(bool ok) {
    report_.ended = true;
    report_.ok = ok;
    if (!opt_.onDownloadEnd)
        return;
    char text[256];
    std::snprintf(text, sizeof text,
                  "download %d: %s, %zu bytes, lead over the line at most %zu bytes; %d XOFF, "
                  "after XOFF at most %zu bytes (in flight at most %zu, beyond at most %zu)",
                  report_.download, ok ? "ok" : "Error # 02", report_.bytes, report_.maxLead,
                  report_.holds, report_.maxAfterXoff, report_.maxInFlight, report_.maxBeyond);
    opt_.onDownloadEnd(text);
}

}  // namespace sim
