// The access gate to the job editor: the masked entry, the panel swaps, the stored password and
// changing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/gate.h"
#include "app/panels.h"
#include "app/sha256.h"
#include "platform/settings.h"
#include "platform/testseam.h"
#include "platform/ui.h"
#include "tests/support/app_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr char DELIVERED[] = "tusvim";
constexpr char WRONG[] = "Wrong password. \nPlease try again.";

std::string Hex(const Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : digest) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

std::string Entry() {
    std::string value;
    PasswordCtrl_GetAttribute(PASSWORDP, PASSWORDP_ENTRY, ATTR_PASSWORD_VAL, value);
    return value;
}

std::string SettingsFileText() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config == nullptr)
        return "";
    return ReadFile(fs::path(config) / "TessmarkV40" / "TessmarkV40.conf");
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
        // An empty setting counts as absent: the delivered password applies.
        PutSetting(PASSWORD_SETTING, "");
        testseam::TakePopups();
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

TEST(Sha256, KnownDigests) {
    static const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Lengths at the padding boundaries: the length still fits the block, just not, a block.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(Sha256(c.message)), c.digest) << c.message.size() << " bytes";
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
        {"start: locked", 0, 0, "", "F", false},
        {"right double click on MAINP", MAINP, EVENT_RIGHT_DOUBLE_CLICK, nullptr, "FP", false},
        {"empty entry", 0, 0, "\n", "FP", true},
        {"one capital letter", 0, 0, "Tusvim\n", "FP", true},
        {"close the pop-up", PASSWORDP, EVENT_CLOSE, nullptr, "F", false},
        {"right double click on FWUDP", FWUDP, EVENT_RIGHT_DOUBLE_CLICK, nullptr, "FP", false},
        {"delivered password", 0, 0, "tusvim\n", "I", false},
        {"right double click on INIFILEP", INIFILEP, EVENT_RIGHT_DOUBLE_CLICK, nullptr, "I", false},
        {"right double click on MAINP while editing", MAINP, EVENT_RIGHT_DOUBLE_CLICK, nullptr,
         "IP", false},
        {"password again", 0, 0, "tusvim\n", "I", false},
        {"return button", INIFILEP, 0, nullptr, "F", false},
        {"closing INIFILEP or FWUDP changes nothing", FWUDP, EVENT_CLOSE, nullptr, "F", false},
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
        {"cancelled at once", nullptr, nullptr, nullptr, nullptr, DELIVERED},
        {"wrong current password", "tusvim!", "new-one", "new-one", "Wrong password.", DELIVERED},
        {"cancelled at the repetition", DELIVERED, "new-one", nullptr, nullptr, DELIVERED},
        {"repetition differs", DELIVERED, "new-one", "new-One", "differ", DELIVERED},
        {"empty new password", DELIVERED, "", "", "1 to 20 characters", DELIVERED},
        {"control character", DELIVERED, "a\tb", "a\tb", "1 to 20 characters", DELIVERED},
        {"changed", DELIVERED, "Geheim 12", "Geheim 12", "has been changed", "Geheim 12"},
        {"old one no longer accepted", DELIVERED, "x", "x", "Wrong password.", "Geheim 12"},
        // The dialog takes 20 characters, as the masked entry does.
        {"changed again, typed too long", "Geheim 12", "0123456789abcdefghijKLM",
         "0123456789abcdefghijXYZ", "has been changed", "0123456789abcdefghij"},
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

TEST_F(GateTest, PasswordIsStoredOnlyAsSaltedHash) {
    ASSERT_TRUE(ChangePassword(DELIVERED, "Geheim 12", "Geheim 12").size() == 1);
    const std::string first = GetSetting(PASSWORD_SETTING, "");
    const std::string file = SettingsFileText();
    ASSERT_NE(file.find("PasswordHash"), std::string::npos) << file;
    EXPECT_EQ(file.find("Geheim"), std::string::npos) << file;
    // salt ":" hash, both in hex; the hash is not the unsalted one.
    ASSERT_EQ(first.size(), 32u + 1u + 64u) << first;
    EXPECT_EQ(first[32], ':');
    EXPECT_NE(first.substr(33), Hex(Sha256("Geheim 12")));

    // The same password again gets a fresh salt.
    ChangePassword("Geheim 12", "Geheim 12", "Geheim 12");
    EXPECT_NE(GetSetting(PASSWORD_SETTING, ""), first);
    EXPECT_TRUE(PasswordMatches("Geheim 12"));

    // A setting that is not salt and hash counts as absent: the delivered password applies.
    for (const char* broken : {"", "nonsense", "00:11", "zz:tusvim"}) {
        PutSetting(PASSWORD_SETTING, broken);
        EXPECT_TRUE(PasswordMatches(DELIVERED)) << broken;
        EXPECT_FALSE(PasswordMatches("Geheim 12")) << broken;
    }
}

TEST_F(GateTest, FirstStartStoresTheDeliveredPasswordAsSaltedHash) {
    PutSetting(PASSWORD_SETTING, "");
    SetUpPasswordEntry();
    const std::string stored = GetSetting(PASSWORD_SETTING, "");
    ASSERT_EQ(stored.size(), 32u + 1u + 64u) << stored;
    EXPECT_EQ(SettingsFileText().find(DELIVERED), std::string::npos);
    EXPECT_TRUE(PasswordMatches(DELIVERED));
    // A changed password is not reset by the next start.
    ChangePassword(DELIVERED, "Geheim 12", "Geheim 12");
    SetUpPasswordEntry();
    EXPECT_TRUE(PasswordMatches("Geheim 12"));
    EXPECT_FALSE(PasswordMatches(DELIVERED));
}

TEST(GateProgram, DeliveredPasswordIsNotInTheProgramInTheClear) {
    const std::string program = ReadFile(TM_PROGRAM_FILE);
    ASSERT_GT(program.size(), 100000u);
    EXPECT_EQ(program.find(DELIVERED), std::string::npos);
}
