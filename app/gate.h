// The access gate to the job editor: a right double click on MAINP or FWUDP opens the password
// pop-up; the right password swaps the editor in for FWUDP.
//
// The expected password is a setting ("Access/PasswordHash": salt and SHA-256 hash, never the clear
// text); when the setting is absent the delivered default applies. The comparison takes the same
// time whatever the entry.
#pragma once

#include <string>

// Start-up: makes PASSWORDP control 3 a masked entry of at most 20 characters, mask '*'.
void SetUpPasswordEntry();
// Right double click on MAINP or FWUDP: empty entry, password pop-up shown modally.
void OpenAccessGate();
// Commit of the entry: the right password shows INIFILEP, hides FWUDP and removes the pop-up;
// anything else shows the wrong-password message and leaves the entry as it is.
void CheckPassword();
// Close event of the pop-up: it is removed, nothing else changes.
void ClosePasswordPopup();
// Return button of INIFILEP: FWUDP shown, then INIFILEP hidden.
void ReturnToFWUDP();
// Whether `entered` is the expected password (constant-time comparison of the hashes).
bool PasswordMatches(const std::string& entered);
// The editor's change-password command: old password, new one twice.
void ChangePasswordCommand();
