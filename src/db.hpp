#pragma once
// The SQLite database of the process: the one writing connection, a few
// read-only connections beside it, the schema and the config store.
#include <SQLiteCpp/Database.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blocking.hpp"
#include "settings.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane {

// A statement prepared once and kept (SQLite's own API, for reading columns
// without copies). Errors are SQLite::Exception with SQLite's message.
class KeptStatement {
 public:
  KeptStatement(SQLite::Database& conn, const char* sql);
  ~KeptStatement();
  KeptStatement(const KeptStatement&) = delete;
  KeptStatement& operator=(const KeptStatement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  void bind_text(int index, std::string_view text);
  // True when a row is ready; false when done.
  bool step();
  void reset();

 private:
  sqlite3* conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A connection with the statements prepared on it, kept for its life.
class KeptConnection {
 public:
  explicit KeptConnection(SQLite::Database conn) : conn_(std::move(conn)) {}
  SQLite::Database& conn() { return conn_; }
  // The statement of `sql` (a string that lives as long as the program),
  // prepared on first use and reset, bindings cleared, before it is handed
  // out again.
  KeptStatement& statement(const char* sql);
  // Resets every statement handed out since the last call, so that none
  // keeps a read transaction open.
  void reset_used();

 private:
  SQLite::Database conn_;  // declared first: closed after its statements
  std::unordered_map<const char*, std::unique_ptr<KeptStatement>> statements_;
  std::vector<KeptStatement*> used_;
};

class ReaderPool;

class DbHandle {
 public:
  DbHandle(SQLite::Database conn, std::string reader_path);
  ~DbHandle();
  DbHandle(const DbHandle&) = delete;
  DbHandle& operator=(const DbHandle&) = delete;

  // Raised as each hold of the Db lock ends, so a write through the lock is
  // counted once it is done. Beside PRAGMA data_version (which sees the
  // commits of other connections) it tells whether the data may have changed.
  std::uint64_t write_generation() const {
    return write_generation_.load(std::memory_order_acquire);
  }

  // Closes the readers, then the writer: the last connection to close
  // checkpoints the write-ahead log into the file and removes it, so the
  // file alone holds every row. Only once no database work runs; every use
  // afterwards throws Error("database closed").
  void close();

 private:
  KeptConnection& writer();
  friend class DbLock;
  friend class DbRead;
  std::mutex mutex_;
  std::optional<KeptConnection> writer_;  // empty once closed
  std::atomic<std::uint64_t> write_generation_{0};
  std::unique_ptr<ReaderPool> readers_;  // null: every read goes through the writer
};

// Shared handle; copies share the connections, closed with the last copy.
using Db = std::shared_ptr<DbHandle>;

// The writing connection under the Db lock. Only on blocking threads, or at
// start-up before any task runs; never held across a suspension point.
class DbLock {
 public:
  explicit DbLock(const Db& db) : db_(db), lock_(db->mutex_) {}
  ~DbLock() { db_->write_generation_.fetch_add(1, std::memory_order_acq_rel); }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;
  SQLite::Database& conn() { return db_->writer().conn(); }

 private:
  Db db_;
  std::unique_lock<std::mutex> lock_;
};

inline DbLock lock_db(const Db& db) {
  return DbLock(db);
}

// A connection for reading that sees every write committed before it is
// taken: a read-only connection of the pool when the database is a file in
// WAL mode, else the writer under the Db lock (which leaves the write
// generation as it is). `Watch` takes the one reading connection whose
// `PRAGMA data_version` is compared over time. Blocking threads only; never
// held across a suspension point.
class DbRead {
 public:
  enum Kind { Any, Watch };
  explicit DbRead(const Db& db, Kind kind = Any);
  ~DbRead();
  DbRead(const DbRead&) = delete;
  DbRead& operator=(const DbRead&) = delete;

  SQLite::Database& conn() { return kept_->conn(); }
  // See KeptConnection::statement; all are reset when the DbRead ends.
  KeptStatement& statement(const char* sql) { return kept_->statement(sql); }
  // Resets the statements handed out so far (before a COMMIT or ROLLBACK).
  void reset_statements() { kept_->reset_used(); }
  // PRAGMA data_version: changes when another connection commits.
  std::int64_t data_version();

 private:
  Db db_;
  std::unique_lock<std::mutex> lock_;  // the Db lock or the watch lock
  KeptConnection* kept_ = nullptr;
  bool pooled_ = false;
};

// One read transaction on a DbRead: every statement until the commit sees
// the same snapshot, as if no write landed between them. Rolled back when it
// ends uncommitted. Throws SQLite's error.
class ReadTxn {
 public:
  explicit ReadTxn(DbRead& r);
  ~ReadTxn();
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
  void commit();

 private:
  DbRead& r_;
  bool open_ = false;
};

// Opens the database, applies the schema and seeds the defaults. The file
// and its companions are made readable by their owner only, an existing
// file before SQLite opens it; a failure to change a mode is ignored.
// Throws "open sqlite database" or "apply schema" over SQLite's error, or
// SQLite's error alone for a failed seed.
Db open_db(const std::string& path);

// The stored text, or `fallback` when absent, not UTF-8 text (a BLOB, invalid
// bytes) or on any database error.
std::string get_config(const Db& db, std::string_view key, std::string_view fallback);
std::uint64_t get_config_u64(const Db& db, std::string_view key, std::uint64_t fallback);
// Upserts one key; throws SQLite's error.
void set_config(const Db& db, std::string_view key, std::string_view value);

// Never fails: defaults stand in for missing or unreadable values.
Settings load_settings(const Db& db);
// Writes the 15 keys in storage order in one transaction: all or none. The
// first failure rolls the save back and is thrown (SQLite's own error).
void save_settings(const Db& db, const Settings& s);

// Runs `work(db)` on the blocking pool. Its exceptions pass through.
template <class F>
auto run_db(Db db, F work) {
  return run_blocking([db = std::move(db), w = std::move(work)]() mutable { return w(db); });
}

}  // namespace corvane
