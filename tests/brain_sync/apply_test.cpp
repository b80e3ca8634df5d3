// Pulled brain operations through apply_and_ack_in: every kind once, repeats and missing fields
// acknowledged without effect, removals that overtake their adds, the fact history merge, the
// refused and the confirmed clear with their audit rows, events and warnings, document names that
// would overwrite the folder's side files, failures that leave the operation unacknowledged, and
// a full replay of an old log that changes nothing.
#include "brain_sync/apply.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brain_sync/docs.hpp"
#include "brain_sync/feed_writes.hpp"
#include "brain_sync/ops.hpp"
#include "brain_sync/state.hpp"
#include "brain_sync_fixture.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "json/json.hpp"
#include "memory/brain_graph.hpp"
#include "memory/feed.hpp"
#include "memory_audit/memory_audit.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"
#include "sync/config.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;
using test_support::BrainSyncTest;
using test_support::slurp;
using test_support::spit;
using types::MemoryItem;
using types::ProfileFact;

// The client id is fixed to "c1" even when a test delivers the item to another entity; the entity
// passed to apply decides which folder is written. The source argument is the field an
// outcome_flip compares its marker with, so outcome rows pass "outcome:x" there.
MemoryItem pulled_item(std::string id, std::string kind = "notes", std::string text = "a note",
                std::optional<std::string> source = std::nullopt) {
  return MemoryItem{std::move(id), "c1", "", std::move(kind), std::move(text), std::move(source),
                    "2026-01-01T00:00:00+00:00"};
}

BrainOp make_op(std::string_view kind) { return BrainOp::make(kind); }

// Confidence starts as "team" whatever the source, and the history in values stays empty. Tests
// that care about either set it afterwards, which lets them show what the apply derives by itself.
ProfileFact pulled_fact(std::string key, nlohmann::json value, std::string source = "manual",
                 std::string updated_at = "2026-01-01T00:00:00+00:00") {
  ProfileFact f;
  f.key = std::move(key);
  f.value = std::move(value);
  f.source = std::move(source);
  f.updated_at = std::move(updated_at);
  f.confidence = "team";
  return f;
}

// One window event as a listener received it, with the payload text already parsed so that tests
// compare JSON values instead of strings.
struct SentEvent {
  std::string name;
  nlohmann::json payload;
};

// Runs operations against real files under the fixture's root, with a live application and one
// window, so that events sent during an apply can be observed. The helpers read results back from
// disk, not from anything the apply returns.
class ApplyTest : public BrainSyncTest {
 protected:
  // The listeners are registered before sync::spawn gets the application handle, so no event sent
  // through that handle can come before them. The reset here and the one in TearDown keep one
  // test's application from being used by the next.
  void SetUp() override {
    BrainSyncTest::SetUp();
    sync::reset_app_for_testing();
    window_ = app_.create_window(shell::WindowConfig{});
    for (std::string_view name : {kBrainClearedRemotelyEvent, kBrainClearRefusedEvent}) {
      // The listener ignores the name it is called with and records the captured one, so an entry
      // in events_ tells which registration fired.
      window_->listen(std::string(name), [this, name](std::string_view, std::string_view payload) {
        std::lock_guard lock(mu_);
        events_.push_back({std::string(name), nlohmann::json::parse(payload)});
      });
    }
    sync::spawn(app_.handle());
  }
  void TearDown() override { sync::reset_app_for_testing(); }

 public:
  // The case tables below reach these through the fixture.
  using BrainSyncTest::root;
  using BrainSyncTest::state;
  using BrainSyncTest::write_feed;

  // Three outcomes matter to the callers: true means the brain changed, false means the operation
  // was acknowledged without a change, and an error means it was not acknowledged and may be
  // delivered again.
  std::expected<bool, AppError> apply(const BrainOp& op, const std::string& entity = "c1") {
    return apply_and_ack_in(root(), entity, op);
  }
  // An error is turned into false after failing the test through the inner EXPECT_TRUE.
  // EXPECT_FALSE(applied_ok(op)) therefore still demands success with no change; a test that
  // expects an error must call apply directly.
  bool applied_ok(const BrainOp& op, const std::string& entity = "c1") {
    auto r = apply(op, entity);
    EXPECT_TRUE(r) << op.kind << ": " << (r ? "" : r.error().message());
    return r.value_or(false);
  }
  fs::path dir(const std::string& entity = "c1") const { return root() / "clients" / entity; }
  std::vector<std::string> feed_ids(const std::string& entity = "c1") const {
    std::vector<std::string> ids;
    // Kept in a variable because value() can return a reference into the temporary result, which a
    // range-for over the whole expression would not keep alive without C++23's lifetime rule.
    const auto rows_read = memory::read_memory_feed_at(dir(entity) / "memory.jsonl").value();
    for (const MemoryItem& row : rows_read)
      ids.push_back(row.id);
    return ids;
  }
  // Every file of the entity's folder with its bytes, the state file left out (acknowledging
  // rewrites it).
  std::map<std::string, std::string> files(const std::string& entity = "c1") const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // With the error code overloads a missing folder gives an empty map instead of an exception.
    // That matters for cases without a setup, which take their "before" picture when the entity
    // has no folder yet.
    for (auto it = fs::recursive_directory_iterator(dir(entity), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      // Keys are relative paths, so "documents/.doc-meta.json" and a file of the same name
      // elsewhere stay apart, and only a state file directly in the entity's folder is skipped.
      const std::string rel = fs::relative(it->path(), dir(entity)).string();
      if (rel == kStateFile) continue;
      out[rel] = slurp(it->path());
    }
    return out;
  }
  std::vector<ProfileFact> facts(const std::string& entity = "c1") const {
    return load_profile_in_fallible(root(), entity).value().facts;
  }
  // Replaces the whole profile, so facts from an earlier call are gone. A failed ASSERT_TRUE
  // returns from this helper only; the calling test is marked failed but goes on.
  void save_facts(std::vector<ProfileFact> f, const std::string& entity = "c1") const {
    ASSERT_TRUE(save_profile_in(root(), entity, types::ClientProfile{std::move(f)}));
  }
  // Rows come back in file order, so rows.back() is the latest one. A line that is not JSON throws
  // from parse and fails the test.
  std::vector<nlohmann::json> audit_rows(const std::string& entity = "c1") const {
    std::vector<nlohmann::json> rows;
    const std::string text = slurp(dir(entity) / "memory-audit.jsonl");
    memory::for_each_jsonl_line(text, [&](std::string_view line) {
      rows.push_back(nlohmann::json::parse(line));
    });
    return rows;
  }
  // Returns a copy made under the lock, so callers can walk the list without holding mu_.
  std::vector<SentEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 protected:
  // Declaration order matters here. Members are destroyed in reverse, so the window, the
  // application and the runtime go before the list and the mutex that the listeners write through,
  // and app_ goes before the rt_ it was built from.
  std::mutex mu_;
  std::vector<SentEvent> events_;
  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
};

// A row of the table below. A null setup means the entity starts with no folder at all, and a null
// check means the shared assertions in the loop are enough.
struct KindCase {
  const char* name;
  std::function<void(ApplyTest&)> setup;
  std::function<BrainOp()> op;
  // The answer expected from the first delivery. The second must be false in any case.
  bool changed;
  std::function<void(ApplyTest&)> check;
};

// One case per edge of the kinds; each is applied, then delivered again: the second delivery
// answers false and leaves every file as the first left it.
TEST_F(ApplyTest, EveryKindTakesEffectOnceAndIsAcknowledged) {
  const std::vector<KindCase> cases = {
      {"memory_add of a new item", nullptr,
       [] {
         BrainOp op = make_op(kMemoryAdd);
         op.item = pulled_item("m1", "tone", "warm and direct");
         return op;
       },
       true,
       [](ApplyTest& t) {
         EXPECT_EQ(t.feed_ids(), (std::vector<std::string>{"m1"}));
         // The item's kind serves as the key of the profile fact made from it: kind "tone" gives a
         // fact with key "tone".
         const auto f = t.facts();
         ASSERT_EQ(f.size(), 1u);
         EXPECT_EQ(f[0].key, "tone");
       }},
      {"memory_add of an item already in the feed still folds it into the profile",
       [](ApplyTest& t) { t.write_feed("c1", {"m1"}); },
       [] {
         BrainOp op = make_op(kMemoryAdd);
         op.item = pulled_item("m1", "tone", "warm");
         return op;
       },
       false,
       [](ApplyTest& t) {
         EXPECT_EQ(t.feed_ids(), (std::vector<std::string>{"m1"}));
         // The answer is false because the feed gained no row, yet the profile did gain a fact. So
         // false does not promise untouched files for this kind, and the loop below makes an
         // exception for it.
         ASSERT_EQ(t.facts().size(), 1u);
       }},
      {"memory_add without an item", nullptr, [] { return make_op(kMemoryAdd); }, false,
       [](ApplyTest& t) { EXPECT_FALSE(fs::exists(t.dir() / "memory.jsonl")); }},
      {"memory_remove of an item that is not there leaves a tombstone",
       [](ApplyTest& t) { t.write_feed("c1", {"m1"}); },
       [] {
         BrainOp op = make_op(kMemoryRemove);
         op.item_id = "m9";
         return op;
       },
       false,
       [](ApplyTest& t) {
         // The tombstone lives in the state file, which files() leaves out. That is why this case
         // passes the loop's "no file changed" check although something was recorded.
         EXPECT_EQ(t.state("c1").tombstones, (std::vector<std::string>{"m9"}));
         EXPECT_EQ(t.feed_ids(), (std::vector<std::string>{"m1"}));
       }},
      {"memory_remove of a present item", [](ApplyTest& t) { t.write_feed("c1", {"m1", "m2"}); },
       [] {
         BrainOp op = make_op(kMemoryRemove);
         op.item_id = "m1";
         return op;
       },
       true,
       [](ApplyTest& t) {
         EXPECT_EQ(t.feed_ids(), (std::vector<std::string>{"m2"}));
         // A removed row is not lost: it moves to memory-removed.jsonl with a reason that marks it
         // as taken out by a remote operation.
         const auto removed = memory::read_jsonl<memory::RemovedMemory>(t.dir() / "memory-removed.jsonl");
         ASSERT_EQ(removed.size(), 1u);
         EXPECT_EQ(removed[0].reason, kRemoteOpReason);
       }},
      {"outcome_flip whose marker matches nothing and carries no item",
       [](ApplyTest& t) { t.write_feed("c1", {"m1"}); },
       [] {
         BrainOp op = make_op(kOutcomeFlip);
         op.marker = "outcome:x";
         return op;
       },
       false, nullptr},
      {"outcome_flip whose marker matches nothing appends its new item",
       [](ApplyTest& t) { t.write_feed("c1", {"m1"}); },
       [] {
         BrainOp op = make_op(kOutcomeFlip);
         op.marker = "outcome:x";
         // The item's source equals the operation's marker. That link is what lets a later flip
         // with the same marker find this row and replace it.
         op.item = pulled_item("o1", "outcome", "it worked", "outcome:x");
         return op;
       },
       true, [](ApplyTest& t) { EXPECT_EQ(t.feed_ids(), (std::vector<std::string>{"m1", "o1"})); }},
      {"outcome_flip replaces the rows of its marker",
       [](ApplyTest& t) {
         // The old outcome row stands first on purpose. The expected result is m1 and then new,
         // which shows that the matching row is dropped and the new one appended at the end, not
         // written into the old place.
         spit(t.dir() / "memory.jsonl",
              json::to_compact(pulled_item("old", "outcome", "first", "outcome:x")) + "\n" +
                  json::to_compact(pulled_item("m1")) + "\n");
       },
       [] {
         BrainOp op = make_op(kOutcomeFlip);
         op.marker = "outcome:x";
         op.item = pulled_item("new", "outcome", "second", "outcome:x");
         return op;
       },
       true, [](ApplyTest& t) { EXPECT_EQ(t.feed_ids(), (std::vector<std::string>{"m1", "new"})); }},
      {"fact_set of a new key seeds its history", nullptr,
       [] {
         BrainOp op = make_op(kFactSet);
         op.fact = pulled_fact("budget", 100, "client");
         // A confidence sent by the peer must not be taken over. The check expects "client", which
         // follows from the source, and not "inferred".
         op.fact->confidence = "inferred";
         return op;
       },
       true,
       [](ApplyTest& t) {
         const auto f = t.facts();
         ASSERT_EQ(f.size(), 1u);
         EXPECT_EQ(f[0].confidence, "client");
         // The operation carried no history, so one entry is made from the fact itself: value 100
         // at the fact's own updated_at, not at the time of applying.
         ASSERT_EQ(f[0].values.size(), 1u);
         EXPECT_EQ(f[0].values[0].value, 100);
         EXPECT_EQ(f[0].values[0].at, "2026-01-01T00:00:00+00:00");
       }},
      {"fact_pin of an unpinned fact",
       [](ApplyTest& t) { t.save_facts({pulled_fact("tone", "warm")}); },
       [] {
         BrainOp op = make_op(kFactPin);
         op.fact_key = "tone";
         return op;
       },
       true, [](ApplyTest& t) { EXPECT_TRUE(t.facts().at(0).pinned); }},
      {"fact_unpin of a fact that is not pinned writes nothing",
       [](ApplyTest& t) { t.save_facts({pulled_fact("tone", "warm")}); },
       [] {
         BrainOp op = make_op(kFactUnpin);
         op.fact_key = "tone";
         return op;
       },
       false, nullptr},
      {"fact_delete with its audit row",
       [](ApplyTest& t) { t.save_facts({pulled_fact("tone", "warm"), pulled_fact("city", "Oslo")}); },
       [] {
         BrainOp op = make_op(kFactDelete);
         op.fact_key = "tone";
         op.actor = "Ann <u-2>";
         return op;
       },
       true,
       [](ApplyTest& t) {
         ASSERT_EQ(t.facts().size(), 1u);
         EXPECT_EQ(t.facts()[0].key, "city");
         const auto rows = t.audit_rows();
         ASSERT_EQ(rows.size(), 1u);
         EXPECT_EQ(rows[0]["op"], "fact_delete");
         EXPECT_EQ(rows[0]["origin"], "remote-sync");
         EXPECT_EQ(rows[0]["actor"], "Ann <u-2>");
         EXPECT_EQ(rows[0]["target"], "tone");
         // The snapshot is the removed fact as stored, its hash beside it.
         const std::string snapshot = rows[0]["snapshot"];
         // The hash covers the snapshot text exactly as stored in the row, so it must be computed
         // on that string and not on a fact parsed and serialized again.
         EXPECT_EQ(rows[0]["payload_hash"], hash::sha256_hex(snapshot));
         EXPECT_EQ(json::from_text<ProfileFact>(snapshot).value().value, "warm");
       }},
      {"fact_delete of a key the profile lacks", nullptr,
       [] {
         BrainOp op = make_op(kFactDelete);
         op.fact_key = "none";
         return op;
       },
       false, [](ApplyTest& t) { EXPECT_FALSE(fs::exists(t.dir() / "memory-audit.jsonl")); }},
      {"edge_add", nullptr,
       [] {
         BrainOp op = make_op(kEdgeAdd);
         op.payload = json::to_value(brain_graph::BrainEdge{"e-peer", "a", "b", "knows", "t"});
         return op;
       },
       true,
       [](ApplyTest& t) {
         // load_edges takes no root, so this reads through the root the process is set to use. It
         // finds the edge only while that is the same folder that apply was given.
         const auto edges = brain_graph::load_edges("c1");
         ASSERT_EQ(edges.size(), 1u);
         EXPECT_EQ(edges[0].rel, "knows");
       }},
      {"edge_add whose payload is no edge", nullptr,
       [] {
         BrainOp op = make_op(kEdgeAdd);
         // A payload of the wrong shape answers false and not an error, so a malformed operation
         // from a peer is acknowledged instead of being left for another delivery.
         op.payload = nlohmann::json{{"from", 1}};
         return op;
       },
       false, nullptr},
      {"decision_add", nullptr,
       [] {
         BrainOp op = make_op(kDecisionAdd);
         op.payload = json::to_value(
             brain_graph::BrainDecision{"d1", "pricing", "s", "r", "o", {}, "2026-01-01T00:00:00+00:00"});
         return op;
       },
       true, [](ApplyTest& t) { EXPECT_TRUE(fs::exists(t.dir() / ".brain-decisions.jsonl")); }},
      {"doc_add without a type leaves the type map alone", nullptr,
       [] {
         BrainOp op = make_op(kDocAdd);
         // The answer is true even though no type map appears: a missing type means there is
         // nothing to record there, not that the operation had no effect.
         op.doc_name = "brief.pdf";
         return op;
       },
       true, [](ApplyTest& t) { EXPECT_FALSE(fs::exists(t.dir() / "documents/.doc-meta.json")); }},
      {"doc_add with a type records it", nullptr,
       [] {
         BrainOp op = make_op(kDocAdd);
         op.doc_name = "brief.pdf";
         op.doc_type = "brief";
         return op;
       },
       true,
       [](ApplyTest& t) {
         EXPECT_EQ(load_json_map<std::string>(t.dir() / "documents/.doc-meta.json"),
                   (JsonMap<std::string>{{"brief.pdf", "brief"}}));
       }},
      {"doc_remove of names that exist nowhere writes nothing", nullptr,
       [] {
         BrainOp op = make_op(kDocRemove);
         op.doc_names = std::vector<std::string>{"a.pdf", "b.pdf"};
         return op;
       },
       false, [](ApplyTest& t) { EXPECT_FALSE(fs::exists(t.dir() / "documents")); }},
      {"doc_remove trashes the file and drops its type",
       [](ApplyTest& t) {
         spit(t.dir() / "documents/a.pdf", "pdf");
         // The map also holds b.pdf, which has no file here. It must survive, since the removal
         // may drop just the types of the documents it names.
         ASSERT_TRUE(save_json_map(t.dir() / "documents/.doc-meta.json",
                                   JsonMap<std::string>{{"a.pdf", "brief"}, {"b.pdf", "deck"}}));
       },
       [] {
         BrainOp op = make_op(kDocRemove);
         op.doc_names = std::vector<std::string>{"a.pdf"};
         return op;
       },
       true,
       [](ApplyTest& t) {
         EXPECT_FALSE(fs::exists(t.dir() / "documents/a.pdf"));
         EXPECT_EQ(load_json_map<std::string>(t.dir() / "documents/.doc-meta.json"),
                   (JsonMap<std::string>{{"b.pdf", "deck"}}));
         // The removed file goes to the .trash folder inside documents rather than being deleted.
         EXPECT_FALSE(fs::is_empty(t.dir() / "documents/.trash"));
       }},
      {"ingest_mark without a count records 0", nullptr,
       [] {
         BrainOp op = make_op(kIngestMark);
         op.doc_name = "a.pdf";
         return op;
       },
       true,
       [](ApplyTest& t) {
         // The entry is present with the value 0, so a document marked without a count can still
         // be told from one never marked.
         EXPECT_EQ(load_json_map<std::uint32_t>(t.dir() / "documents/.doc-ingest.json"),
                   (JsonMap<std::uint32_t>{{"a.pdf", 0}}));
       }},
      {"a kind this code does not know", nullptr, [] { return make_op("memory_teleport"); }, false,
       nullptr},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // This also deletes the state file, so each case starts with no applied ids and no tombstones
    // left by the case before.
    fs::remove_all(dir());
    if (c.setup) c.setup(*this);
    const auto before = files();
    // Built once per case so that both deliveries carry the same op_id. Calling c.op() again would
    // make a new operation, and the second apply would then test nothing about repeats.
    const BrainOp op = c.op();
    auto first = apply(op);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, c.changed);
    EXPECT_TRUE(already_applied(state("c1"), op.op_id));
    // memory_add is left out because it may answer false and still write the profile. For the
    // other kinds false must mean that the files are byte for byte as they were.
    if (!c.changed && op.kind != kMemoryAdd) EXPECT_EQ(files(), before);
    if (c.check) c.check(*this);
    // Taken after the check, so that the second delivery is compared with the files the first one
    // left, whether or not the first changed anything.
    const auto after = files();
    auto again = apply(op);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(files(), after);
  }
}

TEST_F(ApplyTest, AnUnknownKindIsLoggedAtDebugLevel) {
  test::LogCapture log(std::string(kBrainSyncLogTarget), spdlog::level::debug);
  EXPECT_FALSE(applied_ok(make_op("memory_teleport")));
  EXPECT_NE(log.text().find("brain_sync: ignoring unknown op kind \"memory_teleport\""),
            std::string::npos)
      << log.text();
}

TEST_F(ApplyTest, ARemovalThatArrivesFirstKeepsItsItemOut) {
  BrainOp remove = make_op(kMemoryRemove);
  remove.item_id = "m1";
  BrainOp add = make_op(kMemoryAdd);
  add.item = pulled_item("m1");
  BrainOp flip = make_op(kOutcomeFlip);
  flip.marker = "outcome:x";
  // The flip brings an item with the id that was removed. The tombstone has to hold back an item
  // arriving through a flip as well as one arriving through an add.
  flip.item = pulled_item("m1", "outcome", "x", "outcome:x");
  EXPECT_FALSE(applied_ok(remove));
  EXPECT_FALSE(applied_ok(add));
  EXPECT_FALSE(applied_ok(flip));
  EXPECT_FALSE(fs::exists(dir() / "memory.jsonl"));
  // The blocked add is noted as applied all the same; otherwise a later delivery would take it up
  // again.
  EXPECT_TRUE(already_applied(state("c1"), add.op_id));
}

// A pulled add answers from the feed as the file holds it now, whatever this process last read
// or wrote there: a change between two adds, from any writer, is seen by the second, and each
// entity's feed is its own.
TEST_F(ApplyTest, AnAddSeesTheFeedAsTheFileHoldsItNow) {
  const fs::path feed = dir() / "memory.jsonl";
  // Captures the path by value, as feed is a local of this test; the change functions in the table
  // call it later with their own ids and lines.
  const auto replace_line = [feed](const std::string& id, const std::string& line) {
    test_support::replace_feed_line(feed, id, line);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string id;  // of the second add
  };
  const std::vector<Case> cases = {
      {"nothing, a row the feed holds", [] {}, "m3"},
      {"nothing, a new row", [] {}, "n9"},
      {"the row appended by the local feed",
       [] { ASSERT_TRUE(memory::append_memory_item_silent("c1", pulled_item("n2"))); }, "n2"},
      {"a row's id changed in place, the size kept",
       [&] {
         // "m3" and "x3" have the same length, so a reader that remembered the feed and compared
         // just its size would miss this change and add x3 a second time.
         replace_line("m3", json::to_compact(MemoryItem{"x3", "c1", "", "notes", "t", std::nullopt, "c"}));
       },
       "x3"},
      {"a row in another form",
       [&] {
         // The same kind of row with spaces after the colons and client_id ahead of id. Finding x3
         // here takes real JSON parsing; a text search for a line starting with {"id":"x3" would
         // not match.
         replace_line("m3", R"({"client_id": "c1", "id": "x3", "project_id": "", "kind": "notes", )"
                            R"("text": "t", "source_chat_id": null, "created_at": "c"})");
       },
       "x3"},
      {"a row removed",
       [&] {
         std::string text = slurp(feed);
         const std::size_t at = text.find("{\"id\":\"m4\"");
         // Erases the row together with its newline. If the row starts at offset 300 and its
         // newline is at 399, 399 + 1 - 300 = 100 characters go, and no blank line stays behind.
         // If m4 were not found, erase would throw and fail the test.
         text.erase(at, text.find('\n', at) + 1 - at);
         spit(feed, text);
       },
       "m4"},
      {"the feed gone", [&] { fs::remove(feed); }, "m1"},
      {"another entity's adds between",
       [&] {
         write_feed("c2", {"m1"});
         BrainOp other = make_op(kMemoryAdd);
         // The same id that the second add brings to c1 afterwards. If what is known about feeds
         // were shared between entities, c1 would wrongly take n2 as present.
         other.item = pulled_item("n2");
         EXPECT_TRUE(applied_ok(other, "c2"));
       },
       "n2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::remove_all(dir("c2"));
    write_feed("c1", {"m1", "m2", "m3", "m4"});
    // The first add gives the process a reason to have read and written this feed, so anything it
    // remembers is out of date once c.change() has run.
    BrainOp first = make_op(kMemoryAdd);
    first.item = pulled_item("n1");
    EXPECT_TRUE(applied_ok(first));
    c.change();
    // The expected answer comes from the file itself after the change. With m4 removed the ids are
    // m1, m2, m3, n1, so the add of m4 is fresh and must land after n1; with nothing changed, m3
    // is found and the add must answer false.
    std::vector<std::string> ids = feed_ids();
    const bool fresh = std::find(ids.begin(), ids.end(), c.id) == ids.end();
    BrainOp second = make_op(kMemoryAdd);
    second.item = pulled_item(c.id);
    EXPECT_EQ(applied_ok(second), fresh);
    if (fresh) ids.push_back(c.id);
    EXPECT_EQ(feed_ids(), ids);
  }
}

TEST_F(ApplyTest, PulledFactHistoriesMergeIntoTheNewestTwentyAndThePulledValueWins) {
  // The local value is dated ten months after the pulled one and still loses: the order in which
  // operations arrive decides the current value, not updated_at. This late value is not in the
  // local history, and the merge must not put it there, or it would sort last in place of p9.
  ProfileFact local = pulled_fact("tone", "local-15", "manual", "2026-12-31T00:00:00+00:00");
  for (int i = 0; i < 15; ++i)
    local.values.push_back(types::FactValue{"l" + std::to_string(i), "manual",
                                            fmt::format("2026-01-{:02}T00:00:00+00:00", i + 1), "team"});
  save_facts({local});
  ProfileFact pulled = pulled_fact("tone", "pulled", "client", "2026-02-10T00:00:00+00:00");
  pulled.confidence = "client";
  // Fifteen local entries from January and ten pulled ones from February make 25. Keeping the
  // newest 20 drops l0 to l4, so the merged history runs from l5 to p9. The zero-padded days make
  // the order of the texts the same as the order of the dates.
  for (int i = 0; i < 10; ++i)
    pulled.values.push_back(types::FactValue{"p" + std::to_string(i), "client",
                                             fmt::format("2026-02-{:02}T00:00:00+00:00", i + 1), "client"});
  BrainOp op = make_op(kFactSet);
  op.fact = pulled;
  EXPECT_TRUE(applied_ok(op));
  const ProfileFact merged = facts().at(0);
  EXPECT_EQ(merged.value, "pulled");
  EXPECT_EQ(merged.updated_at, "2026-02-10T00:00:00+00:00");
  ASSERT_EQ(merged.values.size(), 20u);
  // The five oldest local entries went.
  EXPECT_EQ(merged.values.front().value, "l5");
  EXPECT_EQ(merged.values.back().value, "p9");
  // Comparing with "<" lets entries of equal time stand next to each other, so this checks the
  // time order and says nothing about ties.
  EXPECT_TRUE(std::is_sorted(merged.values.begin(), merged.values.end(),
                             [](const auto& a, const auto& b) { return a.at < b.at; }));

  // Same time and value: once. Same time, another value: beside the local one, after it.
  save_facts({pulled_fact("city", "Oslo")});
  ProfileFact city = pulled_fact("city", "Bergen", "client");
  // Oslo repeats the local value at the same time, while Bergen has that time but another value.
  // The merge must give two entries, not three.
  city.values = {types::FactValue{"Oslo", "manual", "2026-01-01T00:00:00+00:00", "team"},
                 types::FactValue{"Bergen", "client", "2026-01-01T00:00:00+00:00", "client"}};
  BrainOp second = make_op(kFactSet);
  second.fact = city;
  EXPECT_TRUE(applied_ok(second));
  const ProfileFact got = facts().at(0);
  ASSERT_EQ(got.values.size(), 2u);
  EXPECT_EQ(got.values[0].value, "Oslo");
  EXPECT_EQ(got.values[1].value, "Bergen");
}

TEST_F(ApplyTest, AFactDeleteWhoseAuditRowCannotBeWrittenFailsAndKeepsTheFact) {
  save_facts({pulled_fact("tone", "warm")});
  fs::create_directories(dir() / "memory-audit.jsonl");  // no append can land there
  BrainOp op = make_op(kFactDelete);
  op.fact_key = "tone";
  // The delete must not go through without its audit row. Because the row cannot be written, the
  // fact stays and the operation stays unacknowledged, so the same op can succeed once the
  // obstacle is gone.
  EXPECT_FALSE(apply(op));
  EXPECT_EQ(facts().size(), 1u);
  EXPECT_FALSE(already_applied(state("c1"), op.op_id));
  fs::remove_all(dir() / "memory-audit.jsonl");
  EXPECT_TRUE(applied_ok(op));
  EXPECT_TRUE(facts().empty());
}

TEST_F(ApplyTest, AFailureAfterTheApplyLeavesTheOperationAndItsTombstoneUnsaved) {
  write_feed("c1", {"m1"});
  BrainOp op = make_op(kMemoryRemove);
  op.item_id = "m1";
  // The callback runs after the feed has changed but before the state is saved. Its failure
  // therefore leaves m1 removed on disk while neither the applied id nor the tombstone has been
  // recorded.
  auto failed = apply_and_ack_in(root(), "c1", op, [](const BrainOp&, std::string_view) {
    return std::expected<void, AppError>(std::unexpected(AppError::config("after-apply refused")));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "after-apply refused");
  EXPECT_FALSE(already_applied(state("c1"), op.op_id));
  EXPECT_TRUE(state("c1").tombstones.empty());
  // Delivered again: the feed change is found done, the operation is acknowledged now.
  EXPECT_FALSE(applied_ok(op));
  // The tombstone is recorded even though this delivery found nothing to remove. Without it, an
  // add of m1 that arrives late would bring the item back.
  EXPECT_EQ(state("c1").tombstones, (std::vector<std::string>{"m1"}));
}

// Whether an operation has taken effect is read from the state file as it is now, whatever this
// process last wrote there.
TEST_F(ApplyTest, TheAppliedTestReadsTheStateFileAsItIsNow) {
  struct Case {
    const char* name;
    // Each case has its own entity, so the state and documents of one cannot influence the other.
    std::string entity;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> left;  // the applied ids the change leaves
  };
  const std::vector<Case> cases = {
      {"the file removed", "c1", [](const fs::path& file) { fs::remove(file); }, {}},
      {"another id in its place", "c2",
       [](const fs::path& file) { spit(file, R"({"applied_ops":["other"],"tombstones":[]})"); },
       {"other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrainOp op = make_op(kIngestMark);
    op.doc_name = "a.pdf";
    op.ingested_items = 3;
    EXPECT_TRUE(applied_ok(op, c.entity));
    auto repeated = apply(op, c.entity);
    ASSERT_TRUE(repeated);
    EXPECT_FALSE(*repeated);
    c.change(state_path_in(root(), c.entity));
    // Only success is checked, not the answer: the count of 3 is already in the ingest map from
    // the first delivery, so the fresh apply may have nothing to change. The state file below
    // shows that it was noted again.
    ASSERT_TRUE(apply(op, c.entity));
    std::vector<std::string> noted = c.left;
    // The new id goes after whatever the file holds now: an empty list becomes just this op, and
    // "other" stays in front of it. Writing back a remembered list would lose "other".
    noted.push_back(op.op_id);
    EXPECT_EQ(state(c.entity).applied_ops, noted);
  }
}

nlohmann::json clear_confirm(std::string by, std::string at, std::string proof) {
  // nlohmann reads a braced list of pairs that start with a string as an object, so this gives
  // {"confirm": {"by", "at", "proof"}} with three string members.
  return {{"confirm", {{"by", std::move(by)}, {"at", std::move(at)}, {"proof", std::move(proof)}}}};
}

TEST_F(ApplyTest, AClearWithoutAValidProofIsRefusedAuditedReportedAndAcknowledged) {
  const std::string other_op = ids::uuid_v4();
  struct Bad {
    const char* name;
    std::function<std::optional<nlohmann::json>(const BrainOp&)> payload;
  };
  const std::vector<Bad> bad = {
      {"no payload", [](const BrainOp&) { return std::nullopt; }},
      {"proof for another op id",
       [&](const BrainOp&) {
         // The proof is well formed but was made for another operation id, so a confirmation
         // copied from one clear cannot confirm a different one.
         return clear_confirm("Ann", "t", clear_confirm_proof(other_op, "c1", "Ann", "t"));
       }},
      {"by given as a number",
       [](const BrainOp& op) {
         // Starts from a proof that matches this op and then spoils a single field, so the refusal
         // can come only from the type of "by" and not from a wrong hash.
         nlohmann::json p = clear_confirm("Ann", "t", clear_confirm_proof(op.op_id, "c1", "Ann", "t"));
         p["confirm"]["by"] = 7;
         return std::optional(p);
       }},
      {"no at",
       [](const BrainOp& op) {
         nlohmann::json p = clear_confirm("Ann", "t", clear_confirm_proof(op.op_id, "c1", "Ann", "t"));
         p["confirm"].erase("at");
         return std::optional(p);
       }},
      {"confirm not an object", [](const BrainOp&) { return nlohmann::json{{"confirm", "yes"}}; }},
  };
  write_feed("c1", {"m1"});
  test::LogCapture audit_log(std::string(memory_audit::kLogTarget), spdlog::level::warn);
  std::size_t n = 0;
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    BrainOp op = make_op(kClear);
    op.actor = "Mallory <u-9>";
    op.payload = b.payload(op);
    EXPECT_FALSE(applied_ok(op));
    EXPECT_EQ(feed_ids(), (std::vector<std::string>{"m1"}));
    EXPECT_TRUE(already_applied(state("c1"), op.op_id));
    const auto rows = audit_rows();
    // Each round writes two refusal rows, one through applied_ok and one through the direct call
    // at its end, and this check stands between them. With n earlier rounds that makes 2n + 1: 1
    // in the first round, 3 in the second.
    ASSERT_EQ(rows.size(), 2 * n + 1);
    ++n;
    EXPECT_EQ(rows.back()["op"], "brain_clear_refused");
    EXPECT_EQ(rows.back()["origin"], "remote-sync");
    EXPECT_EQ(rows.back()["actor"], "Mallory <u-9>");
    EXPECT_EQ(rows.back()["target"], "*");
    EXPECT_EQ(rows.back()["detail"], "clear op carried no valid confirmation marker");
    // The same op id refused again in this process (a second device's echo) warns no more.
    BrainSyncState scratch;
    // The direct call passes by apply_and_ack_in, so the test takes the state lock itself. The
    // guard ends with the loop body, before the next round applies an operation.
    std::lock_guard held(state_mutex());
    // The empty scratch state makes the op look new, so the refusal itself runs again instead of
    // being skipped as already applied.
    EXPECT_EQ(apply_op_in_fallible(root(), "c1", op, scratch), false);
  }
  const std::string warned = audit_log.text();
  std::size_t warnings = 0;
  for (std::size_t at = warned.find("refused an unconfirmed remote brain clear for c1");
       at != std::string::npos; at = warned.find("refused an unconfirmed remote brain clear for c1", at + 1))
    ++warnings;
  // Five refused operations, each refused twice, give five warnings but ten events: the warning is
  // held back for a repeated op id, while the audit row and the event are not.
  EXPECT_EQ(warnings, bad.size());
  const auto ev = events();
  ASSERT_EQ(ev.size(), 2 * bad.size());
  for (const SentEvent& e : ev) {
    EXPECT_EQ(e.name, kBrainClearRefusedEvent);
    EXPECT_EQ(e.payload, (nlohmann::json{{"client_id", "c1"}}));
  }
}

TEST_F(ApplyTest, AConfirmedClearEmptiesTheBrainAndTellsTheWindows) {
  write_feed("c1", {"m1", "m2"});
  save_facts({pulled_fact("tone", "warm")});
  BrainOp op = make_op(kClear);
  op.actor = "Ann <u-2>";
  // The name and the time go into the hashed text exactly as they are sent in the payload, so both
  // places use these two variables.
  const std::string by = "Ann <u-2>";
  const std::string at = "2026-03-01T10:00:00+00:00";
  // The proof as an independent hash of the documented text.
  const std::string proof =
      test::python_oracle("import hashlib,sys; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest(), end='')",
                          "zorv-brain-clear-v1:c1:" + op.op_id + ":" + by + ":" + at);
  // SHA-256 in hex has 64 digits. Checking the length first shows a failed Python run as such, not
  // as a refused clear further down.
  ASSERT_EQ(proof.size(), 64u);
  op.payload = clear_confirm(by, at, proof);
  EXPECT_TRUE(applied_ok(op));
  EXPECT_TRUE(feed_ids().empty());
  EXPECT_TRUE(facts().empty());
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, kBrainClearedRemotelyEvent);
  EXPECT_EQ(ev[0].payload, (nlohmann::json{{"client_id", "c1"}, {"restorable", true}}));
  const auto rows = audit_rows();
  ASSERT_FALSE(rows.empty());
  // Only the last row is checked, so the clear may write other audit rows before it as long as its
  // own comes last.
  EXPECT_EQ(rows.back()["op"], "brain_clear");
  EXPECT_EQ(rows.back()["origin"], "remote-sync");
}

// A feed just under the feed store's cap: a pulled add (the feed store's append) and a pulled flip
// (a rewrite) both keep the newest rows instead of rotating the feed away to one line.
TEST_F(ApplyTest, AFeedAtItsCapKeepsItsNewestRowsWhicheverOperationAddsTheRow) {
  const std::string text(1000, 'x');
  std::string feed;
  int rows = 0;
  // Filling stops within 1200 bytes of the cap. The pad row and the operation's row each have a
  // text of 1000 characters, so together they push the feed past the cap in both rounds.
  for (; feed.size() < memory::kFeedCapBytes - 1200; ++rows)
    feed += json::to_compact(pulled_item("r" + std::to_string(rows), "notes", text)) + "\n";
  BrainOp add = make_op(kMemoryAdd);
  add.item = pulled_item("added", "notes", text);
  BrainOp flip = make_op(kOutcomeFlip);
  flip.marker = "outcome:x";
  flip.item = pulled_item("flipped", "outcome", text, "outcome:x");
  for (const BrainOp* op : {&add, &flip}) {
    SCOPED_TRACE(op->kind);
    // Removes the state and the archive of removed rows too, so the flip starts from the same feed
    // as the add and not from the one the add has trimmed.
    fs::remove_all(dir());
    spit(dir() / "memory.jsonl", feed + json::to_compact(pulled_item("pad", "notes", text)) + "\n");
    EXPECT_TRUE(applied_ok(*op));
    const std::vector<std::string> ids = feed_ids();
    ASSERT_GT(ids.size(), 1000u);
    EXPECT_EQ(ids.back(), op->item->id);
    // The trim goes down to a size below the cap, with some slack allowed here for roughly one
    // row.
    EXPECT_LE(fs::file_size(dir() / "memory.jsonl"), memory::kFeedTrimBytes + 1100);
    const auto removed = memory::read_jsonl<memory::RemovedMemory>(dir() / "memory-removed.jsonl");
    ASSERT_FALSE(removed.empty());
    // Rows are trimmed from the front, so the oldest one, r0, is the first to be archived, with
    // the cap given as the reason.
    EXPECT_EQ(removed.front().item.id, "r0");
    EXPECT_EQ(removed.front().reason, memory::kFeedCapReason);
    // Nothing may vanish: the generated rows, the pad row and the operation's row are each either
    // still in the feed or in the archive, hence rows + 2.
    EXPECT_EQ(removed.size() + ids.size(), static_cast<std::size_t>(rows) + 2);
  }
}

// A peer's document name that begins with "." passes the segment check but names one of the
// documents folder's own files.
TEST_F(ApplyTest, DocumentNamesOfTheFoldersSideFilesChangeNothing) {
  spit(dir() / "documents/a.pdf", "pdf");
  ASSERT_TRUE(save_json_map(dir() / "documents/.doc-meta.json", JsonMap<std::string>{{"a.pdf", "brief"}}));
  ASSERT_TRUE(save_json_map(dir() / "documents/.doc-ingest.json", JsonMap<std::uint32_t>{{"a.pdf", 3}}));
  spit(dir() / "documents/.media-ids/x", "m-1");
  const auto before = files();
  for (const char* name : {".doc-meta.json", ".doc-ingest.json", ".media-ids", ".trash"}) {
    SCOPED_TRACE(name);
    BrainOp add = make_op(kDocAdd);
    add.doc_name = name;
    // The type, the media id and the count of 9 differ from what the side files hold or add to it,
    // so an operation that got through would show in the comparison of bytes.
    add.doc_type = "brief";
    add.media_id = "m-2";
    BrainOp remove = make_op(kDocRemove);
    remove.doc_names = std::vector<std::string>{name};
    BrainOp mark = make_op(kIngestMark);
    mark.doc_name = name;
    mark.ingested_items = 9;
    // All three kinds must succeed with the answer false: the names are refused by acknowledging
    // the operation without effect, not by an error.
    for (const BrainOp* op : {&add, &remove, &mark}) EXPECT_FALSE(applied_ok(*op)) << op->kind;
    EXPECT_EQ(files(), before);
  }
}

// 5,000 operations with an early clear, fact_set, outcome_flip and doc_add, then the whole log
// again in order, as a pull from cursor 0 delivers it: the old ids are past the applied cap and
// still count, so nothing changes.
TEST_F(ApplyTest, AFullReplayOfTheLogLeavesEveryBrainFileAsItWas) {
  std::vector<BrainOp> log;
  const auto add_item = [&](const std::string& id) {
    BrainOp op = make_op(kMemoryAdd);
    op.item = pulled_item(id, "notes", "note " + id);
    log.push_back(std::move(op));
  };
  // Placed before the clear, which wipes it. A replay that took effect would bring this row back,
  // and a replayed clear would empty what the later operations built.
  add_item("early");
  BrainOp clear = make_op(kClear);
  clear.actor = "Ann";
  clear.payload = clear_confirm("Ann", "t0", clear_confirm_proof(clear.op_id, "c1", "Ann", "t0"));
  log.push_back(clear);
  BrainOp set = make_op(kFactSet);
  set.fact = pulled_fact("tone", "first");
  log.push_back(set);
  BrainOp flip = make_op(kOutcomeFlip);
  flip.marker = "outcome:1";
  flip.item = pulled_item("o1", "outcome", "worked", "outcome:1");
  log.push_back(flip);
  BrainOp doc = make_op(kDocAdd);
  doc.doc_name = "brief.pdf";
  doc.doc_type = "brief";
  log.push_back(doc);
  // Five operations are in the log already, so i runs from 0 to 4994: 500 adds, one for each
  // multiple of 10, and 4495 ingest marks.
  for (int i = 0; log.size() < 5000; ++i) {
    if (i % 10 == 0) {
      add_item("r" + std::to_string(i));
      continue;
    }
    BrainOp mark = make_op(kIngestMark);
    // Seven names take turns, so each document's count is overwritten again and again. A replayed
    // old mark would set a count back and change the ingest file.
    mark.doc_name = "doc" + std::to_string(i % 7) + ".pdf";
    mark.ingested_items = static_cast<std::uint32_t>(i);
    log.push_back(std::move(mark));
  }
  // The fact and the flip are changed later, so that a replay of the early ones would show.
  BrainOp set_later = make_op(kFactSet);
  set_later.fact = pulled_fact("tone", "second", "manual", "2026-06-01T00:00:00+00:00");
  log.push_back(set_later);
  BrainOp flip_later = make_op(kOutcomeFlip);
  // Sent with the marker alone, so no new outcome row comes with it. If the early flip took effect
  // again, it would append o1 at the end of the feed.
  flip_later.marker = "outcome:1";
  log.push_back(flip_later);
  BrainOp type_later = make_op(kDocAdd);
  type_later.doc_name = "brief.pdf";
  type_later.doc_type = "deck";
  log.push_back(type_later);

  for (const BrainOp& op : log) ASSERT_TRUE(apply(op)) << op.kind;
  const auto once = files();
  const BrainSyncState first = state("c1");
  EXPECT_EQ(first.applied_ops.size(), kAppliedOpsCap);
  // Ids pushed out of applied_ops by the cap move to retained_ops. The two sizes adding up to the
  // length of the log shows that no id was forgotten, which is what lets the replay below
  // recognise the oldest operations.
  EXPECT_EQ(first.applied_ops.size() + first.retained_ops.size(), log.size());
  for (const BrainOp& op : log) {
    auto again = apply(op);
    ASSERT_TRUE(again) << op.kind;
    ASSERT_FALSE(*again) << op.kind;
  }
  // Compares all files except the state file byte for byte, so even a rewrite that only reordered
  // rows would be caught.
  EXPECT_EQ(files(), once);
  EXPECT_EQ(facts().at(0).value, "second");
}

}  // namespace
}  // namespace zorv::brain_sync
