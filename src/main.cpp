// Process entry: askpass mode, the runtime and the daemon's start-up.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "blocking.hpp"
#include "db.hpp"
#include "error.hpp"
#include "gateway.hpp"
#include "listen.hpp"
#include "log.hpp"
#include "monitor.hpp"
#include "pusher.hpp"
#include "runtime.hpp"
#include "shutdown.hpp"
#include "ssh.hpp"
#include "state.hpp"
#include "text.hpp"
#include "web/server.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* DEFAULT_DB_PATH = "corvane.db";
constexpr const char* ASKPASS_FLAG = "--askpass";

[[noreturn]] void askpass_main() {
  const char* secret = std::getenv("PW_SECRET");
  if (secret != nullptr && is_valid_utf8(secret)) {
    std::string line = std::string(secret) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fflush(stdout) != 0) {
      std::fprintf(stderr, "askpass: cannot write to standard output: %s\n", std::strerror(errno));
      std::_Exit(1);
    }
  }
  std::_Exit(0);
}

const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && is_valid_utf8(v) ? v : nullptr;
}

// Raises the soft limit of open descriptors to the hard one: connections,
// children's pipes, the probe and the database all draw on it, and a soft
// limit of 1024 is soon reached. Gives the soft limit in force.
rlim_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  rlim_t want = lim.rlim_max;
#if defined(__APPLE__) && defined(OPEN_MAX)
  want = std::min<rlim_t>(want, OPEN_MAX);  // more is refused there
#endif
  if (lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

// `opened` is the database once it is open, for the owner of the runtime to
// close at the end.
asio::awaitable<void> run_daemon(Db& opened) {
  auto ex = co_await asio::this_coro::executor;

  const char* no_color = env_text("NO_COLOR");
  init_logging(log_filter_from_env(env_text(LOG_FILTER_ENV)), !(no_color && *no_color));
  const rlim_t descriptors = raise_descriptor_limit();
  log_event(LOG_TARGET, Level::Debug, "open descriptor limit",
            {{"limit", descriptors == RLIM_INFINITY ? "unlimited" : std::to_string(descriptors)}});

  const char* db_env = env_text("CORVANE_DB");
  const std::string db_path = db_env ? db_env : DEFAULT_DB_PATH;
  log_event(LOG_TARGET, Level::Info, "opening database", {{"db", db_path}});
  Db db;
  try {
    db = open_db(db_path);
  } catch (...) {
    rethrow_with("open database");
  }
  opened = db;
  Settings settings = load_settings(db);

  const char* listen_env = env_text("CORVANE_LISTEN");
  const std::string listen_text =
      listen_env && !trim(listen_env).empty() ? std::string(listen_env) : settings.listen_addr;

  AppState state(db, settings, ex);

  try {
    auto gw = co_await detect_gateway(settings.gateway_override);
    log_event(LOG_TARGET, Level::Info, "detected OpenWRT gateway", {{"gateway", gw.to_string()}});
    state.gateway->set(gw);
  } catch (const std::exception& e) {
    log_event(LOG_TARGET, Level::Warn, "gateway not detected yet; set one in Settings",
              {{"error", e.what()}});
  }

  // The loops run on their own until the process ends, alongside the rest
  // of the start-up, each on a strand of its own: the two halves of a raced
  // wait must not finish on two threads at once.
  asio::co_spawn(asio::make_strand(ex), monitor_loop(state), asio::detached);
  asio::co_spawn(asio::make_strand(ex), push_loop(state), asio::detached);
  asio::co_spawn(asio::make_strand(ex), prune_loop(state.db), asio::detached);

  // The one stop of the listeners, requested below on the signal.
  const Stop stop(ex);
  const web::Front front(web::router(state), stop);

  auto addrs = parse_listen_addrs(listen_text);
  // Set up before the first bind: once "listening" is logged, a signal is a
  // clean shutdown.
  ShutdownWait signals(ex);
  std::size_t bound = 0;
  for (const auto& addr : addrs) {
    const std::string shown = format_socket_addr(addr);
    try {
      tcp::acceptor acceptor = open_listener(ex, addr);
      log_event(LOG_TARGET, Level::Info, fmt::format("listening \u2014 open http://{}/ ", shown),
                {{"addr", shown}});
      asio::co_spawn(ex, web::serve_listener(std::move(acceptor), front), asio::detached);
      ++bound;
    } catch (const boost::system::system_error& e) {
      log_event(LOG_TARGET, Level::Warn, "failed to bind this address; skipping",
                {{"addr", shown}, {"error", bind_error_text(e.code())}});
    }
  }
  if (bound == 0) throw Error(fmt::format("could not bind any listen address ({})", listen_text));

  co_await signals.wait();
  // Before the line: once it is written, no child starts and the HTTP
  // transfers in flight are abandoned, so the exit below waits only for
  // database work that is running.
  begin_shutdown();
  stop.request();
  log_event(LOG_TARGET, Level::Info, "shutting down");
}

int daemon_main() {
  std::exception_ptr failure;
  Db db;
  try {
    // Never destroyed: the tasks still running at exit are simply dropped.
    auto& io = *new asio::io_context;
    auto work = asio::make_work_guard(io);
    auto done = asio::co_spawn(io, run_daemon(db), asio::use_future);
    const unsigned n = runtime_threads();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([&io] { io.run(); });
    done.wait();
    begin_shutdown();  // also after a failed start-up: a probe may be in flight
    io.stop();
    for (auto& t : threads) t.join();
    try {
      done.get();
    } catch (...) {
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Database work already running on a blocking thread ends before exit;
  // work not yet begun is dropped.
  blocking_pool().stop();
  blocking_pool().join();
  // The dropped tasks still hold the handle: closed by hand, so that the
  // file alone holds every row (a backup copies only the file).
  if (db) db->close();
  std::fflush(stdout);
  if (failure) {
    std::string text = format_exit_error(error_chain(failure));
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], corvane::ASKPASS_FLAG) == 0) corvane::askpass_main();
  }
  const char* marker = std::getenv(corvane::ASKPASS_MARKER_ENV);
  if (marker != nullptr && *marker != '\0') corvane::askpass_main();
  std::_Exit(corvane::daemon_main());
}
