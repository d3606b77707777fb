// One open serial device, as serial.cpp hands the calls of one port number to it. Private to
// platform/: serial_posix.cpp implements it on a terminal file descriptor, serial_qt.cpp (Windows)
// over QSerialPort.
//
// Every call returns at once on a line that is gone (a pulled USB adapter, a hang-up, any device
// error that is not a time-out): the first failure marks the line broken, and from then on every
// call fails with COM_UNKNOWN_IO_ERROR until the port is opened again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class SerialLine {
  public:
    virtual ~SerialLine() = default;

    // 0, or COM_BAD_PARAMETER for a setting the device does not take.
    virtual int Configure(long baud, int parity, int dataBits, int stopBits) = 0;
    // Hardware handshake (RTS/CTS) or XON/XOFF; both off with false, false. XON/XOFF resumes
    // sending on XON only, never on any other character; the XOFF and XON received are not passed
    // on to Read.
    virtual int SetFlowControl(bool rtsCts, bool xonXoff) = 0;
    virtual int FlushInput() = 0;
    virtual int FlushOutput() = 0;
    // Hands `count` bytes to the device, waiting for room at most `timeoutS` (under XON/XOFF the
    // POSIX line also waits for the line to carry what it handed over before, and for XON). Returns
    // the count handed over (fewer on time-out) or a negative code. Does not depend on reading: a
    // full input queue does not hold a write.
    virtual int Write(const std::uint8_t* data, int count, double timeoutS) = 0;
    // Received bytes waiting, at most the input queue's size. Returns at once when bytes arrived
    // since the last call; otherwise blocks up to `waitMs` milliseconds for new ones.
    virtual int InputCount(int waitMs) = 0;
    // Takes up to `count` waiting bytes without waiting; with `terminator` >= 0, stops after the
    // first byte equal to it. Returns the count taken or a negative code.
    virtual int Read(std::uint8_t* buffer, int count, int terminator) = 0;
    virtual int OutputCount() = 0;
    // Waits until the bytes handed over have gone out on the line, at most `timeoutS` of real time;
    // what is left then is dropped. 0, or a negative code for a line that has gone.
    virtual int Drain(double timeoutS) = 0;
};

// Opens `device` with an input queue of `inputQueueSize` bytes, locked against other programs and
// in exclusive use where the system has it. What the open changes in the driver is set back as it
// was when the line is destroyed. On failure returns null and sets
// `error` to COM_NO_PORT_FOUND, COM_CANNOT_OPEN (busy, or access not permitted), COM_BAD_PARAMETER
// (not a serial device) or COM_UNKNOWN_SYSTEM_ERROR.
std::unique_ptr<SerialLine> OpenSerialLine(const std::string& device, int inputQueueSize,
                                           int& error);

// After an OpenSerialLine that failed with COM_CANNOT_OPEN: true when the operating system refused
// this user the device (as opposed to the device being busy), with `group` set to the name of the
// group that owns it ("" when that cannot be told). False after any other outcome.
bool LastOpenRefused(std::string& group);

// Why the last OpenSerialLine or Configure failed, down to the system call: "open /dev/ttyUSB0:
// Device or resource busy". "" when the last one succeeded or the system gave no reason.
std::string LastLineError();
