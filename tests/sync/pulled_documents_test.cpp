// Pulled documents and items: local board fields carried forward, mention notices of pulled
// comments, shot lists, generated items, nothing pushed back, the replay check under the
// document lock; explore namespacing and preparation with a scripted vault; guest feedback
// checks, notices and project lists; and mentions answered as a JavaScript peer answers them.
#include "sync/pulled_documents.hpp"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "pulled_fixture.hpp"
#include "registry/comments.hpp"
#include "shotlist/store.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"
#include "sync/doc_intent.hpp"
#include "sync/guest_feedback.hpp"
#include "sync/inbox.hpp"
#include "sync/push.hpp"
#include "workspace/paths.hpp"

namespace zorv::sync {
namespace {

using test_pulled::Json;
using test_pulled::pulled_change;
namespace fs = std::filesystem;
namespace comments = registry::comments;

// Every test starts from the saved seed with the pulled store appliers installed. The slots are
// left as they were and merely remembered, so a test that installs its own gets them undone by the
// destructor.
class PulledDocumentsTest : public test_pulled::PulledTest {
 protected:
  PulledDocumentsTest() { save(seed()); }
  ~PulledDocumentsTest() override {
    set_pulled_appliers(previous_appliers_);
    set_store_intent_slots(previous_slots_);
  }
  static fs::path dir() { return workspace::project_dir_path("p1"); }
  // Lists the payloads of the inbox events in the order they were sent. Tests clear the events
  // first when notices from their setup would disturb the count.
  std::vector<Json> inbox() {
    std::vector<Json> out;
    for (auto& [name, payload] : events_named(kInboxEvent)) out.push_back(payload);
    return out;
  }
  // Everything a push could pick up: the outbox side and the document intents.
  std::map<std::string, std::string> outgoing() {
    std::map<std::string, std::string> out;
    for (auto& [name, bytes] : test::file_tree(activity()))
      if (name.find(".outbox") != std::string::npos) out[name] = bytes;
    // An edit can be committed as an intent before it reaches the outbox, so looking at the outbox
    // files alone would miss it.
    for (const char* kind : {"board", "comments", "shotlists"}) {
      const fs::path f = sync_doc_intent::paths("p1", kind).intents;
      if (fs::exists(f)) out[f.filename().string()] = test::slurp(f);
    }
    return out;
  }

  // Swapped in before the constructor body saves the seed, and put back by the destructor.
  PulledAppliers previous_appliers_ = set_pulled_appliers(pulled_store_appliers());
  StoreIntentSlots previous_slots_ = store_intent_slots();
};

Json empty_board() { return {{"items", Json::array()}, {"updated_at", "2026-03-01T00:00:00Z"}}; }

// Builds the smallest item the tests need. Entries of extra are written last, so they can override
// a default such as the kind.
Json board_item(const char* id, Json extra = Json::object()) {
  Json j = {{"id", id}, {"kind", "note"}, {"x", 0}, {"y", 0}, {"w", 100}, {"h", 100}, {"z", 0}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

TEST_F(PulledDocumentsTest, BoardCarriesLocalFieldsForward) {
  // Every field here is one that a pulled board may leave out. They are given to two items, so
  // that a missing key and an explicit null can be told apart.
  const Json local_fields = {{"version_group_id", "vg"}, {"version_no", 3}, {"client_pick", true},
                             {"presentation", Json::object()}};
  types::Board local;
  local.items = {json::from_value<types::BoardItem>(board_item("kept", local_fields)).value(),
                 json::from_value<types::BoardItem>(board_item("cleared", local_fields)).value()};
  (void)test::put_board("p1", local);

  // "kept" says nothing about the local fields, "cleared" sends a null presentation and its own
  // version number, and "new" has no local counterpart.
  const Json pulled = {
      {"updated_at", "2026-03-01T00:00:00Z"},
      {"items", Json::array({board_item("kept", {{"text", "theirs"}}),
                             board_item("cleared", {{"presentation", nullptr}, {"version_no", 9}}),
                             board_item("new", {{"version_no", 1}}),
                             // A second raw item of a known id does not count: the first wins.
                             board_item("kept", {{"presentation", nullptr}})})}};
  const Applied applied = apply({pulled_change(1, "board", "p1", "upsert", pulled)});
  EXPECT_EQ(applied.total, 1u);
  EXPECT_EQ(applied.board_projects, (std::vector<std::string>{"p1"}));

  const types::Board now = board::peek_board("p1");
  // The repeated item stays in the list, which makes four. It is the lookup of sent keys that uses
  // the first one: the null presentation of the second "kept" does not clear that of the first.
  ASSERT_EQ(now.items.size(), 4u);
  const types::BoardItem& kept = now.items[0];
  EXPECT_EQ(kept.text, "theirs");
  EXPECT_EQ(*kept.version_group_id, "vg");
  EXPECT_EQ(kept.version_no, 3);
  EXPECT_EQ(kept.client_pick, true);
  EXPECT_TRUE(kept.presentation.has_value());
  const types::BoardItem& cleared = now.items[1];
  // A key that is present with null is a decision by the sender and clears the field. The version
  // number 9 was sent too and replaces the local 3, whereas the group id was not sent and is
  // carried over.
  EXPECT_FALSE(cleared.presentation.has_value());
  EXPECT_EQ(cleared.version_no, 9);
  EXPECT_EQ(*cleared.version_group_id, "vg");
  // Without a local item of the same id there is nothing to carry, so the result equals the plain
  // decoded item.
  EXPECT_EQ(now.items[2], json::from_value<types::BoardItem>(board_item("new", {{"version_no", 1}})).value());
  // An undecodable payload is skipped silently.
  EXPECT_EQ(apply({pulled_change(2, "board", "p1", "upsert", Json{{"items", 5}})}).total, 0u);
  EXPECT_EQ(apply({pulled_change(3, "board", "p1", "upsert")}).total, 0u);
  // The payload is a valid board, so it is the operation alone that keeps this change from being
  // applied.
  EXPECT_EQ(apply({pulled_change(4, "board", "p1", "delete", pulled)}).total, 0u);
}

// The display name is derived from the user id, so a notice can be traced to its author: user u3
// appears as "Name u3".
Json comment_json(const std::string& id, const std::string& user, const std::string& text) {
  return {{"id", id},          {"user_id", user},  {"user_name", "Name " + user},
          {"target_type", "asset"}, {"target_id", "a.png"}, {"text", text},
          {"timestamp", "2026-01-01T00:00:00Z"}};
}

TEST_F(PulledDocumentsTest, CommentsReplaceTheListAndNoticeNewMentions) {
  const std::string me = identity::current_user().id;
  const std::string name = identity::current_user().name;
  // A name shorter than two bytes never counts as mentioned, so with such a user the test could
  // not produce any notice.
  ASSERT_GE(text::trim(name).size(), 2u);
  const std::string at = "@" + name;
  fs::create_directories(dir());
  // The local list already holds "old" with its mention. Without this file that comment would be
  // new as well and would raise a second notice.
  test::spit(comments::path("p1"), Json{{"comments", Json::array({comment_json("old", "u2", at)})}}.dump());
  const std::string long_text = at + " " + std::string(200, 'z');
  // All three texts mention the current user. "old" is known already and "own" was written by the
  // user, so "new" is the one that may raise a notice.
  const Json pulled = {{"comments", Json::array({comment_json("old", "u2", at),
                                                 comment_json("own", me, at + " mine"),
                                                 comment_json("new", "u3", long_text)})}};
  clear_events();
  const Applied applied = apply({pulled_change(1, "comments", "p1", "upsert", pulled)});
  EXPECT_EQ(applied.comment_projects, (std::vector<std::string>{"p1"}));
  EXPECT_EQ(comments::load("p1").comments.size(), 3u);
  const std::vector<Json> notices = inbox();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["kind"], "mention");
  EXPECT_EQ(notices[0]["project_id"], "p1");
  EXPECT_EQ(notices[0]["ref_id"], "new");
  EXPECT_EQ(notices[0]["actor"], "Name u3");
  // The limit of 120 characters applies to the comment's text by itself; the words in front of it
  // are not counted.
  EXPECT_EQ(notices[0]["summary"],
            "Name u3 mentioned you: " + std::string(text::cut_to_chars(long_text, 120)));
}

TEST_F(PulledDocumentsTest, ShotListsGenItemsAndNothingPushedBack) {
  types::Shotlist list;
  list.id = "l1";
  list.title = "Day";
  const Json lists = json::to_value(std::vector<types::Shotlist>{list});
  // Taken before any pull. The same comparison after four applied changes shows that a pulled
  // write queues nothing and leaves no intent, since otherwise two devices could send the same
  // document back and forth.
  const auto before = outgoing();
  clear_events();
  Applied applied = apply({pulled_change(1, "shotlists", "p1", "upsert", lists)});
  // Equal lists still count.
  applied.append(apply({pulled_change(2, "shotlists", "p1", "upsert", lists)}));
  EXPECT_EQ(applied.shotlist_projects, (std::vector<std::string>{"p1", "p1"}));
  applied.append(apply({pulled_change(3, "board", "p1", "upsert", empty_board())}));
  applied.append(apply({pulled_change(4, "comments", "p1", "upsert", Json{{"comments", Json::array()}})}));
  // Two shot list changes, one board and one comment list. The appended results add up, and the
  // repeated project is not merged.
  EXPECT_EQ(applied.total, 4u);
  EXPECT_EQ(outgoing(), before);
  EXPECT_EQ(shotlist::load("p1"), std::vector<types::Shotlist>{list});

  // Two of these four are to be accepted. They vary the kind, the shape of the payload and the
  // operation, one at a time.
  const std::vector<RemoteChange> gen = {
      pulled_change(5, "gen_item", "g1", "upsert", Json{{"kind", "gen_item"}, {"workspace_id", "w9"}, {"n", 1}}),
      pulled_change(6, "gen_item", "g2", "upsert", Json{{"kind", "image"}}),
      pulled_change(7, "gen_item", "g3", "upsert", Json::array({"gen_item"})),
      pulled_change(8, "gen_item", "g4", "delete", Json{{"kind", "gen_item"}})};
  EXPECT_EQ(apply(gen).total, 2u);
  const auto emitted = events_named(kGenItemEvent);
  ASSERT_EQ(emitted.size(), 2u);
  // The payload claimed w9, but the event carries w1: the workspace of the pull overrides what the
  // sender wrote, and the other keys pass through unchanged.
  EXPECT_EQ(emitted[0].second, (Json{{"kind", "gen_item"}, {"workspace_id", "w1"}, {"n", 1}}));
  reset_app_for_testing();
  EXPECT_EQ(apply({gen[0]}).total, 0u);  // no handle: nowhere to hand it
}

TEST_F(PulledDocumentsTest, ReplayCheckRunsUnderTheDocumentLock) {
  // A committed local board edit that is not published yet.
  types::Board local;
  local.items = {json::from_value<types::BoardItem>(board_item("mine")).value()};
  (void)test::put_board("p1", local);
  // The intent below must carry the digest of the file as it stands, so the bytes are read back
  // from disk after the write and not rebuilt from the struct.
  const std::string bytes = test::slurp(board::board_path(dir()));
  {
    // Intents of the board are written under the board's write lock, the same lock under which a
    // replay makes its check.
    std::lock_guard lock(board::write_lock());
    sync_doc_intent::write_intents(
        "p1", "board", {sync_doc_intent::Intent{"w1", "p1", "board", hash::sha256_hex(bytes), Json::parse(bytes)}});
  }
  EXPECT_EQ(error_of({pulled_change(1, "board", "p1", "upsert", empty_board())}),
            "Sync replay is waiting for pending local document edits");
  // Equal bytes show that the check came before the write and not after it.
  EXPECT_EQ(test::slurp(board::board_path(dir())), bytes);
  fs::remove(sync_doc_intent::paths("p1", "board").intents);

  // The shot list's check fails (a local change of it is queued); the earlier writes stay.
  ASSERT_TRUE(try_enqueue("w1", "shotlists", "p1", "upsert", Json::array(), "s").value());
  const std::vector<RemoteChange> batch = {
      pulled_change(2, "board", "p1", "upsert", empty_board()),
      pulled_change(3, "comments", "p1", "upsert", Json{{"comments", Json::array()}}),
      pulled_change(4, "shotlists", "p1", "upsert", Json::array())};
  EXPECT_EQ(error_of(batch), "Sync replay is waiting for pending local document edits");
  // The batch is no transaction: the first two documents are written when the third fails, and
  // nothing rolls them back. Replaying the batch therefore has to cope with changes that are
  // already on disk.
  EXPECT_TRUE(board::peek_board("p1").items.empty());
  EXPECT_TRUE(fs::exists(comments::path("p1")));
  EXPECT_FALSE(fs::exists(shotlist::path("p1")));
}

// ---------------------------------------------------------------------------------------------
// Explore collections

struct ScriptedVault {
  // Records what reached the vault after preparation, in order. A refused change leaves no entry.
  std::vector<Json> calls;
  // The answer the vault gives, which decides whether a change adds to the total.
  bool changed = true;
  StoreIntentSlots slots(const fs::path& root) {
    StoreIntentSlots s;
    // Returns a path for any name without looking at the disk, so preparation can be tested
    // without real media files. The root is captured by value, so the lambda does not depend on
    // the caller's argument.
    s.explore_shared_blob_path = [root](std::string_view ws, std::string_view name) {
      return std::optional<fs::path>(root / "shared" / std::string(ws) / std::string(name));
    };
    // This lambda captures the struct itself, so the vault has to stay alive while its slots may
    // be called. The check runs first, as a store must do it: if it throws, no call is recorded.
    s.explore_apply_change_checked = [this](std::string_view ws, std::string_view id,
                                            std::string_view op, std::string_view collection,
                                            const std::optional<Json>& payload,
                                            const std::function<void()>& check) {
      check();
      calls.push_back({{"ws", ws}, {"id", id}, {"op", op}, {"collection", collection},
                       {"payload", payload ? *payload : Json(nullptr)}});
      return changed;
    };
    return s;
  }
};

TEST_F(PulledDocumentsTest, NamespacedExploreIds) {
  const std::string ns = namespaced_explore_id("collection", "w1", "col1");
  // Each part is the first 32 hex digits of a SHA-256, one for the workspace and one for the id,
  // computed here in Python as a second opinion.
  const std::string expected = test::python_oracle(
      "import hashlib\n"
      "h = lambda s: hashlib.sha256(s.encode()).hexdigest()[:32]\n"
      "print('shared-collection-' + h('w1') + '-' + h('col1'))\n"
      "print('shared-item-' + h('w2') + '-' + h('col1'))\n",
      "");
  EXPECT_EQ(ns + "\n" + namespaced_explore_id("item", "w2", "col1") + "\n", expected);
  // "shared-" takes 7 characters, the kind 10, and the two digests with a dash before each take 2
  // times 33, or 66, which gives 83 for a collection.
  EXPECT_EQ(ns.size(), 7 + std::string("collection").size() + 66);
  EXPECT_EQ(namespaced_explore_id("collection", "w1", "col1"), ns);
  // An id that already has the form for this kind and workspace is returned as it is, so preparing
  // twice does not nest one name in another.
  EXPECT_EQ(namespaced_explore_id("collection", "w1", ns), ns);
  // Upper-case digits in the last part are accepted as well, and the spelling is kept, not
  // lowered.
  const std::string upper = ns.substr(0, ns.size() - 32) + text::to_ascii_uppercase(ns.substr(ns.size() - 32));
  EXPECT_EQ(namespaced_explore_id("collection", "w1", upper), upper);
  // The workspace part has to match: an id made for w1 is treated as an ordinary id in w2 and
  // hashed again. The same goes for one with a digit too many.
  EXPECT_NE(namespaced_explore_id("collection", "w2", ns), ns);
  EXPECT_NE(namespaced_explore_id("collection", "w1", ns + "0"), ns + "0");
}

TEST_F(PulledDocumentsTest, ExploreChangesAreCheckedAndPrepared) {
  struct Case {
    const char* name;
    RemoteChange change;
    const char* reason;
  };
  const Json shared = {{"id", "col1"}, {"shared_with_org", true}};
  // Each row fails at one step and satisfies the ones before it, so the table also fixes the order
  // of the checks. The last row shows that the shared flag must be the boolean true and not a text
  // that reads like it.
  const std::vector<Case> cases = {
      {"blank id", pulled_change(1, "explore_collection", " ", "delete"), "empty entity id"},
      {"other op", pulled_change(1, "explore_collection", "col1", "patch", Json::object()), "unsupported operation"},
      {"no payload", pulled_change(1, "explore_collection", "col1", "upsert"), "missing payload"},
      {"no collection", pulled_change(1, "explore_collection", "col1", "upsert", Json{{"items", 1}}), "missing collection"},
      {"another id", pulled_change(1, "explore_collection", "col1", "upsert", Json{{"collection", {{"id", "col2"}}}}),
       "payload id does not match entity id"},
      {"shared as text", pulled_change(1, "explore_collection", "col1", "upsert",
                                       Json{{"collection", {{"id", "col1"}, {"shared_with_org", "true"}}}}),
       "collection is not explicitly shared"},
  };
  for (const Case& c : cases) EXPECT_EQ(explore_change_refusal(c.change), c.reason) << c.name;

  ScriptedVault vault;
  set_store_intent_slots(vault.slots(root()));
  // Of the six items just i1 has both an id and a usable media name. i2 has a slash after the
  // right prefix, i3 has no name, i6 has the wrong prefix, and the two in between lack a proper
  // id.
  const Json payload = {
      {"collection", shared},
      {"items", Json::array({{{"id", "i1"}, {"media_name", "explorevault--m1"}, {"thumb_path", "t"}},
                             {{"id", "i2"}, {"media_name", "explorevault--a/b"}},
                             {{"id", "i3"}},
                             {{"media_name", "explorevault--m4"}},
                             {{"id", ""}, {"media_name", "explorevault--m5"}},
                             {{"id", "i6"}, {"media_name", "other--m6"}}})}};
  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
  // The upsert and the delete reach the vault. The refused change between them is logged and does
  // not stop the batch, so the total is 2.
  Applied applied = apply({pulled_change(1, "explore_collection", "col1", "upsert", payload),
                           cases[5].change,
                           pulled_change(2, "explore_collection", "col9", "delete")});
  EXPECT_EQ(applied.total, 2u);
  EXPECT_TRUE(applied.explore_changed);
  ASSERT_EQ(vault.calls.size(), 2u);
  const std::string col = namespaced_explore_id("collection", "w1", "col1");
  EXPECT_EQ(vault.calls[0]["collection"], col);
  const Json& items = vault.calls[0]["payload"]["items"];
  ASSERT_EQ(items.size(), 1u);
  // The namespaced id replaces the sent one, which survives as sync_wire_id. The path is built
  // from the local blob folder, and the sender's thumbnail path "t" is dropped, since a path on
  // another machine means nothing here.
  EXPECT_EQ(items[0], (Json{{"id", namespaced_explore_id("item", "w1", "i1")},
                            {"sync_wire_id", "i1"},
                            {"media_name", "explorevault--m1"},
                            {"collection_ids", Json::array({col})},
                            {"path", (root() / "shared" / "w1" / "explorevault--m1").string()},
                            {"thumb_path", nullptr},
                            {"project_id", nullptr}}));
  EXPECT_EQ(vault.calls[0]["payload"]["collection"]["id"], col);
  // A delete carries no payload, so the vault gets both ids: the one sent and the namespaced one
  // it stores the collection under.
  EXPECT_EQ(vault.calls[1], (Json{{"ws", "w1"}, {"id", "col9"}, {"op", "delete"},
                                  {"collection", namespaced_explore_id("collection", "w1", "col9")},
                                  {"payload", nullptr}}));
  const std::string warnings = log.text();
  for (const char* line : {"dropped explore item i2 in workspace w1 without a portable media name",
                           "dropped explore item i6 in workspace w1 without a portable media name",
                           "rejected explore_collection col1 in workspace w1: collection is not explicitly shared"})
    EXPECT_NE(warnings.find(line), std::string::npos) << line;
  // i3 has no media name; the items without a string id go unmentioned.
  std::size_t dropped = 0;
  // Moving on by one character after each hit counts every occurrence. The three are i2, i3 and
  // i6.
  for (std::size_t at = warnings.find("dropped explore item"); at != std::string::npos;
       at = warnings.find("dropped explore item", at + 1))
    ++dropped;
  EXPECT_EQ(dropped, 3u);
  EXPECT_NE(warnings.find("dropped explore item i3 in workspace w1"), std::string::npos);
}

TEST_F(PulledDocumentsTest, PlannedPostsGoToThePlannerSlot) {
  std::vector<std::string> calls;
  StoreIntentSlots slots;
  // An upsert passes the payload without a separate id, while a delete passes just the id.
  slots.planner_apply_remote_upsert_checked = [&](std::string_view ws, const Json& payload,
                                                  const std::function<void()>& check) {
    check();
    calls.push_back(std::string(ws) + " upsert " + payload.dump());
    // Lets the payload choose the answer, so one test can cover an upsert that changes something
    // and one that does not.
    return payload.contains("changed");
  };
  slots.planner_apply_remote_delete_checked = [&](std::string_view ws, std::string_view id,
                                                  const std::function<void()>& check) {
    check();
    calls.push_back(std::string(ws) + " delete " + std::string(id));
    return true;
  };
  set_store_intent_slots(slots);
  const Applied applied = apply({pulled_change(1, "planned_post", "pp1", "upsert", Json{{"changed", 1}}),
                                 pulled_change(2, "planned_post", "pp2", "upsert", Json::object()),
                                 pulled_change(3, "planned_post", "pp3", "delete"),
                                 pulled_change(4, "planned_post", "pp4", "archive"),
                                 pulled_change(5, "planned_post", "pp5", "upsert")});
  // pp1 and pp3 count. pp2 reaches the planner, which reports no change, and the last two never
  // get there: "archive" is no known operation and pp5 has no payload.
  EXPECT_EQ(applied.total, 2u);
  EXPECT_TRUE(applied.planner_changed);
  EXPECT_EQ(calls, (std::vector<std::string>{R"(w1 upsert {"changed":1})", "w1 upsert {}", "w1 delete pp3"}));
}

// ---------------------------------------------------------------------------------------------
// Guest feedback

Json guest_payload(std::string id, std::string kind, Json extra = Json::object()) {
  // The defaults form a valid payload for share s1 in w1, matching the default actor of
  // guest_change, so a test has to name only what it wants to be wrong.
  Json j = {{"id", std::move(id)}, {"share_id", "s1"}, {"workspace_id", "w1"},
            {"kind", std::move(kind)}, {"guest_name", "Ana"}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}
RemoteChange guest_change(std::int64_t seq, Json payload, std::string actor = "guest:s1",
                          std::string op = "upsert") {
  // The id is copied out before the payload is moved. Reading it within the call would depend on
  // the order in which the arguments are evaluated.
  std::string id = payload.value("id", "f");
  RemoteChange c = pulled_change(seq, "guest_feedback", std::move(id), std::move(op), std::move(payload));
  c.actor_id = std::move(actor);
  return c;
}

TEST_F(PulledDocumentsTest, GuestFeedbackChecksInOrder) {
  types::Registry r = seed();
  // An empty reason means the change is accepted. Rows such as "other id" alter the change after
  // it was built, because the builder would otherwise keep payload and entity id in step.
  const struct {
    const char* name;
    RemoteChange change;
    std::optional<std::string> reason;
  } cases[] = {
      {"delete", guest_change(1, guest_payload("f", "pick"), "guest:s1", "delete"), "unsupported operation"},
      {"no payload", [] { RemoteChange c = guest_change(1, guest_payload("f", "pick")); c.payload.reset(); return c; }(),
       "missing payload"},
      {"unreadable", guest_change(1, Json{{"id", "f"}}), "malformed payload"},
      {"text too long", guest_change(1, guest_payload("f", "comment", {{"text", std::string(70000, 'x')}})),
       "malformed payload"},
      {"other id", [] { RemoteChange c = guest_change(1, guest_payload("f", "pick")); c.entity_id = "g"; return c; }(),
       "payload id does not match entity id"},
      {"other workspace", guest_change(1, guest_payload("f", "pick", {{"workspace_id", "w2"}})),
       "payload workspace does not match pull workspace"},
      {"no share", guest_change(1, guest_payload("f", "pick", {{"share_id", ""}}), "guest:"),
       "actor is not the server guest for this share"},
      {"another actor", guest_change(1, guest_payload("f", "pick"), "u-other"),
       "actor is not the server guest for this share"},
      {"project of w2", guest_change(1, guest_payload("f", "pick", {{"item_ref", "q1:a"}})),
       "qualified target project is outside the pull workspace"},
      {"unknown project", guest_change(1, guest_payload("f", "pick", {{"item_ref", "zz/a"}})),
       "qualified target project is outside the pull workspace"},
      {"leading colon", guest_change(1, guest_payload("f", "pick", {{"item_ref", ":q1"}})), std::nullopt},
      {"trailing colon", guest_change(1, guest_payload("f", "pick", {{"item_ref", "q1:"}})), std::nullopt},
      {"own project", guest_change(1, guest_payload("f", "pick", {{"item_ref", "p1:a"}})), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(guest_feedback_change_is_authorized(r, "w1", c.change), c.reason) << c.name;
}

TEST_F(PulledDocumentsTest, GuestFeedbackNoticesAndProjectLists) {
  types::Board b;
  // The guests' references below need real targets: item "a" on the board of p1 for picks and
  // comments, and shot "s1" in its shot list for the toggle.
  b.items = {json::from_value<types::BoardItem>(board_item("a", {{"kind", "photo"}, {"src", "a.png"}})).value()};
  (void)test::put_board("p1", b);
  types::Shotlist list;
  list.id = "l1";
  types::Shot shot;
  shot.id = "s1";
  shot.title = "Wide";
  list.shots = {shot};
  fs::create_directories(dir());
  shotlist::write_lists(shotlist::path("p1"), {list});
  const std::string name = identity::current_user().name;
  const std::string long_tail(300, 'y');

  clear_events();
  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
  // The fifth change repeats the id f1 under a new seq and must not be applied twice. The sixth
  // comes from an actor that is no guest of the share.
  const Applied applied = apply({
      guest_change(1, guest_payload("f1", "pick", {{"item_ref", "a"}})),
      guest_change(2, guest_payload("f2", "comment", {{"item_ref", "a"}, {"text", "@" + name + " " + long_tail}})),
      guest_change(3, guest_payload("f3", "comment", {{"item_ref", "a"}, {"text", "plain"}})),
      guest_change(4, guest_payload("f4", "onset_toggle", {{"item_ref", "s1"}})),
      guest_change(5, guest_payload("f1", "pick", {{"item_ref", "a"}})),
      guest_change(6, guest_payload("f6", "pick"), "u-other"),
  });
  // f1 to f4 count once each. Two comments went to p1, yet the project appears once in the comment
  // list, unlike the results of separate pulls.
  EXPECT_EQ(applied.total, 4u);
  EXPECT_EQ(applied.board_projects, (std::vector<std::string>{"p1"}));
  EXPECT_EQ(applied.comment_projects, (std::vector<std::string>{"p1"}));
  EXPECT_EQ(applied.shotlist_projects, (std::vector<std::string>{"p1"}));
  std::vector<std::string> kinds;
  for (const Json& n : inbox()) kinds.push_back(n["kind"]);
  // f2 gives two notices, the general one first and then the mention. The repeated f1 and the
  // refused f6 give none.
  EXPECT_EQ(kinds, (std::vector<std::string>{"guest_pick", "guest_comment", "mention", "guest_comment",
                                             "guest_onset"}));
  const Json mention = inbox()[2];
  EXPECT_EQ(mention["actor"], "Client \u00b7 Ana");
  EXPECT_EQ(mention["ref_id"], "f2");
  EXPECT_EQ(mention["summary"],
            "Client \u00b7 Ana mentioned you: " +
                std::string(text::cut_to_chars("@" + name + " " + long_tail, 120)));
  // The guest sent just the shot's id; the title in the notice is looked up in the stored shot
  // list.
  EXPECT_EQ(inbox()[4]["summary"], "Client \u00b7 Ana checked off Wide");
  EXPECT_NE(log.text().find("rejected guest_feedback f6 in workspace w1: actor is not the server guest for this share"),
            std::string::npos);
}

TEST_F(PulledDocumentsTest, GuestFeedbackWaitsForPendingLocalEdits) {
  types::Board b;
  b.items = {json::from_value<types::BoardItem>(board_item("a")).value()};
  (void)test::put_board("p1", b);
  const std::string before = test::slurp(board::board_path(dir()));
  // The pick would change the board of p1, which has an edit waiting to be sent, so the feedback
  // must not be applied on top of it.
  ASSERT_TRUE(try_enqueue("w1", "board", "p1", "upsert", Json::object(), "s").value());
  EXPECT_EQ(error_of({guest_change(1, guest_payload("f1", "pick", {{"item_ref", "a"}}))}),
            "Guest replay is waiting for pending local document edits");
  EXPECT_EQ(test::slurp(board::board_path(dir())), before);
  // Neither the board nor the ledger is written, so the failed attempt leaves nothing in them that
  // could make a later retry look like a repeat.
  EXPECT_FALSE(fs::exists(dir() / std::string(guest_feedback::kLedgerFile)));
}

// ---------------------------------------------------------------------------------------------
// Mentions against a JavaScript peer

TEST(PulledMentionsPeer, AnswersAsTheJavaScriptPeer) {
  std::mt19937 rng(115);
  // Besides plain letters this holds characters whose case mapping is awkward: "ß" has no
  // single-letter capital in the usual mapping, "İ" becomes two code points in lower case, and "ǅ"
  // is neither upper nor lower case.
  const std::vector<std::string> letters = {"a", "b", "z", "é", "ß", "Ö", "ж", "Ж", "ł", "ø", "İ", "ǅ", "日"};
  // Some of these are word characters, among them the underscore, digits of two scripts and
  // letters, and the others are not. A mention counts only when none of the first kind touches it.
  const std::vector<std::string> around = {"", " ", ",", ".", "(", ")", "_", "1", "٣", "x", "É", "@", "!", "\u00a0", "-"};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto word = [&] {
    std::string w;
    // The length is drawn once in the initialiser, giving 1 to 4 letters. Drawing it in the
    // condition would change the limit on every turn.
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) w += pick(letters);
    return w;
  };
  Json pairs = Json::array();
  for (int i = 0; i < 500; ++i) {
    std::string name = word();
    if (rng() % 2) name += " " + word();
    std::string written = name;
    if (rng() % 3 == 0) {
      std::string upper;
      // Raises ASCII letters only. The bytes of a multi-byte UTF-8 character lie outside a to z,
      // so they pass unchanged and the text stays valid.
      for (char c : written) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      written = upper;
    }
    // Keeps the first word of the name, which can count as a mention by itself. Without a space
    // find returns npos and substr keeps the whole name.
    if (rng() % 4 == 0) written = written.substr(0, written.find(' '));
    std::string text = pick(around) + word() + pick(around) + "@" + written + pick(around) + pick(around);
    if (rng() % 5 == 0) text += " @" + name;
    // The blank in front of some names checks that both sides trim the name before they use it.
    pairs.push_back(Json::array({text, (rng() % 6 == 0 ? " " : "") + name}));
  }
  // The peer looks for "@" and the name with no word character on either side, then falls back to
  // the first word of the name. Its minimum of 2 is counted in UTF-8 bytes and not in JavaScript
  // string units, so a lone "é" is long enough and a lone "a" is not. A hit spoilt by its
  // surroundings does not end the search, as a later one may still count.
  const char* script = R"JS(
const pairs = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const word = /[\p{Alphabetic}\p{N}_]/u;
const isWord = (c) => c !== undefined && word.test(c);
function whole(text, name) {
  const needle = '@' + name;
  let from = 0;
  for (;;) {
    const at = text.indexOf(needle, from);
    if (at < 0) return false;
    const end = at + needle.length;
    from = end;
    const before = at > 0 ? String.fromCodePoint(text.codePointAt(at - 1) >= 0xdc00 && text.codePointAt(at - 1) <= 0xdfff ? text.codePointAt(at - 2) : text.codePointAt(at - 1)) : undefined;
    if (before !== undefined && isWord(before)) continue;
    if (end === text.length) return true;
    if (!isWord(String.fromCodePoint(text.codePointAt(end)))) return true;
  }
}
const bytes = (s) => Buffer.byteLength(s, 'utf8');
function mentions(text, name) {
  const trimmed = name.trim();
  if (text.length === 0 || bytes(trimmed) < 2) return false;
  const t = text.toLowerCase(), n = trimmed.toLowerCase();
  if (whole(t, n)) return true;
  const first = n.split(/\s+/u)[0];
  if (first && first !== n && bytes(first) >= 2) return whole(t, first);
  return false;
}
process.stdout.write(pairs.map(([t, n]) => (mentions(t, n) ? '1' : '0')).join(''));
)JS";
  // The pairs go in through standard input, so their quoting and length do not matter to the
  // command line. The test needs node on the machine and fails without it.
  auto node = process::run("node", process::Options{.args = {"-e", script}, .stdin_data = pairs.dump()});
  ASSERT_TRUE(node.has_value());
  ASSERT_TRUE(node->ok()) << node->err;
  std::string ours;
  for (const Json& p : pairs)
    ours += guest_feedback::text_mentions(p[0].get<std::string>(), p[1].get<std::string>()) ? '1' : '0';
  // The loop below indexes both strings with one counter, so equal lengths have to be certain
  // first.
  ASSERT_EQ(ours.size(), node->out.size());
  for (std::size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(ours[i], node->out[i]) << pairs[i].dump();
  // Two implementations that always gave the same constant answer would agree as well. Both
  // answers must occur for the comparison to mean something.
  EXPECT_NE(ours.find('1'), std::string::npos);
  EXPECT_NE(ours.find('0'), std::string::npos);
}

}  // namespace
}  // namespace zorv::sync
