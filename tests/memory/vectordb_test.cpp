// The embedding index of a brain entity: the file and its cache, the read-modify-writes (with a
// damaged file set aside, never a clear's backup restored, and no folder made for an entity that
// has none), the scoring search checked bit for bit against numpy, crash safety of both writes,
// and concurrent saves and cached searches.
#include "memory/vectordb.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::vectordb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The functions under test find an entity's files by id below the temporary root. entity() makes
// the folder that a save needs, while index_file() just names the path, so tests about missing
// folders can use it without creating anything.
class VectorDb : public test::TempRootTest {
 protected:
  fs::path entity(const std::string& id) const {
    const fs::path dir = root() / "clients" / id;
    fs::create_directories(dir);
    return dir;
  }
  fs::path index_file(const std::string& id) const { return root() / "clients" / id / kStoreFile; }

  // Builds an entry with a fixed time and a text derived from the id. The id is copied and not
  // moved into the first field, because the text after it still reads it. An importance of 1 gives
  // the full weight in a search.
  static VectorEntry vdb_entry(std::string id, std::vector<float> embedding, float importance = 1) {
    return VectorEntry{id, "text of " + id, "note", std::move(embedding), importance,
                       "2026-01-01T00:00:00+00:00"};
  }
  // A failed ASSERT in a helper leaves the helper, not the test that called it; the test is still
  // marked as failed and goes on.
  void store_with(const std::string& id, std::vector<VectorEntry> entries) const {
    entity(id);
    ASSERT_TRUE(save_store(id, VectorStore{std::move(entries)}));
  }
  static std::vector<std::string> ids_of(const VectorStore& store) {
    std::vector<std::string> out;
    for (const auto& e : store.entries) out.push_back(e.id);
    return out;
  }
  // A load error is recorded as a failure and then looks like an empty list. A damaged file also
  // reads as empty, but without an error, so comparing with a list that has ids in it catches
  // both.
  static std::vector<std::string> ids_in(const std::string& id) {
    auto store = load_store(id);
    EXPECT_TRUE(store) << store.error().message();
    return store ? ids_of(*store) : std::vector<std::string>{};
  }
};

// The store's own edge cases, one fresh entity each.
TEST_F(VectorDb, StoreEdgeCases) {
  // Each case gets an id of its own from the loop at the end, so no case sees another's file,
  // though they share the cache. An ASSERT inside a case ends that case, and the loop goes on with
  // the next.
  const struct {
    const char* label;
    std::function<void(const std::string& id)> check;
  } cases[] = {
      {"no file: empty, nothing cached, no folder",
       [&](const std::string& id) {
         auto fresh = load_store(id);
         ASSERT_TRUE(fresh);
         EXPECT_TRUE(fresh->entries.empty());
         auto cached = load_store_cached(id);
         ASSERT_TRUE(cached);
         EXPECT_TRUE((*cached)->entries.empty());
         const auto held = cached_entities_for_testing();
         EXPECT_EQ(std::count(held.begin(), held.end(), id), 0);
         EXPECT_FALSE(fs::exists(root() / "clients" / id));
         // The 99 stands for an error: no case has that many entries to remove, so a failed call
         // cannot pass for a count of 0 or 1.
         EXPECT_EQ(sync_store_to_feed(id, {}).value_or(99), 0u);
         EXPECT_FALSE(fs::exists(root() / "clients" / id));
       }},
      {"a replaced id moves to the end with the new time",
       [&](const std::string& id) {
         entity(id);
         // The fake clock moves by advance() alone. That lets the time read just before the third
         // save be compared exactly with the created_at which that save stores.
         auto fake = std::make_shared<FakeClock>(SystemTime{} + std::chrono::hours(24 * 365 * 56));
         auto previous = set_clock(fake);
         ASSERT_TRUE(save_embedded_entry(id, "a", "first a", 0.5F, "note", {1, 0}));
         fake->advance(1s);
         ASSERT_TRUE(save_embedded_entry(id, "b", "b", 0.5F, "note", {0, 1}));
         fake->advance(1s);
         const std::string replaced_at = timefmt::now_rfc3339();
         ASSERT_TRUE(save_embedded_entry(id, "a", "second a", 1.0F, "rule", {1, 1}));
         set_clock(previous);
         auto store = load_store(id);
         ASSERT_TRUE(store);
         // Replacing means removing the old entry and appending the new one, so a list that was a,
         // b becomes b, a. Text, kind, importance and time all come from the second save.
         ASSERT_EQ(ids_of(*store), (std::vector<std::string>{"b", "a"}));
         EXPECT_EQ(store->entries[1].text, "second a");
         EXPECT_EQ(store->entries[1].kind, "rule");
         EXPECT_EQ(store->entries[1].importance, 1.0F);
         EXPECT_EQ(store->entries[1].created_at, replaced_at);
         EXPECT_TRUE(store->entries[1].created_at.ends_with("+00:00"));
       }},
      {"a save drops a cached store whatever its time",
       [&](const std::string& id) {
         store_with(id, {vdb_entry("old", {1, 0})});
         auto first = load_store_cached(id);
         ASSERT_TRUE(first);
         auto again = load_store_cached(id);
         ASSERT_TRUE(again);
         EXPECT_EQ(first->get(), again->get()) << "an unchanged file is served from the cache";
         // An unchanged file time would make a cached copy look current. Putting the old time back
         // after the save shows that the save itself drops the cached store and does not rely on
         // the next reader noticing a newer time.
         const auto before = fs::last_write_time(index_file(id));
         ASSERT_TRUE(save_store(id, VectorStore{{vdb_entry("new", {0, 1})}}));
         fs::last_write_time(index_file(id), before);  // the old time, as a coarse clock would give
         auto after = load_store_cached(id);
         ASSERT_TRUE(after);
         EXPECT_EQ(ids_of(**after), (std::vector<std::string>{"new"}));
       }},
      {"sync with every id writes nothing; with none empties the index",
       [&](const std::string& id) {
         store_with(id, {vdb_entry("a", {1, 0}), vdb_entry("b", {0, 1})});
         const std::string bytes = test::slurp(index_file(id));
         const auto time = fs::last_write_time(index_file(id));
         // The sync keeps the entries whose ids are in the given list and returns how many it
         // removed. An id that is not indexed is ignored, and the order of the list does not
         // matter. With nothing to remove the file is left alone, which both its bytes and its
         // time confirm.
         EXPECT_EQ(sync_store_to_feed(id, {"b", "a", "not-indexed"}).value_or(99), 0u);
         EXPECT_EQ(test::slurp(index_file(id)), bytes);
         EXPECT_EQ(fs::last_write_time(index_file(id)), time);
         EXPECT_EQ(sync_store_to_feed(id, {"b"}).value_or(99), 1u);
         EXPECT_EQ(ids_in(id), (std::vector<std::string>{"b"}));
         EXPECT_EQ(sync_store_to_feed(id, {}).value_or(99), 1u);
         EXPECT_EQ(test::slurp(index_file(id)), "{\n  \"entries\": []\n}");
         const auto emptied = fs::last_write_time(index_file(id));
         // Lets enough time pass that a rewrite would show in the file time. Comparing bytes would
         // prove nothing here, as a rewritten empty index would look the same.
         std::this_thread::sleep_for(10ms);
         EXPECT_EQ(sync_store_to_feed(id, {}).value_or(99), 0u);
         EXPECT_EQ(fs::last_write_time(index_file(id)), emptied) << "an empty index is not rewritten";
       }},
      {"a fifth entity leaves four cached, the fifth among them",
       [&](const std::string& id) {
         // Each of the five is saved and then loaded through the cache. Earlier cases may have
         // left entities there too, so the test checks the size and the presence of the latest
         // one, not which entity made room.
         for (int n = 0; n < 5; ++n) {
           const std::string other = id + "-" + std::to_string(n);
           store_with(other, {vdb_entry("a", {1, 0})});
           ASSERT_TRUE(load_store_cached(other));
         }
         const auto held = cached_entities_for_testing();
         EXPECT_EQ(held.size(), kCachedEntities);
         EXPECT_EQ(std::count(held.begin(), held.end(), id + "-4"), 1);
       }},
      {"an entry without its embedding makes the file read as empty",
       [&](const std::string& id) {
         entity(id);
         // The entry lacks one key and is otherwise well formed. The whole file then reads as
         // empty, not as a store with a half-filled entry, and the cached read gives the same
         // answer.
         test::spit(index_file(id),
                    R"({"entries":[{"id":"a","text":"t","kind":"k","importance":1,"created_at":"x"}]})");
         auto fresh = load_store(id);
         ASSERT_TRUE(fresh);
         EXPECT_TRUE(fresh->entries.empty());
         auto cached = load_store_cached(id);
         ASSERT_TRUE(cached);
         EXPECT_TRUE((*cached)->entries.empty());
       }},
      {"the file is pretty JSON of f32 values in member order",
       [&](const std::string& id) {
         // Values must be written as the shortest text that reads back as the same float: 0.1 and
         // not 0.10000000149011612, which is what widening to double first would give. A whole
         // number keeps its ".0".
         store_with(id, {VectorEntry{"a", "t", "k", {0.1F, -2.0F}, 0.7F, "2026-01-01T00:00:00+00:00"}});
         EXPECT_EQ(test::slurp(index_file(id)),
                   "{\n  \"entries\": [\n    {\n      \"id\": \"a\",\n      \"text\": \"t\",\n"
                   "      \"kind\": \"k\",\n      \"embedding\": [\n        0.1,\n        -2.0\n"
                   "      ],\n      \"importance\": 0.7,\n      \"created_at\": "
                   "\"2026-01-01T00:00:00+00:00\"\n    }\n  ]\n}");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.check("edge-" + std::to_string(n++));
  }
}

TEST_F(VectorDb, SearchEdgeCases) {
  // The score is the cosine times (importance * 0.5 + 0.5), so importance 0 halves it and 1 leaves
  // it alone. For "fifth" the lengths are 1 and 5, the cosine is 0.2 and the score 0.1, exactly
  // the limit, which must be exceeded. "just-in" reaches 0.21 * 0.5 = 0.105. "opposite" scores -1.
  const VectorStore store{{
      vdb_entry("x", {1, 0, 0, 0}),             // 0: the query's direction
      vdb_entry("short", {1, 0}),               // 1: another length never matches
      vdb_entry("x-again", {2, 0, 0, 0}),       // 2: the same cosine as 0
      vdb_entry("zero", {0, 0, 0, 0}),          // 3: a zero vector never matches
      vdb_entry("fifth", {1, 2, 2, 4}, 0),      // 4: cosine 1/5 exactly, halved: 0.1, out
      vdb_entry("just-in", {0.21F, std::sqrt(1 - 0.21F * 0.21F), 0, 0}, 0),  // 5: 0.105, in
      vdb_entry("opposite", {-1, 0, 0, 0}),     // 6
  }};
  const std::vector<float> query = {1, 0, 0, 0};
  const auto all = store.search(query, 100);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].position, 0u) << "ties keep file order";
  EXPECT_EQ(all[1].position, 2u);
  EXPECT_EQ(all[0].score, all[1].score);
  EXPECT_EQ(all[2].position, 5u);
  EXPECT_GT(all[2].score, kMinScore);
  EXPECT_EQ(store.search(query, 0), std::vector<ScoredPosition>{});
  // A smaller limit must give the first rows of the full result, in the same order. A zero query
  // has no direction, and a query of another length matches no entry, so both give an empty result
  // instead of a division by zero or a partial sum.
  EXPECT_EQ(store.search(query, 2), std::vector<ScoredPosition>(all.begin(), all.begin() + 2));
  EXPECT_TRUE(store.search(std::vector<float>{0, 0, 0, 0}, 10).empty());
  EXPECT_TRUE(store.search(std::vector<float>{1, 0, 0}, 10).empty());
  EXPECT_TRUE(store.search(std::vector<float>{}, 10).empty());
}

// The search against an independent computation: numpy's float32 scalars in the same order
// (sums in entry order, similarity, weight), the same threshold and a stable sort. Scores must
// be the same bits and the order the same.
constexpr const char* kSearchOracle = R"PY(
import sys
import numpy as np
f32 = np.float32
def floats(words):
    return np.array([int(w) for w in words], dtype=np.uint32).view(np.float32)
lines = sys.stdin.read().split("\n")
k = int(lines[0])
query = floats(lines[1].split())
qq = f32(0)
for x in query:
    qq = f32(qq + x * x)
kept = []
for pos, line in enumerate(l for l in lines[2:] if l):
    words = line.split()
    importance = floats(words[:1])[0]
    e = floats(words[1:])
    sim = f32(0)
    if len(e) == len(query):
        dot = f32(0)
        ee = f32(0)
        for a, b in zip(e, query):
            dot = f32(dot + a * b)
            ee = f32(ee + a * a)
        if qq != 0 and ee != 0:
            sim = f32(dot / (np.sqrt(qq) * np.sqrt(ee)))
    score = f32(sim * f32(importance * f32(0.5) + f32(0.5)))
    if score > f32(0.1):
        kept.append((pos, score))
kept.sort(key=lambda p: -p[1])
for pos, score in kept[:k]:
    print(pos, int(np.array([score], dtype=np.float32).view(np.uint32)[0]))
)PY";

// Copies the bytes of the float into an integer of the same size. A cast would convert the value
// instead, turning 0.5 into 0, and reading through a pointer of another type is undefined in C++.
std::uint32_t bits_of(float f) {
  std::uint32_t u = 0;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST_F(VectorDb, SearchMatchesNumpyBitForBit) {
  // The fixed seed gives the same numbers on each run with a given standard library, so a mismatch
  // can be reproduced.
  std::mt19937 gen(20260101);
  std::normal_distribution<float> normal(0, 1);
  std::uniform_real_distribution<float> weight(-0.3F, 1.2F);
  const float importances[] = {0, 0.25F, 1};
  // Three dimensions allow many entries with widely spread scores. At 1536 dimensions rounding
  // builds up over long sums, so adding in another order, or in a wider type, is likely to change
  // the last bits and fail the comparison.
  for (const std::size_t dim : {std::size_t{3}, std::size_t{1536}}) {
    SCOPED_TRACE(dim);
    const std::size_t count = dim == 3 ? 300 : 60;
    std::vector<float> query(dim);
    for (float& q : query) q = normal(gen);
    VectorStore store;
    for (std::size_t n = 0; n < count; ++n) {
      // Entries lean towards the query by a random amount, so scores spread over the threshold.
      const float w = weight(gen);
      std::vector<float> e(dim);
      for (std::size_t i = 0; i < dim; ++i) e[i] = w * query[i] + normal(gen) * (dim == 3 ? 1.0F : 0.6F);
      // Entries 7, 57, 107 and so on copy the vector three places before them. Three is also the
      // cycle of the importances, so 57 and 54 share importance 0 and score exactly alike, and a
      // tie must keep file order.
      if (n % 50 == 7) e = store.entries[n - 3].embedding;  // a tie with the same importance
      store.entries.push_back(vdb_entry("e" + std::to_string(n), std::move(e), importances[n % 3]));
    }
    const std::size_t k = count / 3;
    // The oracle reads the limit on the first line, the query on the second, and then one line for
    // each entry with its importance first. Floats travel as the decimal value of their bits, so
    // no printing or parsing of fractions can change them.
    std::ostringstream input;
    input << k << "\n";
    for (float q : query) input << bits_of(q) << ' ';
    input << "\n";
    for (const auto& e : store.entries) {
      input << bits_of(e.importance);
      for (float v : e.embedding) input << ' ' << bits_of(v);
      input << "\n";
    }
    std::ostringstream ours;
    for (const auto& s : store.search(query, k)) ours << s.position << ' ' << bits_of(s.score) << "\n";
    const std::string expected = test::python_oracle(kSearchOracle, input.str());
    // If the oracle printed nothing, two empty results would compare equal and the test would pass
    // without having checked a score.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ours.str(), expected);
  }
}

// A damaged file reads as empty; the next write first sets it aside byte for byte in the
// quarantine and then keeps only the new entry. A backup that a clear left is never taken back.
TEST_F(VectorDb, ADamagedFileIsSetAsideAndNeverReplacedByABackup) {
  // Sets up the tempting case: a clear has left one good backup beside the place of the index, and
  // then a file cut off in the middle of an entry appears there. Restoring the backup would bring
  // back an entry that was meant to be gone.
  store_with("c1", {vdb_entry("cleared", {1, 0})});
  ASSERT_TRUE(remove_store_in(root(), "c1"));
  ASSERT_EQ(fsutil::newest_backups(index_file("c1")).size(), 1u);
  const std::string damaged = "{\"entries\": [ {\"id\": \"half";
  test::spit(index_file("c1"), damaged);

  auto read = load_store("c1");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->entries.empty());
  auto cached = load_store_cached("c1");
  ASSERT_TRUE(cached);
  EXPECT_TRUE((*cached)->entries.empty());
  // Nothing counts as removed, since the damaged file reads as having no entries.
  EXPECT_EQ(sync_store_to_feed("c1", {}).value_or(99), 0u);

  // The sync moved it aside already; damage it again for the save.
  test::spit(index_file("c1"), damaged + "x");
  ASSERT_TRUE(save_embedded_entry("c1", "new", "new text", 0.9F, "note", {0.5F, 0.5F}));
  EXPECT_EQ(ids_in("c1"), (std::vector<std::string>{"new"}));

  // The quarantine also holds ".error.txt" notes, which are passed over. The extra "x" of the
  // second file tells the two copies apart, and sorting makes the comparison independent of
  // directory order, with the shorter text first as a prefix of the longer.
  std::vector<std::string> kept;
  for (const auto& f : fs::recursive_directory_iterator(root() / fsutil::kQuarantineDir)) {
    if (f.is_regular_file() && !f.path().string().ends_with(".error.txt"))
      kept.push_back(test::slurp(f.path()));
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{damaged, damaged + "x"}));
}

TEST_F(VectorDb, NothingMakesTheFolderOfAnEntityThatHasNone) {
  // A save that created the folder would bring a deleted entity partly back to life. The
  // single-entry save therefore answers with a 404 that names the entity, and a save of the whole
  // store fails as well.
  auto saved = save_embedded_entry("gone", "a", "t", 1, "note", {1, 0});
  ASSERT_FALSE(saved);
  const auto* missing = saved.error().get<app_error::Client>();
  ASSERT_TRUE(missing) << saved.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->text, "Memory of gone not found");
  EXPECT_FALSE(save_store("gone", VectorStore{{vdb_entry("a", {1, 0})}}));
  EXPECT_FALSE(fs::exists(root() / "clients" / "gone"));

  for (const char* bad : {"../x", "", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(load_store(bad));
    EXPECT_FALSE(load_store_cached(bad));
    EXPECT_FALSE(save_embedded_entry(bad, "a", "t", 1, "note", {1, 0}));
    EXPECT_FALSE(sync_store_to_feed(bad, {}));
  }
  entity("c1");
  // JSON has no way to write infinity. The save is refused with a Json error, and the missing file
  // shows that this happens before anything reaches the index.
  const float inf = std::numeric_limits<float>::infinity();
  auto refused = save_embedded_entry("c1", "a", "t", 1, "note", {1, inf});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<app_error::Json>());
  EXPECT_FALSE(fs::exists(index_file("c1")));
}

// The brain clear's removal waits for a read-modify-write in flight and drops the cached store,
// so that no save writes cleared entries back and no search finds them.
TEST_F(VectorDb, RemovalTakesTheWriteLockAndDropsTheCache) {
  store_with("c1", {vdb_entry("a", {1, 0})});
  ASSERT_TRUE(load_store_cached("c1"));
  // Declared outside the block so that it outlives the lock. The destructor of a future from
  // std::async waits for its thread; inside the block it would run before the lock is released,
  // and the two would wait for each other.
  std::future<std::expected<void, AppError>> removal;
  {
    // Holding the lock here plays the part of a save that has read the index and not yet written
    // it. The removal has to be still waiting after 100 ms, and it can finish once the block ends
    // and frees the lock.
    const auto held = write_lock();
    removal = std::async(std::launch::async, [&] { return remove_store_in(root(), "c1"); });
    EXPECT_EQ(removal.wait_for(100ms), std::future_status::timeout);
  }
  ASSERT_TRUE(removal.get());
  EXPECT_FALSE(fs::exists(index_file("c1")));
  const auto held = cached_entities_for_testing();
  EXPECT_EQ(std::count(held.begin(), held.end(), "c1"), 0);
  auto after = load_store_cached("c1");
  ASSERT_TRUE(after);
  EXPECT_TRUE((*after)->entries.empty());
}

// A crash at any step of either write leaves the old file or the new one.
TEST_F(VectorDb, CrashesLeaveTheOldOrTheNewIndex) {
  const std::vector<std::string> before = {"a", "b"};
  // Each write starts from a, b. Saving a again moves it to the end, so even this case, which adds
  // no id, has an end state that differs from the start, and the check can tell the two apart.
  const struct {
    const char* label;
    std::function<void()> operation;
    std::vector<std::string> after;
  } writes[] = {
      {"save", [] { test::ok_or_throw(save_embedded_entry("c1", "c", "t", 1, "note", {1, 1})); },
       {"a", "b", "c"}},
      {"save over an id", [] { test::ok_or_throw(save_embedded_entry("c1", "a", "t", 1, "note", {1, 1})); },
       {"b", "a"}},
      {"sync", [] {
         auto removed = sync_store_to_feed("c1", {"b"});
         if (!removed) throw removed.error();
       },
       {"b"}},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.label);
    test::CrashSweep sweep;
    // Each run starts from a fresh folder and index, so what an earlier crash left on disk cannot
    // carry over into the next one.
    sweep.setup = [&] {
      fs::remove_all(root() / "clients");
      store_with("c1", {vdb_entry("a", {1, 0}), vdb_entry("b", {0, 1})});
    };
    sweep.operation = w.operation;
    sweep.check = [&](const test::CrashPoint& at) {
      // A half-written index would read as empty without an error. Neither list is empty, so the
      // comparison below catches a torn file as well as a wrong one.
      const auto ids = ids_in("c1");
      if (at.completed) EXPECT_EQ(ids, w.after);
      else EXPECT_TRUE(ids == before || ids == w.after) << "step " << at.step;
    };
    test::run_crash_sweep(sweep);
  }
}

// Eight threads saving into two entities lose nothing, and cached searches meanwhile always see
// one whole state of the file: a prefix of the final order that never shrinks.
TEST_F(VectorDb, ConcurrentSavesLoseNothingAndCachedReadersSeeWholeStates) {
  // The folders must exist before the threads start, as a save refuses an entity without one.
  // Even-numbered threads write to e0 and odd ones to e1, so four threads compete for each index.
  entity("e0");
  entity("e1");
  constexpr int kThreads = 8;
  constexpr int kSaves = 12;
  std::atomic<bool> done{false};
  // One list of states for each reader, and reader r appends to seen[r] alone, so no lock is
  // needed. The main thread looks at the lists after joining the readers.
  std::vector<std::vector<std::vector<std::string>>> seen(2);
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      const std::string id = "e" + std::to_string(r);
      while (!done.load()) {
        auto store = load_store_cached(id);
        ASSERT_TRUE(store) << store.error().message();
        (void)(*store)->search(std::vector<float>{1, 0}, 5);
        seen[r].push_back(ids_of(**store));
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int n = 0; n < kSaves; ++n) {
        const std::string id = "e" + std::to_string(t % 2);
        // Each id is used once, so a save appends and does not reorder. That is what lets each
        // earlier state be a prefix of the final one.
        auto saved = save_embedded_entry(id, "t" + std::to_string(t) + "-" + std::to_string(n), "x", 1,
                                         "note", {1, static_cast<float>(n)});
        ASSERT_TRUE(saved) << saved.error().message();
      }
    });
  }
  // The flag is set after all writers have finished, so the readers keep loading for as long as
  // the index can change.
  for (auto& w : writers) w.join();
  done = true;
  for (auto& r : readers) r.join();
  for (int e = 0; e < 2; ++e) {
    SCOPED_TRACE(e);
    const auto final_ids = ids_in("e" + std::to_string(e));
    // 8 / 2 * 12 = 48 entries for each entity. If two saves had read the same state, the later
    // write would have dropped the other's entry and the count would fall short.
    ASSERT_EQ(final_ids.size(), static_cast<std::size_t>(kThreads / 2 * kSaves));
    std::size_t last = 0;
    for (const auto& snapshot : seen[e]) {
      // Has to stop the test if it fails: std::equal with three iterators does not know where the
      // second range ends, and a longer snapshot would read past final_ids.
      ASSERT_LE(snapshot.size(), final_ids.size());
      EXPECT_TRUE(std::equal(snapshot.begin(), snapshot.end(), final_ids.begin()));
      // A reader that got a store cached before a later save, after having seen that save, would
      // show a shorter list here. Equal lengths are fine, as a reader may load several times
      // between two saves.
      EXPECT_GE(snapshot.size(), last);
      last = snapshot.size();
    }
  }
}

}  // namespace
}  // namespace zorv::vectordb
