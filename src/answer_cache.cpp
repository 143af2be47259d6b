#include "answer_cache.hpp"

namespace corvane {

namespace {

constexpr std::size_t HISTORY_SLOTS = 3;

// What the data looks like to a reader: it may have changed when any part
// differs.
struct DataVersion {
  std::uint64_t write_generation = 0;
  std::int64_t data_version = 0;
  const void* source = nullptr;  // the connection data_version was read on
  bool operator==(const DataVersion&) const = default;
};

// The database now, as far as an answer depends on it: its version and the
// current cutoff of each window the answer counts.
struct Now {
  DataVersion version;
  Cutoffs cutoffs;
};

Now look(const Db& db, std::int64_t key) {
  Now now;
  DbRead w(db, DbRead::Watch);
  // Read under the watch: for an in-memory database this is the Db lock,
  // which every writer holds until its generation is raised.
  now.version.write_generation = db->write_generation();
  now.version.data_version = w.data_version();
  now.version.source = &w.conn();
  now.cutoffs = key == STATS_KEY ? stats_cutoffs(w) : history_cutoffs(w, key);
  return now;
}

}  // namespace

struct AnswerCache::Kept {
  JsonBody body;
  DataVersion version;  // looked at before the read began
  std::vector<Window> windows;
  std::uint64_t read_after = 0;  // the last request that came before its read began
};

struct AnswerCache::Slot {
  std::int64_t key;
  std::shared_ptr<const Kept> kept;
  bool reading = false;
  std::uint64_t used = 0;
  std::size_t size_hint = 0;
};

namespace {

bool still_exact(const DataVersion& version, const std::vector<Window>& windows, const Now& now) {
  if (!(version == now.version)) return false;
  for (const auto& w : windows) {
    const std::string* c = now.cutoffs.find(w.days);
    // A clock set back would let old rows in again; a cutoff past the edge
    // lets the oldest counted row out.
    if (c == nullptr || *c < w.cutoff || (w.edge && *w.edge < *c)) return false;
  }
  return true;
}

}  // namespace

AnswerCache::AnswerCache() = default;
AnswerCache::~AnswerCache() = default;

JsonBody AnswerCache::get(const Db& db, std::int64_t key, const Read& read) {
  const std::uint64_t came = ++arrivals_;
  Now now = look(db, key);
  std::unique_lock lock(mutex_);
  Slot* slot = nullptr;
  bool looked_since_kept = false;
  for (;;) {
    slot = find_or_add(key);
    slot->used = ++clock_;
    const Kept* k = slot->kept.get();
    if (k && (k->read_after >= came || still_exact(k->version, k->windows, now))) return k->body;
    if (slot->reading) {
      read_ended_.wait(lock);
    } else if (k == nullptr || looked_since_kept) {
      break;
    }
    // The look above may predate the kept read (one that just ended, or one
    // that ended before the lock was taken), whose later cutoffs it would
    // take for a clock set back: look again.
    lock.unlock();
    now = look(db, key);
    lock.lock();
    looked_since_kept = !slot->reading;
  }
  slot->reading = true;
  const std::size_t hint = slot->size_hint;
  lock.unlock();
  auto fresh = std::make_shared<Kept>();
  try {
    fresh->version = now.version;
    DbRead r(db);
    fresh->read_after = arrivals_.load();
    ReadTxn txn(r);
    fresh->body = read(r, fresh->windows, hint);
    txn.commit();
  } catch (...) {
    lock.lock();
    slot->reading = false;
    read_ended_.notify_all();
    throw;
  }
  lock.lock();
  slot->reading = false;
  slot->kept = fresh;
  slot->size_hint = fresh->body->size();
  read_ended_.notify_all();
  return fresh->body;
}

AnswerCache::Slot* AnswerCache::find_or_add(std::int64_t key) {
  for (auto& s : slots_)
    if (s->key == key) return s.get();
  if (key != STATS_KEY) {
    // Keep a few history answers: the least recently asked one goes.
    std::size_t history = 0;
    Slot* oldest = nullptr;
    for (auto& s : slots_) {
      if (s->key == STATS_KEY) continue;
      ++history;
      if (!s->reading && (oldest == nullptr || s->used < oldest->used)) oldest = s.get();
    }
    if (history >= HISTORY_SLOTS && oldest != nullptr) {
      oldest->key = key;
      oldest->kept.reset();
      oldest->size_hint = 0;
      return oldest;
    }
  }
  slots_.push_back(std::make_unique<Slot>(Slot{key, nullptr, false, 0, 0}));
  return slots_.back().get();
}

}  // namespace corvane
