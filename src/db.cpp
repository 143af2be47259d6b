#include "db.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "error.hpp"
#include "text.hpp"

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

// The file that read-only connections can open beside the writer: none for
// an in-memory or temporary database, or when the log is not in WAL mode
// (readers would then block the writer).
std::string reader_path(sqlite3* conn) {
  sqlite3_filename main = sqlite3_db_filename(conn, "main");
  if (main == nullptr || *main == '\0') return {};
  sqlite3_stmt* st = nullptr;
  std::string mode;
  if (sqlite3_prepare_v2(conn, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    if (const auto* text = sqlite3_column_text(st, 0)) mode = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(st);
  return mode == "wal" ? std::string(main) : std::string();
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

// Read-only connections beside the writer, opened on first need. In WAL mode
// they read while the writer writes, each with its statements kept.
class ReaderPool {
 public:
  explicit ReaderPool(std::string path) : path_(std::move(path)) {}

  // A free connection, waiting while all are taken; null when none can be
  // opened (the caller reads through the writer instead).
  KeptConnection* take() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!free_.empty()) {
        KeptConnection* c = free_.back();
        free_.pop_back();
        return c;
      }
      if (all_.size() < MAX_READERS && !broken_) {
        auto c = open();
        if (!c) {
          broken_ = true;
          return nullptr;
        }
        all_.push_back(std::move(c));
        return all_.back().get();
      }
      if (broken_ && all_.empty()) return nullptr;
      returned_.wait(lock);
    }
  }

  void give(KeptConnection* c) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(c);
    }
    returned_.notify_one();
  }

  // The connection of the data-version watch, locked for the caller until
  // `held` is released; null, with nothing held, when it cannot be opened,
  // then and ever after.
  KeptConnection* watch(std::unique_lock<std::mutex>& held) {
    std::unique_lock lock(watch_mutex_);
    if (!watch_ && !watch_broken_) {
      watch_ = open();
      watch_broken_ = !watch_;
    }
    if (watch_) held = std::move(lock);
    return watch_.get();
  }

 private:
  static constexpr std::size_t MAX_READERS = 4;

  std::unique_ptr<KeptConnection> open() const {
    try {
      SQLite::Database conn(path_, SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX, 5000);
      sqlite3_extended_result_codes(conn.getHandle(), 1);
      return std::make_unique<KeptConnection>(std::move(conn));
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  std::string path_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<KeptConnection>> all_;
  std::vector<KeptConnection*> free_;
  bool broken_ = false;
  std::mutex watch_mutex_;
  std::unique_ptr<KeptConnection> watch_;
  bool watch_broken_ = false;
};

KeptStatement::KeptStatement(SQLite::Database& conn, const char* sql) : conn_(conn.getHandle()) {
  const int rc = sqlite3_prepare_v3(conn_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    throw SQLite::Exception(conn_, rc);
  }
}

KeptStatement::~KeptStatement() {
  sqlite3_finalize(stmt_);
}

void KeptStatement::bind_text(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw SQLite::Exception(conn_, rc);
}

bool KeptStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SQLite::Exception(conn_, rc);
}

void KeptStatement::reset() {
  sqlite3_reset(stmt_);
}

KeptStatement& KeptConnection::statement(const char* sql) {
  auto& slot = statements_[sql];
  if (!slot) {
    slot = std::make_unique<KeptStatement>(conn_, sql);
  } else {
    sqlite3_reset(slot->get());
    sqlite3_clear_bindings(slot->get());
  }
  used_.push_back(slot.get());
  return *slot;
}

void KeptConnection::reset_used() {
  for (auto* st : used_) st->reset();
  used_.clear();
}

DbHandle::DbHandle(SQLite::Database conn, std::string reader_path)
    : writer_(std::in_place, std::move(conn)) {
  if (!reader_path.empty()) readers_ = std::make_unique<ReaderPool>(std::move(reader_path));
}

DbHandle::~DbHandle() = default;

KeptConnection& DbHandle::writer() {
  if (!writer_) throw Error("database closed");
  return *writer_;
}

void DbHandle::close() {
  readers_.reset();  // read-only: they cannot checkpoint, so they go first
  std::lock_guard lock(mutex_);
  writer_.reset();
}

DbRead::DbRead(const Db& db, Kind kind) : db_(db) {
  if (auto* pool = db->readers_.get()) {
    if (kind == Watch) {
      if ((kept_ = pool->watch(lock_)) != nullptr) return;
    } else if ((kept_ = pool->take()) != nullptr) {
      pooled_ = true;
      return;
    }
  }
  lock_ = std::unique_lock(db->mutex_);
  kept_ = &db->writer();
}

DbRead::~DbRead() {
  kept_->reset_used();
  if (pooled_) db_->readers_->give(kept_);
}

std::int64_t DbRead::data_version() {
  auto& st = statement("PRAGMA data_version");
  st.step();
  const std::int64_t v = sqlite3_column_int64(st.get(), 0);
  st.reset();
  return v;
}

ReadTxn::ReadTxn(DbRead& r) : r_(r) {
  r_.statement("BEGIN").step();
  open_ = true;
}

ReadTxn::~ReadTxn() {
  if (!open_) return;
  r_.reset_statements();
  try {
    r_.statement("ROLLBACK").step();
  } catch (const std::exception&) {
    // Nothing was written; the connection ends its transaction anyway.
  }
}

void ReadTxn::commit() {
  r_.reset_statements();
  r_.statement("COMMIT").step();
  open_ = false;
}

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
  std::string readers = reader_path(conn->getHandle());
  return std::make_shared<DbHandle>(std::move(*conn), std::move(readers));
}

std::string get_config(const Db& db, std::string_view key, std::string_view fallback) {
  try {
    auto lock = lock_db(db);
    SQLite::Statement st(lock.conn(), "SELECT value FROM config WHERE key = ?1");
    st.bind(1, std::string(key));
    if (st.executeStep()) {
      // Only text is a setting's value; a BLOB or bytes that are not UTF-8
      // cannot be read as one.
      const SQLite::Column value = st.getColumn(0);
      std::string text = value.getString();
      if (value.isText() && is_valid_utf8(text)) return text;
    }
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
