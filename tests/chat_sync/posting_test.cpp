// Posting messages: authors, ids, images and their uploads (with the front end's path rule),
// revisions and first timestamps, the four duplicate-check values, failure marks and summaries by
// role, tombstones, the object returned against the file written, and the journal sent.
#include "chat_sync/posting.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <regex>

#include "chat_store_fixture.hpp"
#include "chat_sync/journals.hpp"
#include "chat_sync/outbox.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "platform/shell.hpp"
#include "chat_sync/deferred.hpp"
#include "support/crash_harness.hpp"
#include "support/signed_in.hpp"
#include "registry/neighbours.hpp"
#include "workspace/paths.hpp"

namespace zorv::chat_sync::test {
namespace {

// Accepts each change and keeps it in order, so a test can count the changes and read their
// fields. Because it answers true, a post sees its change as taken, and the tests can then expect
// an empty journal folder.
class PostingOutbox final : public ChatSyncOutbox {
 public:
  bool try_enqueue(const OutboxChange& change) override {
    taken.push_back(change);
    return true;
  }
  std::vector<OutboxChange> taken;
};

// Records the scope and path of each requested upload instead of sending anything. The mutex
// guards the append, so requests from more than one thread would not corrupt the list.
class PostingUploads final : public registry::MediaUploads {
 public:
  void spawn_upload_for_scope(std::string_view scope_id, const fs::path& file) noexcept override {
    std::lock_guard lock(mu);
    uploads.emplace_back(std::string(scope_id), file);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, fs::path>> uploads;
};

// Builds a summary whose totals add up: (3, 1) gives 3 attempted, 2 succeeded and 1 failed,
// repeated in a single Board entry. The counts are unsigned, so failed must not exceed attempted
// or the subtraction wraps.
chat::ToolOutcomeSummary posting_summary(std::uint32_t attempted, std::uint32_t failed) {
  chat::ToolOutcomeSummary s;
  s.version = chat::kToolOutcomeVersion;
  s.attempted = attempted;
  s.succeeded = attempted - failed;
  s.failed = failed;
  s.operations.push_back({chat::ToolOperationCategory::Board, attempted, attempted - failed, failed});
  return s;
}

class PostingTest : public ChatStoreTest {
 protected:
  // Outbox, uploads and clock are process-wide settings, so each setter's previous value is kept
  // for TearDown. The context "loose" is registered without an organisation, for the post that
  // must stay local.
  void SetUp() override {
    outbox = std::make_shared<PostingOutbox>();
    previous_chat = set_neighbours({outbox});
    uploads = std::make_shared<PostingUploads>();
    registry::Neighbours rn;
    rn.uploads = uploads;
    previous_registry = registry::set_neighbours(rn);
    clock_ = std::make_shared<FakeClock>(*timefmt::parse_rfc3339("2026-03-01T10:00:00.5+00:00"));
    previous_clock = set_clock(clock_);
    write_registry({"o1"}, {{"p1", "o1"}, {"loose", std::nullopt}});
    folder = project_dir("p1");
    project_dir("loose");
  }
  // Puts back what SetUp replaced and forgets the picked files. Without this a later test would
  // run on this test's stopped clock and recorders, or could attach a file it never picked.
  void TearDown() override {
    set_clock(previous_clock);
    registry::set_neighbours(previous_registry);
    set_neighbours(previous_chat);
    shell::forget_picked_files();
  }

  // Fills in the fields that all posts need, with the context fixed to p1. Images, failure mark
  // and summary stay at their defaults until a test sets them, and a missing id stays missing so
  // that the post has to make one.
  static chat::ChatPost post(std::string thread, std::string role, std::string content,
                             std::optional<std::string> id = std::nullopt) {
    chat::ChatPost p;
    p.project_id = "p1";
    p.thread_id = std::move(thread);
    p.role = std::move(role);
    p.content = std::move(content);
    p.id = std::move(id);
    return p;
  }
  // Goes straight to the transcript file under "chats", so the tests compare against what was
  // stored and not against what a post returned.
  Messages transcript(const std::string& thread) { return load_raw(folder / "chats" / (thread + ".json")); }

  std::shared_ptr<PostingOutbox> outbox;
  std::shared_ptr<PostingUploads> uploads;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_clock;
  ChatSyncNeighbours previous_chat;
  registry::Neighbours previous_registry;
  fs::path folder;
};

TEST_F(PostingTest, AuthorsByExactRoleAndIds) {
  struct Case {
    const char* role;
    std::optional<std::string> id;
    const char* author_id;
    const char* author_name;
    const char* want_id;  // empty: a fresh UUID
  };
  // The role is matched exactly, so "Assistant" with a capital counts as the local user. A blank
  // or missing id is replaced, but " spaced " is kept with its spaces because it is not blank.
  const Case cases[] = {
      {"assistant", "a1", "zorv", "ZORV", "a1"},
      {"system", "s1", "zorv", "ZORV", "s1"},
      {"Assistant", "u1", "local", "You", "u1"},
      {"user", "   ", "local", "You", ""},
      {"user", std::nullopt, "local", "You", ""},
      {"user", " spaced ", "local", "You", " spaced "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + "/" + c.id.value_or("<none>"));
    const Json stored = post_message(post("general", c.role, "hello", c.id));
    EXPECT_EQ(stored["author_id"], c.author_id);
    EXPECT_EQ(stored["author_name"], c.author_name);
    // An empty want_id has the terminator as its first character, which selects the pattern
    // branch. The pattern asks for a version 4 UUID: a 4 opens the third group, and 8, 9, a or b
    // opens the fourth.
    if (*c.want_id) {
      EXPECT_EQ(stored["id"], c.want_id);
    } else {
      EXPECT_TRUE(std::regex_match(stored["id"].get<std::string>(),
                                   std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                              "[0-9a-f]{12}")));
    }
  }
  // All six posts must be separate messages; two sharing an id would have been stored as one
  // message with a later revision.
  EXPECT_EQ(transcript("general").size(), std::size(cases));
}

TEST_F(PostingTest, ReturnedObjectAgainstFileAndTheJournalSent) {
  Json stored = post_message(post("default", "user", "hello there", "m1"));
  EXPECT_TRUE(stored["revision_id"].is_string());  // every local version gets a fresh one
  // The revision id differs on each run, so it is removed before the whole object is compared. Any
  // other unexpected field still fails the comparison.
  stored.erase("revision_id");
  // The caller gets an empty image list and a null model, while the file below leaves both keys
  // out. The clock's half second appears as ".500".
  EXPECT_EQ(stored, Json::parse(R"({"id":"m1","role":"user","content":"hello there","images":[],
      "model":null,"timestamp":"2026-03-01T10:00:00.500+00:00","author_id":"local",
      "author_name":"You"})"));
  const Messages file = transcript("general");  // "default" without a row of its own
  ASSERT_EQ(file.size(), 1u);
  EXPECT_FALSE(file[0].contains("images"));
  EXPECT_FALSE(file[0].contains("model"));
  EXPECT_FALSE(file[0].contains("revision"));
  EXPECT_EQ(file[0]["content"], "hello there");
  // One post hands over one change. Its summary is the author's name, a colon and the text, and
  // its payload names "general" although the post said "default".
  ASSERT_EQ(outbox->taken.size(), 1u);
  EXPECT_EQ(outbox->taken[0].entity_type, "chat_message");
  EXPECT_EQ(outbox->taken[0].entity_id, "m1");
  EXPECT_EQ(outbox->taken[0].summary, "You: hello there");
  EXPECT_EQ(outbox->taken[0].payload["thread_id"], "general");
  // Once the outbox has taken the change its journal must be gone. is_empty throws on a missing
  // folder, so this line also needs the folder to exist.
  EXPECT_TRUE(fs::is_empty(pending_upsert_dir()));

  // A context without organisation: no journal, no outbox, still stored.
  chat::ChatPost loose = post("general", "user", "local only", "m2");
  loose.project_id = "loose";
  EXPECT_EQ(post_message(loose)["id"], "m2");
  // The count stays at 1 from the earlier post, which shows that the local message was not handed
  // over.
  EXPECT_EQ(outbox->taken.size(), 1u);
}

TEST_F(PostingTest, RepostingStoresTheNextRevisionAndKeepsTheFirstTimestamp) {
  (void)post_message(post("general", "user", "v0", "m1"));
  const Json first = transcript("general")[0];  // the stored (normalised) first timestamp
  std::string last_revision_id;
  // The first version carries no revision, so reposting the same id gives 1 and then 2. Moving the
  // clock five minutes each time makes a wrongly renewed timestamp differ from the first one.
  for (std::uint64_t want = 1; want <= 2; ++want) {
    clock_->advance(std::chrono::minutes(5));
    const Json next = post_message(post("general", "user", "v" + std::to_string(want), "m1"));
    EXPECT_EQ(next["revision"], want);
    EXPECT_EQ(next["timestamp"], first["timestamp"]);
    EXPECT_NE(next["revision_id"], last_revision_id);
    last_revision_id = next["revision_id"].get<std::string>();
  }
  const Messages file = transcript("general");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["content"], "v2");
  EXPECT_EQ(file[0]["revision"], 2);

  // The greatest revision cannot be posted again, and nothing is written.
  Messages stored = file;
  // The largest 64-bit value is written straight into the file, because no test could reach it by
  // posting. Adding one would wrap to 0 and make the newest version look like the oldest.
  stored[0]["revision"] = std::numeric_limits<std::uint64_t>::max();
  save_raw(folder / "chats" / "general.json", stored);
  try {
    (void)post_message(post("general", "user", "v3", "m1"));
    ADD_FAILURE() << "overflow must fail";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "chat message m1 revision overflow");
  }
  // The refused text "v3" must not have replaced "v2": the overflow has to be noticed before the
  // transcript is saved.
  EXPECT_EQ(transcript("general")[0]["content"], "v2");
}

TEST_F(PostingTest, DeliveryEvidenceValues) {
  const std::string id = "r1-look-7-terminal";
  const std::string without = "The paid Look render finished, but nothing was saved.";
  const std::string with = "The paid Look render finished. Saved 2 images to Project Assets: a, b";
  // The id is the same for both texts, so the outcome of a repeated post depends on whether the
  // stored and the new text count as evidence. The two checks here pin that down before the posts
  // rely on it.
  EXPECT_TRUE(text_has_delivery_evidence(with));
  EXPECT_FALSE(text_has_delivery_evidence(without));

  // Evidence false twice: the second post answers the first version and writes nothing.
  const Json first = post_message(post("general", "assistant", without, id));
  const Json again = post_message(post("general", "assistant", without + " again", id));
  EXPECT_EQ(again, transcript("general")[0]);
  EXPECT_EQ(transcript("general")[0]["content"], without);
  // Evidence true replaces a version without evidence, then is answered unchanged.
  const Json replaced = post_message(post("general", "assistant", with, id));
  // The revision is 1 and not 2: the second post without evidence was answered from the file and
  // did not count as a version.
  EXPECT_EQ(replaced["revision"], 1);
  EXPECT_EQ(post_message(post("general", "assistant", with + "!", id))["content"], with);
  // Check only: whatever is stored comes back.
  EXPECT_EQ(post_message_inner(post("general", "assistant", "other", id), std::string("o1"),
                               DeliveryEvidence::CheckOnly)["content"],
            with);
  // Five calls with one id leave one record, since a replacement takes the old version's place and
  // does not add another.
  EXPECT_EQ(transcript("general").size(), 1u);

  // Too short for evidence: a plain post, next revision.
  (void)post_message(post("general", "assistant", "short", "x-look-1-terminal"));
  // The second text is stored as revision 1, where the duplicate check would have returned "short"
  // unchanged.
  EXPECT_EQ(post_message(post("general", "assistant", "short 2", "x-look-1-terminal"))["revision"], 1);
}

TEST_F(PostingTest, FailedMarksAndSummariesByRole) {
  struct Case {
    const char* role;
    std::optional<bool> failed;
    bool valid_summary;
    bool want_failed;
    bool want_summary;
  };
  // Both extras belong to the exact role "assistant"; "system" gets neither, although it shares
  // the ZORV author. A failed value of false is stored as no key at all, and an invalid summary is
  // dropped without failing the post.
  const Case cases[] = {
      {"assistant", true, true, true, true},   {"assistant", false, true, false, true},
      {"user", true, true, false, false},      {"assistant", std::nullopt, false, false, false},
      {"system", true, true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " case " + std::to_string(n));
    const std::string id = "f" + std::to_string(n++);
    chat::ChatPost p = post("general", c.role, "text", id);
    p.failed = c.failed;
    chat::ToolOutcomeSummary s = posting_summary(2, 1);
    // With 7 attempted against 1 succeeded and 1 failed, the totals no longer match.
    if (!c.valid_summary) s.attempted = 7;  // totals that do not add up
    p.tool_outcomes = s;
    const Json stored = post_message(p);
    EXPECT_EQ(stored.contains("failed"), c.want_failed);
    if (c.want_failed) {
      EXPECT_EQ(stored["failed"], true);
    }
    EXPECT_EQ(stored.contains("tool_outcomes"), c.want_summary);
    Json in_file;
    for (const Json& m : transcript("general")) {
      if (m["id"] == id) in_file = m;
    }
    // The file is checked as well as the returned object, because the two are allowed to differ in
    // other keys, such as images and model.
    EXPECT_EQ(in_file.contains("failed"), c.want_failed);
    EXPECT_EQ(in_file.contains("tool_outcomes"), c.want_summary);
  }
}

TEST_F(PostingTest, TombstonesFailThePostNamingTheMessage) {
  (void)post_message(post("t1", "user", "x", "keep"));
  {
    ChatStoreLock lock;
    // The tombstone covers the whole thread, yet the error below names m9, the message being
    // posted. The caller learns which message was refused.
    ASSERT_TRUE(add_thread_tombstone(folder, "t1"));
  }
  try {
    (void)post_message(post("t1", "user", "y", "m9"));
    ADD_FAILURE() << "a tombstoned thread must refuse the post";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "chat message m9 was deleted");
  }
  {
    ChatStoreLock lock;
    save_tombstones(folder, "general", {"gone"});
  }
  // Here the tombstone names one message in a living thread, and posting that id again must not
  // bring it back.
  EXPECT_THROW((void)post_message(post("general", "user", "y", "gone")), AppError);
  EXPECT_TRUE(transcript("general").empty());
}

// A thread id the transcript would refuse is refused before the post journals, uploads or
// writes anything: a journal left behind would fail at every later start.
TEST_F(PostingTest, UnsafeThreadIdsAreRefusedBeforeTheJournal) {
  (void)post_message(post("general", "user", "first", "m0"));
  // The first post creates the usual folders and files, and the recorder is emptied after it. Any
  // later difference in the tree or the outbox must then come from a refused post.
  outbox->taken.clear();
  const fs::path image = root() / "in" / "a.png";
  write_file(image, "png");
  const auto before = zorv::test::file_tree(root());
  // The names cover a step upwards, an empty name, a separator, an absolute path and ".threads",
  // whose transcript would be ".threads.json", the file of the thread index.
  for (const std::string thread : {"../x", "", "a/b", "/abs", ".threads"}) {
    SCOPED_TRACE(thread);
    chat::ChatPost p = post(thread, "user", "hello", "m1");
    // The image exists, so a post that got as far as its attachments would leave an upload in the
    // recorder.
    p.image_paths = {image.string()};
    try {
      (void)post_message(p);
      ADD_FAILURE() << "an unsafe thread id must refuse the post";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.message().starts_with("io: Invalid name: ")) << e.message();
    }
  }
  EXPECT_EQ(zorv::test::file_tree(root()), before);
  EXPECT_TRUE(fs::is_empty(pending_upsert_dir()));
  EXPECT_TRUE(outbox->taken.empty());
  EXPECT_TRUE(uploads->uploads.empty());
}

TEST_F(PostingTest, ImagesAndUploads) {
  const fs::path a = root() / "in" / "a" / "same.png";
  const fs::path b = root() / "in" / "b" / "same.png";
  write_file(a, "png");
  write_file(b, "png");
  chat::ChatPost p = post("general", "user", "pics", "i1");
  p.images = {"given.png", "same.png"};
  p.image_paths = {a.string(), b.string(), (root() / "missing.png").string()};
  const Json stored = post_message(p);
  // Attachments are listed by file name without repeats: "same.png" was already given, so neither
  // path adds to the list. Uploads go by path, so both files are still sent, while the missing one
  // is neither listed nor uploaded.
  EXPECT_EQ(stored["images"], Json::parse(R"(["given.png","same.png"])"));
  ASSERT_EQ(uploads->uploads.size(), 2u);
  EXPECT_EQ(uploads->uploads[0], (std::pair<std::string, fs::path>{"p1", a}));
  EXPECT_EQ(uploads->uploads[1], (std::pair<std::string, fs::path>{"p1", b}));

  // A context that does not resolve starts no upload.
  chat::ChatPost bad = p;
  // The image paths are the same two valid files, so the unchanged count shows that the context is
  // resolved before any upload starts.
  bad.project_id = "../escape";
  EXPECT_THROW((void)post_message(bad), AppError);
  EXPECT_EQ(uploads->uploads.size(), 2u);
}

// A post from the front end attaches only files of the context's chat image folder or files
// the user picked; any other path counts as missing.
TEST_F(PostingTest, FrontEndImagePathsOutsideTheImageFolderAreNeitherAttachedNorUploaded) {
  const fs::path images = *workspace::chat_images_dir("p1");
  const fs::path inside = images / "ok.png";
  const fs::path secret = root() / "keys" / "id_key";
  const fs::path picked = root() / "desk" / "picked.png";
  write_file(inside, "png");
  write_file(secret, "secret");
  write_file(picked, "png");
  shell::remember_picked_files(std::vector<std::string>{picked.string()});
  // The text begins with the image folder, but the ".." steps climb out of it. Comparing the start
  // of the path would accept it; the steps have to be resolved first.
  const fs::path sneaky = images / ".." / ".." / "keys" / "id_key";

  Json value = {{"project_id", "p1"}, {"thread_id", "general"}, {"role", "user"},
                {"content", "x"},     {"model", nullptr},       {"failed", nullptr},
                {"id", "fe1"},
                {"image_paths", {inside.string(), secret.string(), sneaky.string(), picked.string()}}};
  auto from_front_end = chat::read_post(value);
  ASSERT_TRUE(from_front_end.has_value());
  // The JSON has no such field: read_post sets the mark itself, so the stricter path rule does not
  // depend on what the sender says.
  EXPECT_TRUE(from_front_end->from_front_end);
  const Json stored = post_message(*from_front_end);
  // The two refused paths do not fail the post. They drop out, and the names and uploads of the
  // accepted files keep the order in which they were sent.
  EXPECT_EQ(stored["images"], Json::parse(R"(["ok.png","picked.png"])"));
  ASSERT_EQ(uploads->uploads.size(), 2u);
  EXPECT_EQ(uploads->uploads[0].second, inside);
  EXPECT_EQ(uploads->uploads[1].second, picked);

  // An in-process poster keeps the plain rule: any existing file.
  chat::ChatPost inner = *from_front_end;
  // The paths are unchanged and just the mark is cleared, so "id_key" appearing in the list is due
  // to the mark alone. The new id makes this a separate message and not a revision.
  inner.from_front_end = false;
  inner.id = "in1";
  EXPECT_EQ(post_message(inner)["images"], Json::parse(R"(["ok.png","id_key","picked.png"])"));
}

TEST_F(PostingTest, TeamActivityReceipts) {
  chat::ChatPost p = post("default", "assistant", "The team's activity is complete.", "team-activity-s1");
  // These totals add up, 0 being 0 plus 0, so the refusal is due to there being no attempted call
  // and not to a bad sum.
  p.tool_outcomes = posting_summary(0, 0);
  try {
    (void)post_team_activity_for_org(p, "o1");
    ADD_FAILURE() << "zero attempted calls must be refused";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Invalid team activity receipt");
  }
  p.tool_outcomes = posting_summary(3, 1);
  auto first = post_team_activity_for_org(p, "o1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["thread_id"], "general");
  auto second = post_team_activity_for_org(p, "o1");
  ASSERT_TRUE(second.has_value());
  // The returned receipt carries a thread_id that the stored record lacks, so it is added before
  // the comparison. The equal revision ids then show that no second version was made.
  Json in_file = transcript("general").at(0);
  in_file["thread_id"] = "general";
  EXPECT_EQ(*second, in_file);  // the stored version, unchanged
  EXPECT_EQ((*second)["revision_id"], (*first)["revision_id"]);
  EXPECT_EQ(transcript("general").size(), 1u);

  p.thread_id = "t-gone";
  {
    ChatStoreLock lock;
    ASSERT_TRUE(add_thread_tombstone(folder, "t-gone"));
  }
  // For a deleted thread this call returns an empty result, where post_message throws.
  EXPECT_FALSE(post_team_activity_for_org(p, "o1").has_value());
}

}  // namespace
}  // namespace zorv::chat_sync::test

namespace zorv::chat_sync::test {
namespace {

// Uses the outbox from sync_outbox() in place of the recorder, because the crash check must look
// for the change in a file on disk.
class PostingCrashTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    previous_chat = set_neighbours({sync_outbox()});
    zorv::test::sign_in_for_sync();  // the outbox queues for a signed-in session only
    write_registry({"o1"}, {{"p1", "o1"}});
    folder = project_dir("p1");
  }
  void TearDown() override { set_neighbours(previous_chat); }
  ChatSyncNeighbours previous_chat;
  fs::path folder;
};

// After a crash anywhere in a post and the start-up passes, the message is in the transcript
// and in the outbox, or in neither, and no journal is left.
TEST_F(PostingCrashTest, PostKilledAtEveryStepThenStartUpPasses) {
  const fs::path outbox_file = root() / "activity" / "o1.outbox.jsonl";
  zorv::test::CrashSweep sweep;
  sweep.stride = 2;
  // Each round must begin without m1 in either place. A message left from the round before would
  // satisfy the check even if the interrupted post had lost it.
  sweep.setup = [&] {
    fs::remove_all(root() / "activity");
    fs::remove_all(folder / "chats");
  };
  sweep.operation = [&] {
    chat::ChatPost p;
    p.project_id = "p1";
    p.thread_id = "general";
    p.role = "user";
    p.content = "hello";
    p.id = "m1";
    (void)post_message(p);
  };
  // Both start-up passes run before the check, since a crash between the journal and the
  // transcript or outbox may leave work for them to finish or drop.
  sweep.recover = [&](const zorv::test::CrashPoint&) {
    reconcile_pending_chat_journals_at_startup();
    reconcile_deferred_at_startup();
  };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    bool in_transcript = false;
    for (const Json& m : load_thread("p1", "general")) in_transcript = in_transcript || m["id"] == "m1";
    const bool in_outbox = fs::exists(outbox_file) &&
                           read_file(outbox_file).find("\"entity_id\":\"m1\"") != std::string::npos;
    // Equality accepts both or neither and rejects a message stored but not queued, or queued but
    // not stored. For a run that completed, the last check also demands the transcript, and so
    // both.
    EXPECT_EQ(in_transcript, in_outbox) << "step " << at.step;
    std::size_t journals = 0;
    if (fs::exists(pending_upsert_dir())) {
      for (const auto& e : fs::directory_iterator(pending_upsert_dir())) {
        journals += e.path().extension() == ".json" ? 1 : 0;
      }
    }
    EXPECT_EQ(journals, 0u) << "step " << at.step;
    if (at.completed) {
      EXPECT_TRUE(in_transcript);
    }
  };
  // The lower bound keeps a sweep that hardly ran from passing without having tested anything.
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 5u);
}

}  // namespace
}  // namespace zorv::chat_sync::test
