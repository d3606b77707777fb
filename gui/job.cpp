// PLACEHOLDER: replaced by the real module.
#include "gui/job.h"
FirmwareJobRecord FirmwareJob{};
std::uint16_t JobReady = 0;
std::string JobPath, ProgramMemoryRecordPath, FirmwareRecordPath;
void LoadJob() {}
void ReadJobFile() {}
int SaveJobFile() { return -1; }
void LoadJobIntoEditor() {}
void SaveJobFromEditor() {}
