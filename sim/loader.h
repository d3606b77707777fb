// The sensor's boot loader: banner, S-records taken back to back, XON/XOFF around its receive
// buffer, and the answers "Error # 02" and "Application started from address 0x00A4". It reaches
// the line only through a LoaderHost, which owns the timing of the wire.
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
    BootLoader(const Options& options, LoaderHost& host) : opt_(options), host_(host) {}

    // The restart acknowledgement has gone out.
    void boot(Time now);
    Phase phase() const { return phase_; }
    void step(Time now);
    Time nextDeadline(Time now) const;  // Time::max() when nothing is due
    std::size_t room() const;           // bytes its UART takes now
    // Bytes from the line; `line`: the port's settings when they came.
    void take(const std::uint8_t* data, std::size_t n, Time now, SimSensor::Line line);
    // A packet-mode status of the pty: the program's port stopped or resumed its output.
    void onPortStatus(std::uint8_t status);

    const std::string& received() const { return taken_; }
    int xoffsSent() const { return xoffs_; }
    int overflows() const { return overflows_; }

  private:
    Dur scaled(double seconds) const { return toDur(seconds / opt_.clockSpeed); }
    bool faultHere(FaultKind k) const;
    void startDownload(Time now);
    void process(Time now);
    void flowControl();
    void holdSender();
    void releaseSender();
    void resetHold();
    void sendDot();
    void error(Time now);
    void done(Time now);

    const Options& opt_;
    LoaderHost& host_;
    Phase phase_ = Phase::Off;
    std::string taken_;  // raw bytes since it last started
    int xoffs_ = 0;
    int overflows_ = 0;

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

    // The pty reports when the program's port stops and resumes its output: the only view of the
    // sender's flow control that a pseudo-terminal gives, where bytes written before the port saw
    // XOFF may sit in the pty for a while. On a real line the loader sees the same as bytes that
    // stop coming and start again.
    bool xoffActive_ = false;       // the loader holds the sender
    bool holdOnPort_ = false;       // this hold's XOFF went to a port that obeys XON/XOFF
    bool senderStopped_ = false;    // the port has stopped for this hold
    bool senderRestarted_ = false;  // ... and resumed before the loader's XON
    bool startAwaited_ = false;     // the resumption that the last XON causes is not seen yet
    bool dotSent_ = false;          // the chatty loader's dot of this hold
    std::size_t afterXoff_ = 0;     // bytes taken from a sender that did not stay stopped
};

}  // namespace sim
