#pragma once
// The statistics and history answers, kept while each is exactly what a
// fresh read would give: the database unchanged (no write through the Db
// lock, no commit seen by PRAGMA data_version, which also sees other
// processes) and no row moved across the edge of a time window since the
// answer was read. Concurrent requests for an answer that is being read wait
// for that one read.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db.hpp"
#include "history.hpp"

namespace corvane {

// A finished answer body, shared by every request that gets it.
using JsonBody = std::shared_ptr<const std::string>;

// The key of the statistics answer; a history answer's key is its days, 1..90.
inline constexpr std::int64_t STATS_KEY = 0;

// Serves one database for its whole life: what it keeps is compared with
// that database only.
class AnswerCache {
 public:
  // Reads the body on `r`, inside one read transaction, and appends the
  // windows it counted; `size_hint` is the size of the key's last body.
  using Read =
      std::function<JsonBody(DbRead& r, std::vector<Window>& windows, std::size_t size_hint)>;

  AnswerCache();
  ~AnswerCache();
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  // The answer of `key` on `db`: the kept one when it is still exact, or when
  // its read began after this request came (it then shows the database at a
  // moment within the request); else read afresh, once for all the requests
  // that wait meanwhile. Blocking; throws what `read` throws, and keeps
  // nothing from a failed read.
  JsonBody get(const Db& db, std::int64_t key, const Read& read);

 private:
  struct Kept;
  struct Slot;
  Slot* find_or_add(std::int64_t key);

  std::mutex mutex_;
  std::condition_variable read_ended_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::uint64_t clock_ = 0;
  std::atomic<std::uint64_t> arrivals_{0};  // numbers the requests in the order they come
};

}  // namespace corvane
