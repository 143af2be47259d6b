#include "db.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "error.hpp"
#include "support/async.hpp"

namespace corvane {
namespace {

using test::TempDir;

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string query_text(const Db& db, const std::string& sql) {
  auto lock = lock_db(db);
  SQLite::Statement st(lock.conn(), sql);
  return st.executeStep() ? st.getColumn(0).getString() : "";
}

TEST(Db, FreshFileGetsSchemaSeedAndWal) {
  TempDir dir;
  auto path = dir.file("c.db");
  Db db = open_db(path);
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(db,
                       "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE "
                       "name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "config,idx_probe_log_ts,idx_switch_history_ts,probe_log,switch_history");
  EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM config"), "15");
  for (auto [key, text] : CONFIG_DEFAULTS) EXPECT_EQ(get_config(db, key, "?"), text);
  EXPECT_EQ(load_settings(db), Settings{});
}

TEST(Db, FilesArePrivateFromTheirCreation) {
  TempDir dir;
  auto path = dir.file("c.db");
  Db db = open_db(path);
  set_config(db, "ssh_user", "admin");  // a write makes the log files exist
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(path + suffix)) << suffix;
    EXPECT_EQ(mode_of(path + suffix), 0600u) << suffix;
  }
}

// The process-wide file-creation mask, restored at the end of a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Db, AnExistingWorldReadableFileAndItsCompanionsBecomePrivate) {
  struct Case {
    const char* name;
    bool companions_left;  // a connection of another program still holds the log files
  };
  for (const Case c : {Case{"main file only", false}, Case{"log files left over", true}}) {
    TempDir dir;
    auto path = dir.file("c.db");
    std::unique_ptr<SQLite::Database> other;
    {
      ScopedUmask wide(022);
      other =
          std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      other->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
      if (!c.companions_left) other.reset();
    }
    ASSERT_EQ(mode_of(path), 0644u) << c.name;
    ASSERT_EQ(std::filesystem::exists(path + "-wal"), c.companions_left) << c.name;

    Db db = open_db(path);
    Settings s;
    s.ssh_password = "secret";
    save_settings(db, s);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ASSERT_TRUE(std::filesystem::exists(path + suffix)) << c.name << suffix;
      EXPECT_EQ(mode_of(path + suffix), 0600u) << c.name << suffix;
    }
  }
}

TEST(Db, ExistingFileKeepsValuesAndIsRestricted) {
  TempDir dir;
  auto path = dir.file("c.db");
  {
    Db db = open_db(path);
    set_config(db, "fail_threshold", "9");
    auto lock = lock_db(db);
    lock.conn().exec("DELETE FROM config WHERE key = 'ssh_user'");
    lock.conn().exec("UPDATE config SET updated_at = 'then' WHERE key = 'fail_threshold'");
  }
  ::chmod(path.c_str(), 0644);
  Db db = open_db(path);
  restrict_db_file(path);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(get_config(db, "fail_threshold", ""), "9");
  EXPECT_EQ(query_text(db, "SELECT updated_at FROM config WHERE key = 'fail_threshold'"), "then");
  EXPECT_EQ(get_config(db, "ssh_user", ""), "root");
  restrict_db_file(":memory:");  // names no file: nothing happens
}

TEST(Db, OpenFailuresCarryTheirChain) {
  TempDir dir;
  auto missing = dir.file("no/such/dir.db");
  try {
    open_db(missing);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(error_chain(e),
              (std::vector<std::string>{"open sqlite database",
                                        "unable to open database file: " + missing}));
  }
  auto broken = dir.file("broken.db");
  {
    Db db = open_db(broken);
    auto lock = lock_db(db);
    lock.conn().exec(
        "DROP INDEX idx_probe_log_ts; DROP TABLE probe_log; CREATE VIEW probe_log AS SELECT 1 AS "
        "ts");
  }
  try {
    open_db(broken);
    FAIL();
  } catch (const std::exception& e) {
    auto chain = error_chain(e);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "apply schema");
    EXPECT_EQ(chain[1], "views may not be indexed");
  }
}

TEST(Db, ConfigStoreReadsAndWrites) {
  Db db = open_db(":memory:");
  set_config(db, "ssh_port", "2222");
  EXPECT_EQ(get_config(db, "ssh_port", ""), "2222");
  EXPECT_EQ(get_config(db, "nope", "fallback"), "fallback");
  set_config(db, "cooldown_min", "abc");
  EXPECT_EQ(get_config_u64(db, "cooldown_min", 10), 10u);
  EXPECT_EQ(load_settings(db).cooldown_min, 10u);
  EXPECT_EQ(load_settings(db).ssh_port, 2222);
  {
    auto lock = lock_db(db);
    lock.conn().exec("UPDATE config SET updated_at = 'old' WHERE key = 'ssh_port'");
  }
  set_config(db, "ssh_port", "22");
  EXPECT_NE(query_text(db, "SELECT updated_at FROM config WHERE key = 'ssh_port'"), "old");
  EXPECT_EQ(query_text(db, "SELECT updated_at > '2000' FROM config WHERE key = 'ssh_port'"), "1");
}

TEST(Db, SaveStopsAtTheFirstFailure) {
  Db db = open_db(":memory:");
  {
    auto lock = lock_db(db);
    lock.conn().exec(
        "CREATE TRIGGER no_cooldown BEFORE UPDATE ON config WHEN NEW.key = 'cooldown_min' "
        "BEGIN SELECT RAISE(ABORT, 'cooldown is frozen'); END");
  }
  Settings s;
  s.check_interval_min = 7;
  s.fail_threshold = 8;
  s.cooldown_min = 9;
  s.ssh_port = 2200;
  try {
    save_settings(db, s);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "cooldown is frozen");
  }
  EXPECT_EQ(get_config(db, "check_interval_min", ""), "7");
  EXPECT_EQ(get_config(db, "fail_threshold", ""), "8");
  EXPECT_EQ(get_config(db, "cooldown_min", ""), "10");
  EXPECT_EQ(get_config(db, "ssh_port", ""), "22");
}

TEST(Db, RunDbRunsOnTheBlockingPoolAndPassesErrorsThrough) {
  Db db = open_db(":memory:");
  auto caller = std::this_thread::get_id();
  auto worker = test::run_async(
      [&](auto&) { return run_db(db, [](const Db&) { return std::this_thread::get_id(); }); });
  EXPECT_NE(worker, caller);
  EXPECT_THROW(test::run_async([&](auto&) {
                 return run_db(db, [](const Db& d) {
                   set_config(d, "x", "y");
                   auto lock = lock_db(d);
                   lock.conn().exec("SELECT * FROM nowhere");
                   return 0;
                 });
               }),
               SQLite::Exception);
}

}  // namespace
}  // namespace corvane
