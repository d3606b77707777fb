// The access gate to the job editor: a right double click on MAINP or FWUDP opens the password
// pop-up; the right password swaps the editor in for FWUDP.
//
// The expected password is a setting, PASSWORD_SETTING; the password itself is never stored, and
// the program holds only the delivered default's derived key. The setting reads
//
//     pbkdf2-sha256$<iterations>$<salt>$<key>
//
// iterations in decimal, salt (PASSWORD_SALT_BYTES fresh random bytes on every store) and key
// (PBKDF2-HMAC-SHA256 of the password with that salt and count, 32 bytes) in lower-case hex. The
// form that earlier releases stored, hex(salt) ":" hex(SHA-256(salt || password)), is still
// accepted; the first correct entry replaces it by the form above, as it does a value with fewer
// rounds than PASSWORD_ITERATIONS. When the setting is absent
// or unreadable the delivered default applies. The comparison takes the same time whatever the
// entry.
#pragma once

#include <string>

constexpr char PASSWORD_SETTING[] = "Access/PasswordHash";
constexpr int PASSWORD_MAX_LENGTH = 20;  // characters the masked entry takes
constexpr int PASSWORD_MASK_CHARACTER = '*';
// PBKDF2 rounds for a newly stored password: the floor that current advice sets, and what one check
// on the GUI thread can afford (Qt's PBKDF2 takes 0.15 to 0.2 s for it on a small two-core machine;
// twice as many rounds would keep the technician waiting beyond 0.3 s).
constexpr int PASSWORD_ITERATIONS = 100000;
static_assert(PASSWORD_ITERATIONS >= 100000);
// A stored count above this is taken as unreadable: a check must not hang the program.
constexpr int PASSWORD_MAX_ITERATIONS = 10000000;
constexpr int PASSWORD_SALT_BYTES = 16;

// Start-up: makes PASSWORDP control 3 a masked entry of at most 20 characters, mask '*'.
void SetUpPasswordEntry();
// Right double click on MAINP or FWUDP: empty entry, password pop-up shown modally (installed only
// once while it is up).
void OpenAccessGate();
// Commit of the entry: the right password shows INIFILEP, hides FWUDP and removes the pop-up (and
// stores the password anew when the setting is in an outdated form, see above); anything else
// shows the wrong-password message and leaves the entry and the setting as they are.
void CheckPassword();
// Close event of the pop-up: it is removed, nothing else changes.
void ClosePasswordPopup();
// Return button of INIFILEP: FWUDP shown, then INIFILEP hidden.
void ReturnToFWUDP();
// Whether `entered` is the expected password (constant-time comparison of the hashes). Changes
// nothing.
bool PasswordMatches(const std::string& entered);
// The editor's change-password command: the current password (a correct one is stored anew when
// its form is outdated, as by the entry), then the new one twice (1 to 20 characters, no control
// characters). The new one is stored with a fresh random salt; on any refusal or failure the old
// password stays valid and the technician is told why.
void ChangePasswordCommand();

namespace testseam {
// Tests only: newly stored passwords get `iterations` PBKDF2 rounds instead of
// PASSWORD_ITERATIONS, so that a suite that stores and checks many passwords stays fast; 0 goes
// back to PASSWORD_ITERATIONS. The real program never calls this.
void SetPasswordIterations(int iterations);
}  // namespace testseam
