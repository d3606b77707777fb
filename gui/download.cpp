// PLACEHOLDER: replaced by the real module.
#include "gui/download.h"
std::uint16_t UpdateArmed = 0;
void DownloadSrecFile(int) {}
