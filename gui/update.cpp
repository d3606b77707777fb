// PLACEHOLDER: replaced by the real module.
#include "gui/update.h"
void ArmTessmarkCommand() {}
void DisarmTessmarkCommand() {}
