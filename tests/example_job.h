// The example job file of the job-file layout, byte for byte, written by hand: what the INI writer
// and the job editor must produce for that job.
#pragma once

#include <string>

inline const std::string kExampleJobFile =
    "[Comment]\r\n"
    "Comment = \"Sensor update\\nrestore pages 0 and 3\"\r\n"
    "\r\n"
    "[Page]\r\n"
    "Page 0 = 0\r\n"
    "Page 1 = 3\r\n"
    "Page 2 = -1\r\n"
    "Page 3 = -1\r\n"
    "Page 4 = -1\r\n"
    "Page 5 = -1\r\n"
    "Page 6 = -1\r\n"
    "Page 7 = -1\r\n"
    "Page 8 = -1\r\n"
    "Page 9 = -1\r\n"
    "Page 10 = -1\r\n"
    "Page 11 = -1\r\n"
    "Page 12 = -1\r\n"
    "Page 13 = -1\r\n"
    "Page 14 = -1\r\n"
    "Page 15 = -1\r\n"
    "\r\n"
    "[Program Memory]\r\n"
    "Program Memory First = 0\r\n"
    "\r\n"
    "[EEPROM]\r\n"
    "Create EEPROM Backup = 1\r\n"
    "\r\n"
    "[File Names]\r\n"
    "P.S Record File = \"progmem.s19\"\r\n"
    "S Record File = \"firmware.s19\"\r\n"
    "\r\n";
