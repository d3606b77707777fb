// Fuzz target: the sensor's identification (sensor/link.h) and the serial number taken from it
// (SerialInIdentification, sensor/unfinished.h, with the default pattern of its setting).
//
// The input is what a sensor sent in answer to CMD_IDENTIFY. It goes into a serial line's input
// queue (platform/serial_input.h, as the line in sensor mode queues it); the identification takes
// it as IdentifySensor does: only a count of 36, 48 or 72 waiting bytes is an identification, read
// with terminator 0, and the text is what comes before the first zero byte (IdentificationText).
// The whole input is also given to SerialInIdentification as it stands, as a damaged record or
// store could hand it over.
//
// Asserts:
//  - IsIdentificationLength holds for 36, 48 and 72 only; the text is the input up to its first
//    zero byte, within the count, and never longer than IDENTIFICATION_MAX_CHARS;
//  - the serial number equals that of a reader written here from the default pattern's meaning:
//    the characters after the first "SN:" that is followed by one, up to the first byte 0x00 to
//    0x20, none where such a number runs to the very end of a text of 36, 48 or 72 bytes, none for
//    a text longer than any identification;
//  - the text goes into the service record as valid JSON (JsonString read back by FlatJsonFields).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/serial_input.h"
#include "platform/ui.h"
#include "sensor/link.h"
#include "sensor/record.h"
#include "sensor/unfinished.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/scratch_dir.h"

namespace {

bool SerialCharacter(char c) {
    // [^\x00-\x20] over char, which is signed here: bytes from 0x80 on are serial characters.
    return !(c >= 0 && c <= 0x20);
}

std::string ReferenceSerial(std::string_view text) {
    if (text.size() > IDENTIFICATION_MAX_CHARS)
        return "";
    for (std::size_t at = 0; at + 3 < text.size(); ++at) {
        if (text.substr(at, 3) != "SN:" || !SerialCharacter(text[at + 3]))
            continue;
        std::size_t end = at + 3;
        while (end < text.size() && SerialCharacter(text[end])) ++end;
        const bool fullLength = text.size() == 36 || text.size() == 48 || text.size() == 72;
        if (end == text.size() && fullLength)
            return "";
        return std::string(text.substr(at + 3, end - at - 3));
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The settings go to a folder of this run's own: the default pattern is in force.
    static const tmtest::ScratchDir dir("tm-fuzz-identification");
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    InitConsoleInterface(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    SerialInput queue;
    bool stopped = false;
    queue.Receive(data, size, false, stopped);
    const auto waiting = static_cast<std::int32_t>(queue.size());
    FUZZ_CHECK(IsIdentificationLength(waiting) == (size == 36 || size == 48 || size == 72));
    std::string text;
    if (IsIdentificationLength(waiting)) {
        std::array<std::uint8_t, 1024> buffer{};
        const std::size_t got = queue.Read(buffer.data(), static_cast<std::size_t>(waiting), 0);
        text = IdentificationText(std::span(buffer).first(got));
        FUZZ_CHECK(text == input.substr(0, input.find('\0')));
        FUZZ_CHECK(text.size() <= IDENTIFICATION_MAX_CHARS);
        // The rest after a zero byte stays queued for the next flush.
        FUZZ_CHECK(got + queue.size() == size);
    }

    FUZZ_CHECK(SerialInIdentification(text) == ReferenceSerial(text));
    const std::string whole(input);
    FUZZ_CHECK(SerialInIdentification(whole) == ReferenceSerial(whole));

    std::map<std::string, std::string> fields;
    FUZZ_CHECK(FlatJsonFields("{\"identificationBefore\":" + JsonString(text) + "}", fields));
    FUZZ_CHECK(fields.count("identificationBefore") == 1);
    return 0;
}
