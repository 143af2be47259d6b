/*
 * Tests how the ssh argument list is built for each auth mode, what SshError reports, and real
 * runs of the ssh client. Some runs put a script named ssh first on PATH to see what it is given.
 * The others log in to a SimRouter and return early when none starts. Runs go through exec_on,
 * which drives the target's exec to completion with run_async. The time-out test finds the ssh
 * child through /proc and watches it.
 */
#include "ssh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/sim_router.hpp"
#include "support/wait.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_async;
using test::ScopedEnv;
using test::SimRouter;
using test::TempDir;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// These options are expected first in every argument list, before any auth options; the port is
// the 2222 that target_for sets.
const Args COMMON = {"-o", "StrictHostKeyChecking=accept-new",
                     "-o", "ConnectTimeout=8",
                     "-o", "ServerAliveInterval=5",
                     "-o", "ServerAliveCountMax=2",
                     "-o", "NumberOfPasswordPrompts=1",
                     "-p", "2222"};

Args with_common(const Args& rest) {
  Args all = COMMON;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// The password text is a marker that the argument tests check never reaches argv.
SshTarget target_for(SshAuthMode mode, std::string key_path = "") {
  SshTarget t;
  t.host = "192.168.1.1";
  t.port = 2222;
  t.user = "root";
  t.password = "pw-never-in-argv";
  t.key_path = std::move(key_path);
  t.auth_mode = mode;
  t.askpass_exe = "/opt/corvane";
  return t;
}

void touch(const fs::path& p) {
  // Parent folders are created so that nested paths such as .ssh/id_rsa can be written in a fresh
  // home.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "key";
}

TEST(SshArguments, KeyAndPasswordModes) {
  struct Case {
    const char* name;
    SshAuthMode mode;
    std::string key_path;
    Args auth;
  };
  // Key paths are trimmed of whitespace, including U+00A0. A key path that trims to nothing drops
  // -i and IdentitiesOnly and keeps only BatchMode=yes. Password mode ignores the key path and
  // sets BatchMode=no so that ssh may prompt for the password.
  const std::vector<Case> cases = {
      {"key path",
       SshAuthMode::KeyPath,
       "/keys/router",
       {"-i", "/keys/router", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes"}},
      {"key path trimmed",
       SshAuthMode::KeyPath,
       " \t/keys/router key\n ",
       {"-i", "/keys/router key", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes"}},
      {"empty key path", SshAuthMode::KeyPath, "", {"-o", "BatchMode=yes"}},
      {"blank key path", SshAuthMode::KeyPath, " \u00a0 ", {"-o", "BatchMode=yes"}},
      {"password",
       SshAuthMode::Password,
       "/keys/ignored",
       {"-o", "PreferredAuthentications=password,keyboard-interactive", "-o",
        "PubkeyAuthentication=no", "-o", "BatchMode=no"}},
  };
  for (const auto& c : cases) {
    Args expected = with_common(c.auth);
    // Every list ends with the marker, then user@host, then the whole command as one argument.
    expected.insert(expected.end(), {"--", "root@192.168.1.1", "uci show passwall"});
    EXPECT_THAT(ssh_arguments(target_for(c.mode, c.key_path), "uci show passwall"),
                ElementsAreArray(expected))
        << c.name;
  }
}

TEST(SshArguments, SystemKeyTakesTheFirstPresentFileUnderHome) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under .ssh; "name->" makes a dangling link, "name/" a folder
    std::optional<std::string> chosen;
  };
  // ed25519 is tried before rsa. A dangling link counts as absent, but a folder of that name
  // counts as present and is chosen.
  const std::vector<Case> cases = {
      {"both", {"id_ed25519", "id_rsa"}, "id_ed25519"},
      {"rsa only", {"id_rsa"}, "id_rsa"},
      {"neither", {"id_ecdsa"}, std::nullopt},
      {"dangling ed25519 link", {"id_ed25519->", "id_rsa"}, "id_rsa"},
      {"ed25519 folder", {"id_ed25519/", "id_rsa"}, "id_ed25519"},
  };
  for (const auto& c : cases) {
    TempDir home;
    fs::create_directories(home.path() / ".ssh");
    for (const auto& f : c.files) {
      if (f.ends_with("->")) {
        fs::create_symlink(home.path() / "missing",
                           home.path() / ".ssh" / f.substr(0, f.size() - 2));
      } else if (f.ends_with("/")) {
        fs::create_directories(home.path() / ".ssh" / f);
      } else {
        touch(home.path() / ".ssh" / f);
      }
    }
    // HOME is pointed at the fresh folder so that only these files are looked at.
    ScopedEnv env({{"HOME", home.path().string()}});
    Args auth;
    if (c.chosen) auth = {"-i", home.file(".ssh/" + *c.chosen), "-o", "IdentitiesOnly=yes"};
    auth.insert(auth.end(), {"-o", "BatchMode=yes", "--", "root@192.168.1.1", "true"});
    EXPECT_THAT(ssh_arguments(target_for(SshAuthMode::SystemKey), "true"),
                ElementsAreArray(with_common(auth)))
        << c.name;
  }
}

TEST(SshArguments, SystemKeyWithoutHomeLooksAtTheRoot) {
  ScopedEnv env({{"HOME", std::nullopt}});
  // With HOME unset, the lookup falls back to /.ssh. The test repeats the existence check itself,
  // since the machine's root may or may not hold keys.
  auto args = ssh_arguments(target_for(SshAuthMode::SystemKey), "true");
  std::optional<std::string> chosen;
  for (const char* f : {"/.ssh/id_ed25519", "/.ssh/id_rsa"}) {
    if (!chosen && fs::exists(f)) chosen = f;
  }
  auto i = std::find(args.begin(), args.end(), "-i");
  if (chosen) {
    ASSERT_NE(i, args.end());
    EXPECT_EQ(*(i + 1), *chosen);
  } else {
    EXPECT_EQ(i, args.end());
  }
}

TEST(SshArguments, DestinationAndCommandComeLastAfterTheMarker) {
  auto t = target_for(SshAuthMode::Password);
  // This user looks like an option, but it comes after the "--" marker and is joined to the host,
  // so ssh cannot read it as an option.
  t.user = "-oProxyCommand=evil";
  t.host = "10.0.0.1";
  // Quotes and shell metacharacters stay in one argument, as written, for the remote shell to
  // read.
  const std::string command = "printf '%s' \"a b\" && echo $HOME; ls | wc -l > /tmp/x";
  auto args = ssh_arguments(t, command);
  ASSERT_GE(args.size(), 3u);
  EXPECT_THAT(Args(args.end() - 3, args.end()),
              ElementsAreArray(Args{"--", "-oProxyCommand=evil@10.0.0.1", command}));
  EXPECT_EQ(std::count(args.begin(), args.end(), "--"), 1);
  for (const auto& a : args) EXPECT_THAT(a, ::testing::Not(HasSubstr("pw-never-in-argv")));
}

TEST(SshError, TextsAndDebugForms) {
  struct Case {
    SshError error;
    SshError::Kind kind;
    const char* text;
    const char* debug;
  };
  // what() is the user-facing text. debug() names the kind and escapes quotes and newlines in
  // stderr, as the fourth case shows.
  const std::vector<Case> cases = {
      {SshError::timeout(), SshError::Kind::Timeout, "ssh command timed out", "Timeout"},
      {SshError::non_zero(255, "Permission denied (publickey)."), SshError::Kind::NonZero,
       "ssh exited with status 255: Permission denied (publickey).",
       "NonZero { code: 255, stderr: \"Permission denied (publickey).\" }"},
      {SshError::non_zero(1, ""), SshError::Kind::NonZero,
       "ssh exited with status 1: ", "NonZero { code: 1, stderr: \"\" }"},
      {SshError::non_zero(-1, "say \"x\"\n"), SshError::Kind::NonZero,
       "ssh exited with status -1: say \"x\"\n",
       "NonZero { code: -1, stderr: \"say \\\"x\\\"\\n\" }"},
      {SshError::spawn("No such file or directory"), SshError::Kind::Spawn,
       "failed to spawn ssh: No such file or directory", "Spawn(\"No such file or directory\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(RunSsh, WithoutSshOnPathIsASpawnError) {
  TempDir empty;
  // PATH holds only an empty folder, so the lookup for ssh fails with ENOENT and the error carries
  // that text.
  ScopedEnv env({{"PATH", empty.path().string()}});
  try {
    // The SshError is expected to be thrown out of run_async here, so reaching FAIL means no error
    // was raised.
    run_async([](auto&) { return run_ssh(target_for(SshAuthMode::KeyPath), "true"); });
    FAIL() << "no error";
  } catch (const SshError& e) {
    EXPECT_EQ(e.kind(), SshError::Kind::Spawn);
    EXPECT_STREQ(e.what(), "failed to spawn ssh: No such file or directory");
  }
}

// Drives the target's exec to completion with run_async and returns its output.
SshOutput exec_on(const SshTarget& target, const std::string& command) {
  return run_async([&](auto&) { return target.exec(command); });
}

// After an in-place upgrade the system names the running executable
// "PATH (deleted)": askpass must start PATH, the new one.
TEST(RunSsh, AskpassIsTheExecutableStillOnDisk) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  // This ssh script prints SSH_ASKPASS, so stdout shows which executable would answer the password
  // prompt; every case uses password mode.
  std::ofstream(dir.path() / "bin/ssh") << "#!/bin/sh\nprintf %s \"$SSH_ASKPASS\"\n";
  fs::permissions(dir.path() / "bin/ssh", fs::perms::owner_all);
  touch(dir.path() / "corvane");
  touch(dir.path() / "kept (deleted)");
  ScopedEnv env({{"PATH", (dir.path() / "bin").string()}});
  const std::string base = dir.path().string() + "/";
  // A " (deleted)" name whose file is gone is shown without the suffix. A file really named with
  // the suffix is kept. An existing path and a bare relative name pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {base + "corvane (deleted)", base + "corvane"},
      {base + "kept (deleted)", base + "kept (deleted)"},  // a file of that very name
      {base + "corvane", base + "corvane"},
      {"corvane", "corvane"},
  };
  for (const auto& [exe, shown] : cases) {
    auto target = target_for(SshAuthMode::Password);
    target.askpass_exe = exe;
    EXPECT_EQ(exec_on(target, "true").stdout_text, shown);
  }
}

// Against a real OpenSSH server through the real client.

TEST(RunSsh, KeyPathLoginRunsTheCommandIntact) {
  auto router = SimRouter::start();
  // Returns without any checks when no router could be started.
  if (!router) return;
  // Quotes, $-expansion, pipes and separators must reach the remote shell as written, and exit 3
  // comes back as code 3 rather than as an error.
  const std::string command =
      "printf '%s|' \"a b\" 'c\"d' '$HOME' && echo \"$((1+2))\"; echo 'x;y' | cat; exit 3";
  auto out = exec_on(router->target(SshAuthMode::KeyPath), command);
  EXPECT_EQ(out.stdout_text, "a b|c\"d|$HOME|3\nx;y\n");
  EXPECT_EQ(out.code, 3);
}

TEST(RunSsh, SystemKeyUsesEd25519BeforeRsa) {
  auto router = SimRouter::start();
  if (!router) return;
  struct Case {
    std::optional<std::string> ed25519, rsa;  // key copied under that name
    int code;
  };
  // In the second case the refused spare key sits under the ed25519 name. The run fails with 255
  // although a working rsa key is present, because only the first file found is offered.
  const std::vector<Case> cases = {
      {router->key_path(), router->spare_key_path(), 0},
      {router->spare_key_path(), router->key_path(), 255},  // the refused ed25519 wins
      {std::nullopt, router->key_path(), 0},
  };
  for (const auto& c : cases) {
    TempDir home;
    fs::create_directories(home.path() / ".ssh");
    if (c.ed25519) fs::copy_file(*c.ed25519, home.path() / ".ssh/id_ed25519");
    if (c.rsa) fs::copy_file(*c.rsa, home.path() / ".ssh/id_rsa");
    ScopedEnv env({{"HOME", home.path().string()}});
    auto out = exec_on(router->target(SshAuthMode::SystemKey), "echo in");
    EXPECT_EQ(out.code, c.code) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, c.code == 0 ? "in\n" : "");
  }
}

TEST(RunSsh, PasswordLoginThroughTheDaemonsAskpass) {
  auto router = SimRouter::start();
  if (!router) return;
  auto target = router->target(SshAuthMode::Password);
  auto out = exec_on(target, "echo logged in");
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "logged in\n");

  // A wrong password still completes the run: ssh exits with 255 and prints Permission denied, and
  // no SshError is raised.
  target.password = "wrong";
  out = exec_on(target, "echo logged in");
  EXPECT_EQ(out.code, 255);
  EXPECT_THAT(out.stderr_text, HasSubstr("Permission denied"));
}

TEST(RunSsh, InvalidUtf8OutputIsReplaced) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  // The bytes 0xFF and 0xC0 are not valid UTF-8, and each one becomes a single U+FFFD in the
  // decoded text.
  auto out = exec_on(router->target(), "printf 'a\\377b'; printf '\\300x' >&2");
  EXPECT_EQ(out.stdout_text, "a\uFFFDb");
  EXPECT_EQ(out.stderr_text, "\uFFFDx");
}

// A router that prints past the runner's cap is a failed run, not a
// 16 MiB answer; one that prints up to the cap is answered whole.
TEST(RunSsh, OutputPastTheCapFailsTheRun) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  constexpr std::size_t CAP = 16 * 1024 * 1024;
  EXPECT_EQ(exec_on(router->target(), "head -c 16777216 /dev/zero").stdout_text.size(), CAP);
  // Output on stderr counts against the cap too, and the error kind is Spawn rather than NonZero.
  for (const std::string& command : {std::string("head -c 16777217 /dev/zero"),
                                     std::string("head -c 100000000 /dev/zero >&2")}) {
    SCOPED_TRACE(command);
    try {
      exec_on(router->target(), command);
      ADD_FAILURE() << "no error";
    } catch (const SshError& e) {
      EXPECT_EQ(e.kind(), SshError::Kind::Spawn);
      EXPECT_STREQ(e.what(), "failed to spawn ssh: output exceeds 16 MiB");
    }
  }
}

// Lists the children of this process whose command name in /proc/PID/stat equals `name`. It takes
// the text between the first '(' and the last ')', so names that contain parentheses or spaces
// still parse.
std::vector<pid_t> own_children_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // close + 2 skips the ") " before the state letter, and ppid is the field after that letter.
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == name) {
      found.push_back(std::stoi(pid_text));
    }
  }
  return found;
}

TEST(RunSsh, HangingCommandTimesOutAndSshIsLeftThenReaped) {
  auto router = SimRouter::start();
  if (!router) return;
  router->hang("uci show");
  auto target = router->target();
  // The router holds the command, so the 3 s time-out must fire.
  target.timeout = 3s;
  try {
    exec_on(target, "uci show passwall");
    FAIL() << "no time-out";
  } catch (const SshError& e) {
    EXPECT_EQ(e.kind(), SshError::Kind::Timeout);
    EXPECT_STREQ(e.what(), "ssh command timed out");
  }
  // After the time-out ssh is left running rather than killed, so exactly one child named ssh
  // remains.
  auto left = own_children_named("ssh");
  ASSERT_EQ(left.size(), 1u) << "ssh was not left running";
  pid_t ssh = left.front();
  EXPECT_EQ(::kill(ssh, 0), 0);

  router->release("uci show");  // the command ends, and ssh with it
  // Reaping happens on another thread, with no wake-up.
  EXPECT_TRUE(test::wait_until([ssh] { return ::kill(ssh, 0) != 0 && errno == ESRCH; }, 30s))
      << "ssh was not reaped";
  // The router saw the command once, split into its words.
  EXPECT_EQ(router->commands_run(), (std::vector<Args>{{"uci", "show", "passwall"}}));
}

}  // namespace
}  // namespace corvane
