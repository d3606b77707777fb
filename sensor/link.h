// Talking to the application firmware: the connection check with the sensor's identification, the
// reply wait with its echo check, the restart exchange, and the common failure report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "sensor/outcome.h"

extern std::uint16_t LinkOk;    // 1 = the last exchange with the sensor was good
extern std::uint16_t UpdateGo;  // 0 = a running update must stop
// The identification text the last IdentifySensor got (without the line feed the log adds), ""
// when it got none.
extern std::string LastIdentification;

constexpr double IDENTIFY_WAIT_S = 1.0;
// The longest identification text: a sensor sends 36, 48 or 72 bytes.
constexpr std::size_t IDENTIFICATION_MAX_CHARS = 72;
constexpr double ECHO_TIMEOUT_S = 3.0;
constexpr double RESTART_TIMEOUT_S = 2.0;

constexpr char CONNECTION_FAILURE[] = "CONNECTION FAILURE \n";
constexpr char LINK_FAILURE_TEXT[] =
    " \nFailure! \nError occured while creating EEPROM backup! \nPlease verify sensor power "
    "supply, "
    "connection cables and comport settings! \nTry to establish connection again! \nSEE "
    "MANUAL!!!\n";

// Whether `count` bytes waiting are a whole identification: 36, 48 or 72.
bool IsIdentificationLength(std::int32_t count);
// The identification in the bytes an identification read took (ComRdTerm with terminator 0): the
// text up to its first zero byte.
std::string IdentificationText(std::span<const std::uint8_t> read);

// Appends the open-error line ("Cannot open port\n", ...) when `result`, the result of
// OpenSensorPort or OpenLoaderPort, is an error; nothing for 0. Every caller goes on regardless.
// The system's own reason (WhyOpenFailed) goes into the connect's outcome, and from there into the
// service record and tessmark's message.
// When the system refused this user the device, one more line tells how to get access
// (AccessHint).
void ReportOpenResult(int result);
// An operation that cannot set the open port to `mode` ("115200 baud with XON/XOFF for the boot
// loader"): logs the open's one line and one naming the port, its device and the system's reason,
// and returns the failure with the same words, for the record and tessmark's message.
Outcome PortNotSet(const std::string& mode, int code);
// The line that tells how to get access to `device`, owned by `group` ("" = dialout): membership
// in the group, which takes effect at the next login.
std::string AccessHint(const std::string& device, const std::string& group);

// Gives the shared state of the operations its start values, in this order: FrameWords 18,
// portNumber 1, FrameHeader 0x55, the current command code 1, JobReady 0.
void SetStartValues();

// Reads the port and baud index the technician chose (the operator), sets the port to sensor mode
// with them (an open port stays open; another port number is opened) and identifies the sensor,
// whether that succeeded or not. NoPort when the port
// could not be opened, Failure when no identification came, else Success. Where the service record
// holds an unfinished update of that port or sensor, the log says so in one line, unless
// `noteUnfinished` is false (the update's own reconnect).
Outcome ConnectSensor(bool noteUnfinished = true);
// The connect as an operation of its own (the connect button, tessmark identify): ConnectSensor
// on a port opened afresh, with its service record, written before this returns.
Outcome ConnectRecorded();
// Sends CMD_IDENTIFY, waits a fixed 1.0 s without processing events, and appends the identification
// text (36, 48 or 72 bytes, up to its first zero byte) and "\n" to the status log, or
// "CONNECTION FAILURE \n" for any other count. Touches no flag; sets LastIdentification.
void IdentifySensor();
// The sensor's identification for a check of which sensor is on the line, without a word in the
// status log and without touching LastIdentification: CMD_IDENTIFY and the fixed 1.0 s wait of
// IdentifySensor, then both queues flushed. "" when no identification came; `answered` (when
// given) tells whether bytes came all the same (a text of another length, or one that is empty up
// to its first NUL): such a sensor runs its application and is not sitting silent in its loader.
std::string CheckIdentification(bool* answered = nullptr);
// Waits up to 3.0 s, processing events, for the 36-byte reply to the request still in the transmit
// buffer, takes every waiting byte, and checks: exactly 36 bytes, byte 0 = 0x00, byte 1 = 0xAA or
// 0x55, bytes 2 .. 2n-1 equal to the request's. Sets LinkOk; on failure ReportLinkFailure.
void AwaitEchoReply(std::int32_t n);
// LinkOk = 0, UpdateGo = 0, and the link-failure text in the status log.
void ReportLinkFailure();
// The CMD_RESTART exchange (up to 2.0 s, no events processed). Accepted acknowledgement: LinkOk 1,
// nothing logged. No reply of exactly 36 bytes: LinkOk stays 1 and the log asks for a hardware
// reset. A reply of 36 bytes that is not the acknowledgement: LinkOk 0. UpdateGo is not touched.
void RestartSensor();
