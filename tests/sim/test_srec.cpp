// Decoding and checking of single S-records, as the simulated boot loader does it.
#include <gtest/gtest.h>

#include "sim/srec.h"

namespace {

using sim::RecordStatus;

TEST(SRecordTest, DecodesEveryKnownTypeAndRejectsBadRecords) {
    struct Case {
        const char* text;
        RecordStatus status;
        char type = 0;
        std::uint32_t address = 0;
        std::vector<std::uint8_t> data = {};
    };
    const Case cases[] = {
        // A well-known example file: header "hello", code, count, termination.
        {"S00F000068656C6C6F202020202000003C",
         RecordStatus::Ok,
         '0',
         0,
         {'h', 'e', 'l', 'l', 'o', ' ', ' ', ' ', ' ', ' ', 0, 0}},
        {"S111003848656C6C6F20776F726C642E0A0042",
         RecordStatus::Ok,
         '1',
         0x0038,
         {'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '.', '\n', 0}},
        {"S5030003F9", RecordStatus::Ok, '5', 0x0003, {}},
        {"S9030000FC", RecordStatus::Ok, '9', 0x0000, {}},
        // 3- and 4-byte addresses; lower-case hex is read too.
        {"S2060100A0BEEFAB", RecordStatus::Ok, '2', 0x0100A0, {0xBE, 0xEF}},
        {"S307000000a4112221", RecordStatus::Ok, '3', 0x0000A4, {0x11, 0x22}},
        {"S70500A400A4B2", RecordStatus::Ok, '7', 0x00A400A4, {}},
        {"S80401234592", RecordStatus::Ok, '8', 0x012345, {}},
        {"S604000010EB", RecordStatus::Ok, '6', 0x000010, {}},
        // One fault each.
        {"S9030000FD", RecordStatus::BadChecksum},
        {"S111003848656C6C6F20776F726C642E0A0043", RecordStatus::BadChecksum},
        {"S9030G00FC", RecordStatus::BadHex},
        {"S4030000FC", RecordStatus::BadType},
        {"S0020000", RecordStatus::BadCount},  // no room for the 2-byte address and checksum
        {"S9030000FC00", RecordStatus::BadCount},
        {"X9030000FC", RecordStatus::BadHex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::SRecord rec;
        ASSERT_EQ(sim::decodeRecord(c.text, rec), c.status);
        if (c.status != RecordStatus::Ok)
            continue;
        EXPECT_EQ(rec.type, c.type);
        EXPECT_EQ(rec.address, c.address);
        EXPECT_EQ(rec.data, c.data);
    }
}

TEST(SRecordTest, LengthFollowsFromTheCountField) {
    EXPECT_EQ(sim::recordLength("S111"), 4u + 2 * 0x11);
    EXPECT_EQ(sim::recordLength("S9FF"), 4u + 2 * 0xFF);
    EXPECT_FALSE(sim::recordLength("S4FF"));  // unknown type
    EXPECT_FALSE(sim::recordLength("S1G0"));
    EXPECT_FALSE(sim::recordLength("S1"));
}

TEST(SRecordTest, VersionComesFromTheHeaderText) {
    // S0 records with the texts "TESSMARK FW 2.11" and "fw_3.0.1.s19" and "hello".
    const std::string v211 = "S0130000544553534D41524B20465720322E3131E3";
    const std::string v301 = "S00F000066775F332E302E312E733139B9";
    const std::string hello = "S00F000068656C6C6F202020202000003C";
    const std::string data = "S111003848656C6C6F20776F726C642E0A0042";
    struct Case {
        std::vector<std::string> records;
        std::string version;
    };
    const Case cases[] = {
        {{v211, data}, "2.11"}, {{v301}, "3.0.1"}, {{hello, data}, ""}, {{data}, ""}, {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::headerVersion(c.records), c.version)
            << (c.records.empty() ? "" : c.records[0]);
    }
}

}  // namespace
