// PLACEHOLDER: replaced by the real module.
#include "app/gate.h"
void SetUpPasswordEntry() {}
void OpenAccessGate() {}
void CheckPassword() {}
void ClosePasswordPopup() {}
void ReturnToFWUDP() {}
bool PasswordMatches(const std::string&) {
    return false;
}
void ChangePasswordCommand() {}
