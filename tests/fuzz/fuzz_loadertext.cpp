// Fuzz target: the boot loader's text as the S-record download takes it (sensor/download.h):
// received through the serial line's input queue in XON/XOFF mode (platform/serial_input.h), read
// a pass at a time (at most LOADER_CHUNK_CHARS - 1 characters, stopping after a zero byte, as
// TakeLoaderText reads), cut at the zero byte (LoaderPassText), appended to the transcript
// (LoaderText) and searched for the banner, the success and the error phrase after every pass.
//
// The input is the loader's bytes and how they arrive: pieces of any size, and between them any
// number of passes (a pass with nothing waiting takes nothing).
//
// Asserts:
//  - the pass texts, joined, are the loader's bytes without XON, XOFF and zero bytes: nothing is
//    lost, reordered or taken twice, however the bytes were cut;
//  - after every pass the transcript is the newest LoaderText::kCapacity characters of that text,
//    and each phrase is found exactly when it lies within them: a phrase is seen at the pass
//    where it is complete, whatever the reads split it into.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/serial_input.h"
#include "sensor/download.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A stream that holds the phrases now and then, pieces of them and bytes around them.
std::string LoaderBytes(fuzz::Input& in) {
    static constexpr std::string_view kPieces[] = {
        LOADER_BANNER, LOADER_SUCCESS, LOADER_ERROR,
        "\r\n",        "Error # 0",    "Application started",
        "\x11",        "\x13",         std::string_view("\0", 1)};
    std::string bytes;
    const std::size_t parts = in.Byte() % 32;
    for (std::size_t i = 0; i < parts && !in.Empty(); ++i) {
        const std::uint8_t pick = in.Byte();
        if (pick < 128)
            bytes += kPieces[pick % std::size(kPieces)];
        else
            bytes += in.Take(pick % 64);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string loader = LoaderBytes(in);
    std::string want;
    for (const char c : loader) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte != SERIAL_XON && byte != SERIAL_XOFF && byte != 0)
            want += c;
    }

    SerialInput queue;
    bool stopped = false;
    LoaderText transcript;
    transcript.Clear();
    std::array<std::uint8_t, LOADER_CHUNK_CHARS> chunk{};
    std::string taken;
    std::size_t sent = 0;

    const auto pass = [&] {
        if (queue.size() == 0)
            return;
        const std::size_t count = std::min(queue.size(), LOADER_CHUNK_CHARS - 1);
        const std::size_t got = queue.Read(chunk.data(), count, 0);
        FUZZ_CHECK(got >= 1 && got <= count);
        const std::string_view text = LoaderPassText(std::span(chunk).first(got));
        FUZZ_CHECK(text.find('\0') == std::string_view::npos);
        // A zero byte ends a read, and only a zero byte cuts a text short.
        FUZZ_CHECK(text.size() == got || (text.size() + 1 == got && chunk[got - 1] == 0));
        taken += text;
        transcript.Append(text);
        chunk.fill(0);

        const std::string_view window = std::string_view(taken).substr(
            taken.size() - std::min(taken.size(), LoaderText::kCapacity));
        FUZZ_CHECK(transcript.text() == window);
        for (const std::string_view phrase :
             {std::string_view(LOADER_BANNER), std::string_view(LOADER_SUCCESS),
              std::string_view(LOADER_ERROR)}) {
            FUZZ_CHECK(transcript.Contains(phrase) ==
                       (window.find(phrase) != std::string_view::npos));
        }
    };

    while (sent < loader.size() || !in.Empty()) {
        const std::uint8_t step = in.Byte();
        const std::size_t length = step % 4 == 0 ? in.Word() % 2048 : step % 24;
        const std::size_t piece = std::min(length, loader.size() - sent);
        queue.Receive(reinterpret_cast<const std::uint8_t*>(loader.data()) + sent, piece, true,
                      stopped);
        sent += piece;
        for (int passes = in.Byte() % 4; passes > 0; --passes) pass();
        if (in.Empty() && sent < loader.size()) {
            // The rest arrives in one go.
            queue.Receive(reinterpret_cast<const std::uint8_t*>(loader.data()) + sent,
                          loader.size() - sent, true, stopped);
            sent = loader.size();
        }
    }
    while (queue.size() > 0) pass();
    FUZZ_CHECK(taken == want);
    return 0;
}
