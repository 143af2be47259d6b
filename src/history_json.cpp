/*
 * Builds the statistics and history JSON bodies through AnswerCache, whose builder gets a reading
 * connection, a list of windows to fill and a size hint. History rows are written into the output
 * buffer as they are stepped, straight from the statement's column views, with keys in byte-wise
 * order, and the library writer is called only for text that needs escaping. Statistics go through
 * ordered_json so their keys keep the declared order.
 */
#include "history_json.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string_view>

#include "history.hpp"
#include "json_text.hpp"

namespace corvane {

namespace {

// ---- JSON, byte for byte what json_text writes.

void put_int(std::string& out, std::int64_t v) {
  // 24 bytes hold the longest int64 text, the 20 characters of the minimum with its sign.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

void put_text(std::string& out, std::string_view t) {
  for (unsigned char c : t) {
    // Plain printable ASCII other than a quote or backslash is copied as is; any other byte sends
    // the whole text through the library.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      // Escapes, other scripts and invalid UTF-8: the library's own writer.
      out += json_text(nlohmann::json(std::string(t)));
      return;
    }
  }
  out += '"';
  out += t;
  out += '"';
}

void put_opt_int(std::string& out, const std::optional<std::int64_t>& v) {
  if (v) {
    put_int(out, *v);
  } else {
    out += "null";
  }
}

void put_opt_text(std::string& out, const std::optional<std::string_view>& t) {
  if (t) {
    put_text(out, *t);
  } else {
    out += "null";
  }
}

// A list item: a comma before every one but the first.
void put_separator(std::string& out) {
  // Relies on each buffer ending in '[' before its first item: both start as "[" or
  // "{\"probes\":[".
  if (out.back() != '[') out += ',';
}

void put_switch(std::string& out, const SwitchRow& r) {
  put_separator(out);
  // Keys are written in byte-wise order: from_node, id, latency_ms, reason, to_node, ts.
  out += "{\"from_node\":";
  put_opt_text(out, r.from_node);
  out += ",\"id\":";
  put_int(out, r.id);
  out += ",\"latency_ms\":";
  put_opt_int(out, r.latency_ms);
  out += ",\"reason\":";
  put_text(out, r.reason);
  out += ",\"to_node\":";
  put_opt_text(out, r.to_node);
  out += ",\"ts\":";
  put_text(out, r.ts);
  out += '}';
}

void put_probe(std::string& out, const ProbeRow& r) {
  put_separator(out);
  out += "{\"id\":";
  put_int(out, r.id);
  out += ",\"latency_ms\":";
  put_opt_int(out, r.latency_ms);
  out += r.reachable ? ",\"reachable\":true" : ",\"reachable\":false";
  out += ",\"selected_node\":";
  put_opt_text(out, r.selected_node);
  out += ",\"ts\":";
  put_text(out, r.ts);
  out += '}';
}

std::string stats_text(const Stats& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["uptime_days"] = s.uptime_days;
  o["uptime_pct"] = s.uptime_pct;
  o["avg_latency_ms"] = s.avg_latency_ms ? nlohmann::ordered_json(*s.avg_latency_ms)
                                         : nlohmann::ordered_json(nullptr);
  o["probes"] = s.probes;
  o["switches_24h"] = s.switches_24h;
  o["switches_7d"] = s.switches_7d;
  o["switches_90d"] = s.switches_90d;
  return json_text(o);
}

}  // namespace

JsonBody stats_answer(const Db& db, AnswerCache& cache) {
  // The hint is unused here; the window list receives the four windows that read_stats appends.
  return cache.get(db, STATS_KEY, [](DbRead& r, std::vector<Window>& windows, std::size_t) {
    return std::make_shared<const std::string>(stats_text(read_stats(r, windows)));
  });
}

JsonBody history_answer(const Db& db, AnswerCache& cache, std::int64_t days) {
  // Cached under `days`, so each history length has its own entry.
  return cache.get(db, days, [days](DbRead& r, std::vector<Window>& windows, std::size_t hint) {
    // The probes come first in the answer but are read second: the switches
    // wait in a buffer of their own.
    std::string switches = "[";
    std::string out = "{\"probes\":[";
    // Both buffers are pre-sized from the cache's hint: a quarter of it for the switches, and the
    // hint plus a margin for the whole answer.
    switches.reserve(hint / 4);
    out.reserve(hint + hint / 16 + 64);
    read_history(
        r, days, [&](const SwitchRow& row) { put_switch(switches, row); },
        [&](const ProbeRow& row) { put_probe(out, row); }, windows);
    out += "],\"switches\":";
    // The switch buffer already begins with its "[", and the "]" below closes it.
    out += switches;
    out += "]}";
    return std::make_shared<const std::string>(std::move(out));
  });
}

}  // namespace corvane
