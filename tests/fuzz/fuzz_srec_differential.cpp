// Fuzz target, differential: the record-file check (CheckSrecText, sensor/srecheck.h) against the
// sender (RecordLinesToSend, the lines DownloadSrecFile hands to the boot loader one by one, back
// to back without line ends). Both read the same bytes; they must agree on what a line is.
//
// The input is a record file: as it stands, or (when its first byte is 0x01) built from the input
// as records with sound checksums (type, address and data from the input) joined by line ends of
// every kind (LF, CR, CR LF, several), with now and then one byte damaged, so that files the check
// passes are common.
//
// Asserts:
//  - the sender sends, in order, exactly the non-empty lines the check numbered and read, as views
//    of the file's own bytes; none holds a line end, and together they are the file without its
//    line ends: nothing is lost, added or sent twice;
//  - a file the check passes sends only records that pass the record rules on their own, at least
//    one data record, and its termination record last, and the stream the loader gets (the lines
//    back to back) falls apart by the count fields into exactly the lines sent;
//  - a file the check refuses names a line that holds what the check found: a faulty record, a
//    record after the end, or a count record that does not match.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/download.h"
#include "sensor/srecheck.h"
#include "tests/download/srec_writer.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string BuiltFile(fuzz::Input& in) {
    static constexpr std::string_view kLineEnds[] = {"\n",     "\r\n", "\r", "\n\n",
                                                     "\r\r\n", "\n\r", ""};
    static constexpr int kAddressBytes[] = {2, 2, 3, 4, 2, 3, 4, 3, 2};
    static constexpr int kTypes[] = {0, 1, 2, 3, 5, 6, 7, 8, 9};
    std::string text;
    std::uint32_t dataRecords = 0;
    const int records = 1 + in.Byte() % 24;
    for (int r = 0; r < records && !in.Empty(); ++r) {
        const int pick = in.Byte() % 9;
        const int type = kTypes[pick];
        std::uint32_t address = in.Word();
        if (type == 5 || type == 6)
            address = in.Byte() % 4 == 0 ? address : dataRecords;  // mostly a count that matches
        std::vector<std::uint8_t> bytes;
        const std::size_t length = type >= 5 ? 0 : in.Byte() % 40;
        for (std::size_t i = 0; i < length; ++i) bytes.push_back(in.Byte());
        std::string record = srec::Record(type, address, kAddressBytes[pick], bytes);
        if (in.Byte() % 16 == 0)
            record[in.Byte() % record.size()] = static_cast<char>(in.Byte());
        if (type >= 1 && type <= 3)
            ++dataRecords;
        text += record;
        text += kLineEnds[in.Byte() % std::size(kLineEnds)];
    }
    return text;
}

// Splits what the loader gets (records back to back) by the count fields, as a loader reads it.
std::vector<std::string_view> SplitStream(std::string_view stream) {
    std::vector<std::string_view> records;
    std::size_t at = 0;
    while (at + 4 <= stream.size()) {
        const unsigned count =
            static_cast<unsigned>(std::stoul(std::string(stream.substr(at + 2, 2)), nullptr, 16));
        const std::size_t length = 4 + 2 * static_cast<std::size_t>(count);
        records.push_back(stream.substr(at, length));
        at += length;
    }
    FUZZ_CHECK(at == stream.size());
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::string text;
    if (size > 0 && data[0] == 0x01) {
        in.Byte();
        text = BuiltFile(in);
    } else {
        text.assign(reinterpret_cast<const char*>(data), size);
    }

    // The check's view: every line with its number.
    std::vector<std::pair<int, std::string_view>> checked;
    ForEachSrecLine(text, [&](int number, std::string_view line) {
        checked.emplace_back(number, line);
        return true;
    });
    const std::vector<std::string_view> sent = RecordLinesToSend(text);

    std::size_t k = 0;
    std::string joined;
    for (const auto& [number, line] : checked) {
        if (line.empty())
            continue;
        FUZZ_CHECK(k < sent.size());
        FUZZ_CHECK(sent[k].data() == line.data() && sent[k].size() == line.size());
        ++k;
    }
    FUZZ_CHECK(k == sent.size());
    for (const std::string_view line : sent) {
        FUZZ_CHECK(!line.empty());
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
        FUZZ_CHECK(line.data() >= text.data() &&
                   line.data() + line.size() <= text.data() + text.size());
        joined += line;
    }
    std::string withoutLineEnds;
    for (const char c : text) {
        if (c != '\r' && c != '\n')
            withoutLineEnds += c;
    }
    FUZZ_CHECK(joined == withoutLineEnds);

    const SrecCheck check = CheckSrecText(text);
    if (check.ok) {
        FUZZ_CHECK(!sent.empty());
        int dataRecords = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            FUZZ_CHECK(SrecRecordFault(sent[i]).empty());
            const char type = sent[i][1];
            FUZZ_CHECK((type >= '7') == (i + 1 == sent.size()));
            if (type >= '1' && type <= '3')
                ++dataRecords;
        }
        FUZZ_CHECK(dataRecords > 0);
        FUZZ_CHECK(SplitStream(joined) == sent);
    } else if (check.line > 0) {
        FUZZ_CHECK(static_cast<std::size_t>(check.line) <= checked.size());
        const std::string_view line = checked[static_cast<std::size_t>(check.line) - 1].second;
        FUZZ_CHECK(!line.empty());
        const bool faulty = !SrecRecordFault(line).empty();
        const bool afterEnd = check.reason.starts_with("record after the termination record");
        const bool badCount = check.reason.starts_with("count record says");
        FUZZ_CHECK(faulty || afterEnd || badCount);
        FUZZ_CHECK(afterEnd || faulty == (check.reason == SrecRecordFault(line)));
    }
    return 0;
}
