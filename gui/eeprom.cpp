/*
 * Reads the sensor's EEPROM into a text backup file, and writes such a file back to the pages
 * named by the job's PageTable. Both ways go through EepromImage and exchange one frame and one
 * reply at a time over the port. LinkOk carries the state: it is set to 1 before the first frame,
 * a failed exchange or file problem takes it away, and the commands read their result from it
 * afterwards. BackupPath must be chosen before ReadEEPROM or SaveEEPROM runs, since both take
 * their file from it.
 */
#include "gui/eeprom.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "com232/com232.h"
#include "gui/job.h"
#include "gui/jobfile.h"
#include "gui/link.h"
#include "gui/panels.h"
#include "gui/record.h"
#include "inifile/diskfile.h"
#include "inifile/inifile.h"
#include "platform/serial.h"
#include "platform/timer.h"
#include "platform/ui.h"

namespace fs = std::filesystem;

// Shared by the read-out and the restore, and filled by SelectBackupFile. StoreBackupFile refuses
// an empty path, but only after the whole read-out, so the choice has to come first.
std::string BackupPath;

namespace {

// A backup is about 45 kB; anything far larger is not one, and is not read into memory whole.
constexpr std::uintmax_t BACKUP_MAX_FILE_BYTES = 1 << 20;

constexpr char READ_START_TEXT[] = "\nEEPROM data will be read from sensor.\n";
constexpr char READ_SUCCESS_TEXT[] = " \nSuccess! \nBackup File has been created! \n";
constexpr char READ_FAILURE_TEXT[] = " \nFailure! \nNo Backup File has been created! \n";
// This text and READ_REFUSED_TEXT belong to a read-out that does not start: this one when no file
// was chosen, the other when the operator did not confirm replacing an existing file.
constexpr char READ_NO_FILE_TEXT[] =
    "\nATTENTION! \nNo EEPROM Backup file was choosen! \nEEPROM Backup will not be done! \n";
constexpr char READ_REFUSED_TEXT[] =
    " \nFailure! \nNo Backup File has been created! \nEEPROM Backup will not be done! \n";
constexpr char RESTORE_START_TEXT[] = "\nEEPROM data will be send to sensor.\n";
constexpr char RESTORE_SUCCESS_TEXT[] = " \nSuccess! \nBackup File has been saved to EEPROM!\n";
constexpr char RESTORE_FAILURE_TEXT[] = " \nFailure! \nBackup File has not been saved to EEPROM!\n";
constexpr char RESTORE_NO_FILE_TEXT[] =
    "\nATTENTION! \nNo existing EEPROM Backup file was choosen! \nEEPROM Saving will not be done! "
    "\n";

int Port() {
    return SensorLink.portNumber;
}

void ShowBackupPath() {
    SetCtrlVal(FWUDP, FWUDP_BACKUPPATH, BackupPath);
}

// A token from a damaged file may hold anything; the log shows a short, printable form of it.
std::string Printable(const std::string& token) {
    // The limit counts bytes of the token, and a longer one gets dots behind its first 20. A byte
    // outside 0x20 to 0x7E becomes a question mark, so a two-byte UTF-8 letter shows as two of
    // them.
    constexpr std::size_t kShown = 20;
    std::string shown;
    for (std::size_t i = 0; i < token.size() && i < kShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(token[i]);
        shown += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    if (token.size() > kShown)
        shown += "...";
    return shown;
}

std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

// What the operator reads when a backup file cannot be written or loaded.
void ReportBackupProblem(const std::string& action, const std::string& why) {
    AppendStatusLog("\nBackup File " + BackupPath + " " + action + ": " + why + ".\n");
}

void ReportLoadFailure(const std::string& why) {
    ReportBackupProblem("cannot be used", why);
    // SaveEEPROMCommand takes its result from LinkOk, so a bad file must clear it although the
    // link was not used. Clearing UpdateGo keeps an update from going on without its parameters.
    LinkOk = 0;
    UpdateGo = 0;
    AppendStatusLog(RESTORE_FAILURE_TEXT);
}

// Reads one frame's reply for the read-out: waits, processing events, until 36 bytes are waiting
// or the time-out has passed, then takes every waiting byte. True when the reply is good.
bool ReadChunkReply() {
    // The reply has to be collected before DecodeReply can fill ReplyWords, and the header and
    // command words are looked at after that.
    const int got = AwaitReply(READ_REPLY_TIMEOUT_S, true);
    DecodeReply();
    const bool headerOk = ReplyWords[0] == REPLY_HEADER || ReplyWords[0] == FRAME_HEADER;
    // One count says how much was waiting and the other how much was read; both must be exactly
    // one frame, so a short reply and one with extra bytes are refused alike. The command word
    // must also match, which keeps a reply to another command out of the image.
    return BytesWaiting == static_cast<std::int32_t>(FRAME_BYTES) &&
           got == static_cast<int>(FRAME_BYTES) && headerOk && ReplyWords[1] == CMD_READ_CELLS;
}

// Sends the frame in the transmit buffer and checks its echo; true when it was good.
bool SendWriteFrame() {
    // FrameWords counts 16-bit words while ComWrt counts bytes, hence the factor 2.
    // BuildCommandFrame must have run just before, since the frame is taken from the shared
    // transmit buffer.
    const int written = ComWrt(Port(), TransmitBuffer, 2 * FrameWords);
    if (written != 2 * FrameWords) {
        // The sensor did not get the whole frame, so whatever it answers cannot count; waiting for
        // that answer would only add a second failure report.
        ReportLinkFailure();
        return false;
    }
    AwaitEchoReply(12);
    return LinkOk == 1;
}

void WaitProcessingEvents(double seconds) {
    // Elapsed time is measured from this fixed start, so time spent handling events counts towards
    // the wait. A wait of 0 or less returns without a pass.
    const double start = Timer();
    for (double elapsed = 0; elapsed < seconds; elapsed = Timer() - start) {
        ProcessSystemEvents();
        NapBriefly(seconds - elapsed);
    }
}

}  // namespace

// The callers read the result as follows: 0 or less is no file, 1 is an existing file, and another
// positive value is a new name. The path goes straight into BackupPath.
int SelectBackupFile() {
    return FileSelectPopup("", BACKUP_DEFAULT_NAME, "*.dat", "Select EEPROM Backup File ", 0, 0, 0,
                           1, 1, BackupPath);
}

// Lays the image out with one page per column, so a line holds the cells with the same offset in
// each page. The third field of the fourth line is cells[2 * PAGE_CELLS + 3]. ParseBackupText
// reverses this, so the two must change together.
std::string FormatBackupText(const EepromCells& cells) {
    std::string text;
    // Room for each field with a tab, plus CR and LF per line. The last field of a line has no
    // tab, so this is one byte per line more than needed and the text need not grow while it is
    // built.
    text.reserve(BACKUP_LINES * BACKUP_COLUMNS * (BACKUP_FIELD_WIDTH + 1) + 2 * BACKUP_LINES);
    char field[BACKUP_FIELD_WIDTH + 1];
    for (std::size_t line = 0; line < BACKUP_LINES; ++line) {
        for (std::size_t page = 0; page < BACKUP_COLUMNS; ++page) {
            if (page > 0)
                text += '\t';
            // The width comes from the argument, and shorter numbers are filled with blanks on the
            // left. The buffer has one byte more for the terminator; 65535 takes five digits, so a
            // narrower field would cut large values.
            std::snprintf(field, sizeof field, "%*u", BACKUP_FIELD_WIDTH,
                          static_cast<unsigned>(cells[PAGE_CELLS * page + line]));
            text += field;
        }
        text += "\r\n";
    }
    return text;
}

bool ParseBackupText(const std::string& text, EepromCells& cells, std::string& why) {
    // Values are gathered here and copied to cells only when the whole text has proved good. On
    // false the caller's cells are untouched and why holds the reason.
    EepromCells parsed{};
    std::size_t valueLines = 0;
    std::size_t lineNumber = 0;
    std::size_t pos = 0;
    // An editor may have put a byte-order mark in front.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos = 3;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a line feed ends at the end of the text; pos then moves past the
        // size and the loop stops.
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        const std::string where = "line " + std::to_string(lineNumber);

        std::size_t column = 0;
        std::size_t i = 0;
        while (i < line.size()) {
            // The carriage return counts as a blank, so files with CR LF and with plain LF line
            // ends read the same.
            if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
            const std::string token = line.substr(i, j - i);
            i = j;
            unsigned long value = 0;
            // Signs, points and hexadecimal letters are refused, as only digits pass. The limit is
            // tested after each digit, so value is at most 65535 before a step and 655359 after
            // it, and a very long number cannot overflow. "65536" fails on its last digit.
            for (char c : token) {
                if (c < '0' || c > '9') {
                    why = where + " holds \"" + Printable(token) + "\", which is not a number";
                    return false;
                }
                value = value * 10 + static_cast<unsigned long>(c - '0');
                if (value > 65535) {
                    why = where + " holds " + Printable(token) + ", which is above 65535";
                    return false;
                }
            }
            // The test sits at a value and not at the start of a line, so blank lines after the
            // last full one are accepted.
            if (valueLines >= BACKUP_LINES) {
                why = where + " holds values beyond the 4096 of a backup";
                return false;
            }
            // Surplus values are counted but not stored, because column 16 would lie beyond the
            // image. The count is still needed: a line with 17 values is reported as such below.
            if (column < BACKUP_COLUMNS)
                parsed[PAGE_CELLS * column + valueLines] = static_cast<std::uint16_t>(value);
            ++column;
        }
        if (column == 0)
            continue;  // a blank line
        if (column != BACKUP_COLUMNS) {
            why = where + " holds " + std::to_string(column) + " values, 16 expected";
            return false;
        }
        // Only complete lines are counted, so this number is also the offset within each page for
        // the next line. Blank lines raise lineNumber alone, which keeps the messages in step with
        // what an editor shows.
        ++valueLines;
    }
    // Too many lines were refused above, so only too few can be left. With 255 lines the message
    // speaks of 255 * 16 = 4080 values.
    if (valueLines < BACKUP_LINES) {
        why = "it holds " + std::to_string(valueLines * BACKUP_COLUMNS) + " values, 4096 expected";
        return false;
    }
    cells = parsed;
    return true;
}

bool StoreBackupFile(std::string& why) {
    if (BackupPath.empty()) {
        why = "no file name";
        return false;
    }
    const fs::path target = PathFromText(BackupPath);
    std::error_code ec;
    // With an error code passed in, a failed query throws nothing and counts as "no directory";
    // the write below then reports the real reason.
    if (fs::is_directory(target, ec)) {
        why = "a directory of that name is in the way";
        return false;
    }
    int error = 0;
    const int result = ReplaceFileContent(target, FormatBackupText(EepromImage),
                                          TempNaming::Unpredictable, &error);
    if (result == kIniOk)
        return true;
    // The system's reason is the most exact one and comes first. The writer's own codes are put
    // into words when it left error at 0.
    if (error != 0)
        why = ErrorText(error);
    else if (result == kIniNotWritable)
        why = "it is not a regular file";
    else if (result == kIniNoTempName)
        why = "no free name for a temporary file beside it";
    else
        why = "error code " + std::to_string(result);
    return false;
}

bool LoadBackupFile(std::string& why) {
    const fs::path path = PathFromText(BackupPath);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        why = "the file does not exist";
        return false;
    }
    if (!fs::is_regular_file(status)) {
        why = "it is not a file";
        return false;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    // If the size cannot be learned, this test is passed over. ReadSmallFile gets the same limit,
    // so a file that has grown since is refused as well.
    if (!ec && size > BACKUP_MAX_FILE_BYTES) {
        why = "the file is too large for a backup (" + std::to_string(size) + " bytes)";
        return false;
    }
    // Read without blocking on whatever may have taken the file's place since.
    std::string text;
    int error = 0;
    switch (ReadSmallFile(path, BACKUP_MAX_FILE_BYTES, text, &error)) {
        case kIniOk:
            break;
        case kIniTooLarge:
            why = "the file is too large for a backup";
            return false;
        case kIniCannotOpen:
            // Without a system error the thing opened was not a regular file, which can happen
            // when it was exchanged after the check above. With one, control falls through to the
            // general text, where EIO stands in if no reason was given.
            if (error == 0) {
                why = "it is not a file";
                return false;
            }
            [[fallthrough]];
        default:
            why = "the file cannot be read (" + ErrorText(error != 0 ? error : EIO) + ")";
            return false;
    }
    return ParseBackupText(text, EepromImage, why);
}

void ReadEEPROM() {
    ShowBackupPath();
    AppendStatusLog(READ_START_TEXT);
    // Bytes left over from an earlier exchange would count towards the first reply, which must be
    // exactly one frame long.
    FlushInQ(Port());
    FlushOutQ(Port());
    LinkOk = 1;
    CurrentCommand = CMD_READ_CELLS;
    int chunksDone = 0;
    ShowProgress(0, static_cast<int>(READ_CHUNKS));
    for (std::size_t page = 0; page < EEPROM_PAGES && LinkOk == 1; ++page) {
        for (std::size_t chunk = 0; chunk < PAGE_CHUNKS; ++chunk) {
            // The same number is the index in EepromImage and the offset from the sensor's base
            // address. Chunk 2 of page 1 starts at PAGE_CELLS + 2 * CHUNK_CELLS.
            const std::size_t first = PAGE_CELLS * page + CHUNK_CELLS * chunk;
            BuildCommandFrame(CurrentCommand, 0, 0,
                              static_cast<std::uint16_t>(EEPROM_BASE_ADDRESS + first), CHUNK_CELLS);
            ComWrt(Port(), TransmitBuffer, 2 * FrameWords);  // a failed write shows as no reply
            if (!ReadChunkReply()) {
                // The break leaves only the chunk loop. The page loop stops through its own test
                // of LinkOk, so the failure report must leave LinkOk at something other than 1.
                ReportLinkFailure();
                break;
            }
            // The cells follow four leading words in the reply. After a later failure the image
            // holds new cells up to that chunk and old ones behind it, which is why the file is
            // written only after a complete read-out.
            for (std::size_t k = 0; k < CHUNK_CELLS; ++k)
                EepromImage[first + k] = ReplyWords[4 + k];
            AppendStatusLog(".");
            ShowProgress(++chunksDone, static_cast<int>(READ_CHUNKS));
            ProcessSystemEvents();
        }
    }
    if (LinkOk == 1) {
        std::string why;
        if (StoreBackupFile(why)) {
            AppendStatusLog(READ_SUCCESS_TEXT);
        } else {
            // Without a backup on disk an update must not go on to replace the firmware.
            ReportBackupProblem("could not be written", why);
            // The link worked, but ReadEEPROMCommand judges the whole read-out by LinkOk, so a
            // failed write has to clear it too.
            LinkOk = 0;
            UpdateGo = 0;
            AppendStatusLog(READ_FAILURE_TEXT);
        }
    } else {
        AppendStatusLog(READ_FAILURE_TEXT);
    }
    ProgressIdle();
}

void SaveEEPROM() {
    ShowBackupPath();
    // The sensor must never get cells that came neither from the file nor from the sensor: a file
    // that is not complete changes nothing in the image and sends nothing.
    if (std::string why; !LoadBackupFile(why)) {
        ReportLoadFailure(why);
        return;
    }
    AppendStatusLog(RESTORE_START_TEXT);
    FlushInQ(Port());
    FlushOutQ(Port());
    LinkOk = 1;

    // Counts one prepare frame and PAGE_CHUNKS write frames for each page to be restored. The test
    // must match the one in the sending loop, or the progress bar would not end at its total.
    int framesTotal = 0;
    for (std::int32_t entry : FirmwareJob.PageTable) {
        if (static_cast<std::uint16_t>(entry) < EEPROM_PAGES)
            framesTotal += 1 + static_cast<int>(PAGE_CHUNKS);
    }
    int framesDone = 0;
    ShowProgress(0, framesTotal);

    bool failed = false;
    for (std::size_t i = 0; i < EEPROM_PAGES && !failed; ++i) {
        // The entry's low 16 bits name the target page; anything past page 15 means "not restored".
        const std::uint16_t target = static_cast<std::uint16_t>(FirmwareJob.PageTable[i]);
        if (target >= EEPROM_PAGES)
            continue;
        const std::uint16_t base =
            static_cast<std::uint16_t>(EEPROM_BASE_ADDRESS + PAGE_CELLS * target);

        CurrentCommand = CMD_PREPARE_PAGE;
        BuildCommandFrame(CurrentCommand, 0, 0, base, 0);
        ComWrt(Port(), TransmitBuffer, 2 * FrameWords);
        AwaitEchoReply(2);
        // The write frames may follow only when the sensor has answered the prepare frame;
        // otherwise the page is left alone and the restore ends.
        if (LinkOk == 0) {
            failed = true;
            break;
        }
        ShowProgress(++framesDone, framesTotal);
        Delay(PAGE_PREPARE_PAUSE_S);

        CurrentCommand = CMD_WRITE_CELLS;
        for (std::size_t chunk = 0; chunk < PAGE_CHUNKS; ++chunk) {
            const std::uint16_t start = static_cast<std::uint16_t>(CHUNK_CELLS * chunk);
            // The frame is given the backup page i with the offset start, while its address is
            // built from the target page. Mixing up i and target would go unnoticed as long as the
            // table maps pages to themselves.
            BuildCommandFrame(CurrentCommand, static_cast<std::uint16_t>(i), start,
                              static_cast<std::uint16_t>(base + start), CHUNK_CELLS);
            if (!SendWriteFrame()) {
                // The flag is needed because the break ends only the chunk loop; it stops the page
                // loop as well, so no further page is begun.
                failed = true;
                break;
            }
            AppendStatusLog(".");
            ShowProgress(++framesDone, framesTotal);
        }
    }
    // Pages already written stay as they are, and the sensor is not restarted on this way out.
    if (failed) {
        AppendStatusLog(RESTORE_FAILURE_TEXT);
        ProgressIdle();
        return;
    }
    RestartSensor();
    // The restart has its own exchange and can fail after all cells were written. The restore then
    // counts as failed, and the settling time is left out.
    if (LinkOk == 1) {
        WaitProcessingEvents(RESTORE_SETTLE_S);
        AppendStatusLog(RESTORE_SUCCESS_TEXT);
    } else {
        AppendStatusLog(RESTORE_FAILURE_TEXT);
    }
    ProgressIdle();
}

void ReadEEPROMCommand() {
    SetBusy(1);
    // The record is begun before the file is chosen, so a cancelled read-out is recorded too.
    ServiceRecord record(OPERATION_READ_OUT, Port());
    const int chosen = SelectBackupFile();
    bool ran = false;
    if (chosen <= 0) {
        AppendStatusLog(READ_NO_FILE_TEXT);
    } else if (chosen == 1 && !ConfirmExistingFile()) {
        AppendStatusLog(READ_REFUSED_TEXT);
    } else {
        ReadEEPROM();
        ran = true;
    }
    // LinkOk ends at 1 only when every chunk came and the file was written.
    if (ran)
        record.UseBackup(BackupPath);
    // When nothing ran, LinkOk still holds the state of some earlier operation, so ran must be
    // asked first.
    record.Finish(!ran ? RESULT_CANCELLED : LinkOk == 1 ? RESULT_SUCCESS : RESULT_FAILURE);
    SetBusy(0);
}

void SaveEEPROMCommand() {
    ServiceRecord record(OPERATION_RESTORE, Port());
    // The test comes before SetBusy(1), so this early return has no busy state to undo.
    if (JobReady != 1) {
        AppendStatusLog(NO_JOB_TEXT);
        record.Finish(RESULT_CANCELLED);
        return;
    }
    SetBusy(1);
    record.UseJob(JobPath, "", "");
    const char* result = RESULT_CANCELLED;
    // A restore needs a file that exists, so a new name is treated like no choice and leaves the
    // result at cancelled.
    if (SelectBackupFile() == 1) {
        SaveEEPROM();
        record.UseBackup(BackupPath);
        // A restore that ran to its good end, the restart exchange included, leaves LinkOk at 1.
        result = LinkOk == 1 ? RESULT_SUCCESS : RESULT_FAILURE;
    } else {
        AppendStatusLog(RESTORE_NO_FILE_TEXT);
    }
    record.Finish(result);
    SetBusy(0);
}
