// The access gate to the job editor: the masked entry, the panel swaps, the stored password and
// changing it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/gate.h"
#include "gui/panels.h"
#include "platform/crypto.h"
#include "platform/settings.h"
#include "platform/testseam.h"
#include "platform/ui.h"
#include "tests/support/app_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr char DELIVERED[] = "tusvim";
constexpr char WRONG[] = "Wrong password. \nPlease try again.";

// Rounds for the passwords that the tests store: few, so that the many checks stay fast.
constexpr int FAST_ROUNDS = 1000;

template <typename Bytes>
std::string Hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (auto c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

// The setting for `password` in today's form, written out here as the settings file carries it.
std::string Pbkdf2Setting(const std::string& password, int rounds, const std::string& salt) {
    return "pbkdf2-sha256$" + std::to_string(rounds) + "$" + Hex(salt) + "$" +
           Hex(Pbkdf2Sha256(password, salt, rounds, 32));
}

// The setting for `password` in the form that earlier releases stored.
std::string SaltedSha256Setting(const std::string& password, const std::string& salt) {
    return Hex(salt) + ":" + Hex(Sha256(salt + password));
}

// The fields of a setting in today's form, split at '$'.
std::vector<std::string> Fields(const std::string& setting) {
    std::vector<std::string> fields(1);
    for (char c : setting) {
        if (c == '$')
            fields.emplace_back();
        else
            fields.back().push_back(c);
    }
    return fields;
}

std::string Entry() {
    std::string value;
    PasswordCtrl_GetAttribute(PASSWORDP, PASSWORDP_ENTRY, ATTR_PASSWORD_VAL, value);
    return value;
}

fs::path SettingsFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return config == nullptr ? fs::path() : fs::path(config) / "TessmarkV40" / "TessmarkV40.conf";
}

std::string SettingsFileText() {
    return SettingsFile().empty() ? "" : ReadFile(SettingsFile());
}

// Which of the three panels are up: "F" FWUDP, "I" INIFILEP, "P" the password pop-up.
std::string Visible() {
    std::string shown;
    if (PanelVisible(FWUDP))
        shown += "F";
    if (PanelVisible(INIFILEP))
        shown += "I";
    if (PanelVisible(PASSWORDP))
        shown += "P";
    return shown;
}

class GateTest : public AppTest {
  protected:
    void SetUp() override {
        StartApp({}, 10.0, /*withSensor=*/false);
        // The delivered password, stored with few rounds; the delivered setting itself has its own
        // test.
        testseam::SetPasswordIterations(FAST_ROUNDS);
        PutSetting(PASSWORD_SETTING, Pbkdf2Setting(DELIVERED, FAST_ROUNDS, "test salt"));
        testseam::TakePopups();
    }
    void TearDown() override {
        testseam::SetPasswordIterations(0);
        AppTest::TearDown();
    }

    // Types into the masked entry as the technician does; "\n" is the Enter key (the commit).
    static void Type(const std::string& keys) {
        testseam::TypeKeys(PASSWORDP, PASSWORDP_ENTRY, keys);
    }

    static std::vector<std::string> Messages() {
        std::vector<std::string> texts;
        for (const auto& popup : testseam::TakePopups()) {
            if (popup.kind == "message")
                texts.push_back(popup.title + "|" + popup.text);
        }
        return texts;
    }

    // Runs the change-password command with the three answers (nullptr = cancel).
    static std::vector<std::string> ChangePassword(const char* current, const char* first,
                                                   const char* second) {
        // Answers a cancelled run did not take must not reach the next one.
        testseam::QueuePopups(true);
        for (const char* answer : {current, first, second})
            testseam::QueuePrompt(answer != nullptr ? 1 : 0, answer != nullptr ? answer : "");
        Commit(INIFILEP, INIFILEP_CHANGEPW);
        return Messages();
    }
};

}  // namespace

TEST(Crypto, Sha256KnownDigests) {
    static const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {.message = "",
         .digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {.message = "abc",
         .digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {.message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         .digest = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Lengths at the padding boundaries: the length still fits the block, just not, a block.
        {.message = std::string(55, 'a'),
         .digest = "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {.message = std::string(56, 'a'),
         .digest = "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {.message = std::string(64, 'a'),
         .digest = "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {.message = std::string(1000000, 'a'),
         .digest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(Sha256(c.message)), c.digest) << c.message.size() << " bytes";
}

TEST(Crypto, Pbkdf2Sha256) {
    // RFC 7914, section 11: PBKDF2-HMAC-SHA256 test vectors. The shorter lengths take the first
    // bytes of the same key, one whole block and a block and a half.
    static const struct {
        const char* password;
        const char* salt;
        int rounds;
        std::size_t length;
        const char* key;
    } cases[] = {
        {.password = "passwd",
         .salt = "salt",
         .rounds = 1,
         .length = 64,
         .key = "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {.password = "Password",
         .salt = "NaCl",
         .rounds = 80000,
         .length = 64,
         .key = "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        {.password = "passwd",
         .salt = "salt",
         .rounds = 1,
         .length = 32,
         .key = "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
        {.password = "passwd",
         .salt = "salt",
         .rounds = 1,
         .length = 48,
         .key = "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                "49ca9cccf179b645991664b39d77ef31"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.password) + " " + std::to_string(c.length));
        EXPECT_EQ(Hex(Pbkdf2Sha256(c.password, c.salt, c.rounds, c.length)), c.key);
    }
    // Bytes, not text: a zero byte in the password counts.
    EXPECT_NE(Pbkdf2Sha256(std::string_view("pa\0ss", 5), "salt", 1, 32),
              Pbkdf2Sha256("pa", "salt", 1, 32));
    EXPECT_TRUE(Pbkdf2Sha256("passwd", "salt", 0, 32).empty());
    EXPECT_TRUE(Pbkdf2Sha256("passwd", "salt", 1, 0).empty());
}

TEST(Crypto, RandomBytes) {
    for (std::size_t count : {0u, 1u, 16u, 33u}) EXPECT_EQ(RandomBytes(count).size(), count);
    // 128 random bits repeat by chance once in 2^128 draws.
    EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

TEST_F(GateTest, MaskedEntryIsSetUpAtStartUp) {
    int maxLength = 0;
    int mask = 0;
    PasswordCtrl_GetAttribute(PASSWORDP, PASSWORDP_ENTRY, ATTR_PASSWORD_MAX_LENGTH, maxLength);
    PasswordCtrl_GetAttribute(PASSWORDP, PASSWORDP_ENTRY, ATTR_PASSWORD_MASK_CHARACTER, mask);
    EXPECT_EQ(maxLength, 20);
    EXPECT_EQ(mask, '*');

    // The 21st typed character and every one after it is refused with a beep.
    testseam::RaiseEvent(MAINP, 0, EVENT_RIGHT_DOUBLE_CLICK);
    const int beeps = testseam::BeepCount();
    Type("abcdefghijklmnopqrstuvwxy");
    EXPECT_EQ(Entry(), "abcdefghijklmnopqrst");
    EXPECT_EQ(testseam::BeepCount() - beeps, 5);
}

TEST_F(GateTest, StateTable) {
    struct Step {
        const char* what;
        int panel;  // where the event goes (0: typed into the entry)
        int event;
        const char* typed;
        const char* visible;  // after the step
        bool wrongMessage;
    } steps[] = {
        {.what = "start: locked",
         .panel = 0,
         .event = 0,
         .typed = "",
         .visible = "F",
         .wrongMessage = false},
        {.what = "right double click on MAINP",
         .panel = MAINP,
         .event = EVENT_RIGHT_DOUBLE_CLICK,
         .typed = nullptr,
         .visible = "FP",
         .wrongMessage = false},
        {.what = "empty entry",
         .panel = 0,
         .event = 0,
         .typed = "\n",
         .visible = "FP",
         .wrongMessage = true},
        {.what = "one capital letter",
         .panel = 0,
         .event = 0,
         .typed = "Tusvim\n",
         .visible = "FP",
         .wrongMessage = true},
        {.what = "close the pop-up",
         .panel = PASSWORDP,
         .event = EVENT_CLOSE,
         .typed = nullptr,
         .visible = "F",
         .wrongMessage = false},
        {.what = "right double click on FWUDP",
         .panel = FWUDP,
         .event = EVENT_RIGHT_DOUBLE_CLICK,
         .typed = nullptr,
         .visible = "FP",
         .wrongMessage = false},
        {.what = "delivered password",
         .panel = 0,
         .event = 0,
         .typed = "tusvim\n",
         .visible = "I",
         .wrongMessage = false},
        {.what = "right double click on INIFILEP",
         .panel = INIFILEP,
         .event = EVENT_RIGHT_DOUBLE_CLICK,
         .typed = nullptr,
         .visible = "I",
         .wrongMessage = false},
        {.what = "right double click on MAINP while editing",
         .panel = MAINP,
         .event = EVENT_RIGHT_DOUBLE_CLICK,
         .typed = nullptr,
         .visible = "IP",
         .wrongMessage = false},
        {.what = "password again",
         .panel = 0,
         .event = 0,
         .typed = "tusvim\n",
         .visible = "I",
         .wrongMessage = false},
        {.what = "return button",
         .panel = INIFILEP,
         .event = 0,
         .typed = nullptr,
         .visible = "F",
         .wrongMessage = false},
        {.what = "closing INIFILEP or FWUDP changes nothing",
         .panel = FWUDP,
         .event = EVENT_CLOSE,
         .typed = nullptr,
         .visible = "F",
         .wrongMessage = false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.typed != nullptr)
            Type(step.typed);
        else if (step.event == 0)
            Commit(INIFILEP, INIFILEP_RETURN);
        else
            testseam::RaiseEvent(step.panel, 0, step.event);
        EXPECT_EQ(Visible(), step.visible);
        const std::vector<std::string> expected =
            step.wrongMessage ? std::vector<std::string>{std::string("ATTENTION!|") + WRONG}
                              : std::vector<std::string>{};
        EXPECT_EQ(Messages(), expected);
    }
}

TEST_F(GateTest, RefusedEntryStaysAndEachOpeningStartsEmpty) {
    for (const char* wrong : {"tusvi", "tusvimx", " tusvim", "TUSVIM"}) {
        SCOPED_TRACE(wrong);
        testseam::RaiseEvent(MAINP, 0, EVENT_RIGHT_DOUBLE_CLICK);
        EXPECT_EQ(Entry(), "");
        Type(std::string(wrong) + "\n");
        EXPECT_EQ(Messages(), std::vector<std::string>{std::string("ATTENTION!|") + WRONG});
        EXPECT_EQ(Entry(), wrong);
        EXPECT_EQ(Visible(), "FP");
        testseam::RaiseEvent(PASSWORDP, 0, EVENT_CLOSE);
    }
}

TEST_F(GateTest, ChangingThePassword) {
    struct Row {
        const char* what;
        const char* current;
        const char* first;
        const char* second;
        const char* message;  // fragment of the one message expected; nullptr: none
        const char* valid;    // the password that opens the gate afterwards
    } rows[] = {
        {.what = "cancelled at once",
         .current = nullptr,
         .first = nullptr,
         .second = nullptr,
         .message = nullptr,
         .valid = DELIVERED},
        {.what = "wrong current password",
         .current = "tusvim!",
         .first = "new-one",
         .second = "new-one",
         .message = "Wrong password.",
         .valid = DELIVERED},
        {.what = "cancelled at the repetition",
         .current = DELIVERED,
         .first = "new-one",
         .second = nullptr,
         .message = nullptr,
         .valid = DELIVERED},
        {.what = "repetition differs",
         .current = DELIVERED,
         .first = "new-one",
         .second = "new-One",
         .message = "differ",
         .valid = DELIVERED},
        {.what = "empty new password",
         .current = DELIVERED,
         .first = "",
         .second = "",
         .message = "1 to 20 characters",
         .valid = DELIVERED},
        {.what = "control character",
         .current = DELIVERED,
         .first = "a\tb",
         .second = "a\tb",
         .message = "1 to 20 characters",
         .valid = DELIVERED},
        {.what = "changed",
         .current = DELIVERED,
         .first = "Geheim 12",
         .second = "Geheim 12",
         .message = "has been changed",
         .valid = "Geheim 12"},
        {.what = "old one no longer accepted",
         .current = DELIVERED,
         .first = "x",
         .second = "x",
         .message = "Wrong password.",
         .valid = "Geheim 12"},
        // The dialog takes 20 characters, as the masked entry does.
        {.what = "changed again, typed too long",
         .current = "Geheim 12",
         .first = "0123456789abcdefghijKLM",
         .second = "0123456789abcdefghijXYZ",
         .message = "has been changed",
         .valid = "0123456789abcdefghij"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<std::string> messages =
            ChangePassword(row.current, row.first, row.second);
        if (row.message == nullptr) {
            EXPECT_TRUE(messages.empty());
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_NE(messages[0].find(row.message), std::string::npos) << messages[0];
        }
        EXPECT_TRUE(PasswordMatches(row.valid));
        if (std::string(row.valid) != DELIVERED) {
            EXPECT_FALSE(PasswordMatches(DELIVERED));
        }
    }
    // Through the real entry as well: the old one refused, the new one opens the editor.
    testseam::RaiseEvent(FWUDP, 0, EVENT_RIGHT_DOUBLE_CLICK);
    Type("Geheim 12\n");
    EXPECT_EQ(Visible(), "FP");
    EXPECT_EQ(Messages().size(), 1u);
    testseam::RaiseEvent(FWUDP, 0, EVENT_RIGHT_DOUBLE_CLICK);
    Type("0123456789abcdefghij\n");
    EXPECT_EQ(Visible(), "I");
}

TEST_F(GateTest, NewPasswordIsStoredAsPbkdf2WithFreshSalt) {
    // The program's own rounds, not the tests' few.
    testseam::SetPasswordIterations(0);
    ASSERT_EQ(ChangePassword(DELIVERED, "Geheim 12", "Geheim 12").size(), 1u);
    const std::string first = GetSetting(PASSWORD_SETTING, "");
    const std::string file = SettingsFileText();
    ASSERT_NE(file.find("PasswordHash"), std::string::npos) << file;
    EXPECT_EQ(file.find("Geheim"), std::string::npos) << file;

    // pbkdf2-sha256 $ rounds $ 16 bytes of salt $ 32 bytes of key, the key being PBKDF2 of the
    // password with that salt and those rounds.
    const std::vector<std::string> fields = Fields(first);
    ASSERT_EQ(fields.size(), 4u) << first;
    EXPECT_EQ(fields[0], "pbkdf2-sha256");
    const int rounds = std::stoi(fields[1]);
    EXPECT_GE(rounds, 100000);
    EXPECT_EQ(fields[1], std::to_string(rounds));
    ASSERT_EQ(fields[2].size(), 2u * 16u) << first;
    std::string salt;
    for (std::size_t i = 0; i < fields[2].size(); i += 2)
        salt.push_back(static_cast<char>(std::stoi(fields[2].substr(i, 2), nullptr, 16)));
    EXPECT_EQ(fields[3], Hex(Pbkdf2Sha256("Geheim 12", salt, rounds, 32)));

    // The same password again gets a fresh salt (the rounds do not matter for that).
    testseam::SetPasswordIterations(FAST_ROUNDS);
    ChangePassword("Geheim 12", "Geheim 12", "Geheim 12");
    const std::string second = GetSetting(PASSWORD_SETTING, "");
    EXPECT_NE(Fields(second).at(2), fields[2]);
    EXPECT_NE(second, first);
    EXPECT_TRUE(PasswordMatches("Geheim 12"));
}

TEST_F(GateTest, UnreadableSettingCountsAsAbsent) {
    const std::string key = std::string(64, 'a');
    const std::string salt = std::string(32, '5');
    for (const std::string& broken : {
             std::string(""),
             std::string("nonsense"),
             std::string("00:11"),
             std::string("zz:tusvim"),
             std::string(":") + key,
             "pbkdf2-sha256$0$" + salt + "$" + key,
             "pbkdf2-sha256$-1$" + salt + "$" + key,
             "pbkdf2-sha256$1x$" + salt + "$" + key,
             "pbkdf2-sha256$$" + salt + "$" + key,
             "pbkdf2-sha256$1000$$" + key,
             "pbkdf2-sha256$1000$" + salt + "$" + key.substr(2),
             "pbkdf2-sha256$1000$" + salt,
             "pbkdf2-sha256$99999999999$" + salt + "$" + key,
             // Rounds past the limit are refused unread, rather than tying the program up.
             "pbkdf2-sha256$" + std::to_string(PASSWORD_MAX_ITERATIONS + 1) + "$" + salt + "$" +
                 key,
         }) {
        SCOPED_TRACE(broken);
        PutSetting(PASSWORD_SETTING, broken);
        // The delivered password opens the editor, and the setting is left for whoever wrote it.
        testseam::RaiseEvent(FWUDP, 0, EVENT_RIGHT_DOUBLE_CLICK);
        Type(std::string(DELIVERED) + "\n");
        EXPECT_EQ(Visible(), "I");
        EXPECT_TRUE(Messages().empty());
        Commit(INIFILEP, INIFILEP_RETURN);
        EXPECT_EQ(GetSetting(PASSWORD_SETTING, "?"), broken);
    }
}

TEST_F(GateTest, OutdatedSettingIsRenewedOnTheFirstRightEntry) {
    enum class Via { Entry, ChangeCommand };
    struct Row {
        const char* what;
        std::string setting;
        const char* password;
        Via via;
    } rows[] = {
        // What the previous release put into the settings on its first start.
        {.what = "previous release's delivered setting",
         .setting = "5d2a9c71e04b38f6a1c3d7e2905b6f18:"
                    "545d1015ba21f585858d7b333cc0f0bb5f28752c7aa2abe0c6c15fc6c36eacbd",
         .password = DELIVERED,
         .via = Via::Entry},
        {.what = "salted SHA-256 of a changed password",
         .setting = SaltedSha256Setting("Geheim 12", "0123456789abcdef"),
         .password = "Geheim 12",
         .via = Via::Entry},
        {.what = "salted SHA-256, current password of the change command",
         .setting = SaltedSha256Setting("Geheim 12", "0123456789abcdef"),
         .password = "Geheim 12",
         .via = Via::ChangeCommand},
        {.what = "PBKDF2 with fewer rounds than new passwords get",
         .setting = Pbkdf2Setting("Geheim 12", FAST_ROUNDS / 10, "0123456789abcdef"),
         .password = "Geheim 12",
         .via = Via::Entry},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PutSetting(PASSWORD_SETTING, row.setting);
        testseam::RaiseEvent(FWUDP, 0, EVENT_RIGHT_DOUBLE_CLICK);

        // A wrong password is refused and replaces nothing.
        Type(std::string(row.password) + "x\n");
        EXPECT_EQ(Messages().size(), 1u);
        EXPECT_EQ(GetSetting(PASSWORD_SETTING, ""), row.setting);

        // The right one is accepted in the old form and stored anew in today's.
        testseam::RaiseEvent(PASSWORDP, 0, EVENT_CLOSE);
        if (row.via == Via::Entry) {
            testseam::RaiseEvent(FWUDP, 0, EVENT_RIGHT_DOUBLE_CLICK);
            Type(std::string(row.password) + "\n");
            EXPECT_EQ(Visible(), "I");
            Commit(INIFILEP, INIFILEP_RETURN);
        } else {
            // Cancelled once the current password has been taken.
            EXPECT_TRUE(ChangePassword(row.password, nullptr, nullptr).empty());
        }
        const std::string renewed = GetSetting(PASSWORD_SETTING, "");
        const std::vector<std::string> fields = Fields(renewed);
        ASSERT_EQ(fields.size(), 4u) << renewed;
        EXPECT_EQ(fields[0], "pbkdf2-sha256");
        EXPECT_EQ(fields[1], std::to_string(FAST_ROUNDS));
        EXPECT_TRUE(PasswordMatches(row.password));
        EXPECT_FALSE(PasswordMatches(std::string(row.password) + "x"));

        // Once renewed, a right entry leaves the setting as it is.
        testseam::RaiseEvent(FWUDP, 0, EVENT_RIGHT_DOUBLE_CLICK);
        Type(std::string(row.password) + "\n");
        EXPECT_EQ(Visible(), "I");
        Commit(INIFILEP, INIFILEP_RETURN);
        EXPECT_EQ(GetSetting(PASSWORD_SETTING, ""), renewed);
        EXPECT_TRUE(Messages().empty());
    }
}

TEST_F(GateTest, FirstStartStoresTheDeliveredPassword) {
    PutSetting(PASSWORD_SETTING, "");
    SetUpPasswordEntry();
    const std::string stored = GetSetting(PASSWORD_SETTING, "");
    const std::vector<std::string> fields = Fields(stored);
    ASSERT_EQ(fields.size(), 4u) << stored;
    EXPECT_EQ(fields[0], "pbkdf2-sha256");
    EXPECT_GE(std::stoi(fields[1]), 100000);
    EXPECT_EQ(fields[2].size(), 2u * 16u);
    EXPECT_EQ(SettingsFileText().find(DELIVERED), std::string::npos);
    EXPECT_TRUE(PasswordMatches(DELIVERED));
    // A changed password is not reset by the next start.
    ChangePassword(DELIVERED, "Geheim 12", "Geheim 12");
    SetUpPasswordEntry();
    EXPECT_TRUE(PasswordMatches("Geheim 12"));
    EXPECT_FALSE(PasswordMatches(DELIVERED));
}

TEST_F(GateTest, SettingsFileIsTheOwnersOnly) {
    const fs::path file = SettingsFile();
    ASSERT_FALSE(file.empty());
    struct Row {
        const char* what;
        int before;  // the file's mode before the write; -1: no file, -2: not even its folder
    } rows[] = {
        {.what = "no folder", .before = -2},      {.what = "no file", .before = -1},
        {.what = "0644", .before = 0644},         {.what = "0666", .before = 0666},
        {.what = "0640", .before = 0640},         {.what = "0755", .before = 0755},
        {.what = "already 0600", .before = 0600},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.before == -2) {
            fs::remove_all(file.parent_path());
        } else if (row.before == -1) {
            fs::remove(file);
        } else {
            ASSERT_TRUE(fs::exists(file));
            ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(row.before)), 0);
        }
        const std::string value = std::string("written over ") + row.what;
        ASSERT_EQ(PutSetting("Test/Value", value), 0);
        struct stat status {};
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u) << std::oct << (status.st_mode & 07777);
        EXPECT_NE(SettingsFileText().find(value), std::string::npos);
    }
    // The password's own store goes the same way.
    chmod(file.c_str(), 0644);
    ASSERT_EQ(ChangePassword(DELIVERED, "Geheim 12", "Geheim 12").size(), 1u);
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << std::oct << (status.st_mode & 07777);
}

TEST(GateProgram, DeliveredPasswordIsNotInTheProgramInTheClear) {
    const std::string program = ReadFile(TM_PROGRAM_FILE);
    ASSERT_GT(program.size(), 100000u);
    EXPECT_EQ(program.find(DELIVERED), std::string::npos);
}
