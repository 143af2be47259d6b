/*
 * Builds the shared application state and reads from it the two things the router link needs: a
 * snapshot SshTarget and the path of the running executable for askpass. Settings and gateway are
 * read together under the settings read lock and replaced together under its write lock, in the
 * settings-then-gateway order.
 */
#include "state.hpp"

#include <unistd.h>

#include <climits>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "answer_cache.hpp"
#include "text.hpp"

namespace corvane {

AppState::AppState(Db d, Settings s, boost::asio::any_io_executor ex)
    : db(std::move(d)),
      settings(std::make_shared<Guarded<Settings>>(std::move(s))),
      gateway(std::make_shared<Guarded<std::optional<boost::asio::ip::address_v4>>>()),
      status(std::make_shared<Guarded<MonitorStatus>>()),
      switch_lock(std::make_shared<AsyncMutex>(ex)),
      save_lock(std::make_shared<AsyncMutex>(ex)),
      kick(std::make_shared<Kick>(ex)),
      answers(std::make_shared<AnswerCache>()) {}

std::string current_exe_path() {
  std::string path;
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call, with size 0, only reports the buffer size needed. realpath then resolves
  // links, and the unresolved path is kept if it fails.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) == 0) {
    char real[PATH_MAX];
    path = ::realpath(buf.data(), real) ? real : buf.data();
  }
#else
  std::vector<char> buf(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), PATH_MAX);
  // readlink writes no terminating NUL and may truncate at PATH_MAX, so exactly n bytes are taken.
  if (n > 0) path.assign(buf.data(), static_cast<std::size_t>(n));
#endif
  if (path.empty() || !is_valid_utf8(path)) return ASKPASS_FALLBACK_EXE;
  return path;
}

std::optional<SshTarget> AppState::ssh_target() const {
  // The gateway is read inside the settings lock, so the login and the host come from the same
  // save.
  auto t = settings->read([&](const Settings& s) -> std::optional<SshTarget> {
    auto gw = gateway->get();
    if (!gw) return std::nullopt;
    SshTarget t;
    t.host = gw->to_string();
    t.port = s.ssh_port;
    t.user = s.ssh_user;
    t.password = s.ssh_password;
    t.key_path = s.ssh_key_path;
    t.auth_mode = s.ssh_auth_mode;
    return t;
  });
  // Looked up on each call and outside the lock, so a replaced executable is seen; it is skipped
  // when no gateway is known.
  if (t) t->askpass_exe = current_exe_path();
  return t;
}

void AppState::replace_settings_and_gateway(Settings s,
                                            std::optional<boost::asio::ip::address_v4> gw) const {
  settings->update([&](Settings& shared) {
    shared = std::move(s);
    gateway->set(gw);
  });
}

}  // namespace corvane
