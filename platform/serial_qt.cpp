// Serial lines over Qt SerialPort, for Windows (COMn). POSIX systems use serial_posix.cpp.
//
// Windows does what the POSIX side does by hand: with fOutX the UART driver resumes sending on
// XON only (its DCB has no "any character restarts output" switch), and a write waits in the
// driver. QSerialPort runs here without an event loop of its own; reads and writes are driven by
// waitForReadyRead / waitForBytesWritten, which block in the operating system.
#include <QElapsedTimer>
#include <QSerialPort>
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/serial.h"
#include "platform/serial_line.h"

namespace {

void PauseAfterError() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Errors after which the device is gone until the port is opened again.
bool IsLineGone(QSerialPort::SerialPortError error) {
    return error != QSerialPort::NoError && error != QSerialPort::TimeoutError;
}

class QtLine final : public SerialLine {
  public:
    explicit QtLine(std::unique_ptr<QSerialPort> device) : device_(std::move(device)) {}
    ~QtLine() override {
        device_->clear(QSerialPort::Output);
        device_->close();
    }

    int Configure(long baud, int parity, int dataBits, int stopBits) override {
        const QSerialPort::Parity parities[] = {QSerialPort::NoParity, QSerialPort::OddParity,
                                                QSerialPort::EvenParity, QSerialPort::MarkParity,
                                                QSerialPort::SpaceParity};
        const bool ok =
            parity >= 0 && parity <= 4 && dataBits >= 5 && dataBits <= 8 &&
            (stopBits == 1 || stopBits == 2) && baud > 0 &&
            device_->setBaudRate(static_cast<qint32>(baud)) &&
            device_->setParity(parities[parity]) &&
            device_->setDataBits(static_cast<QSerialPort::DataBits>(dataBits)) &&
            device_->setStopBits(stopBits == 1 ? QSerialPort::OneStop : QSerialPort::TwoStop) &&
            device_->setFlowControl(QSerialPort::NoFlowControl);
        return ok ? 0 : COM_BAD_PARAMETER;
    }

    int SetFlowControl(bool rtsCts, bool xonXoff) override {
        if (Gone())
            return COM_UNKNOWN_IO_ERROR;
        const auto mode = rtsCts    ? QSerialPort::HardwareControl
                          : xonXoff ? QSerialPort::SoftwareControl
                                    : QSerialPort::NoFlowControl;
        return device_->setFlowControl(mode) ? 0 : COM_UNKNOWN_IO_ERROR;
    }

    int FlushInput() override {
        if (Gone())
            return COM_UNKNOWN_IO_ERROR;
        device_->clear(QSerialPort::Input);
        device_->readAll();
        lastCount_ = 0;
        return 0;
    }

    int FlushOutput() override {
        if (Gone())
            return COM_UNKNOWN_IO_ERROR;
        device_->clear(QSerialPort::Output);
        return 0;
    }

    int Write(const std::uint8_t* data, int count, double timeoutS) override {
        if (Gone())
            return COM_UNKNOWN_IO_ERROR;
        if (device_->write(reinterpret_cast<const char*>(data), count) < 0)
            return COM_UNKNOWN_IO_ERROR;
        QElapsedTimer clock;
        clock.start();
        const qint64 limit = static_cast<qint64>(timeoutS * 1000.0);
        while (device_->bytesToWrite() > 0) {
            const qint64 left = limit - clock.elapsed();
            if (left <= 0)
                break;
            const qint64 before = clock.elapsed();
            if (!device_->waitForBytesWritten(static_cast<int>(std::min<qint64>(left, 100)))) {
                if (Gone())
                    return COM_UNKNOWN_IO_ERROR;
                device_->clearError();
                // A wait that returned at once without writing must not turn into a spin.
                if (clock.elapsed() == before)
                    PauseAfterError();
            }
        }
        const qint64 pending = device_->bytesToWrite();
        if (pending > 0) {
            // Time-out: what did not get out is dropped, so that it cannot reach the device later.
            device_->clear(QSerialPort::Output);
            return static_cast<int>(std::max<qint64>(0, count - pending));
        }
        return count;
    }

    int InputCount(int waitMs) override {
        if (Gone()) {
            PauseAfterError();
            return COM_UNKNOWN_IO_ERROR;
        }
        if (device_->bytesAvailable() == lastCount_ &&
            !device_->waitForReadyRead(std::max(waitMs, 0))) {
            if (Gone()) {
                PauseAfterError();
                return COM_UNKNOWN_IO_ERROR;
            }
            device_->clearError();
        }
        lastCount_ = device_->bytesAvailable();
        return static_cast<int>(lastCount_);
    }

    int Read(std::uint8_t* buffer, int count, int terminator) override {
        if (Gone())
            return COM_UNKNOWN_IO_ERROR;
        qint64 take = count;
        if (terminator >= 0) {
            const QByteArray ahead = device_->peek(count);
            const qsizetype end = ahead.indexOf(static_cast<char>(terminator));
            take = end < 0 ? ahead.size() : end + 1;
        }
        const qint64 got = device_->read(reinterpret_cast<char*>(buffer), take);
        if (got < 0)
            return COM_UNKNOWN_IO_ERROR;
        lastCount_ = device_->bytesAvailable();
        return static_cast<int>(got);
    }

    int OutputCount() override {
        if (Gone())
            return COM_UNKNOWN_IO_ERROR;
        return static_cast<int>(device_->bytesToWrite());
    }

    int Drain(double timeoutS) override {
        if (Gone())
            return COM_UNKNOWN_IO_ERROR;
        QElapsedTimer clock;
        clock.start();
        const qint64 limitMs = static_cast<qint64>(timeoutS * 1000);
        while (device_->bytesToWrite() > 0 && clock.elapsed() < limitMs) {
            if (!device_->waitForBytesWritten(static_cast<int>(limitMs - clock.elapsed())) &&
                Gone())
                return COM_UNKNOWN_IO_ERROR;
        }
        device_->clear(QSerialPort::Output);
        return 0;
    }

  private:
    bool Gone() {
        if (IsLineGone(device_->error()))
            gone_ = true;
        return gone_;
    }

    std::unique_ptr<QSerialPort> device_;
    qint64 lastCount_ = 0;
    bool gone_ = false;
};

int MapOpenError(QSerialPort::SerialPortError error) {
    switch (error) {
        case QSerialPort::DeviceNotFoundError:
            return COM_NO_PORT_FOUND;
        case QSerialPort::PermissionError:  // busy, or access not permitted
        case QSerialPort::OpenError:        // already opened by this program
            return COM_CANNOT_OPEN;
        case QSerialPort::UnsupportedOperationError:
            return COM_BAD_PARAMETER;
        default:
            return COM_UNKNOWN_SYSTEM_ERROR;
    }
}

}  // namespace

// Windows answers "access denied" for a COM port that another program holds; no group membership
// grants a port there, so a failed open is never a refusal of this user.
bool LastOpenRefused(std::string& group) {
    group.clear();
    return false;
}

namespace {
std::string lastLineError;
}  // namespace

std::string LastLineError() {
    return lastLineError;
}

std::unique_ptr<SerialLine> OpenSerialLine(const std::string& device, int inputQueueSize,
                                           int& error) {
    lastLineError.clear();
    auto port = std::make_unique<QSerialPort>();
    port->setPortName(QString::fromStdString(device));
    if (!port->open(QIODevice::ReadWrite)) {
        error = MapOpenError(port->error());
        lastLineError = "open " + device + ": " + port->errorString().toStdString();
        return nullptr;
    }
    // The read buffer stands for the input queue: what does not fit stays in the driver.
    port->setReadBufferSize(inputQueueSize > 0 ? inputQueueSize : 4096);
    return std::make_unique<QtLine>(std::move(port));
}
