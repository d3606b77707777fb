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
    // The count byte covers address, data and checksum; the checksum is the complement of the low
    // byte of the sum of count, address and data. S9030000FC counts 3 bytes, two of address and
    // one of checksum, and 03 + 00 + 00 = 03, whose complement is FC. A new sound row must be
    // worked out the same way.
    const Case cases[] = {
        // A well-known example file: header "hello", code, count, termination.
        {.text = "S00F000068656C6C6F202020202000003C",
         .status = RecordStatus::Ok,
         .type = '0',
         .address = 0,
         .data = {'h', 'e', 'l', 'l', 'o', ' ', ' ', ' ', ' ', ' ', 0, 0}},
        {.text = "S111003848656C6C6F20776F726C642E0A0042",
         .status = RecordStatus::Ok,
         .type = '1',
         .address = 0x0038,
         .data = {'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '.', '\n', 0}},
        {.text = "S5030003F9",
         .status = RecordStatus::Ok,
         .type = '5',
         .address = 0x0003,
         .data = {}},
        {.text = "S9030000FC",
         .status = RecordStatus::Ok,
         .type = '9',
         .address = 0x0000,
         .data = {}},
        // 3- and 4-byte addresses; lower-case hex is read too.
        {.text = "S2060100A0BEEFAB",
         .status = RecordStatus::Ok,
         .type = '2',
         .address = 0x0100A0,
         .data = {0xBE, 0xEF}},
        {.text = "S307000000a4112221",
         .status = RecordStatus::Ok,
         .type = '3',
         .address = 0x0000A4,
         .data = {0x11, 0x22}},
        {.text = "S70500A400A4B2",
         .status = RecordStatus::Ok,
         .type = '7',
         .address = 0x00A400A4,
         .data = {}},
        {.text = "S80401234592",
         .status = RecordStatus::Ok,
         .type = '8',
         .address = 0x012345,
         .data = {}},
        {.text = "S604000010EB",
         .status = RecordStatus::Ok,
         .type = '6',
         .address = 0x000010,
         .data = {}},
        // One fault each.
        {.text = "S9030000FD", .status = RecordStatus::BadChecksum},
        {.text = "S111003848656C6C6F20776F726C642E0A0043", .status = RecordStatus::BadChecksum},
        {.text = "S9030G00FC", .status = RecordStatus::BadHex},
        {.text = "S4030000FC", .status = RecordStatus::BadType},
        {.text = "S0020000",
         .status = RecordStatus::BadCount},  // no room for the 2-byte address and checksum
        {.text = "S9030000FC00", .status = RecordStatus::BadCount},
        {.text = "X9030000FC", .status = RecordStatus::BadHex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::SRecord rec;
        // A wrong status ends the whole test here, since the fields compared below mean nothing
        // unless the record decoded as expected.
        ASSERT_EQ(sim::decodeRecord(c.text, rec), c.status);
        if (c.status != RecordStatus::Ok)
            continue;
        EXPECT_EQ(rec.type, c.type);
        EXPECT_EQ(rec.address, c.address);
        EXPECT_EQ(rec.data, c.data);
    }
}

TEST(SRecordTest, LengthFollowsFromTheCountField) {
    // The four characters are the S, the type and two count digits, and each counted byte adds two
    // more. S111 gives 4 + 2 * 17 = 38, the full length of the S1 record used in this file, so the
    // length is known from the prefix alone.
    EXPECT_EQ(sim::recordLength("S111"), 4u + 2 * 0x11);
    EXPECT_EQ(sim::recordLength("S9FF"), 4u + 2 * 0xFF);
    EXPECT_FALSE(sim::recordLength("S4FF"));  // unknown type
    EXPECT_FALSE(sim::recordLength("S1G0"));
    EXPECT_FALSE(sim::recordLength("S1"));
}

TEST(SRecordTest, VersionComesFromTheHeaderText) {
    // S0 records with the texts "TESSMARK FW 2.11" and "fw_3.0.1.s19" and "hello".
    const std::string v211 = "S0130000544553534D41524B20465720322E3131E3";
    // The expected version is 3.0.1, so the dot and the s19 that follow it must not be taken in.
    const std::string v301 = "S00F000066775F332E302E312E733139B9";
    const std::string hello = "S00F000068656C6C6F202020202000003C";
    const std::string data = "S111003848656C6C6F20776F726C642E0A0042";
    struct Case {
        std::vector<std::string> records;
        std::string version;
    };
    // An empty version stands for none found: a header without a number, a first record that is no
    // header, or no records at all.
    const Case cases[] = {
        {.records = {v211, data}, .version = "2.11"},
        {.records = {v301}, .version = "3.0.1"},
        {.records = {hello, data}, .version = ""},
        {.records = {data}, .version = ""},
        {.records = {}, .version = ""},
    };
    for (const Case& c : cases) {
        // The message takes the first record only when there is one, since indexing the empty list
        // of the last row would be undefined.
        EXPECT_EQ(sim::headerVersion(c.records), c.version)
            << (c.records.empty() ? "" : c.records[0]);
    }
}

}  // namespace
