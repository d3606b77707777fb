#include "platform/sqlite.h"

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string Plain(int code) {
    // The low byte of an extended result code is its primary code: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xFF is 5, SQLITE_BUSY.
    switch (code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "in use by another instance of the program";
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN:
            return "cannot be written";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return "damaged";
        case SQLITE_FULL:
            return "the disk is full";
        default:
            return "";
    }
}

// Only a regular file may be the store: a pipe would hold the open for ever, a device or a link
// would put the program's state somewhere nobody meant. A missing file is made here, owner-only,
// so that SQLite never makes it with the process's umask.
bool RegularFileAt(const std::string& path, std::string& why) {
#ifdef _WIN32
    struct _stat64 status {};
    // A path that cannot be examined, a missing one included, passes here and is left to
    // sqlite3_open_v2 to create or refuse.
    if (::_stat64(path.c_str(), &status) == 0 && (status.st_mode & _S_IFMT) != _S_IFREG) {
        why = path + " is not a regular file";
        return false;
    }
    return true;
#else
    struct stat status {};
    // lstat looks at the link itself, so a link is refused even when it points at a regular file.
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) {
            why = path + " is not a regular file";
            return false;
        }
        return true;
    }
    if (errno != ENOENT) {
        why = path + ": " + std::generic_category().message(errno);
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // EEXIST means the file appeared between lstat and open; it then counts as present.
    if (fd < 0 && errno != EEXIST) {
        why = path + ": " + std::generic_category().message(errno);
        return false;
    }
    if (fd >= 0)
        ::close(fd);
    return true;
#endif
}

}  // namespace

SqlDatabase::~SqlDatabase() {
    Close();
}

void SqlDatabase::Close() {
    if (db_ != nullptr) {
        // With statements still unfinalized, close_v2 puts off the real close until the last of
        // them is finalized, so the two may be destroyed in either order.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

bool SqlDatabase::Open(const std::string& path, double busySeconds, std::string& why) {
    Close();
    if (!RegularFileAt(path, why))
        return false;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
#ifdef SQLITE_OPEN_NOFOLLOW
    // Makes SQLite itself fail the open when the path contains a symbolic link, for one that
    // appears after the check above.
    flags |= SQLITE_OPEN_NOFOLLOW;
#endif
    const int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (code != SQLITE_OK) {
        // A failed open usually still leaves a handle, which holds the message and has to be
        // closed; the text is therefore taken before Close.
        why = db_ != nullptr ? LastError() : sqlite3_errstr(code);
        Close();
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(std::lround(busySeconds * 1000)));
    // WAL with a full sync at each commit: a committed transaction is on the disk before COMMIT
    // returns, and one cut short by a crash is rolled back when the file is next opened.
    // foreign_keys: an update row may never point at an image that is not there.
    if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;", why)) {
        Close();
        return false;
    }
    return true;
}

bool SqlDatabase::Exec(std::string_view sql, std::string& why) {
    if (db_ == nullptr) {
        why = "the store is not open";
        return false;
    }
    char* message = nullptr;
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    const std::string text(sql);
    const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (code == SQLITE_OK)
        return true;
    why = LastError();
    sqlite3_free(message);
    return false;
}

SqlStatement SqlDatabase::Prepare(std::string_view sql, std::string& why) {
    if (db_ == nullptr) {
        why = "the store is not open";
        return {};
    }
    sqlite3_stmt* statement = nullptr;
    // Only the first statement in `sql` is compiled. Blank or comment-only text succeeds with a
    // null statement, which Next then reports as not prepared.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
        why = LastError();
        sqlite3_finalize(statement);
        return {};
    }
    return SqlStatement(this, statement);
}

std::int64_t SqlDatabase::LastInsertId() const {
    return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0;
}

// Describes the connection's most recent failure, so it must be called before another SQLite call
// replaces it. A busy store gives "in use by another instance of the program (database is
// locked)"; codes without a plain wording give SQLite's text alone.
std::string SqlDatabase::LastError() const {
    if (db_ == nullptr)
        return "the store is not open";
    const int code = sqlite3_extended_errcode(db_);
    const std::string plain = Plain(code);
    const std::string own = sqlite3_errmsg(db_);
    return plain.empty() ? own : plain + " (" + own + ")";
}

SqlStatement::SqlStatement(SqlDatabase* owner, sqlite3_stmt* statement)
    : owner_(owner), statement_(statement) {}

SqlStatement::~SqlStatement() {
    sqlite3_finalize(statement_);
}

// The source is left with a null statement, which sqlite3_finalize ignores, so each statement is
// finalized once.
SqlStatement::SqlStatement(SqlStatement&& other) noexcept
    : owner_(other.owner_), statement_(std::exchange(other.statement_, nullptr)) {}

SqlStatement& SqlStatement::operator=(SqlStatement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(statement_);
        owner_ = other.owner_;
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

// Parameters count from 1, and binding has to come before the first Next: SQLite refuses it on a
// statement already stepped and not reset.
void SqlStatement::Bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
}

void SqlStatement::BindBytes(int index, std::string_view bytes) {
    // A zero-length blob would read back as NULL; an empty text stays an empty value.
    if (bytes.empty())
        sqlite3_bind_zeroblob(statement_, index, 0);
    else
        sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

void SqlStatement::BindText(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need not outlive the
    // call.
    sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void SqlStatement::BindNull(int index) {
    sqlite3_bind_null(statement_, index);
}

SqlStatement::Step SqlStatement::Next(std::string& why) {
    if (statement_ == nullptr) {
        why = "the statement was not prepared";
        return Step::Error;
    }
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW)
        return Step::Row;
    if (code == SQLITE_DONE)
        return Step::Done;
    why = owner_ != nullptr ? owner_->LastError() : sqlite3_errstr(code);
    return Step::Error;
}

// Steps to the end and discards any rows, for statements run only for their effect.
bool SqlStatement::Run(std::string& why) {
    for (;;) {
        switch (Next(why)) {
            case Step::Row:
                continue;
            case Step::Done:
                return true;
            case Step::Error:
                return false;
        }
    }
}

// Columns count from 0, unlike parameters; a NULL column reads as 0.
std::int64_t SqlStatement::Int(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::string SqlStatement::Bytes(int column) const {
    const void* data = sqlite3_column_blob(statement_, column);
    // The size is asked after the blob, since fetching the blob may convert the value and change
    // its length.
    const int size = sqlite3_column_bytes(statement_, column);
    if (data == nullptr || size <= 0)
        return "";
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Tells NULL from 0 or an empty value, which Int and Bytes cannot. Ask it before them, as the type
// is undefined once a read has converted the column.
bool SqlStatement::IsNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}
