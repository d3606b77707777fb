// The access gate to the job editor: a right double click on MAINP or FWUDP opens the password
// pop-up; the right password swaps the editor in for FWUDP.
//
// The expected password is a setting, PASSWORD_SETTING, holding hex(salt) ":" hex(SHA-256(salt ||
// password)); the password itself is never stored, and the program holds only the hash of the
// delivered default. When the setting is absent or unreadable the delivered default applies. The
// comparison takes the same time whatever the entry.
#pragma once

#include <string>

constexpr char PASSWORD_SETTING[] = "Access/PasswordHash";
constexpr int PASSWORD_MAX_LENGTH = 20;  // characters the masked entry takes
constexpr int PASSWORD_MASK_CHARACTER = '*';

// Start-up: makes PASSWORDP control 3 a masked entry of at most 20 characters, mask '*'.
void SetUpPasswordEntry();
// Right double click on MAINP or FWUDP: empty entry, password pop-up shown modally (installed only
// once while it is up).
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
// The editor's change-password command: the current password, then the new one twice (1 to 20
// characters, no control characters). The new one is stored with a fresh random salt; on any
// refusal or failure the old password stays valid and the technician is told why.
void ChangePasswordCommand();
