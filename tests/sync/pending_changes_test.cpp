// Pending local changes against pulled ones: the outbox files as a table of contents and
// questions (asked of the plain scan and of a replay origin's index alike), delete journals,
// registry, document, planner and explore intents, the receipt rules around the floor, the
// index against the scan over random outboxes, and changes that land between two questions.
#include "sync/pending_changes.hpp"

#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "json/json.hpp"
#include "pulled_fixture.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "sync/doc_intent.hpp"
#include "sync/push.hpp"
#include "sync/registry_intent.hpp"
#include "sync/registry_journal.hpp"
#include "workspace/paths.hpp"

namespace zorv::sync {
namespace {

using test_pulled::pulled_change;
using test_pulled::Json;
using test_pulled::queued_change;
namespace fs = std::filesystem;

// Nothing registers this file with the engine; the tests just write it. It is found by its name
// alone, the live outbox name followed by a backup suffix.
constexpr const char* kBackupPart = "w1.outbox.jsonl.bak.20260101T000000000-0000000000000001";

// The helpers turn an answer or an error into one string, so a table can expect either in the same
// column and the scan and the index can be compared directly, error text included.
class PendingChangesTest : public test_pulled::PulledTest {
 protected:
  // "true", "false" or the error's message, from the plain scan.
  std::string scan(std::string_view type, std::string_view id, bool wide) {
    try {
      return has_pending_change_at(paths(), "w1", type, id, wide) ? "true" : "false";
    } catch (const AppError& e) {
      return e.message();
    }
  }
  // Asks the same question through a replay origin. The origin may keep what it has read between
  // calls, so tests pass in the one they want to reuse.
  std::string indexed(const ReplayOrigin& o, std::string_view type, std::string_view id,
                      bool wide) {
    try {
      return o.has_pending_change_at(paths(), "w1", type, id, wide) ? "true" : "false";
    } catch (const AppError& e) {
      return e.message();
    }
  }
  // Asks whether a pulled change is already covered by this device's own pushes. The workspace
  // comes from the change itself, which lets a test reach the refusal of a foreign workspace.
  std::string local(const ReplayOrigin& o, const RemoteChange& c) {
    try {
      return o.already_local(c.workspace_id, c) ? "true" : "false";
    } catch (const AppError& e) {
      return e.message();
    }
  }
  // Stores receipts for w1 under the configured server and the current user. A failed ASSERT here
  // ends just this helper, so the calling test would still go on, already marked as failed.
  void ack(std::vector<sync_receipts::Ack> acks) {
    auto write = account_boundary::begin_current_write();
    ASSERT_TRUE(write.has_value());
    ASSERT_TRUE(sync_receipts::persist_ack(config()->base_url, identity::current_user().id, "w1", acks).has_value());
  }
};

std::string outbox_text(const OutboxChange& c) { return outbox_line(c) + "\n"; }

TEST_F(PendingChangesTest, OutboxContentsAgainstQuestions) {
  // This line parses as JSON but lacks fields of an outbox record. The expected message is taken
  // from the reader itself, so the test demands that the scan passes the reader's error through,
  // whatever its wording.
  const std::string bad = "{\"workspace_id\":\"w1\",\"entity_type\":\"board\"}";
  const std::string bad_error =
      read_outbox_change(std::string_view(bad)).error().to_app_error().message();
  struct Question {
    const char* type;
    const char* id;
    bool wide;
    std::string answer;
  };
  // One outbox file with its content, and the questions that must get the same answer from the
  // scan and from the index.
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    std::vector<Question> questions;
  };
  // A narrow question compares type and id. A project-wide one takes any record whose entity id
  // matches, whatever its type, and also a planned post whose payload names the project. So post1
  // with project_id P answers true for project P and, by its own id, for project post1, while a
  // project_id of 5 is not read as the text "5". The last two cases show that one bad or foreign
  // line fails every question, even one about an entity the file does not name.
  const std::vector<Case> cases = {
      {"live board of P", "w1.outbox.jsonl", outbox_text(queued_change("board", "P")),
       {{"board", "P", false, "true"}, {"comments", "P", false, "false"},
        {"project", "P", true, "true"}, {"board", "Q", false, "false"}}},
      {"comments of P being sent", "w1.outbox.sending", outbox_text(queued_change("comments", "P")),
       {{"comments", "P", false, "true"}, {"board", "P", false, "false"},
        {"project", "P", false, "false"}, {"project", "P", true, "true"}}},
      {"planned post naming P in a rotated part", kBackupPart,
       outbox_text(queued_change("planned_post", "post1", Json{{"project_id", "P"}})),
       {{"project", "P", true, "true"}, {"project", "P", false, "false"},
        {"planned_post", "post1", false, "true"}, {"project", "post1", true, "true"}}},
      {"planned post with a project id that is no string", "w1.outbox.jsonl",
       outbox_text(queued_change("planned_post", "post1", Json{{"project_id", 5}})),
       {{"project", "5", true, "false"}}},
      {"blank line and a trailing CR", "w1.outbox.jsonl",
       "  \n" + outbox_line(queued_change("board", "P")) + "\r\n\n",
       {{"board", "P", false, "true"}}},
      {"another workspace's outbox file is not read", "w2.outbox.jsonl",
       outbox_text(queued_change("board", "P", {}, "w2")), {{"board", "P", false, "false"}}},
      {"malformed line", "w1.outbox.jsonl", outbox_text(queued_change("board", "Q")) + bad + "\n",
       {{"board", "P", false, bad_error}, {"project", "P", true, bad_error}}},
      {"foreign line", "w1.outbox.jsonl", outbox_text(queued_change("board", "P", {}, "w2")),
       {{"board", "P", false, "Invalid pending sync workspace"},
        {"comments", "X", false, "Invalid pending sync workspace"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous case would still count as pending, so every outbox file goes before
    // the next one is written.
    for (const auto& entry : fs::directory_iterator(activity()))
      if (entry.path().filename().string().find(".outbox") != std::string::npos)
        fs::remove(entry.path());
    test::spit(activity() / c.file, c.content);
    // The origin is created after the file, so each case starts with an index that has seen
    // nothing of the case before.
    const ReplayOrigin o = origin();
    for (const Question& q : c.questions) {
      SCOPED_TRACE(std::string(q.type) + " " + q.id + (q.wide ? " project-wide" : ""));
      EXPECT_EQ(scan(q.type, q.id, q.wide), q.answer);
      EXPECT_EQ(indexed(o, q.type, q.id, q.wide), q.answer);
    }
  }
}

TEST_F(PendingChangesTest, DeleteJournalsNameTheirEntityAndGraphRows) {
  const fs::path dir = activity() / "registry-pending-deletes";
  fs::create_directories(dir);
  // The journal names client C as deleted and lists project P among its graph rows, so both ids
  // have to count as pending.
  RegistryDeleteJournal mine{"w1", "client", "C", "2026-01-01T00:00:00+00:00", "delete", "s",
                             {RegistryGraphUpsert{"project", "P", "2026-01-01", "w1"}}};
  RegistryDeleteJournal theirs{"w2", "client", "D", "2026-01-01T00:00:00+00:00", "delete", "s",
                               {}};
  test::spit(dir / "a.json", registry_delete_journal_text(mine));
  test::spit(dir / "b.json", registry_delete_journal_text(theirs));
  test::spit(dir / ".tmpAbC123", "{half a jour");  // a write in progress is no journal yet
  const ReplayOrigin o = origin();
  struct Question {
    const char* type;
    const char* id;
    const char* answer;
  };
  // Journals are matched by id and not by type: board C is pending through the client's journal,
  // and talent P through the graph row of a project. Client D stands in a journal of w2, which
  // says nothing about w1.
  for (const Question& q : std::vector<Question>{{"client", "C", "true"},
                                                 {"board", "C", "true"},
                                                 {"talent", "P", "true"},
                                                 {"client", "D", "false"},
                                                 {"client", "E", "false"}}) {
    SCOPED_TRACE(std::string(q.type) + " " + q.id);
    EXPECT_EQ(scan(q.type, q.id, false), q.answer);
    EXPECT_EQ(indexed(o, q.type, q.id, false), q.answer);
  }

  // The text decodes well but names an entity type that such a delete may not have. The question
  // is about E, which no journal mentions, so the failure shows that every journal is validated
  // before an answer is given.
  RegistryDeleteJournal invalid = mine;
  invalid.entity_type = "workspace";
  test::spit(dir / "c.json", registry_delete_journal_text(invalid));
  EXPECT_EQ(scan("client", "E", false), "unsupported pending registry delete type workspace");
  test::spit(dir / "c.json", "{");
  const std::string undecodable = scan("client", "E", false);
  // Just the prefix is compared, because the rest of the message is the decoder's own wording.
  EXPECT_TRUE(undecodable.starts_with("json: ")) << undecodable;
}

TEST_F(PendingChangesTest, IntentsOfEveryStoreAreAsked) {
  types::Registry r = seed();
  save(r);
  // A registry intent committed against the current row of p1.
  {
    // The intent file is written under the registry's journal mutex, which guards it against
    // another writer in the meantime.
    std::lock_guard lock(sync_registry_intent::journal_mutex());
    sync_registry_intent::write_intents(
        {sync_registry_intent::Intent{"w1", "project", "p1", json::to_value(r.projects[0])}});
  }
  // A comments intent of p2 committed against its document.
  const fs::path p2 = workspace::project_dir_path("p2");
  fs::create_directories(p2);
  const std::string doc = R"({"comments":[]})";
  // The same string is written to disk and hashed for the intent below. The digest ties the intent
  // to these exact bytes, so changing one without the other would break the match.
  test::spit(p2 / "comments.json", doc);
  sync_doc_intent::write_intents(
      "p2", "comments",
      {sync_doc_intent::Intent{"w1", "p2", "comments", hash::sha256_hex(doc), Json::parse(doc)}});

  // Collects each question that reaches a slot. The lambdas refer to this local by reference,
  // which is why the earlier slots are put back before the test ends.
  std::vector<std::string> asked;
  StoreIntentSlots slots = store_intent_slots();
  slots.planner_has_pending_intent = [&](std::string_view ws, std::string_view id) {
    asked.push_back("post " + std::string(ws) + " " + std::string(id));
    return id == "post1";
  };
  // Project-wide questions have a slot of their own, since the intent of a planned post may belong
  // to a project without the post's id matching it.
  slots.planner_has_pending_project_intent = [&](std::string_view ws, std::string_view id) {
    asked.push_back("project posts " + std::string(ws) + " " + std::string(id));
    return id == "p3";
  };
  slots.explore_has_pending_collection_intent = [&](std::string_view ws, std::string_view id) {
    asked.push_back("collection " + std::string(ws) + " " + std::string(id));
    return id == "col1";
  };
  const StoreIntentSlots previous = set_store_intent_slots(slots);

  struct Question {
    const char* type;
    const char* id;
    bool wide;
    const char* answer;
  };
  // Created once and used for the whole table, so an answer for one store must not spill over into
  // a question about another.
  const ReplayOrigin o = origin();
  // Each true row has a single source. p1 has its registry intent and only as a project; p2 counts
  // as a project just in the wide form, through its comments; p3 is known to nothing but the
  // planner slot, which answers false for p4.
  for (const Question& q : std::vector<Question>{
           {"project", "p1", false, "true"},       // registry intent
           {"client", "p1", false, "false"},       // of another type
           {"comments", "p2", false, "true"},      // document intent
           {"board", "p2", false, "false"},
           {"project", "p2", false, "false"},
           {"project", "p2", true, "true"},        // a project's documents count project-wide
           {"planned_post", "post1", false, "true"},
           {"planned_post", "post2", false, "false"},
           {"explore_collection", "col1", false, "true"},
           {"project", "p3", true, "true"},        // its planned posts' intents
           {"project", "p4", true, "false"},
       }) {
    SCOPED_TRACE(std::string(q.type) + " " + q.id);
    EXPECT_EQ(scan(q.type, q.id, q.wide), q.answer);
    EXPECT_EQ(indexed(o, q.type, q.id, q.wide), q.answer);
  }
  // The recorded text also fixes the argument order: workspace first, then the id.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "post w1 post1"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "collection w1 col1"), asked.end());
  set_store_intent_slots(previous);

  // Unset slots answer "nothing pending".
  StoreIntentSlots empty = previous;
  // A null std::function throws when called, so the callers have to test each slot before using
  // it. post1 and p3 were true above because of the slots alone and now have to be false.
  empty.planner_has_pending_intent = nullptr;
  empty.planner_has_pending_project_intent = nullptr;
  empty.explore_has_pending_collection_intent = nullptr;
  set_store_intent_slots(empty);
  EXPECT_EQ(scan("planned_post", "post1", false), "false");
  EXPECT_EQ(scan("project", "p3", true), "false");
  set_store_intent_slots(previous);
}

TEST_F(PendingChangesTest, ReceiptsAroundTheFloorAndTheLatestOwnChange) {
  // These receipts feed two kinds of evidence: the exact sequence of an own push, and the latest
  // own change of one entity. The sequences 40 to 42 serve the first kind and the later ones
  // mostly the second.
  ack({{40, "board", "B", "upsert"},
       {41, "project", "E", "upsert"},
       {42, "project", "F", "delete"},
       {55, "project", "P", "upsert"},
       {56, "project", "D", "delete"},
       {57, "board", "G", "upsert"}});
  struct Case {
    const char* name;
    std::int64_t floor;
    RemoteChange pulled;
    const char* answer;
  };
  // Evidence counts only above the floor: G was last pushed at 57, so floor 57 ignores it and
  // floor 56 accepts it. A pulled board at or below the own 57 is covered, 58 is not. Registry
  // entities differ: an older pulled upsert still goes on after an own upsert, while an own delete
  // covers it, and an older pulled delete is covered by either.
  const std::vector<Case> cases = {
      {"own board echo above the floor", 30, pulled_change(40, "board", "X", "upsert"), "true"},
      {"own sequence, registry delete", 30, pulled_change(40, "project", "X", "delete"), "true"},
      {"own sequence, registry upsert goes on: no latest", 30,
       pulled_change(40, "project", "X", "upsert"), "false"},
      {"echo at the floor is no evidence", 40, pulled_change(40, "board", "X", "upsert"), "false"},
      {"latest at or below the floor is no evidence", 57, pulled_change(50, "board", "G", "upsert"),
       "false"},
      {"latest above the floor still counts", 56, pulled_change(50, "board", "G", "upsert"), "true"},
      {"project upsert older than own upsert", 0, pulled_change(50, "project", "P", "upsert"), "false"},
      {"project delete older than own upsert", 0, pulled_change(50, "project", "P", "delete"), "true"},
      {"project upsert older than own delete", 0, pulled_change(50, "project", "D", "upsert"), "true"},
      {"board newer than own", 0, pulled_change(58, "board", "G", "upsert"), "false"},
      {"board as old as own", 0, pulled_change(57, "board", "G", "upsert"), "true"},
      {"board older than own", 0, pulled_change(50, "board", "G", "upsert"), "true"},
      {"unknown entity", 0, pulled_change(60, "board", "Z", "upsert"), "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new origin per row, because the floor is fixed when the origin is made.
    EXPECT_EQ(local(origin(c.floor), c.pulled), c.answer);
  }
  // Another workspace's scope is refused, every time.
  const ReplayOrigin o = origin();
  // The second ask goes to the same origin, so a refused first ask must not leave behind something
  // that is later taken for a valid answer.
  for (int ask = 0; ask < 2; ++ask)
    EXPECT_EQ(local(o, pulled_change(1, "board", "X", "upsert", {}, "w2")),
              "io: sync receipt workspace changed");
}

// Random well-formed outboxes: the index answers every question exactly as the scan does; a
// single malformed or foreign line fails both with the same error.
TEST_F(PendingChangesTest, IndexAnswersAsTheScanDoes) {
  // Seven types share the same few ids, so many questions hit an id that is pending under another
  // type, which is where narrow and wide answers part.
  const std::vector<std::string> types = {"board", "comments", "shotlists", "project",
                                          "client", "planned_post", "chat_message"};
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back("e" + std::to_string(i));
  const char* files[] = {"w1.outbox.jsonl", "w1.outbox.sending", kBackupPart};
  // The seed is part of the trace, so a failing round can be repeated on its own.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Rounds 1 to 5 have 0 to 299 lines, so an empty outbox is possible; round 6 has 2000 to give
    // the index many entries per id.
    const std::size_t lines = seed == 6 ? 2000 : rng() % 300;
    std::string content[3];
    for (std::size_t n = 0; n < lines; ++n) {
      const std::string& type = types[rng() % types.size()];
      const std::string& id = ids[rng() % ids.size()];
      std::optional<Json> payload;
      // Just the first shape names a project. A number, an array and a missing payload must all be
      // taken as naming none, without raising an error.
      switch (rng() % 4) {
        case 0: payload = Json{{"project_id", ids[rng() % ids.size()]}}; break;
        case 1: payload = Json{{"project_id", 3}}; break;
        case 2: payload = Json::array({1}); break;
        default: break;
      }
      // About one line in five follows a blank line and one in seven ends in CRLF, so the index
      // has to split lines exactly as the scan does.
      content[rng() % 3] += (rng() % 5 == 0 ? "\n" : "") + outbox_line(queued_change(type, id, payload)) +
                            (rng() % 7 == 0 ? "\r\n" : "\n");
    }
    for (int f = 0; f < 3; ++f) {
      // Removing first clears what the previous round left, including its spoilt line. A part with
      // no content stays absent, so missing files are covered too.
      fs::remove(activity() / files[f]);
      if (!content[f].empty()) test::spit(activity() / files[f], content[f]);
    }
    const ReplayOrigin o = origin();
    for (const std::string& type : types) {
      for (const std::string& id : ids) {
        for (bool wide : {false, true}) {
          // Each round asks 7 types times 12 ids times 2 widths, 168 questions. ASSERT stops at
          // the first difference, since one wrong entry could otherwise fail many of them.
          ASSERT_EQ(indexed(o, type, id, wide), scan(type, id, wide))
              << type << " " << id << " " << wide;
        }
      }
    }
    // Odd seeds append a line that is no JSON, even seeds a well-formed record of workspace w9, so
    // both kinds of failure are met after good lines.
    const std::string spoilt = seed % 2 ? "{not json\n" : outbox_text(queued_change("board", "e1", {}, "w9"));
    // The origin has already answered from the intact files. It has to notice the longer file and
    // drop what it knew.
    test::spit(activity() / files[seed % 3], content[seed % 3] + spoilt);
    // No generated record has this id, so without the spoilt line the answer would be false. The
    // error therefore comes from reading the files and not from a match.
    const std::string error = scan("board", "nothing", false);
    ASSERT_NE(error, "false");
    EXPECT_EQ(indexed(o, "board", "nothing", false), error);
    // e1 may well be pending through earlier good lines; the error must still win over a true
    // answer.
    EXPECT_EQ(indexed(o, "board", "e1", false), error);
  }
}

TEST_F(PendingChangesTest, ChangesBetweenTwoQuestionsAreSeen) {
  save(seed());
  // This one origin is used to the end of the test. Each expectation below depends on it noticing
  // a change made after it last answered.
  const ReplayOrigin o = origin();
  EXPECT_EQ(indexed(o, "board", "p1", false), "false");
  ASSERT_TRUE(try_enqueue("w1", "board", "p1", "upsert", Json::object(), "Board").value());
  EXPECT_EQ(indexed(o, "board", "p1", false), "true");

  // The drain stages the live log as the sending segment: still pending.
  const fs::path sending = activity() / "w1.outbox.sending";
  // Staging moves the records from one file to another, as the two ASSERTs on the files show. An
  // index tied to the live name alone would lose them here.
  ASSERT_TRUE(fsutil::stage_oldest_jsonl_segment(live(), sending).has_value());
  ASSERT_TRUE(fs::exists(sending));
  ASSERT_FALSE(fs::exists(live()));
  EXPECT_EQ(indexed(o, "board", "p1", false), "true");
  // With the segment finished its records are no longer queued, so the origin has to forget p1 as
  // well as learn it.
  ASSERT_TRUE(fsutil::finish_jsonl_segment(sending, sending).has_value());
  EXPECT_EQ(indexed(o, "board", "p1", false), "false");

  // A file written behind the engine's back (no local mutation noted) is seen by its stamp.
  test::spit(live(), outbox_text(queued_change("comments", "p1")));
  EXPECT_EQ(indexed(o, "comments", "p1", false), "true");
}

TEST_F(PendingChangesTest, AcknowledgementBetweenSkipTestAndDocumentCheck) {
  save(seed());
  const ReplayOrigin o = origin();
  const RemoteChange pulled = pulled_change(70, "board", "p1", "upsert", Json::object());
  ASSERT_EQ(local(o, pulled), "false");  // the apply's skip test
  // The receipt is written from another thread and joined before the check, so the order is fixed:
  // skip test, receipt, check.
  std::thread other([&] { ack({{70, "board", "p1", "upsert"}}); });
  other.join();
  try {
    // The skip test found no receipt for seq 70, but one exists now. Going on would write a change
    // that this device has already pushed, so the check has to throw and let the replay start
    // over.
    check_document_replay(o, "w1", pulled);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Sync acknowledgment changed during replay; retrying");
  }

  // A queued edit of the document comes first.
  const RemoteChange other_board = pulled_change(71, "board", "p9", "upsert", Json::object());
  // Seq 71 has no receipt, so the queued edit of p9 is the sole reason for the error below. Once
  // the file is gone the same change passes.
  test::spit(live(), outbox_text(queued_change("board", "p9")));
  try {
    check_document_replay(o, "w1", other_board);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Sync replay is waiting for pending local document edits");
  }
  fs::remove(live());
  EXPECT_NO_THROW(check_document_replay(o, "w1", other_board));
}

}  // namespace
}  // namespace zorv::sync
