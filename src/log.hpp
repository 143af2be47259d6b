#pragma once
// Structured log events: level, target, message and named fields, one line
// each to the installed sink (standard output unless another is given),
// filtered by directives such as "info,corvane=debug".
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

struct LogFilter {
  // (target, level); an empty target is the default directive.
  std::vector<std::pair<std::string, Level>> directives;
  bool enabled(std::string_view target, Level level) const;
};

inline constexpr const char* DEFAULT_LOG_FILTER = "info,corvane=info";
inline constexpr const char* LOG_FILTER_ENV = "CORVANE_LOG";

// Reads comma-separated directives; nullopt when any one cannot be read.
// The empty text gives a filter that lets nothing through.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// The filter for a value of the log-filter variable (nullptr: unset).
LogFilter log_filter_from_env(const char* value);

// Where log lines go: each call gets one whole line, its '\n' included, and
// must be safe to call from several threads at once.
using LogSink = std::function<void(std::string_view line)>;

// Standard output, each line written and flushed at once: a supervisor reads
// the log live.
LogSink stdout_log_sink();

// Installs the process's log writer. Without a sink, lines go to standard output.
void init_logging(LogFilter filter, bool color, LogSink sink = {});

// The installed writer: its filter, its colour mode and where its lines go
// (no sink: nothing is written).
struct LogSetup {
  LogFilter filter;
  bool color = false;
  LogSink sink;
};

// Installs `next` as it is and returns what it replaced, so that a scoped
// replacement can put back exactly that.
LogSetup replace_logging(LogSetup next);

struct Field {
  std::string_view name;
  std::string value;
};

bool log_enabled(std::string_view target, Level level);
void log_event(std::string_view target, Level level, std::string_view message,
               std::initializer_list<Field> fields = {});

inline constexpr std::string_view LOG_TARGET = "corvane";

}  // namespace corvane
