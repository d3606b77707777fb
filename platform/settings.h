// The program's settings (QSettings, organization and application "TessmarkV40"). On Linux the file
// is $XDG_CONFIG_HOME/TessmarkV40/TessmarkV40.conf.
#pragma once

#include <string>

// Reads "group/key"; returns `fallback` when the setting is absent.
std::string GetSetting(const std::string& key, const std::string& fallback);
// Writes "group/key" and syncs the file. Returns 0, or -1 when the settings cannot be stored.
// On POSIX systems the file is readable and writable by its owner only (mode 0600): a new file is
// created so, and an existing one loses any group and other bits before it is written; when that
// cannot be done nothing is written and -1 is returned.
int PutSetting(const std::string& key, const std::string& value);
