#include "db.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "error.hpp"

namespace corvane {

namespace {

constexpr const char* SCHEMA[] = {
    "PRAGMA journal_mode = WAL;",
    "PRAGMA busy_timeout = 5000;",
    "CREATE TABLE IF NOT EXISTS config (\n"
    "  key TEXT PRIMARY KEY NOT NULL,\n"
    "  value TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))\n"
    ") WITHOUT ROWID;",
    "CREATE TABLE IF NOT EXISTS switch_history (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  ts TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),\n"
    "  from_node TEXT,\n"
    "  to_node TEXT,\n"
    "  reason TEXT NOT NULL,\n"
    "  latency_ms INTEGER\n"
    ");",
    "CREATE INDEX IF NOT EXISTS idx_switch_history_ts ON switch_history(ts);",
    "CREATE TABLE IF NOT EXISTS probe_log (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  ts TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),\n"
    "  reachable INTEGER NOT NULL,\n"
    "  latency_ms INTEGER,\n"
    "  selected_node TEXT\n"
    ");",
    "CREATE INDEX IF NOT EXISTS idx_probe_log_ts ON probe_log(ts);",
};

// Database files are private from their creation: the write-ahead log and
// shared-memory files are made by SQLite later, so the mask stays.
void private_file_mask() {
  ::umask(::umask(0) | 077);
}

void chmod_private(const char* file) {
  struct stat st {};
  if (file == nullptr || *file == '\0' || ::stat(file, &st) != 0) return;
  while (::chmod(file, 0600) != 0 && errno == EINTR) {
  }
}

// SQLite gives the log and shared-memory files the main file's mode, so an
// existing 0644 file must be private before SQLite opens it; companions left
// over from an earlier run are restricted too. A URI or in-memory name is
// not a file name here: its files are restricted once SQLite has named them.
void restrict_before_open(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  for (const char* suffix : {"", "-wal", "-shm"}) chmod_private((path + suffix).c_str());
}

void restrict_opened_files(sqlite3* conn) {
  sqlite3_filename main = sqlite3_db_filename(conn, "main");
  if (main == nullptr || *main == '\0') return;
  chmod_private(main);
  chmod_private(sqlite3_filename_wal(main));
  chmod_private(sqlite3_filename_journal(main));
  chmod_private((std::string(main) + "-shm").c_str());
}

}  // namespace

Db open_db(const std::string& path) {
  private_file_mask();
  restrict_before_open(path);
  std::unique_ptr<SQLite::Database> conn;
  try {
    conn = std::make_unique<SQLite::Database>(
        path,
        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
        5000);
  } catch (const SQLite::Exception& e) {
    std::string msg = e.what();
    if (e.getErrorCode() == SQLITE_CANTOPEN) msg += ": " + path;
    try {
      throw Error(msg);
    } catch (...) {
      rethrow_with("open sqlite database");
    }
  }
  sqlite3_extended_result_codes(conn->getHandle(), 1);
  try {
    for (const char* sql : SCHEMA) {
      SQLite::Statement st(*conn, sql);
      while (st.executeStep()) {
      }
    }
  } catch (const SQLite::Exception& e) {
    try {
      throw Error(e.what());
    } catch (...) {
      rethrow_with("apply schema");
    }
  }
  restrict_opened_files(conn->getHandle());
  // One commit (one sync) for the fifteen rows instead of fifteen.
  SQLite::Transaction seeding(*conn);
  SQLite::Statement seed(*conn, "INSERT OR IGNORE INTO config(key, value) VALUES (?1, ?2)");
  for (auto [key, value] : CONFIG_DEFAULTS) {
    seed.bind(1, std::string(key));
    seed.bind(2, std::string(value));
    seed.exec();
    seed.reset();
  }
  seeding.commit();
  return std::make_shared<DbHandle>(std::move(*conn));
}

void restrict_db_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  while (::chmod(path.c_str(), 0600) != 0 && errno == EINTR) {
  }
}

std::string get_config(const Db& db, std::string_view key, std::string_view fallback) {
  try {
    auto lock = lock_db(db);
    SQLite::Statement st(lock.conn(), "SELECT value FROM config WHERE key = ?1");
    st.bind(1, std::string(key));
    if (st.executeStep()) return st.getColumn(0).getString();
  } catch (const std::exception&) {
  }
  return std::string(fallback);
}

std::uint64_t get_config_u64(const Db& db, std::string_view key, std::uint64_t fallback) {
  return parse_decimal(get_config(db, key, ""), UINT64_MAX).value_or(fallback);
}

namespace {
constexpr const char* UPSERT_CONFIG =
    "INSERT INTO config(key, value, updated_at)\n"
    "VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ','now'))\n"
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
    "updated_at = excluded.updated_at";

void upsert(SQLite::Statement& st, std::string_view key, std::string_view value) {
  st.bind(1, std::string(key));
  st.bind(2, std::string(value));
  st.exec();
  st.reset();
}
}  // namespace

void set_config(const Db& db, std::string_view key, std::string_view value) {
  auto lock = lock_db(db);
  SQLite::Statement st(lock.conn(), UPSERT_CONFIG);
  upsert(st, key, value);
}

Settings load_settings(const Db& db) {
  return settings_from_texts([&](std::string_view key) {
    for (auto [k, def] : CONFIG_DEFAULTS)
      if (k == key) return get_config(db, key, def);
    return std::string();
  });
}

void save_settings(const Db& db, const Settings& s) {
  const auto texts = settings_to_texts(s);
  auto lock = lock_db(db);
  // All of a save or none of it: a kill or a failed write never leaves a mix.
  SQLite::Transaction save(lock.conn());
  SQLite::Statement st(lock.conn(), UPSERT_CONFIG);
  for (const auto& [key, text] : texts) upsert(st, key, text);
  save.commit();
}

}  // namespace corvane
