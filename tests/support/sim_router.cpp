/*
 * Runs the sim-router script as a child process in its own process group and reads its "ready
 * key=value ..." line to learn the SSH port, credentials and folders. Tests then steer the fakes
 * only through files under router_: the committed config, per-command control files and url_test.
 * They read back commands.log. Every write goes through write_file's temp-and-rename, so a fake
 * never sees half a file. Closing the script's stdin asks it to stop; stop() waits up to 10 s,
 * then kills the group and reaps the child.
 */
#include "support/sim_router.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "passwall.hpp"

extern char** environ;

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* SCRIPT = CORVANE_SOURCE_DIR "/tests/support/sim-router";

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  // sshd usually lives in an sbin directory that a test user's PATH may lack. Empty PATH entries
  // are skipped.
  dirs += ":/usr/sbin:/sbin";
  std::stringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whole files only: the fakes may read at any moment.
void write_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  fs::rename(tmp, path);
}

// The first "passwall.NAME=global" line's section name.
std::optional<std::string> global_section(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    constexpr std::string_view prefix = "passwall.";
    if (!line.starts_with(prefix) || !line.ends_with("=global")) continue;
    // 7 is the length of "=global". For "passwall.g=global" the name is "g". Dotted names such as
    // those of option lines are rejected.
    auto name = line.substr(prefix.size(), line.size() - prefix.size() - 7);
    if (!name.empty() && name.find('.') == std::string::npos) return name;
  }
  return std::nullopt;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// uci's quoting: 'text' pieces and \' between them.
std::string uci_unquote(std::string_view v) {
  // For 'it'\''s' the loop takes "it", then the escaped quote, then "s", giving it's. An
  // unterminated piece is appended raw from its quote on.
  if (v.empty() || v.front() != '\'') return std::string(v);
  std::string out;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] == '\'') {
      auto end = v.find('\'', i + 1);
      if (end == std::string_view::npos) return out + std::string(v.substr(i));
      out += v.substr(i + 1, end - i - 1);
      i = end + 1;
    } else if (v[i] == '\\' && i + 1 < v.size()) {
      out += v[i + 1];
      i += 2;
    } else {
      out += v[i++];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> SimRouter::unavailable() {
  if (::geteuid() != 0) return "the simulated router needs root (it mounts inside a namespace)";
  for (const char* tool : {"unshare", "setpriv", "sshd", "ssh", "ssh-keygen", "perl"}) {
    if (!on_path(tool)) return std::string("the simulated router needs ") + tool;
  }
  return std::nullopt;
}

std::unique_ptr<SimRouter> SimRouter::start() {
  if (auto why = unavailable()) {
    // GTEST_SKIP expands to a return, so it sits in a lambda of its own and start can still return
    // nullptr.
    [&] { GTEST_SKIP() << *why; }();
    return nullptr;
  }
  return std::make_unique<SimRouter>();
}

SimRouter::SimRouter() {
  int in[2], out[2];
  // O_CLOEXEC keeps these pipes out of the child. The dup2 actions below give it clear copies on 0
  // and 1.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::string err_file = state_.file("sim-router.err");
  std::string folder = state_.path().string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // A process group of its own, so that a script that does not stop is
  // killed with everything it started; default signal handling, so that its
  // traps work whatever this thread blocks or this process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv = {const_cast<char*>(SCRIPT), folder.data(), nullptr};
  int rc = ::posix_spawn(&pid_, SCRIPT, &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The write end stays open: closing it later is the script's stop request.
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start sim-router: ") + std::strerror(rc));
  }

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reads until the first newline, end of file, a poll error or timeout, or the 60 s deadline;
  // whatever arrived is parsed below.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);

  std::map<std::string, std::string> fields;
  std::stringstream words(line.substr(0, line.find('\n')));
  std::string word, first;
  words >> first;
  while (words >> word) {
    auto eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  // Eight fields are read below, so fewer means the script did not report everything. stop() is
  // called before throwing, so the child is not left running.
  if (first != "ready" || fields.size() < 8) {
    auto messages = read_file(err_file);
    stop();
    throw std::runtime_error("sim-router did not start: " + messages);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(fields["port"]));
  user_ = fields["user"];
  password_ = fields["password"];
  home_ = fields["home"];
  key_ = fields["key"];
  spare_key_ = fields["spare_key"];
  bin_ = fields["bin"];
  router_ = fields["router"];

  const char* path = std::getenv("PATH");
  // bin_ goes first on PATH so its ssh client is found, and HOME points at the client home. With
  // no PATH set, /usr/bin:/bin follows.
  client_env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
      {"PATH", bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin")}, {"HOME", home_}});
}

SimRouter::~SimRouter() {
  stop();
  client_env_.reset();
}

// The end of its standard input is the script's own stop: it ends the
// namespace, then itself. No signal is sent while that runs. A script still
// there after 10 s is killed with the rest of its group, and the namespace
// with it (the script's death reaches it through parent-death signals).
void SimRouter::stop() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ <= 0) return;
  // A pidfd becomes readable when the process exits, so the poll waits for the script for at most
  // 10 s. If pidfd_open fails, there is no wait, and the group is killed at once.
  int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (ended >= 0) {
    pollfd p{ended, POLLIN, 0};
    while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
    }
    ::close(ended);
  }
  // Before the reaping: while the script is unreaped, no other process can
  // take its group's id.
  ::kill(-pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void SimRouter::trust_host() {
  // Appends in known_hosts' "[host]:port key" form, taking only the first line of the public key
  // file.
  auto key = read_file(state_.file("server/host_ed25519.pub"));
  std::ofstream(home_ + "/.ssh/known_hosts", std::ios::app)
      << "[127.0.0.1]:" << port_ << " " << key.substr(0, key.find('\n')) << "\n";
}

SshTarget SimRouter::target(SshAuthMode mode) const {
  SshTarget t;
  t.host = "127.0.0.1";
  t.port = port_;
  t.user = user_;
  t.password = password_;
  t.key_path = key_;
  t.auth_mode = mode;
  t.askpass_exe = CORVANE_EXE;
  return t;
}

void SimRouter::set_config(const std::string& text) {
  std::error_code ec;
  // Removing the staged file drops changes staged but not committed; a missing file is not an
  // error.
  fs::remove(router_ + "/passwall.staged", ec);
  write_file(router_ + "/passwall.conf", text);
}

std::string SimRouter::config() const {
  return read_file(router_ + "/passwall.conf");
}

void SimRouter::set_selected(const std::string& node_id) {
  // With "passwall.g=global\npasswall.g.tcp_node='a'", set_selected("b") replaces every tcp_node
  // line of g. With no such line, one is inserted right after "passwall.g=global". With no global
  // section, "passwall.global=global" is appended first.
  auto lines = split_lines(config());
  auto section = global_section(lines);
  if (!section) {
    section = "global";
    lines.push_back("passwall.global=global");
  }
  std::string key = "passwall." + *section + ".tcp_node=";
  std::string entry = key + shell_quote(node_id);
  bool replaced = false;
  for (auto& line : lines) {
    if (line.starts_with(key)) {
      line = entry;
      replaced = true;
    }
  }
  if (!replaced) {
    auto at = std::find(lines.begin(), lines.end(), "passwall." + *section + "=global");
    lines.insert(at + 1, entry);
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  set_config(text);
}

std::optional<std::string> SimRouter::selected() const {
  auto lines = split_lines(config());
  auto section = global_section(lines);
  if (!section) return std::nullopt;
  std::string key = "passwall." + *section + ".tcp_node=";
  std::optional<std::string> value;
  for (const auto& line : lines) {
    // The last matching line wins, as later lines override earlier ones.
    if (line.starts_with(key)) value = uci_unquote(std::string_view(line).substr(key.size()));
  }
  return value;
}

std::string SimRouter::control(const std::string& command, const std::string& suffix) const {
  std::string key = command;
  std::replace(key.begin(), key.end(), ' ', '.');
  // control("uci commit", ".fail") is router_ + "/control/uci.commit.fail".
  return router_ + "/control/" + key + suffix;
}

void SimRouter::fail_next(const std::string& command, int code, const std::string& stderr_text) {
  // The file holds the exit code on its first line, then the standard error text.
  write_file(control(command, ".fail-next"), std::to_string(code) + "\n" + stderr_text);
}

void SimRouter::fail_always(const std::string& command, int code, const std::string& stderr_text) {
  write_file(control(command, ".fail"), std::to_string(code) + "\n" + stderr_text);
}

void SimRouter::clear_fail(const std::string& command) {
  std::error_code ec;
  fs::remove(control(command, ".fail"), ec);
  fs::remove(control(command, ".fail-next"), ec);
}

void SimRouter::fill_overlay() {
  fail_always("uci commit", 1, "uci: I/O error\n");
}

void SimRouter::drop_session(const std::string& command, std::chrono::milliseconds out_of_reach) {
  // The file holds the time out of reach in milliseconds, written as a plain number.
  write_file(control(command, ".drop"), std::to_string(out_of_reach.count()));
}

void SimRouter::keep_session(const std::string& command) {
  std::error_code ec;
  fs::remove(control(command, ".drop"), ec);
}

void SimRouter::reach() {
  std::error_code ec;
  fs::remove(router_ + "/control/out-of-reach", ec);
}

void SimRouter::hang(const std::string& command) {
  write_file(control(command, ".hang"), "");
}

void SimRouter::release(const std::string& command) {
  std::error_code ec;
  fs::remove(control(command, ".hang"), ec);
}

void SimRouter::set_url_test(const std::string& node_id, const std::string& output) {
  std::string text;
  for (const auto& line : split_lines(read_file(router_ + "/url_test"))) {
    // Drops the node's earlier line, matched by the node id and a tab, then appends the new one,
    // so each node keeps at most one line.
    if (!line.starts_with(node_id + "\t")) text += line + "\n";
  }
  write_file(router_ + "/url_test", text + node_id + "\t" + output + "\n");
}

std::vector<std::vector<std::string>> SimRouter::commands_run() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : split_lines(read_file(router_ + "/commands.log"))) {
    if (line.empty()) continue;
    // Each non-empty line of commands.log is a JSON array of strings; a line that does not parse
    // throws.
    out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  }
  return out;
}

void SimRouter::clear_commands() {
  // The temporary ofstream truncates the log and closes it at the end of the statement.
  std::ofstream(router_ + "/commands.log", std::ios::trunc);
}

}  // namespace corvane::test
