#pragma once
// The one SQLite connection of the process, its schema and the config store.
#include <SQLiteCpp/Database.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "settings.hpp"
#include "sync.hpp"

namespace corvane {

class DbHandle {
 public:
  explicit DbHandle(SQLite::Database conn) : conn_(std::move(conn)) {}

 private:
  friend class DbLock;
  std::mutex mutex_;
  SQLite::Database conn_;
};

// Shared handle; copies share the connection, closed with the last copy.
using Db = std::shared_ptr<DbHandle>;

// The connection under the Db lock. Only on blocking threads, or at start-up
// before any task runs; never held across a suspension point.
class DbLock {
 public:
  explicit DbLock(const Db& db) : db_(db), lock_(db->mutex_) {}
  SQLite::Database& conn() { return db_->conn_; }

 private:
  Db db_;
  std::unique_lock<std::mutex> lock_;
};

inline DbLock lock_db(const Db& db) {
  return DbLock(db);
}

// Opens the database, applies the schema and seeds the defaults.
// Throws "open sqlite database" or "apply schema" over SQLite's error, or
// SQLite's error alone for a failed seed.
Db open_db(const std::string& path);

// Sets an existing database file to mode 0600; silent on any failure.
void restrict_db_file(const std::string& path);

// The stored text, or `fallback` when absent or on any database error.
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
