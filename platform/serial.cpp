// Serial port services over Qt SerialPort.
//
// Only this file owns the QSerialPort objects. The program runs them on its one thread without an
// event loop of their own: reads and writes are driven by waitForReadyRead / waitForBytesWritten,
// which block in the operating system (select) and so never spin.
#include "platform/serial.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QSettings>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace {

struct Port {
    std::unique_ptr<QSerialPort> device;
    double writeTimeout = 2.0;  // seconds, SetComTime
    bool ctsMode = false;
    bool xMode = false;
    qint64 lastInQ = 0;  // count reported by the last GetInQLen
};

std::map<int, Port> ports;
std::map<int, std::string> overrides;

constexpr int kMaxPortNumber = 255;

// Stable numbers for the devices the system reports (see serial.h).
int NumberOf(const QSerialPortInfo& info) {
#ifdef _WIN32
    static const QRegularExpression com(QStringLiteral("^COM(\\d+)$"));
    const auto m = com.match(info.portName());
    return m.hasMatch() ? m.captured(1).toInt() : 0;
#else
    static const QRegularExpression tty(QStringLiteral("^tty(S|USB|ACM)(\\d+)$"));
    const auto m = tty.match(info.portName());
    if (!m.hasMatch())
        return 0;
    const int k = m.captured(2).toInt();
    if (m.captured(1) == QLatin1String("S"))
        return k < 32 ? 1 + k : 0;
    if (m.captured(1) == QLatin1String("USB"))
        return k < 32 ? 33 + k : 0;
    return k < 32 ? 65 + k : 0;
#endif
}

std::map<int, std::string> PortMap() {
    std::map<int, std::string> map;
    std::vector<std::string> unnumbered;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        const int n = NumberOf(info);
        const std::string device = info.systemLocation().toStdString();
        if (n > 0) {
            map[n] = device;
        } else {
            unnumbered.push_back(device);
        }
    }
    std::sort(unnumbered.begin(), unnumbered.end());
    int next = 97;
    for (const std::string& device : unnumbered) {
        while (map.count(next) != 0) ++next;
        if (next > kMaxPortNumber)
            break;
        map[next++] = device;
    }
    if (QCoreApplication::instance() != nullptr) {
        QSettings settings(QStringLiteral("TessmarkV40"), QStringLiteral("TessmarkV40"));
        settings.beginGroup(QStringLiteral("Ports"));
        for (const QString& key : settings.childKeys()) {
            bool ok = false;
            const int n = key.toInt(&ok);
            const QString path = settings.value(key).toString();
            if (ok && n >= 1 && n <= kMaxPortNumber && !path.isEmpty())
                map[n] = path.toStdString();
        }
    }
    for (const auto& [n, path] : overrides) map[n] = path;
    return map;
}

Port* OpenPort(int port) {
    auto it = ports.find(port);
    if (it == ports.end() || !it->second.device || !it->second.device->isOpen())
        return nullptr;
    return &it->second;
}

// A device that reported a resource error (a pulled USB adapter, a closed pseudo-terminal) is gone
// until the port is opened again.
bool Broken(const Port& p) {
    return p.device->error() == QSerialPort::ResourceError;
}

void PauseAfterError() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ApplyFlowControl(Port& p) {
    if (p.ctsMode) {
        p.device->setFlowControl(QSerialPort::HardwareControl);
    } else if (p.xMode) {
        p.device->setFlowControl(QSerialPort::SoftwareControl);
    } else {
        p.device->setFlowControl(QSerialPort::NoFlowControl);
    }
}

int MapOpenError(QSerialPort::SerialPortError error) {
    switch (error) {
        case QSerialPort::DeviceNotFoundError:
            return COM_NO_PORT_FOUND;
        case QSerialPort::PermissionError:  // busy, or access not permitted
        case QSerialPort::OpenError:        // already opened by this program
            return COM_CANNOT_OPEN;
        case QSerialPort::UnsupportedOperationError:
            return COM_BAD_PARAMETER;
        case QSerialPort::ResourceError:
        case QSerialPort::ReadError:
        case QSerialPort::WriteError:
            return COM_UNKNOWN_IO_ERROR;
        case QSerialPort::TimeoutError:
            return COM_TIMEOUT;
        default:
            return COM_UNKNOWN_SYSTEM_ERROR;
    }
}

}  // namespace

std::vector<PortEntry> ListComPorts() {
    std::vector<PortEntry> list;
    for (const auto& [n, device] : PortMap()) list.push_back({n, device});
    return list;
}

void SetComPortDevice(int number, const std::string& path) {
    if (path.empty()) {
        overrides.erase(number);
    } else {
        overrides[number] = path;
    }
}

int OpenComConfig(int port, const std::string& deviceName, long baud, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int /*outputQueueSize*/) {
    if (port < 1 || port > kMaxPortNumber)
        return COM_INVALID_PORT;
    CloseCom(port);
    std::string device = deviceName;
    if (device.empty()) {
        const std::map<int, std::string> map = PortMap();
        auto it = map.find(port);
        if (it == map.end())
            return COM_NO_PORT_FOUND;
        device = it->second;
    }
    Port& p = ports[port];
    p.device = std::make_unique<QSerialPort>();
    p.device->setPortName(QString::fromStdString(device));
    if (!p.device->open(QIODevice::ReadWrite)) {
        const int code = MapOpenError(p.device->error());
        p.device.reset();
        ports.erase(port);
        return code;
    }
    const QSerialPort::Parity parities[] = {QSerialPort::NoParity, QSerialPort::OddParity,
                                            QSerialPort::EvenParity, QSerialPort::MarkParity,
                                            QSerialPort::SpaceParity};
    bool ok = parity >= 0 && parity <= 4 && dataBits >= 5 && dataBits <= 8 &&
              (stopBits == 1 || stopBits == 2) && baud > 0;
    ok = ok && p.device->setBaudRate(static_cast<qint32>(baud)) &&
         p.device->setParity(parities[parity]) &&
         p.device->setDataBits(static_cast<QSerialPort::DataBits>(dataBits)) &&
         p.device->setStopBits(stopBits == 1 ? QSerialPort::OneStop : QSerialPort::TwoStop);
    p.ctsMode = false;
    p.xMode = false;
    ok = ok && p.device->setFlowControl(QSerialPort::NoFlowControl);
    if (!ok) {
        p.device->close();
        ports.erase(port);
        return COM_BAD_PARAMETER;
    }
    // The read buffer stands for the input queue: what does not fit stays in the device.
    p.device->setReadBufferSize(inputQueueSize > 0 ? inputQueueSize : 4096);
    p.lastInQ = 0;
    return 0;
}

int CloseCom(int port) {
    auto it = ports.find(port);
    if (it == ports.end())
        return COM_PORT_NOT_OPEN;
    if (it->second.device && it->second.device->isOpen())
        it->second.device->close();
    ports.erase(it);
    return 0;
}

int SetComTime(int port, double seconds) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    p->writeTimeout = seconds;
    return 0;
}

int SetCTSMode(int port, int mode) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    p->ctsMode = mode != 0;
    ApplyFlowControl(*p);
    return 0;
}

int SetXMode(int port, int mode) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    p->xMode = mode != 0;
    ApplyFlowControl(*p);
    return 0;
}

int FlushInQ(int port) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    p->device->clear(QSerialPort::Input);
    p->device->readAll();
    p->lastInQ = 0;
    return 0;
}

int FlushOutQ(int port) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    p->device->clear(QSerialPort::Output);
    return 0;
}

int ComWrt(int port, std::span<const std::uint8_t> bytes, int count) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    if (Broken(*p)) {
        PauseAfterError();
        return COM_UNKNOWN_IO_ERROR;
    }
    count = std::clamp(count, 0, static_cast<int>(bytes.size()));
    if (count == 0)
        return 0;
    const qint64 queued = p->device->write(reinterpret_cast<const char*>(bytes.data()), count);
    if (queued < 0)
        return COM_UNKNOWN_IO_ERROR;
    // Hand everything to the device. A full output queue (XOFF from the other side, a slow line)
    // holds the caller here, at most the port's time-out.
    QElapsedTimer clock;
    clock.start();
    const qint64 limit = static_cast<qint64>(p->writeTimeout * 1000.0);
    while (p->device->bytesToWrite() > 0) {
        const qint64 left = limit - clock.elapsed();
        if (left <= 0)
            break;
        if (!p->device->waitForBytesWritten(static_cast<int>(std::min<qint64>(left, 100)))) {
            if (Broken(*p) || p->device->error() == QSerialPort::WriteError) {
                PauseAfterError();
                return COM_UNKNOWN_IO_ERROR;
            }
            p->device->clearError();
        }
    }
    const qint64 pending = p->device->bytesToWrite();
    if (pending > 0) {
        // Time-out: what did not get out is dropped, so that it cannot reach the device later.
        p->device->clear(QSerialPort::Output);
        return static_cast<int>(std::max<qint64>(0, count - pending));
    }
    return count;
}

int ComWrt(int port, const std::string& text) {
    return ComWrt(port,
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size()),
                  static_cast<int>(text.size()));
}

int GetInQLen(int port) {
    Port* p = OpenPort(port);
    if (p == nullptr) {
        PauseAfterError();
        return COM_PORT_NOT_OPEN;
    }
    QSerialPort& d = *p->device;
    if (Broken(*p)) {
        PauseAfterError();
        return COM_UNKNOWN_IO_ERROR;
    }
    // If nothing came since the last look (the event loop may have taken bytes in meanwhile),
    // block briefly for new bytes instead of letting the caller's wait loop spin; bytes already
    // waiting in the device end that wait at once.
    if (d.bytesAvailable() == p->lastInQ && !d.waitForReadyRead(1)) {
        if (Broken(*p)) {
            PauseAfterError();
            return COM_UNKNOWN_IO_ERROR;
        }
        d.clearError();
    }
    p->lastInQ = d.bytesAvailable();
    return static_cast<int>(p->lastInQ);
}

int ComRd(int port, std::span<std::uint8_t> buffer, int count) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    count = std::clamp(count, 0, static_cast<int>(buffer.size()));
    const qint64 got = p->device->read(reinterpret_cast<char*>(buffer.data()), count);
    if (got < 0)
        return COM_UNKNOWN_IO_ERROR;
    p->lastInQ = p->device->bytesAvailable();
    return static_cast<int>(got);
}

int ComRdTerm(int port, std::span<std::uint8_t> buffer, int count, int terminator) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    count = std::clamp(count, 0, static_cast<int>(buffer.size()));
    const QByteArray ahead = p->device->peek(count);
    const qsizetype end = ahead.indexOf(static_cast<char>(terminator));
    const qint64 take = end < 0 ? ahead.size() : end + 1;
    const qint64 got = p->device->read(reinterpret_cast<char*>(buffer.data()), take);
    if (got < 0)
        return COM_UNKNOWN_IO_ERROR;
    p->lastInQ = p->device->bytesAvailable();
    return static_cast<int>(got);
}

int GetOutQLen(int port) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    return static_cast<int>(p->device->bytesToWrite());
}
