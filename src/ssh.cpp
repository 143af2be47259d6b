#include "ssh.hpp"

namespace corvane {

SshError SshError::timeout() {
  return SshError(Kind::Timeout, "ssh command timed out", 0, "");
}
SshError SshError::non_zero(int code, std::string s) {
  auto what = "ssh exited with status " + std::to_string(code) + ": " + s;
  return SshError(Kind::NonZero, what, code, std::move(s));
}
SshError SshError::spawn(std::string m) {
  return SshError(Kind::Spawn, "failed to spawn ssh: " + m, 0, std::move(m));
}
std::string SshError::debug() const {
  return what();
}

boost::asio::awaitable<SshOutput> SshTarget::exec(const std::string& command) const {
  co_return co_await run_ssh(*this, command);
}

boost::asio::awaitable<SshOutput> run_ssh(const SshTarget&, const std::string&) {
  throw SshError::spawn("not built yet");
  co_return SshOutput{};
}

std::vector<std::string> ssh_arguments(const SshTarget&, const std::string&) {
  return {};
}

}  // namespace corvane
