// The firmware update sequence of the arm button.
#pragma once

// The whole sequence, SetBusy included: optional program-memory download, optional EEPROM backup,
// firmware download, restore at 19200 baud, reconnect.
void ArmTessmarkCommand();
// The disarm button: UpdateArmed = 0, nothing else.
void DisarmTessmarkCommand();
