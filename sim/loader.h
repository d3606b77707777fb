// The sensor's boot loader: banner, S-records taken back to back, XON/XOFF around its receive
// buffer, and the answers "Error # 02" and "Application started from address 0x00A4". It reaches
// the line only through a LoaderHost, which owns the timing of what the loader sends.
//
// What the program sends is read as soon as it arrives and time-stamped against the line's clock:
// a byte read at t has come over the wire at max(t, the byte before) + its byte time. That is how
// far the sender runs ahead of the line (its lead), and, as no cable is relied on to stop on XOFF,
// every byte still on the line when the loader sends XOFF reaches its buffer after the XOFF. The
// buffer (Options::loaderBuffer) plus its UART's FIFO (kXoffSlack) is all the room there is: a
// byte beyond it is lost, and the loader answers "Error # 02".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "sim.h"

namespace sim {

// What the boot loader needs of the line and of the sensor around it.
class LoaderHost {
  public:
    virtual SimSensor::Line line() const = 0;
    // One byte at once, ahead of any text queued (flow control, the progress dot); false when it
    // did not go out.
    virtual bool sendNow(std::uint8_t byte) = 0;
    virtual void queueText(const std::string& text, Time notBefore) = 0;
    // The next byte from the program starts its own wire time.
    virtual void restartPacing() = 0;
    // The loader hands over to the application firmware, with the records of a complete download
    // or with none (null).
    virtual void startApplication(const std::vector<std::string>* firmware) = 0;

  protected:
    ~LoaderHost() = default;
};

class BootLoader {
  public:
    enum class Phase {
        Off,         // the application firmware runs
        Booting,     // waiting for its boot time and for the port's speed
        Taking,      // taking records
        Discarding,  // after a bad record: dropping input until the line is quiet
        Silent,      // planted fault: takes bytes, never answers
    };

    // `options` are read as they are when the loader acts.
    BootLoader(const Options& options, LoaderHost& host)
        : opt_(options), host_(host), firmwareComplete_(!options.firmwareIncomplete) {}

    // The restart acknowledgement has gone out.
    void boot(Time now);
    // The supply is switched off: whatever the loader was doing is dropped (its buffer, a record
    // half taken, a hold with XOFF, text not yet sent is the host's). The flash keeps its state.
    void powerOff();
    // The sensor has come up from a power cycle with incomplete firmware: the loader starts at
    // once with its banner, whatever the port's speed, and takes a download.
    void powerOn(Time now);
    // False from the first record the loader takes of a download (or the first byte a silent
    // loader takes) until a download ends with its termination record accepted.
    bool firmwareComplete() const { return firmwareComplete_; }
    Phase phase() const { return phase_; }
    void step(Time now);
    Time nextDeadline(Time now) const;  // Time::max() when nothing is due
    // Bytes from the line; `line`: the port's settings when they came; `lineTime`: the line clock
    // (Options::lineClock) when they were read.
    void take(const std::uint8_t* data, std::size_t n, Time now, SimSensor::Line line,
              double lineTime);

    const std::string& received() const { return taken_; }
    int xoffsSent() const { return xoffs_; }
    bool holding() const { return phase_ == Phase::Taking && xoffActive_; }
    int overflows() const { return overflows_; }
    const SimSensor::LineReport& report() const { return report_; }

  private:
    Dur scaled(double seconds) const { return toDur(seconds / opt_.clockSpeed); }
    bool faultHere(FaultKind k) const;
    void startDownload(Time now);
    void process(Time now);
    void flowControl(Time now);
    void holdSender(Time now);
    void releaseSender(Time now);
    void sendDot();
    void deliver(std::uint8_t byte, Time now);
    double lineTimeAt(Time now) const;   // the line clock now, from its last reading
    std::size_t onLine(double lineTime) const;  // bytes read and not yet carried by the line
    void error(Time now);
    void done(Time now);
    void finishReport(bool ok);

    const Options& opt_;
    LoaderHost& host_;
    Phase phase_ = Phase::Off;
    std::string taken_;  // raw bytes since it last started
    int xoffs_ = 0;
    int overflows_ = 0;
    bool firmwareComplete_ = true;  // the flash holds a whole application

    Time bootEnd_, bootLimit_;
    std::optional<Time> lineReadyAt_;
    Time lastRxAt_;
    int download_ = -1;
    std::deque<std::uint8_t> rxbuf_;  // the receive buffer
    std::string record_;
    std::size_t recordChars_ = 0;
    int recordIndex_ = 0;
    std::vector<std::string> records_;
    Time busyUntil_;

    // The line from the program: when it will have carried every byte read so far, and (wire
    // time) the bytes still on it with the time each reaches the UART.
    Time lineFree_;
    // The same on the line clock, for the lead: when the line will have carried every byte read,
    // and the clock's last reading.
    double lineFreeS_ = 0;
    double lastLineTime_ = 0;
    Time lastLineAt_;
    std::deque<std::pair<std::uint8_t, Time>> wire_;
    std::size_t deliveredThisDownload_ = 0;  // bytes into the buffer since the banner
    std::size_t sinceHold_ = 0;              // record characters taken since the last XOFF

    bool xoffActive_ = false;         // the loader holds the sender
    Time holdUntil_;                  // Options::xoffHoldSeconds: no records taken before
    bool dotSent_ = false;            // the chatty loader's dot of this hold
    bool plantedHoldDone_ = false;    // FaultKind::XoffAtByte: this download's hold was made
    std::optional<Time> xonRepeatAt_;  // XON again if nothing came by then
    bool xonLost_ = false;            // FaultKind::XonLost: this hold's XON was lost
    std::size_t inFlight_ = 0;        // this hold: bytes on the line when the XOFF went out
    std::size_t beyond_ = 0;          // this hold: bytes read after the XOFF
    SimSensor::LineReport report_;    // the download in progress or the last one
};

}  // namespace sim
