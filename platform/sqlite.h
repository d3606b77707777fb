// A small door to SQLite (Debian's libsqlite3) for the program's own store: open a database file
// in a crash-safe mode, run statements with bound values, read rows. Nothing above this layer
// includes sqlite3.h; the schema and the meaning of the rows belong to the module that owns the
// store (sensor/store.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// How long a statement waits for a lock another process holds before it gives up (SQLITE_BUSY).
constexpr double SQL_BUSY_WAIT_S = 3.0;

class SqlStatement;

// One open database. Every failure leaves the reason in `why` down to SQLite's own words.
class SqlDatabase {
  public:
    SqlDatabase() = default;
    ~SqlDatabase();
    SqlDatabase(const SqlDatabase&) = delete;
    SqlDatabase& operator=(const SqlDatabase&) = delete;

    // Opens the database file at `path`, making it (owner-only) when it is missing. Only a regular
    // file is opened: a pipe, a device, a folder or a symbolic link in its place is refused before
    // SQLite touches it. The journal is a write-ahead log synced in full at each commit, so a
    // committed transaction survives a crash or a power cut; a lock held by another process is
    // waited for `busySeconds`. False, with the reason, when it cannot be opened.
    bool Open(const std::string& path, double busySeconds, std::string& why);
    bool IsOpen() const { return db_ != nullptr; }
    void Close();

    // Runs statements that take no values and return no rows (schema, BEGIN, COMMIT). False with
    // the reason.
    bool Exec(std::string_view sql, std::string& why);
    // A statement to bind and step; invalid (ok() false, reason in `why`) when it cannot be
    // prepared.
    SqlStatement Prepare(std::string_view sql, std::string& why);

    // The rowid of the last INSERT.
    std::int64_t LastInsertId() const;
    // SQLite's text for the last error, with a plain word for the usual causes (busy, read-only,
    // damaged, disk full).
    std::string LastError() const;

  private:
    sqlite3* db_ = nullptr;
};

// One prepared statement. Parameters are numbered from 1, columns from 0.
class SqlStatement {
  public:
    SqlStatement() = default;
    SqlStatement(SqlDatabase* owner, sqlite3_stmt* statement);
    ~SqlStatement();
    SqlStatement(SqlStatement&& other) noexcept;
    SqlStatement& operator=(SqlStatement&& other) noexcept;
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    bool ok() const { return statement_ != nullptr; }

    void Bind(int index, std::int64_t value);
    // Text columns hold any bytes: a path or an identification need not be UTF-8, and is kept as
    // the exact bytes (a blob).
    void BindBytes(int index, std::string_view bytes);
    // Plain text (times, ids, hashes, names of states): compared as text in SQL.
    void BindText(int index, std::string_view text);
    void BindNull(int index);

    enum class Step { Row, Done, Error };
    // The next row, Done at the end, or Error (reason in `why`).
    Step Next(std::string& why);
    // Runs a statement that returns no rows to its end; false with the reason.
    bool Run(std::string& why);

    std::int64_t Int(int column) const;
    std::string Bytes(int column) const;
    bool IsNull(int column) const;

  private:
    SqlDatabase* owner_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};
