/*
 * Tests for the configuration database. open_db creates or opens a SQLite file in WAL mode,
 * applies the schema and the default config rows, and restricts the file and its -wal and -shm
 * companions to mode 0600. get_config, set_config, load_settings and save_settings read and write
 * the config table. lock_db gives the tests a locked connection for raw SQL. The kill test runs
 * the daemon in rounds and kills it during a stream of saves, then checks that the stored keys
 * come either from the seed or from one save whole.
 */
#include "db.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "error.hpp"
#include "support/async.hpp"
#include "support/daemon.hpp"
#include "support/default_config.hpp"
#include "support/http_test_client.hpp"
#include "support/wait.hpp"

namespace corvane {
namespace {

using test::TempDir;

// Keeps only the permission bits, so file-type bits never disturb the comparison; a failed stat
// records a test failure and returns 0 from the zeroed struct.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Holds the database lock for the statement's whole life and returns the first column of the first
// row as text, or an empty string when there is no row.
std::string query_text(const Db& db, const std::string& sql) {
  auto lock = lock_db(db);
  SQLite::Statement st(lock.conn(), sql);
  return st.executeStep() ? st.getColumn(0).getString() : "";
}

// A new file must come out in WAL mode with exactly the listed tables and indexes (SQLite's own
// objects excluded) and the seeded defaults, which load back as a default Settings.
TEST(Db, FreshFileGetsSchemaSeedAndWal) {
  TempDir dir;
  auto path = dir.file("c.db");
  Db db = open_db(path);
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(db,
                       "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE "
                       "name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "config,idx_probe_log_ts,idx_switch_history_ts,probe_log,switch_history");
  // The count of 15 rules out extra rows that the per-key loop below would not notice.
  EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM config"), "15");
  for (auto [key, text] : test::DEFAULT_CONFIG_TEXTS)
    EXPECT_EQ(get_config(db, key, "?"), text) << key;
  EXPECT_EQ(load_settings(db), Settings{});
}

TEST(Db, FilesArePrivateFromTheirCreation) {
  TempDir dir;
  auto path = dir.file("c.db");
  Db db = open_db(path);
  set_config(db, "ssh_user", "admin");  // a write makes the log files exist
  // The -wal and -shm files are SQLite's write-ahead log and shared-memory index; each must
  // already be 0600 when it appears.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(path + suffix)) << suffix;
    EXPECT_EQ(mode_of(path + suffix), 0600u) << suffix;
  }
}

// The process-wide file-creation mask, restored at the end of a scope.
class ScopedUmask {
 public:
  // umask returns the previous mask, which is stored here and put back by the destructor; the mask
  // is process-wide, so files other threads create meanwhile get it too.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Another program creates the database under umask 022; open_db and one save must then make the
// main file 0600, and also the log files that the second case leaves behind.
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
      // With mask 022, a file created with 0666 gets 0666 & ~022 = 0644, which the assertions
      // below rely on as a precondition.
      ScopedUmask wide(022);
      other =
          std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      other->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
      if (!c.companions_left) other.reset();
    }
    ASSERT_EQ(mode_of(path), 0644u) << c.name;
    ASSERT_EQ(std::filesystem::exists(path + "-wal"), c.companions_left) << c.name;

    // The saved password means the file now holds a secret, and the write recreates any log file
    // that is missing.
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

// Reopening must keep existing values and timestamps, put back a deleted key with its default, and
// tighten a 0644 file to 0600.
TEST(Db, ExistingFileKeepsValuesAndIsRestricted) {
  TempDir dir;
  auto path = dir.file("c.db");
  {
    Db db = open_db(path);
    set_config(db, "fail_threshold", "9");
    // The lock is declared after db, so it is destroyed first and released before the database
    // closes.
    auto lock = lock_db(db);
    lock.conn().exec("DELETE FROM config WHERE key = 'ssh_user'");
    lock.conn().exec("UPDATE config SET updated_at = 'then' WHERE key = 'fail_threshold'");
  }
  ::chmod(path.c_str(), 0644);
  Db db = open_db(path);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(get_config(db, "fail_threshold", ""), "9");
  EXPECT_EQ(query_text(db, "SELECT updated_at FROM config WHERE key = 'fail_threshold'"), "then");
  EXPECT_EQ(get_config(db, "ssh_user", ""), "root");
}

// error_chain lists the outer context first, then the underlying SQLite message.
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
    // Replacing probe_log with a view makes the schema step of the next open try to index a view,
    // which SQLite refuses.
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
  // "abc" does not parse as a number, so both get_config_u64 and load_settings fall back to 10.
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
  // Text comparison with '2000' holds only for a stamp that begins with a year of 2000 or later,
  // so the refreshed updated_at looks like a real time.
  EXPECT_EQ(query_text(db, "SELECT updated_at > '2000' FROM config WHERE key = 'ssh_port'"), "1");
}

// Only a TEXT value that is valid UTF-8 counts; any other stored value gives the key's default,
// both through get_config and through load_settings.
TEST(Db, AStoredValueThatIsNotTextGivesTheDefault) {
  struct Case {
    const char* key;
    const char* value_sql;  // what the row holds, as SQL
    const char* expected;   // get_config with the key's default text
  } cases[] = {
      {"ssh_user", "'alice'", "alice"},
      {"ssh_user", "CAST(x'61FF62' AS TEXT)", "root"},  // not UTF-8
      {"ssh_user", "x'616263'", "root"},                // a BLOB, even of valid bytes
      {"fail_threshold", "x'33'", "2"},
      {"fail_threshold", "'3'", "3"},
      {"ssh_user", "'caf\xc3\xa9'", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value_sql);
    Db db = open_db(":memory:");
    {
      auto lock = lock_db(db);
      lock.conn().exec(std::string("UPDATE config SET value = ") + c.value_sql + " WHERE key = '" +
                       c.key + "'");
    }
    // The fallback equals the key's default, so get_config and load_settings, which uses the
    // Settings default, must give the same text.
    const std::string fallback = c.key == std::string_view("ssh_user") ? "root" : "2";
    EXPECT_EQ(get_config(db, c.key, fallback), c.expected);
    const Settings s = load_settings(db);
    const std::string loaded =
        c.key == std::string_view("ssh_user") ? s.ssh_user : std::to_string(s.fail_threshold);
    EXPECT_EQ(loaded, c.expected);
  }
}

// Every key and its update time, in key order.
std::string config_dump(const Db& db) {
  return query_text(db,
                    "SELECT group_concat(key || '=' || value || '@' || updated_at, ';') FROM "
                    "(SELECT * FROM config ORDER BY key)");
}

// For each of the fifteen keys in turn, a trigger aborts the update of that key only.
// save_settings must then throw the trigger's message and leave every value and timestamp
// unchanged. Once the trigger is dropped, the same save succeeds.
TEST(Db, ASaveThatFailsAtAnyKeyStoresNothing) {
  Settings next;
  next.check_interval_min = 7;
  next.fail_threshold = 8;
  next.cooldown_min = 9;
  next.ssh_port = 2200;
  next.ssh_user = "admin";
  next.ssh_password = "pw";
  next.candidate_nodes = {"a", "b"};
  next.auto_switch_enabled = false;
  next.push_url = "http://127.0.0.1:1/";
  next.listen_addr = "127.0.0.1:1";
  // Fail the write of each key in turn.
  for (auto [frozen, default_text] : test::DEFAULT_CONFIG_TEXTS) {
    const std::string key(frozen);
    Db db = open_db(":memory:");
    {
      auto lock = lock_db(db);
      // With every stamp set to 'then', any write that got through would change the dump, even
      // when it rewrote a value with the same text.
      lock.conn().exec("UPDATE config SET updated_at = 'then'");
      lock.conn().exec("CREATE TRIGGER frozen BEFORE UPDATE ON config WHEN NEW.key = '" + key +
                       "' BEGIN SELECT RAISE(ABORT, '" + key + " is frozen'); END");
    }
    const std::string before = config_dump(db);
    try {
      save_settings(db, next);
      ADD_FAILURE() << key;
    } catch (const std::exception& e) {
      // The caught text is exactly the RAISE message, so the trigger caused the failure.
      EXPECT_EQ(std::string(e.what()), key + " is frozen");
    }
    EXPECT_EQ(config_dump(db), before) << key;
    EXPECT_EQ(load_settings(db), Settings{}) << key;
    {
      auto lock = lock_db(db);
      lock.conn().exec("DROP TRIGGER frozen");
    }
    save_settings(db, next);
    EXPECT_EQ(load_settings(db), next) << key;
  }
}

// The stored texts of the fifteen keys, in storage order, read by a
// connection of its own.
std::vector<std::pair<std::string_view, std::string>> stored_texts(const std::string& path) {
  // A separate read-only connection sees only what is committed in the file; a key with no row
  // reads as "<missing>" and so can never match.
  SQLite::Database conn(path, SQLite::OPEN_READONLY);
  SQLite::Statement st(conn, "SELECT value FROM config WHERE key = ?1");
  std::vector<std::pair<std::string_view, std::string>> texts;
  for (auto [key, default_text] : test::DEFAULT_CONFIG_TEXTS) {
    st.bind(1, std::string(key));
    texts.emplace_back(key, st.executeStep() ? st.getColumn(0).getString() : "<missing>");
    // reset lets the statement be bound again and stepped for the next key.
    st.reset();
  }
  return texts;
}

// Save number k: every field carries k, and the probe, the gateway and the
// router stay on loopback for the next start.
std::string save_body(int k) {
  // Each numeric field carries k, and auto_switch_enabled is true for odd k; for example, k = 101
  // gives "u101", "p101" and port 101.
  const std::string n = std::to_string(k);
  return R"({"check_interval_min":)" + n + R"(,"fail_threshold":)" + n + R"(,"cooldown_min":)" + n +
         R"(,"ssh_port":)" + n + R"(,"ssh_user":"u)" + n +
         R"(","ssh_auth_mode":"password","ssh_password":"p)" + n + R"(","ssh_key_path":"/k)" + n +
         R"(","gateway_override":"127.0.0.1","gen204_url":"http://127.0.0.1:9/gen_204?)" + n +
         R"(","candidate_nodes":["n)" + n + R"("],"auto_switch_enabled":)" +
         (k % 2 ? "true" : "false") + R"(,"push_url":"","push_interval_min":)" + n +
         R"(,"listen_addr":"127.0.0.1:)" + n + R"("})";
}

// The stored texts that save number k leaves, in storage order.
std::vector<std::pair<std::string_view, std::string>> texts_of_save(int k) {
  // Booleans are stored as "1" or "0", and candidate_nodes as the JSON text of the array.
  const std::string n = std::to_string(k);
  return {
      {"check_interval_min", n},
      {"fail_threshold", n},
      {"cooldown_min", n},
      {"ssh_port", n},
      {"ssh_user", "u" + n},
      {"ssh_auth_mode", "password"},
      {"ssh_password", "p" + n},
      {"ssh_key_path", "/k" + n},
      {"gateway_override", "127.0.0.1"},
      {"gen204_url", "http://127.0.0.1:9/gen_204?" + n},
      {"candidate_nodes", "[\"n" + n + "\"]"},
      {"auto_switch_enabled", k % 2 ? "1" : "0"},
      {"push_url", ""},
      {"push_interval_min", n},
      {"listen_addr", "127.0.0.1:" + n},
  };
}

// Twenty rounds: four clients post saves until the daemon is killed at a random moment. After each
// kill, the fifteen stored texts must all come from the seed or all from one save.
TEST(Db, AKilledDaemonComesBackWithOneWholeSave) {
  TempDir dir;
  const auto db_path = dir.file("c.db");
  test::seed_loopback_settings(db_path);
  const auto seeded = stored_texts(db_path);
  // The monitor's router commands fail at once.
  const std::string path_env = test::fake_program_on_path(
      dir.path().string(), "ssh",
      "echo 'ssh: connect to host 127.0.0.1 port 9: Connection refused' >&2\nexit 255\n");

  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 random(12345);
  // Shared by all clients and rounds, so every save body in the test is distinct, starting at 100.
  std::atomic<int> next_k{100};
  int saves_answered = 0;
  int mixes = 0;
  constexpr int KILLS = 20;
  for (int round = 0; round < KILLS; ++round) {
    const std::uint16_t port = static_cast<std::uint16_t>(test::free_loopback_port());
    test::DaemonProcess daemon(dir.path().string(), {},
                               {{"CORVANE_DB", db_path},
                                {"CORVANE_LISTEN", "127.0.0.1:" + std::to_string(port)},
                                {"PATH", path_env},
                                {"NO_COLOR", "1"}});
    ASSERT_TRUE(daemon.wait_for_output("listening")) << daemon.out() << daemon.err();

    std::atomic<bool> killed{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      // Each client posts until killed is set; a failed request is swallowed, because the kill can
      // cut any request.
      clients.emplace_back([&] {
        while (!killed) {
          try {
            auto r = test::post_json(port, "/api/settings", save_body(next_k++));
            if (r.status == 200) ++answered;
          } catch (const std::exception&) {
            // The daemon was killed under this request.
          }
        }
      });
    }
    // Saves are flowing once one has been answered; the kill comes at a
    // random moment after that.
    // Not an assertion: the clients must be joined whatever happens.
    EXPECT_TRUE(test::wait_until([&] { return answered > 0; }, std::chrono::seconds(20),
                                 std::chrono::milliseconds(1)))
        << "round " << round;
    // random() % 40000 microseconds gives a delay from 0 up to just under 40 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    daemon.signal(SIGKILL);
    // A child killed by signal 9 reports 128 + 9 = 137.
    EXPECT_EQ(daemon.wait(), 128 + SIGKILL);
    // killed is set only after the daemon has exited, so the clients keep posting up to the kill
    // and can all be joined.
    killed = true;
    for (auto& t : clients) t.join();
    saves_answered += answered;

    const auto texts = stored_texts(db_path);
    const auto& first = texts.front().second;
    // check_interval_min holds k for save k: a first text of "137" means every key must hold what
    // save 137 wrote.
    const auto expected = first == seeded.front().second ? seeded : texts_of_save(std::stoi(first));
    if (texts != expected) ++mixes;
    EXPECT_EQ(texts, expected) << "round " << round;
  }
  EXPECT_EQ(mixes, 0);
  // Each round waits for at least one answered save, so twenty rounds should answer at least
  // twenty.
  EXPECT_GE(saves_answered, KILLS);
}

// run_db must run the callable on a thread other than the caller's and pass its result back. A
// SQLite::Exception thrown inside, here from a query on a missing table, must reach the awaiting
// caller.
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
