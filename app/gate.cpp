#include "app/gate.h"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

#include "app/panels.h"
#include "app/sha256.h"
#include "platform/settings.h"
#include "platform/ui.h"

namespace {

constexpr char ATTENTION[] = "ATTENTION!";
constexpr char WRONG_PASSWORD[] = "Wrong password. \nPlease try again.";
constexpr char CHANGE_TITLE[] = "Change password";
constexpr std::size_t SALT_BYTES = 16;

// The delivered default password, as salt and SHA-256(salt || password).
constexpr char DEFAULT_PASSWORD_HASH[] =
    "5d2a9c71e04b38f6a1c3d7e2905b6f18:"
    "545d1015ba21f585858d7b333cc0f0bb5f28752c7aa2abe0c6c15fc6c36eacbd";

struct StoredPassword {
    std::string salt;
    Sha256Digest hash{};
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> FromHex(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

std::string ToHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

std::optional<StoredPassword> ParseStored(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::optional<std::string> salt = FromHex(text.substr(0, colon));
    const std::optional<std::string> hash = FromHex(text.substr(colon + 1));
    if (!salt || salt->empty() || !hash || hash->size() != Sha256Digest{}.size())
        return std::nullopt;
    StoredPassword stored;
    stored.salt = *salt;
    for (std::size_t i = 0; i < stored.hash.size(); ++i)
        stored.hash[i] = static_cast<std::uint8_t>((*hash)[i]);
    return stored;
}

// The expected password's salt and hash: the setting, or the delivered default when the setting
// is absent or cannot be read as salt and hash (an unreadable setting must not lock the editor for
// good; whoever can edit the settings can remove the key anyway).
StoredPassword ExpectedPassword() {
    if (const auto stored = ParseStored(GetSetting(PASSWORD_SETTING, "")))
        return *stored;
    return *ParseStored(DEFAULT_PASSWORD_HASH);
}

Sha256Digest SaltedHash(const std::string& salt, const std::string& password) {
    return Sha256(salt + password);
}

// Characters as the masked entry counts them (UTF-16 code units); nullopt for text that the entry
// cannot take: control characters.
std::optional<int> EntryLength(const std::string& text) {
    int units = 0;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f)
            return std::nullopt;
        if ((b & 0xC0) == 0x80)
            continue;
        units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

std::string NewSalt() {
    std::random_device device;
    std::string salt;
    while (salt.size() < SALT_BYTES) {
        const unsigned int word = device();
        for (int i = 0; i < 4 && salt.size() < SALT_BYTES; ++i)
            salt.push_back(static_cast<char>((word >> (8 * i)) & 0xFF));
    }
    return salt;
}

}  // namespace

void SetUpPasswordEntry() {
    // The delivered password goes into the settings, as salt and hash, on the first start; from
    // then on the setting is what counts and the editor's change-password command changes it.
    if (GetSetting(PASSWORD_SETTING, "").empty())
        PutSetting(PASSWORD_SETTING, DEFAULT_PASSWORD_HASH);
    PasswordCtrl_ConvertFromString(PASSWORDP, PASSWORDP_ENTRY);
    PasswordCtrl_SetAttribute(PASSWORDP, PASSWORDP_ENTRY, ATTR_PASSWORD_MAX_LENGTH,
                              PASSWORD_MAX_LENGTH);
    PasswordCtrl_SetAttribute(PASSWORDP, PASSWORDP_ENTRY, ATTR_PASSWORD_MASK_CHARACTER,
                              PASSWORD_MASK_CHARACTER);
}

void OpenAccessGate() {
    PasswordCtrl_SetAttribute(PASSWORDP, PASSWORDP_ENTRY, ATTR_PASSWORD_VAL, std::string());
    // A second opening while the pop-up is up must not stack it twice.
    if (!PanelVisible(PASSWORDP))
        InstallPopup(PASSWORDP);
}

void CheckPassword() {
    std::string entered;
    PasswordCtrl_GetAttribute(PASSWORDP, PASSWORDP_ENTRY, ATTR_PASSWORD_VAL, entered);
    if (PasswordMatches(entered)) {
        DisplayPanel(INIFILEP);
        HidePanel(FWUDP);
        RemovePopup(0);
    } else {
        MessagePopup(ATTENTION, WRONG_PASSWORD);
    }
}

void ClosePasswordPopup() {
    if (PanelVisible(PASSWORDP))
        RemovePopup(0);
}

void ReturnToFWUDP() {
    DisplayPanel(FWUDP);
    HidePanel(INIFILEP);
}

bool PasswordMatches(const std::string& entered) {
    const StoredPassword expected = ExpectedPassword();
    const Sha256Digest hash = SaltedHash(expected.salt, entered);
    // Every byte is compared, whatever the first difference, so the time tells nothing.
    unsigned int difference = 0;
    for (std::size_t i = 0; i < hash.size(); ++i) difference |= hash[i] ^ expected.hash[i];
    return difference == 0;
}

void ChangePasswordCommand() {
    std::string current;
    if (PromptPasswordPopup(CHANGE_TITLE, "Current password:", PASSWORD_MAX_LENGTH, current) != 1)
        return;
    if (!PasswordMatches(current)) {
        MessagePopup(ATTENTION, WRONG_PASSWORD);
        return;
    }
    std::string first;
    if (PromptPasswordPopup(CHANGE_TITLE, "New password (1 to 20 characters):", PASSWORD_MAX_LENGTH,
                            first) != 1) {
        return;
    }
    const std::optional<int> length = EntryLength(first);
    if (!length || *length < 1 || *length > PASSWORD_MAX_LENGTH) {
        MessagePopup(ATTENTION,
                     "The new password must have 1 to 20 characters and no control characters. "
                     "\nThe password has not been changed.");
        return;
    }
    std::string second;
    if (PromptPasswordPopup(CHANGE_TITLE, "Repeat the new password:", PASSWORD_MAX_LENGTH,
                            second) != 1) {
        return;
    }
    if (second != first) {
        MessagePopup(ATTENTION,
                     "The two entries of the new password differ. \nThe password has not been "
                     "changed.");
        return;
    }
    const std::string salt = NewSalt();
    const Sha256Digest hash = SaltedHash(salt, first);
    const std::string stored =
        ToHex(salt) + ":" +
        ToHex(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
    if (PutSetting(PASSWORD_SETTING, stored) != 0) {
        MessagePopup(ATTENTION,
                     "The new password could not be stored. \nThe old password is still valid.");
        return;
    }
    MessagePopup("Info!", "The password has been changed.");
}
