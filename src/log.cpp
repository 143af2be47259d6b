#include "log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "text.hpp"

namespace corvane {

namespace {

// One row per Level, in its order: the name a directive gives the level, the
// padded word of a log line and the word's colour. Off is never written.
struct LevelRow {
  std::string_view directive;
  std::string_view word;
  std::string_view color;
};
constexpr LevelRow LEVELS[] = {
    {"trace", "TRACE", "\x1b[35m"}, {"debug", "DEBUG", "\x1b[34m"}, {"info", " INFO", "\x1b[32m"},
    {"warn", " WARN", "\x1b[33m"},  {"error", "ERROR", "\x1b[31m"}, {"off", "", ""},
};
static_assert(std::size(LEVELS) == static_cast<std::size_t>(Level::Off) + 1);

const LevelRow& level_row(Level l) {
  return LEVELS[static_cast<std::size_t>(l)];
}

std::optional<Level> parse_level(std::string_view s) {
  for (std::size_t i = 0; i < std::size(LEVELS); ++i) {
    if (ascii_iequals(s, LEVELS[i].directive)) return static_cast<Level>(i);
  }
  return std::nullopt;
}

// Only blanks and tabs surround a directive: other white space leaves it
// unreadable.
std::string_view trim_blanks(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A target matches a directive for itself and for its "::" children.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

struct Logger {
  std::shared_mutex mutex;
  LogSetup setup{{{{"", Level::Info}}}, true, {}};
};

Logger& logger() {
  static Logger instance;
  return instance;
}

std::string utc_now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace

bool LogFilter::enabled(std::string_view target, Level level) const {
  // The most specific matching directive wins (the later one on a tie); the
  // default directive applies only when no target directive matches.
  std::optional<Level> chosen;
  std::size_t chosen_len = 0;
  for (const auto& [prefix, l] : directives) {
    if (prefix.empty()) {
      if (chosen_len == 0) chosen = l;
    } else if (target_matches(target, prefix) && prefix.size() >= chosen_len) {
      chosen = l;
      chosen_len = prefix.size();
    }
  }
  return level != Level::Off && chosen && *chosen != Level::Off && level >= *chosen;
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter f;
  for (auto piece : split_trimmed(text, ',', trim_blanks)) {
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      auto l = parse_level(piece);
      if (!l) return std::nullopt;
      f.directives.emplace_back("", *l);
    } else {
      auto target = piece.substr(0, eq);
      auto l = parse_level(piece.substr(eq + 1));
      if (!l || !valid_target(target)) return std::nullopt;
      f.directives.emplace_back(std::string(target), *l);
    }
  }
  return f;
}

LogFilter log_filter_from_env(const char* value) {
  if (value != nullptr) {
    if (auto f = parse_log_filter(value)) return *f;
  }
  return *parse_log_filter(DEFAULT_LOG_FILTER);
}

LogSink stdout_log_sink() {
  auto mutex = std::make_shared<std::mutex>();
  return [mutex](std::string_view line) {
    std::lock_guard lock(*mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

void init_logging(LogFilter filter, bool color, LogSink sink) {
  if (!sink) sink = stdout_log_sink();
  replace_logging({std::move(filter), color, std::move(sink)});
}

LogSetup replace_logging(LogSetup next) {
  auto& lg = logger();
  std::unique_lock lock(lg.mutex);
  std::swap(lg.setup, next);
  return next;
}

bool log_enabled(std::string_view target, Level level) {
  auto& lg = logger();
  std::shared_lock lock(lg.mutex);
  return lg.setup.sink && lg.setup.filter.enabled(target, level);
}

void log_event(std::string_view target, Level level, std::string_view message,
               std::initializer_list<Field> fields) {
  auto& lg = logger();
  std::shared_lock lock(lg.mutex);
  if (!lg.setup.sink || !lg.setup.filter.enabled(target, level)) return;
  std::string line = utc_now();
  line += ' ';
  if (lg.setup.color) {
    line += level_row(level).color;
    line += level_row(level).word;
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += level_row(level).word;
    line += ' ';
    line += target;
    line += ": ";
  }
  // Messages and values carry outside text (router errors, URLs): escaped,
  // so that one event stays one line and no control byte reaches a terminal.
  line += escape_controls(message);
  for (const auto& f : fields) {
    line += ' ';
    if (lg.setup.color) line += "\x1b[3m";
    line += f.name;
    if (lg.setup.color) line += "\x1b[0m";
    line += '=';
    line += escape_controls(f.value);
  }
  line += '\n';
  lg.setup.sink(line);
}

}  // namespace corvane
