// The simulated sensor: the other side of the serial line, for tests, the demo and benchmarks.
//
// A SimSensor owns a pseudo-terminal. The program opens the slave device (devicePath()) as its
// serial port; the simulator answers on the master end from one thread of its own. It plays the
// sensor's two programs:
//
// - Application firmware, listening at Options::appBaud without flow control. Requests are frames
//   of 36 bytes (18 words, high byte first, word 0 = 0x0055, word 1 = command). It answers
//   identify (7) with an identification text of Options::idLength bytes, read cells (184) with a
//   frame of the cells, prepare page (180) and write cells (182) with an echo of the request under
//   header 0x00AA, and restart (187, guard words alternating) with the acknowledgement frame, after
//   which it starts the boot loader. Other commands and requests whose word 0 is not 0x0055 get no
//   answer. A partial frame after a gap of 50 ms is dropped, as the firmware resynchronises on
//   gaps.
// - Boot loader, at 115200 baud: it prints its banner, takes Motorola S-records that arrive back to
//   back, answers "Error # 02" on a bad record and "Application started from address 0x00A4" after
//   the termination record, then hands back to the application firmware. It paces the sender with
//   XOFF/XON around its receive buffer. When the port does not come to 115200 baud within 2 s of
//   the restart, no download is coming (a restore's closing restart): it starts the application
//   firmware again without a banner, unless its firmware is incomplete (below): then it stays in
//   the loader and waits for the port's speed.
//   It reads what the program sends at once and time-stamps it against the line's clock, so it
//   knows how far the sender runs ahead of the line (its lead) and what it sent after an XOFF. No
//   cable is trusted to stop on XOFF (several USB adapters do not): the bytes still on the line
//   when the XOFF goes out reach the buffer after it, and so does whatever the sender hands over
//   before it stops. What does not fit into the buffer and its UART's FIFO (kXoffSlack) is lost,
//   and the loader answers "Error # 02": a sender that runs far ahead of the line, or does not
//   stop (no XON/XOFF, or IXANY resuming on a byte the loader prints), fails. A chatty loader
//   (Options::chattyLoader) prints a progress dot during each hold, as real loaders do. A loader
//   that has waited a while for bytes after its XON sends XON again, as real ones do.
//
// The firmware is incomplete from the first record the loader takes of a download (after a
// banner; for a silent loader, the first byte it takes) until a download ends with its termination
// record accepted: a download that ends in "Error # 02", stops, is abandoned or is cut by a power
// cycle leaves it incomplete. The loader never hands over to an incomplete application.
//
// A power cycle (powerCycle(), a hardware reset) drops whatever the firmware or the loader was
// doing: a partial frame, replies and text not yet sent (also a restart acknowledgement), the
// loader's buffer, record and hold (no XON follows an XOFF it sent: a port stopped by it stays
// stopped). The EEPROM keeps its cells, the flash its firmware. For kPowerOnSeconds the sensor is
// deaf and mute; then, with complete firmware, the application firmware runs at Options::appBaud
// (it prints nothing); with incomplete firmware the boot loader starts and prints its banner at
// once, at 115200 baud whatever the port's speed (lost when the port runs at another), and takes a
// download as after a restart, which counts as a new download for the loader faults. A download
// that completes there starts the application with the new records.
//
// Like a real line, it reads the settings the program gave the port (speed, XON/XOFF) with
// tcgetattr on the master: bytes sent at another speed than the one it listens at are not
// understood, and what it sends while the port runs at another speed than its own is lost.
//
// All of the simulator's own delays (gap, boot times, pauses of faults, flash time) are divided by
// Options::clockSpeed; the wire time of bytes is not, except on the loader's receiving side, whose
// line clock (the lead, and the delivery under wire time) runs at the clock speed as the
// program's own clock does in tests. A test that drives the program's clock gives the simulator
// that clock (Options::testClock): then every timing of the simulator runs on it, so that "2.5 s
// after the request" and the program's "3.0 s after the request" are told apart on one clock,
// however busy the machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// Constants both sides of the wire know.
constexpr std::uint16_t FRAME_HEADER = 0x0055;  // word 0 of every request
constexpr std::uint16_t REPLY_HEADER = 0x00AA;  // word 0 of replies to read/prepare/write
constexpr std::uint16_t GUARD1 = 0xA5C3;        // restart guard, words 2, 4, ..., 16
constexpr std::uint16_t GUARD2 = 0x3C5A;        // restart guard, words 3, 5, ..., 17
constexpr std::uint16_t RESTART_ACK = 0xB007;   // word 2 of the restart acknowledgement
constexpr std::uint16_t CMD_IDENTIFY = 7;
constexpr std::uint16_t CMD_PREPARE_PAGE = 180;
constexpr std::uint16_t CMD_WRITE_CELLS = 182;
constexpr std::uint16_t CMD_READ_CELLS = 184;
constexpr std::uint16_t CMD_RESTART = 187;

constexpr std::size_t kFrameWords = 18;
constexpr std::size_t kFrameBytes = 2 * kFrameWords;
constexpr std::size_t kEepromCells = 4096;
constexpr std::uint16_t kEepromBase = 0x1000;  // sensor address of cell 0; addresses count cells
constexpr int kLoaderBaud = 115200;
// Bytes the loader still takes from a sender that keeps sending after XOFF: a UART's receive FIFO.
constexpr std::size_t kXoffSlack = 16;
constexpr char kLoaderDot = '.';  // the chatty loader's progress mark
// A power cycle: from SimSensor::powerCycle() until the sensor runs again (divided by the clock
// speed as the simulator's other delays).
constexpr double kPowerOnSeconds = 0.100;

// Loader texts. The banner holds the phrase the program waits for.
constexpr const char* kLoaderBanner =
    "\r\nTESSMARK Boot Loader V1.3\r\n\r\n Waiting for application S-Record.\r\n";
constexpr const char* kLoaderError = "\r\nError # 02\r\n";
constexpr const char* kLoaderStarted = "\r\nApplication started from address 0x00A4\r\n";

enum class FaultKind {
    None,
    NoReply,              // the frame is acted on, its reply never sent
    LateReply,            // reply after Fault::delaySeconds
    ReplyInPieces,        // reply in 3 pieces about 20 ms apart
    ExtraBytes,           // Fault::extraBytes stray bytes (0xFF) ahead of the reply
    MissingBytes,         // the last Fault::missingBytes bytes of the reply are not sent
    WrongHeader,          // reply word 0 = 0x01AA
    WrongEcho,            // read/restart: command word 0x00B9 / 0x00BC; echoes: byte 9 flipped
    WrongAck,             // restart acknowledged with 0xB008 in word 2
    NoBanner,             // loader prints no banner (but takes records)
    BannerInTwoPieces,    // banner split inside the phrase, the halves 50 ms apart
    LoaderErrorAtRecord,  // record number Fault::record (from 0) of a download counts as bad
    Silence,              // loader prints the banner, then takes bytes and never answers again
    LineGone,             // the pty is closed at that frame, as if the USB adapter was pulled
    XoffAtByte,  // loader sends XOFF once Fault::byte bytes of the download are in its buffer (0:
                 // with its banner), and takes nothing more for Fault::delaySeconds
    XonLost,     // the XON that ends the first hold of the download is lost on the line; the
                 // loader sends it again after half a second without bytes
    WriteNotStored,  // a write cells frame is echoed right, but its cells keep their old values
                     // (a frame fault; a matched frame of another command is untouched)
    PausedReply,     // reply in 2 halves, the second Fault::delaySeconds after the first
};

// One planted fault. Frame faults (NoReply .. WrongAck, LineGone, WriteNotStored, PausedReply) hit
// the received frames of `command` (-1: of any command) whose index among them, counting from 0, is
// `atFrame` (-1: every such frame). A frame with a reply fault is still acted on (cells are
// written, a restart still starts the loader); only what goes on the line changes (WriteNotStored
// is the other way round). Loader faults (NoBanner .. Silence) ignore `command` and count downloads
// instead: `atFrame` is the index of the download, from 0, where each banner (also the one after an
// error) starts a new download; -1 = every one.
struct Fault {
    FaultKind kind = FaultKind::None;
    int command = -1;
    int atFrame = 0;
    double delaySeconds = 2.5;
    int record = 0;
    int extraBytes = 1;
    int missingBytes = 1;
    std::size_t byte = 0;  // XoffAtByte
};

struct Options {
    std::string linkPath;      // optional symbolic link to the slave device, removed at the end
    std::string eepromFile;    // optional: loaded at start if present, kept current
    std::string firmwareFile;  // optional: records of the last download, one per line
    int idLength = 36;         // length of the identification text
    std::string serialNumber = "00012345";  // in the identification text: "SN:00012345"
    int appBaud = 19200;      // the one rate the application firmware listens and talks at
    bool wireTime = false;    // take and deliver bytes no faster than the baud rate
    double clockSpeed = 1.0;  // the simulator's own delays are divided by this
    // The sensor starts as one whose last download was cut short: incomplete firmware, so it is in
    // its boot loader, whose banner (at once, at 115200 baud) the port at 19200 does not get.
    // (Whether the firmware is complete is not kept in firmwareFile.)
    bool firmwareIncomplete = false;
    std::size_t loaderBuffer = 1024;   // boot loader receive buffer, bytes
    double flashSecondsPerRecord = 0;  // programming time of each data record
    bool chattyLoader = false;  // the loader prints a dot while it holds the sender with XOFF
    // When above 0: the loader sends XOFF each time it has taken records of half its buffer, or
    // its buffer is half full (not three quarters), and takes nothing more for this long, as a
    // loader that writes its flash page by page does.
    double xoffHoldSeconds = 0;
    Fault fault;
    // The clock the loader times the program's bytes by, for the lead: seconds of the line's time.
    // Empty: real time sped up by clockSpeed. A test gives it the program's own clock, which it
    // stands still while the program's bytes are on their way through the pseudo-terminal, so
    // that a busy machine's delays do not count as a lead. Called from the simulator's thread,
    // never while it holds its lock.
    std::function<double()> lineClock;
    // When set, the clock every timing of the simulator runs on, in seconds of the program's clock
    // (a test's Timer(), sped up by clockSpeed): its delays are divided by clockSpeed as always and
    // counted on this clock instead of in real time. Called like lineClock, never while the
    // simulator holds its lock; while it waits for a time on this clock, the simulator's thread
    // reads it every few milliseconds.
    std::function<double()> testClock;
    // The program's end of the pseudo-terminal, counted by its serial layer since the program
    // started (tests: testseam::SerialBytesWritten, SerialBytesRead, SerialXoffsTaken); each may be
    // empty. With them behind() also tells bytes still on their way through the pseudo-terminal
    // (a kernel worker moves them, which on a busy machine can take a good part of a second; on a
    // line they take a byte time). Called with the simulator's lock held: they must not take it,
    // nor read a clock.
    std::function<long long()> peerWritten;     // bytes the program handed to the line
    std::function<long long()> peerRead;        // bytes it took from the line, XON/XOFF included
    std::function<long long()> peerXoffsTaken;  // XOFFs its writer took from its input
    // Called from the simulator's thread at the end of each download (the termination record or
    // an error) with a one-line report of it; may be empty.
    std::function<void(const std::string&)> onDownloadEnd;
};

class SimSensor {
  public:
    // Opens the pseudo-terminal and starts the simulator's thread. Throws std::runtime_error (or
    // std::system_error) when the pty or the link cannot be made, or when the EEPROM file exists
    // but does not hold 4096 values from 0 to 65535.
    explicit SimSensor(Options options);
    // Stops the thread, saves the EEPROM file, closes the pty and removes the link.
    ~SimSensor();
    SimSensor(const SimSensor&) = delete;
    SimSensor& operator=(const SimSensor&) = delete;

    const std::string& devicePath() const;  // the slave device, e.g. /dev/pts/5

    std::array<std::uint16_t, kEepromCells> eeprom() const;
    void setEeprom(const std::array<std::uint16_t, kEepromCells>& cells);

    // Every understood request frame (right speed, word 0 = 0x0055), in order of arrival.
    std::vector<std::vector<std::uint8_t>> receivedFrames() const;
    int restarts() const;  // restart frames with correct guards
    // A hardware reset, as if the supply was switched off and on (see above); any thread. The
    // sensor runs again kPowerOnSeconds (divided by the clock speed) later: in its boot loader,
    // with its banner, when firmwareComplete() is false, else in its application firmware. On a
    // line that is gone it is only counted.
    void powerCycle();
    int powerCycles() const;  // calls of powerCycle()
    // The adapter is pulled now, as the fault LineGone does at a frame: the pty is closed and the
    // link removed. The sensor's state stays readable (eeprom(), firmwareComplete()); a test
    // plugs it back as a new SimSensor on the same link with that state.
    void pullLine();
    bool poweredUp() const;  // false from a power cycle until the sensor runs again
    // False while an interrupted download (see above) has left the sensor without a whole
    // application; true at the start unless Options::firmwareIncomplete.
    bool firmwareComplete() const;
    bool inLoader() const;
    std::vector<std::string> lastFirmware() const;  // records of the last complete download
    std::string loaderReceived() const;  // raw bytes the loader took since it last started
    long long bytesSent() const;  // bytes it wrote to the program's side, flow control included

    struct Line {
        int baud = 0;  // 0 when the speed is none of the usual rates or the line is gone
        bool xonXoff = false;
    };
    Line currentLine() const;      // the port's settings now
    Line lineAtLastFrame() const;  // the settings when the last understood frame arrived
    int xoffsSent() const;

    // How the sender kept to the line in the download in progress or the last one.
    struct LineReport {
        int download = -1;               // index from 0, as faults count them
        std::size_t bytes = 0;           // bytes read from the sender
        std::size_t maxLead = 0;         // greatest count of bytes read ahead of the line
        int holds = 0;                   // XOFFs sent
        std::size_t maxInFlight = 0;     // greatest count of bytes on the line at an XOFF
        std::size_t maxBeyond = 0;       // greatest count read after an XOFF, before its XON
        std::size_t maxAfterXoff = 0;    // greatest sum of the two: what reached the buffer late
        bool ended = false, ok = false;  // the download ended, with the termination record
    };
    LineReport lineReport() const;

    // True while the simulator is behind its own schedule: bytes from the program wait that it
    // wants to take, or something it must do is due and not done (its thread is starved). With the
    // program's counts (Options::peerWritten ..) also while bytes are on their way through the
    // pseudo-terminal: the program's that it wants to take and has not read, its own that have
    // not reached the program's side, and an XOFF of its loader that the program's writer has not
    // taken yet. A flush on the program's side drops what is on its way; the simulator learns of
    // it from the pseudo-terminal and counts those bytes as gone. Tests stop the program's clock
    // meanwhile. `clockNow`: the reading of Options::testClock, when given (tests pass what the
    // clock's hold gets); without a test clock, real time counts.
    bool behind(double clockNow) const;
    int overflows() const;  // downloads refused because bytes kept coming after XOFF

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
