// PLACEHOLDER: replaced by the real module.
#include "gui/eeprom.h"
std::string BackupPath;
int SelectBackupFile() { return 0; }
bool StoreBackupFile(std::string&) { return false; }
bool LoadBackupFile(std::string&) { return false; }
void ReadEEPROM() {}
void SaveEEPROM() {}
void ReadEEPROMCommand() {}
void SaveEEPROMCommand() {}
