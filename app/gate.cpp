#include "app/gate.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "gui/panels.h"
#include "inifile/hex.h"
#include "platform/crypto.h"
#include "platform/settings.h"
#include "platform/ui.h"

namespace {

constexpr char ATTENTION[] = "ATTENTION!";
constexpr char WRONG_PASSWORD[] = "Wrong password. \nPlease try again.";
constexpr char CHANGE_TITLE[] = "Change password";

// pbkdf2-sha256$<iterations>$<salt hex>$<key hex>; see gate.h.
constexpr std::string_view PBKDF2_PREFIX = "pbkdf2-sha256$";
constexpr char PBKDF2_SEPARATOR = '$';
constexpr std::size_t KEY_BYTES = Sha256Digest{}.size();
// Earlier releases: <salt hex>:<SHA-256(salt || password) hex>.
constexpr char SALTED_SHA256_SEPARATOR = ':';

// The delivered default password, in the form above.
constexpr char DEFAULT_PASSWORD_HASH[] =
    "pbkdf2-sha256$100000$2e25f78476672ccf0151f96b40e53a44$"
    "0f1f6fa3a4f9123c5cd843d5a89c73a56d53f9573d76a3b986935ef5cec94a42";

int iterationsForNew = PASSWORD_ITERATIONS;  // lowered only by the test seam

struct StoredPassword {
    bool pbkdf2 = false;  // false: the earlier releases' salted SHA-256
    int iterations = 0;   // PBKDF2 rounds
    std::string salt;
    std::string key;  // KEY_BYTES bytes
};

std::optional<std::string> FromHex(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int byte = HexByteValue(hex[i], hex[i + 1]);
        if (byte < 0)
            return std::nullopt;
        bytes.push_back(static_cast<char>(byte));
    }
    return bytes;
}

template <typename Bytes>
std::string ToHex(const Bytes& bytes) {
    std::string hex;
    for (auto c : bytes) AppendHexByte(hex, static_cast<unsigned char>(c));
    return hex;
}

template <typename Bytes>
std::string AsString(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Salt and key in hex around `separator`; the salt must not be empty, the key must be KEY_BYTES.
bool ParseSaltAndKey(std::string_view text, char separator, StoredPassword& stored) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos)
        return false;
    const std::optional<std::string> salt = FromHex(text.substr(0, at));
    const std::optional<std::string> key = FromHex(text.substr(at + 1));
    if (!salt || salt->empty() || !key || key->size() != KEY_BYTES)
        return false;
    stored.salt = *salt;
    stored.key = *key;
    return true;
}

std::optional<StoredPassword> ParseStored(std::string_view text) {
    StoredPassword stored;
    if (text.substr(0, PBKDF2_PREFIX.size()) != PBKDF2_PREFIX) {
        if (!ParseSaltAndKey(text, SALTED_SHA256_SEPARATOR, stored))
            return std::nullopt;
        return stored;
    }
    text.remove_prefix(PBKDF2_PREFIX.size());
    const std::size_t at = text.find(PBKDF2_SEPARATOR);
    if (at == std::string_view::npos || at == 0)
        return std::nullopt;
    const char* first = text.data();
    const char* last = text.data() + at;
    const auto [end, error] = std::from_chars(first, last, stored.iterations);
    if (error != std::errc() || end != last || stored.iterations < 1 ||
        stored.iterations > PASSWORD_MAX_ITERATIONS) {
        return std::nullopt;
    }
    if (!ParseSaltAndKey(text.substr(at + 1), PBKDF2_SEPARATOR, stored))
        return std::nullopt;
    stored.pbkdf2 = true;
    return stored;
}

std::string DerivedKey(const StoredPassword& stored, const std::string& password) {
    if (stored.pbkdf2)
        return AsString(Pbkdf2Sha256(password, stored.salt, stored.iterations, KEY_BYTES));
    return AsString(Sha256(stored.salt + password));
}

bool Matches(const StoredPassword& expected, const std::string& entered) {
    const std::string key = DerivedKey(expected, entered);
    if (key.size() != expected.key.size())
        return false;
    // Every byte is compared, whatever the first difference, so the time tells nothing.
    unsigned int difference = 0;
    for (std::size_t i = 0; i < key.size(); ++i)
        difference |= static_cast<unsigned char>(key[i] ^ expected.key[i]);
    return difference == 0;
}

// The setting's password, if it can be read as one of the two forms.
std::optional<StoredPassword> StoredSetting() {
    return ParseStored(GetSetting(PASSWORD_SETTING, ""));
}

// The expected password: the setting, or the delivered default when the setting is absent or
// cannot be read (an unreadable setting must not lock the editor for good; whoever can edit the
// settings can remove the key anyway).
StoredPassword ExpectedPassword(const std::optional<StoredPassword>& setting) {
    return setting ? *setting : *ParseStored(DEFAULT_PASSWORD_HASH);
}

// `password` in today's form, with a fresh salt; nullopt should the key not come out (an empty
// setting would bring the delivered default back).
std::optional<std::string> NewPasswordSetting(const std::string& password) {
    const std::string salt = AsString(RandomBytes(PASSWORD_SALT_BYTES));
    const std::vector<std::uint8_t> key = Pbkdf2Sha256(password, salt, iterationsForNew, KEY_BYTES);
    if (key.size() != KEY_BYTES)
        return std::nullopt;
    return std::string(PBKDF2_PREFIX) + std::to_string(iterationsForNew) + PBKDF2_SEPARATOR +
           ToHex(salt) + PBKDF2_SEPARATOR + ToHex(key);
}

// Whether `entered` is the expected password. A right one whose setting is in an outdated form (the
// earlier releases' salted SHA-256, or fewer rounds than a new one gets) is stored anew in today's
// form; should that fail, the setting keeps the old form, which still holds.
bool AcceptPassword(const std::string& entered) {
    const std::optional<StoredPassword> setting = StoredSetting();
    if (!Matches(ExpectedPassword(setting), entered))
        return false;
    if (setting && (!setting->pbkdf2 || setting->iterations < iterationsForNew)) {
        if (const std::optional<std::string> renewed = NewPasswordSetting(entered))
            PutSetting(PASSWORD_SETTING, *renewed);
    }
    return true;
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
    if (AcceptPassword(entered)) {
        DisplayPanel(INIFILEP);
        HidePanel(FWUDP);
        RemovePopup(0);
    } else {
        NoticePopup(ATTENTION, WRONG_PASSWORD);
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
    return Matches(ExpectedPassword(StoredSetting()), entered);
}

void ChangePasswordCommand() {
    std::string current;
    if (PromptPasswordPopup(CHANGE_TITLE, "Current password:", PASSWORD_MAX_LENGTH, current) != 1)
        return;
    if (!AcceptPassword(current)) {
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
    const std::optional<std::string> stored = NewPasswordSetting(first);
    if (!stored || PutSetting(PASSWORD_SETTING, *stored) != 0) {
        MessagePopup(ATTENTION,
                     "The new password could not be stored. \nThe old password is still valid.");
        return;
    }
    MessagePopup("Info!", "The password has been changed.");
}

namespace testseam {

void SetPasswordIterations(int iterations) {
    iterationsForNew = iterations > 0 ? iterations : PASSWORD_ITERATIONS;
}

}  // namespace testseam
