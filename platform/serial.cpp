// Serial port services: the port numbers, the "Ports" setting, and one open line per number.
//
// Only this file and the line implementations (serial_line.h) own serial devices. The program runs
// them on its one thread; no call spins: waits block in the operating system.
#include "platform/serial.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QSettings>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/serial_line.h"
#include "platform/testseam.h"
#include "platform/timer.h"

namespace {

struct Port {
    std::unique_ptr<SerialLine> line;
    std::string device;
    long baud = 0;
    double writeTimeout = 2.0;  // seconds, SetComTime
    bool ctsMode = false;
    bool xMode = false;
    double secondsPerByte = 0;  // on the line: start bit, data bits, parity bit, stop bits
};

std::map<int, Port> ports;
std::map<int, std::string> overrides;
bool hideFoundPorts = false;  // test seam: as on a machine without serial devices
long long bytesMoved = 0;     // ComBytesMoved

int Counted(int result) {
    if (result > 0)
        bytesMoved += result;
    return result;
}

// The last OpenComConfig that the system refused: the device and the group that owns it.
struct Refusal {
    bool refused = false;
    std::string device;
    std::string group;
};
Refusal lastRefusal;
std::string openFailureReason;  // why the last OpenComConfig failed

// How a line is opened and whether the system refused this user: the system's own, or what a test
// installs (testseam::RefuseNextOpen).
struct LineOpener {
    std::function<std::unique_ptr<SerialLine>(const std::string&, int, int&)> open = OpenSerialLine;
    std::function<bool(std::string&)> refused = LastOpenRefused;
};
LineOpener opener;

std::function<void(const testseam::LineSetting&)> lineSettingHook;

void LineAboutToBeSet(const std::string& device, long baud, bool xonXoff, bool opening) {
    if (lineSettingHook)
        lineSettingHook({.device = device, .baud = baud, .xonXoff = xonXoff, .opening = opening});
}

double SecondsPerByte(long baud, int parity, int dataBits, int stopBits) {
    return (1.0 + dataBits + (parity != 0 ? 1 : 0) + stopBits) /
           static_cast<double>(std::max(baud, 1L));
}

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
    const QList<QSerialPortInfo> found =
        hideFoundPorts ? QList<QSerialPortInfo>{} : QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : found) {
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
    if (it == ports.end() || !it->second.line)
        return nullptr;
    return &it->second;
}

}  // namespace

std::vector<PortEntry> ListComPorts() {
    std::vector<PortEntry> list;
    for (const auto& [n, device] : PortMap()) list.push_back({n, device});
    return list;
}

void testseam::HideFoundPorts(bool on) {
    hideFoundPorts = on;
}

void testseam::OnLineSetting(std::function<void(const LineSetting&)> hook) {
    lineSettingHook = std::move(hook);
}

void testseam::RefuseNextOpen(const std::string& group) {
    // One refusal as the system gives it for a user outside the device's group; then the system's
    // own opener again, from the next open on.
    auto used = std::make_shared<bool>(false);
    opener.open = [used](const std::string& device, int queue, int& error) {
        if (*used)
            return OpenSerialLine(device, queue, error);
        *used = true;
        error = COM_CANNOT_OPEN;
        return std::unique_ptr<SerialLine>();
    };
    opener.refused = [used, group](std::string& owner) {
        owner = group;
        return *used;
    };
}

bool OpenRefusedAccess(std::string& device, std::string& group) {
    device = lastRefusal.refused ? lastRefusal.device : std::string();
    group = lastRefusal.refused ? lastRefusal.group : std::string();
    return lastRefusal.refused;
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
    if (port < 1 || port > kMaxPortNumber) {
        // An empty port selector delivers -1: on a machine without any serial port that is what
        // the technician must read, not a bad number.
        return PortMap().empty() ? COM_NO_PORT_FOUND : COM_INVALID_PORT;
    }
    CloseCom(port);
    lastRefusal = {};
    openFailureReason.clear();
    std::string device = deviceName;
    if (device.empty()) {
        const std::map<int, std::string> map = PortMap();
        auto it = map.find(port);
        if (it == map.end())
            return COM_NO_PORT_FOUND;
        device = it->second;
    }
    LineAboutToBeSet(device, baud, false, true);
    int error = 0;
    std::unique_ptr<SerialLine> line = opener.open(device, inputQueueSize, error);
    if (!line) {
        openFailureReason = LastLineError();
        std::string group;
        if (error == COM_CANNOT_OPEN && opener.refused(group)) {
            lastRefusal = {.refused = true, .device = device, .group = group};
            // A refusal is told once: the next open asks the system again.
            opener = LineOpener{};
        }
        return error;
    }
    if (const int result = line->Configure(baud, parity, dataBits, stopBits); result != 0) {
        openFailureReason = LastLineError();
        return result;
    }
    if (line->SetFlowControl(false, false) != 0)
        return COM_BAD_PARAMETER;
    ports[port] = Port{.line = std::move(line),
                       .device = device,
                       .baud = baud,
                       .secondsPerByte = SecondsPerByte(baud, parity, dataBits, stopBits)};
    return 0;
}

int ReconfigureCom(int port, long baud, int parity, int dataBits, int stopBits) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    openFailureReason.clear();
    LineAboutToBeSet(p->device, baud, p->xMode, false);
    // What is still on its way (a restart request, say) goes out at the old rate first; a line
    // held by XOFF for good must not hold the change, hence the bound.
    constexpr double kDrainMarginS = 1.0;
    const int queued = std::max(p->line->OutputCount(), 0);
    if (const int drained = p->line->Drain(queued * p->secondsPerByte + kDrainMarginS); drained < 0)
        return drained;
    if (const int result = p->line->Configure(baud, parity, dataBits, stopBits); result != 0) {
        openFailureReason = LastLineError();
        return result;
    }
    p->baud = baud;
    p->secondsPerByte = SecondsPerByte(baud, parity, dataBits, stopBits);
    // The new frame settings start from a raw line: the flow control of before goes on.
    if (const int result = p->line->SetFlowControl(p->ctsMode, p->xMode); result != 0)
        return result;
    return p->line->FlushInput();
}

bool ComIsOpen(int port) {
    return OpenPort(port) != nullptr;
}

int CloseCom(int port) {
    auto it = ports.find(port);
    if (it == ports.end())
        return COM_PORT_NOT_OPEN;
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
    return p->line->SetFlowControl(p->ctsMode, p->xMode);
}

int SetXMode(int port, int mode) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    if (p->xMode != (mode != 0))
        LineAboutToBeSet(p->device, p->baud, mode != 0, false);
    p->xMode = mode != 0;
    return p->line->SetFlowControl(p->ctsMode, p->xMode);
}

int FlushInQ(int port) {
    Port* p = OpenPort(port);
    return p == nullptr ? COM_PORT_NOT_OPEN : p->line->FlushInput();
}

int FlushOutQ(int port) {
    Port* p = OpenPort(port);
    return p == nullptr ? COM_PORT_NOT_OPEN : p->line->FlushOutput();
}

int ComWrt(int port, std::span<const std::uint8_t> bytes, int count) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    count = std::clamp(count, 0, static_cast<int>(bytes.size()));
    if (count == 0)
        return 0;
    return Counted(p->line->Write(bytes.data(), count, p->writeTimeout));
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
        // Keeps a wait loop on a port that is not open from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return COM_PORT_NOT_OPEN;
    }
    return p->line->InputCount(1);
}

int AwaitInQLen(int port, double seconds) {
    const double real = std::clamp(RealDuration(seconds), 0.001, 1.0);
    const int waitMs = static_cast<int>(std::lround(real * 1000));
    Port* p = OpenPort(port);
    if (p == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return COM_PORT_NOT_OPEN;
    }
    return p->line->InputCount(waitMs);
}

int AwaitInQLenFor(int port, int want, double seconds) {
    const double end = Timer() + seconds;
    int count = AwaitInQLen(port, seconds);
    for (double left = end - Timer(); count >= 0 && count < want && left > 0;
         left = end - Timer()) {
        Port* p = OpenPort(port);
        if (p == nullptr)
            break;
        // The rest of the reply follows at line speed: sleep through the time it takes on the
        // line but its last millisecond rather than waking for every byte (36 times a frame at
        // 19200 baud); the last bytes end the wait as they come, so the nap costs the reply no
        // time. A rest that takes only a few milliseconds comes in a few pieces anyway.
        constexpr double kTailS = 0.001;
        constexpr double kShortestNapS = 0.002;
        const double nap = std::min((want - count) * p->secondsPerByte - kTailS, left);
        if (nap >= kShortestNapS)
            std::this_thread::sleep_for(std::chrono::duration<double>(RealDuration(nap)));
        count = AwaitInQLen(port, std::max(end - Timer(), 0.0));
    }
    return count;
}

int ComRd(int port, std::span<std::uint8_t> buffer, int count) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    count = std::clamp(count, 0, static_cast<int>(buffer.size()));
    return Counted(p->line->Read(buffer.data(), count, -1));
}

int ComRdTerm(int port, std::span<std::uint8_t> buffer, int count, int terminator) {
    Port* p = OpenPort(port);
    if (p == nullptr)
        return COM_PORT_NOT_OPEN;
    count = std::clamp(count, 0, static_cast<int>(buffer.size()));
    return Counted(p->line->Read(buffer.data(), count, terminator));
}

int GetOutQLen(int port) {
    Port* p = OpenPort(port);
    return p == nullptr ? COM_PORT_NOT_OPEN : p->line->OutputCount();
}

long long ComBytesMoved() {
    return bytesMoved;
}

std::string OpenFailureReason() {
    return openFailureReason;
}
