#include "sensor/unfinished.h"

#include <memory>
#include <vector>

#include "com232/com232.h"
#include "platform/paths.h"
#include "platform/pattern.h"
#include "platform/settings.h"
#include "sensor/link.h"
#include "sensor/operator.h"

namespace {

// The pattern in force, and whether the log has been told it cannot be used: it is not a pattern,
// or its search on an identification took more work than any sensible pattern needs.
std::string PatternText;
std::unique_ptr<UserPattern> Pattern;
bool PatternRefusalTold = false;

void TellPatternRefused(const std::string& why) {
    if (PatternRefusalTold)
        return;
    AppendStatusLog("\nThe setting " + std::string(SERIAL_PATTERN_SETTING) + " (" + PatternText +
                    ") " + why + ". No serial number can be read.\n");
    PatternRefusalTold = true;
}

const UserPattern* SerialPattern() {
    const std::string text = GetSetting(SERIAL_PATTERN_SETTING, SERIAL_PATTERN_DEFAULT);
    if (!Pattern || text != PatternText) {
        PatternText = text;
        Pattern = std::make_unique<UserPattern>(text);
        PatternRefusalTold = false;
    }
    if (!Pattern->error().empty()) {
        TellPatternRefused("is not a pattern: " + Pattern->error());
        return nullptr;
    }
    return Pattern.get();
}

std::string FileName(const std::string& path) {
    return PathFromText(path).filename().string();
}

}  // namespace

std::string SerialInIdentification(const std::string& identification) {
    const UserPattern* pattern = SerialPattern();
    // No sensor sends more. A longer text (from a damaged record or store) is not run through the
    // pattern: the work of a search grows with the text.
    if (pattern == nullptr || identification.empty() ||
        identification.size() > IDENTIFICATION_MAX_CHARS)
        return "";
    std::vector<UserPattern::Span> spans;
    switch (pattern->Find(identification, spans)) {
        case UserPattern::Search::Found:
            break;
        case UserPattern::Search::NotFound:
            return "";
        case UserPattern::Search::TooMuchWork:
            // A pattern that backtracks without end (such as "(.|.)*!") would hold the port for
            // hours: its search ends at the bound and finds nothing.
            TellPatternRefused(
                "takes too long on the identification: it tries too many ways "
                "to match");
            return "";
    }
    const UserPattern::Span& found = spans.size() > 1 && spans[1].matched ? spans[1] : spans[0];
    // A serial number that runs to the very end of a text of full length may have been cut by
    // that length: two sensors would then look alike. Such a number counts as none.
    const std::size_t size = identification.size();
    if (found.start + found.length == size && (size == 36 || size == 48 || size == 72))
        return "";
    return identification.substr(found.start, found.length);
}

std::string ShownTime(const std::string& iso) {
    // "2026-12-17T08:15:02.431Z" as the technician reads it: "2026-12-17 08:15:02 UTC".
    if (iso.size() < 19 || iso[10] != 'T')
        return iso;
    return iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
}

std::string UnfinishedUpdateName(const StoredUpdate& update) {
    std::string name = "the unfinished firmware update of " + ShownTime(update.began) +
                       " on port " + std::to_string(update.port);
    if (!update.device.empty())
        name += " (" + update.device + ")";
    name +=
        update.serial.empty() ? ", sensor without serial number" : ", sensor SN " + update.serial;
    name += ", job " + FileName(update.job.path);
    return name + " (cut short in its " + StageName(ResumeStage(update)) + " stage)";
}

std::string HowToFinish(const StoredUpdate& update) {
    // tessmark knows a device by its path; a number it may give another line.
    const std::string port = update.device.empty() ? std::to_string(update.port) : update.device;
    std::string text =
        "Finish it: ARM in the window and answer \"Finish it\", or tessmark "
        "resume --port " +
        port + ". Give it up: ARM and \"Abandon it\", or tessmark update --port " + port +
        " --job JOB --abandon-unfinished.";
    if (update.image != 0)
        text += " Its parameters are kept in the tool's store (image " +
                std::to_string(update.image) + ").";
    return text;
}

void NoteUnfinishedUpdate(int port, const std::string& identification) {
    std::string why;
    if (!OpenStore(why)) {
        AppendStatusLog(std::string(STORE_NOT_USABLE) + why + "\n");
        return;
    }
    const std::optional<StoredUpdate> found =
        OpenUpdateFor(DeviceOfPort(port), port, SerialInIdentification(identification));
    if (found) {
        std::string text = UnfinishedUpdateName(*found);
        text[0] = 'T';
        AppendStatusLog("\nATTENTION! " + text + " did not end. " + HowToFinish(*found) + "\n");
    }
}
