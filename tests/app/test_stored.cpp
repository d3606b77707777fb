// The "Stored parameters..." button: the images the tool's store keeps of the sensor on the line,
// newest first, and the chosen one written back into a backup file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "com232/com232.h"
#include "gui/panels.h"
#include "platform/settings.h"
#include "platform/testseam.h"
#include "sensor/store.h"
#include "sensor/unfinished.h"
#include "tests/support/app_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr char kSerial[] = "00012345";  // the simulated sensor's default serial number

constexpr char kDot[] = " \xC2\xB7 ";  // between the fields of a listed image

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         from = end + 1, end = text.find('\n', from))
        lines.push_back(text.substr(from, end - from));
    lines.push_back(text.substr(from));
    return lines;
}

// The lines of a list pop-up's text that name a stored image.
std::vector<std::string> ImageLines(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : Lines(text)) {
        if (Contains(line, kDot + std::string("image ")))
            lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class StoredParametersTest : public AppTest {
  protected:
    void TearDown() override {
        // The serial-number pattern is a setting of the process's settings folder.
        PutSetting(SERIAL_PATTERN_SETTING, SERIAL_PATTERN_DEFAULT);
        AppTest::TearDown();
    }

    // The read-out button into a new file of this test's folder; its bytes.
    std::string ReadOut(const std::string& name) {
        testseam::QueueFileSelect(2, PathIn(name));
        Commit(FWUDP, FWUDP_READEEPROM);
        const std::string log = NewLog();
        EXPECT_TRUE(Contains(log, "Backup File has been created!")) << log;
        testseam::TakePopups();
        return ReadFile(PathIn(name));
    }
};

// Two read-outs with changed parameters between: the list holds both, newest first, by the
// sensor's serial number (or, where none is found, by the device of the port), and the older one
// chosen comes back as its own backup file, byte for byte. A cancelled list writes nothing.
TEST_F(StoredParametersTest, ListsTheSensorsImagesAndWritesTheChosenOneIntoABackupFile) {
    StartApp();
    const std::string first = ReadOut("first.dat");
    std::array<std::uint16_t, 4096> changed = sensor->eeprom();
    for (std::size_t i = 0; i < changed.size(); i += 7) changed[i] ^= 0x5A5A;
    sensor->setEeprom(changed);
    const std::string second = ReadOut("second.dat");
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second);

    testseam::QueueChoice(1);
    testseam::QueueFileSelect(2, PathIn("exported.dat"));
    Commit(FWUDP, FWUDP_STORED);
    auto popups = testseam::TakePopups();
    ASSERT_EQ(popups.size(), 2u);
    EXPECT_EQ(popups[0].kind, "list");
    EXPECT_EQ(Lines(popups[0].text)
                  .front()
                  .rfind("Stored parameters of sensor SN " + std::string(kSerial), 0),
              0u)
        << popups[0].text;
    const std::vector<std::string> listed = ImageLines(popups[0].text);
    ASSERT_EQ(listed.size(), 2u) << popups[0].text;
    EXPECT_TRUE(EndsWith(listed[0], kDot + std::string("second.dat"))) << listed[0];
    EXPECT_TRUE(EndsWith(listed[1], kDot + std::string("first.dat"))) << listed[1];
    for (const std::string& line : listed) {
        EXPECT_TRUE(Contains(line, " UTC" + std::string(kDot) + "read-out" + kDot + "image "))
            << line;
        EXPECT_TRUE(Contains(line, kDot + std::string("SN ") + kSerial + kDot)) << line;
    }
    EXPECT_EQ(popups[1].kind, "file");
    EXPECT_EQ(ReadFile(PathIn("exported.dat")), first);
    EXPECT_TRUE(Contains(NewLog(), "has been written to Backup File " + PathIn("exported.dat")));

    // Where the pattern finds no serial number, the sensor is known by its line. Cancelled: no
    // file pop-up, no file, nothing in the log.
    ASSERT_EQ(PutSetting(SERIAL_PATTERN_SETTING, "no serial number here"), 0);
    const std::vector<std::string> filesBefore = FilesIn(Dir());
    Commit(FWUDP, FWUDP_STORED);
    popups = testseam::TakePopups();
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].kind, "list");
    EXPECT_FALSE(popups[0].answered);
    EXPECT_EQ(
        Lines(popups[0].text).front().rfind("Stored parameters read on " + DeviceOfPort(1), 0), 0u)
        << popups[0].text;
    EXPECT_EQ(ImageLines(popups[0].text), listed);
    EXPECT_EQ(FilesIn(Dir()), filesBefore);
    EXPECT_EQ(NewLog(), "");
}

// What is said instead of a list: a sensor of which nothing is stored, though another sensor's
// parameters were read on the same line; a store that cannot be opened, with why.
TEST_F(StoredParametersTest, NoListWhereNothingOfTheSensorIsStoredOrTheStoreIsUnusable) {
    sim::Options options;
    options.serialNumber = "00077777";
    StartApp(options);
    StoredImage other;
    other.time = "2026-01-05T09:00:00.000Z";
    other.device = DeviceOfPort(1);
    other.port = 1;
    other.operation = "read-out";
    other.identification = "TESSMARK V4.0 SN:00012345 FW:2.20";
    other.serial = kSerial;
    other.backupPath = PathIn("other.dat");
    std::string why;
    ASSERT_NE(KeepImage(other, why), 0) << why;
    testseam::TakePopups();
    MarkLog();

    Commit(FWUDP, FWUDP_STORED);
    auto popups = testseam::TakePopups();
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].kind, "message");
    EXPECT_EQ(popups[0].title, "Info!");
    EXPECT_EQ(popups[0].text,
              "No parameters of sensor SN 00077777 are stored yet.\nFrom now on every read-out is "
              "kept in the tool's store.");

    // Not a database where the store should be.
    const std::string store = StorePath(why);
    ASSERT_FALSE(store.empty()) << why;
    CloseStore();
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(store + end);
    WriteFile(store, std::string(4096, 'x'));
    Commit(FWUDP, FWUDP_STORED);
    popups = testseam::TakePopups();
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].kind, "message");
    EXPECT_EQ(popups[0].title, "ATTENTION!");
    EXPECT_TRUE(Contains(popups[0].text, "The tool's store cannot be used: " + store + ": "))
        << popups[0].text;
    EXPECT_EQ(NewLog(), "");
}

}  // namespace
