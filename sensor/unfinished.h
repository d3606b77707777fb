// Updates that began to change a sensor and did not end well, as the store keeps them
// (sensor/store.h): the program may have been killed, the line pulled, the loader may have
// refused the firmware. The sensor may sit in its boot loader, or run the new firmware without its
// parameters. Such an update stays open until it is finished (a resume) or the technician
// abandons it; while it is open no other update may start on its line or its sensor.
//
// Which sensor is which is told by its serial number, read from the identification text by a
// pattern (the setting SERIAL_PATTERN_SETTING); the rest of the text, the firmware version among
// it, changes with an update.
#pragma once

#include <string>

#include "sensor/store.h"

// The setting (group [General]) with the pattern (a Perl-compatible regular expression,
// platform/pattern.h) that finds the serial number in an identification: its first group where it
// has one, else the whole match.
constexpr char SERIAL_PATTERN_SETTING[] = "SerialNumberPattern";
// The word after "SN:", up to the first blank or control character.
constexpr char SERIAL_PATTERN_DEFAULT[] = "SN:([^\\x00-\\x20]+)";

// The serial number in a sensor's identification, "" when the pattern finds none (or the setting
// is not a valid pattern, or its search takes more than PATTERN_MATCH_LIMIT steps: the log then
// says so, once per run and pattern), "" when it runs to the very end of a text of 36, 48 or 72
// bytes, where the text's length may have cut it, and "" for a text longer than any
// identification (IDENTIFICATION_MAX_CHARS).
std::string SerialInIdentification(const std::string& identification);

// "the unfinished firmware update of 2026-12-17 08:15:02 UTC on port 3 (/dev/ttyUSB0), sensor
// SN 00012345, job IniFile.ini (cut short in its firmware stage)"
std::string UnfinishedUpdateName(const StoredUpdate& update);
// A time of the store ("2026-12-17T08:15:02.431Z") as the log and the pop-ups show it:
// "2026-12-17 08:15:02 UTC".
std::string ShownTime(const std::string& iso);
// What finishes it and what gives it up: ARM in the window, or tessmark resume / update
// --abandon-unfinished on its device.
std::string HowToFinish(const StoredUpdate& update);

// After a connect on `port`: one line in the log when an update of that line, or of the sensor
// that answered (`identification`), is open; one warning line when the store cannot be read.
void NoteUnfinishedUpdate(int port, const std::string& identification);
