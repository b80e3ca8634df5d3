/*
 * Covers the journal of uploads waiting to be sent for a workspace. New intents are appended as
 * JSON lines to a queue file, while a second file, the staged one, holds the batch a drain is
 * working on. Merging moves newer queue lines into the staged file, and requeuing moves the
 * unfinished rest back; both fold entries that share a payload file. Lines that cannot be read
 * leave evidence in a quarantine folder. The closing tests cover the per-workspace lock that
 * drains take and its release when a phase is dropped.
 */
#include "media_sync/queue.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "media_fixture.hpp"
#include "media_sync/context.hpp"
#include "media_sync/spool.hpp"
#include "store/fsutil.hpp"
#include "support/deep_json.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"

namespace zorv::media_sync {
namespace {

using test_support::MediaSyncTest;
using test_support::read_bytes;
using test_support::write_bytes;

// Leaves out the optional keys. Read back, it must equal intent("a.payload"), so the name and
// workspace here and the defaults of that helper have to change together.
constexpr std::string_view kMinimal =
    R"({"workspace_id":"w1","payload_file":"a.payload","media_name":"a.png"})";

// The payload name is what merging and requeuing match on: two intents with the same payload are
// copies of one upload, whatever their other fields say.
PendingMediaUpload intent(std::string payload, std::string name = "a.png") {
  PendingMediaUpload u;
  u.workspace_id = "w1";
  u.payload_file = std::move(payload);
  u.media_name = std::move(name);
  return u;
}

class QueueTest : public MediaSyncTest {
 protected:
  fs::path queue() const { return activity() / "w1.media-uploads.jsonl"; }
  fs::path sending() const { return activity() / "w1.media-uploads.sending"; }
  fs::path quarantine() const { return activity() / "w1.media-upload-quarantine"; }
  // Handing this to a reader turns evidence writing on; with nullopt the same read only reports
  // that something was unreadable.
  QuarantineTarget target() const { return {root(), "w1"}; }
  // A missing folder sets the error code and yields an empty list, so callers need not create it
  // first. The order of the entries is unspecified.
  std::vector<fs::path> evidence() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(quarantine(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  }
};

TEST_F(QueueTest, TheReaderKeepsGoodLinesAndCountsEveryLine) {
  struct Case {
    std::string_view what;
    std::string file;
    std::size_t readable;
    std::vector<std::uint64_t> unreadable_lines;
  };
  const std::string ok(kMinimal);
  const Case cases[] = {
      {"no final line feed", ok + "\n" + ok, 2, {}},
      {"blank and white-space lines skipped", "\n \t\f\r\n" + ok + "\n", 1, {}},
      {"a carriage return after the object", ok + "\r\n", 1, {}},
      {"text after the object", ok + " x\n" + ok + "\n", 1, {1}},
      {"a missing media_name", "\n" + std::string(R"({"workspace_id":"w1","payload_file":"b"})") + "\n",
       0, {2}},
      {"a repeated key", "\n\n" + std::string(R"({"workspace_id":"w1","workspace_id":"w1","payload_file":"b","media_name":"m"})"),
       0, {3}},
      {"an unknown completion kind",
       R"({"workspace_id":"w1","payload_file":"b","media_name":"m","completion":{"kind":"other"}})", 0, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Evidence from the case before would spoil the count below.
    fs::remove_all(quarantine());
    write_bytes(queue(), c.file);
    // The first read has no quarantine target. It must return the good lines and raise the flag
    // without creating the folder.
    auto plain = read_uploads_inner(queue(), std::nullopt);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->uploads.size(), c.readable);
    EXPECT_EQ(plain->had_unreadable_line, !c.unreadable_lines.empty());
    EXPECT_FALSE(fs::exists(quarantine()));

    auto kept = read_uploads_inner(queue(), target());
    ASSERT_TRUE(kept) << kept.error().message();
    ASSERT_EQ(evidence().size(), c.unreadable_lines.size());
    for (const fs::path& p : evidence()) {
      const nlohmann::json record = nlohmann::json::parse(read_bytes(p));
      EXPECT_EQ(record["workspace_id"], "w1");
      EXPECT_EQ(record["journal"], "w1.media-uploads.jsonl");
      // Comparing with the first expected number is enough because no case holds more than one
      // unreadable line.
      EXPECT_EQ(record["line"], c.unreadable_lines.front());
      EXPECT_FALSE(record["error"].get<std::string>().empty());
    }
  }
  // A file that does not exist is an error here, not an empty list, so callers must check for it
  // if absence is normal to them.
  EXPECT_FALSE(read_uploads_inner(activity() / "missing.jsonl", std::nullopt));
}

TEST_F(QueueTest, EvidenceIsNamedByItsDigestAndWrittenOnce) {
  // The object is followed by the two UTF-8 bytes of an accented letter, so the line is unreadable
  // and the digest and the Base64 text are tested on bytes outside ASCII. The hex escape ends at
  // the t, which is no hex digit.
  const std::string bad = "{\"workspace_id\":\"w1\"} \xC3\xA9tc";
  write_bytes(queue(), std::string(kMinimal) + "\n\n" + bad + "\n");
  ASSERT_TRUE(read_uploads_inner(queue(), target()));
  ASSERT_EQ(evidence().size(), 1u);
  const fs::path written = evidence().front();
  // Computes the expected name independently: SHA-256 over the journal name, the line number as
  // eight big-endian bytes, and the raw line without its line feed. The number is 3 because the
  // blank second line counts.
  const std::string oracle = test::python_oracle(
      "import hashlib,sys,struct\n"
      "raw=sys.stdin.buffer.read()\n"
      "print(hashlib.sha256(b'w1.media-uploads.jsonl'+struct.pack('>Q',3)+raw).hexdigest())\n",
      bad);
  // The digest is 64 hex digits; cutting there drops the line feed that print adds.
  EXPECT_EQ(written.filename().native(), oracle.substr(0, 64) + ".journal.json");
  EXPECT_EQ(journal_evidence_digest("w1.media-uploads.jsonl", 3, bad), oracle.substr(0, 64));
  const nlohmann::json record = nlohmann::json::parse(read_bytes(written));
  EXPECT_EQ(record["raw_base64"], hash::base64_encode(bad));
  // The folder must be open to its owner alone, mode 0700, since the evidence contains the raw
  // line.
  EXPECT_EQ(fs::status(quarantine()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // Pins the size of the record, so adding or dropping a key fails here even if the fields checked
  // by name are still right.
  EXPECT_EQ(keys.size(), 6u);

  // The same line again: the first evidence stays as it was.
  const std::string first = read_bytes(written);
  // Equal content alone would not reveal a rewrite with the same bytes; the unchanged time does.
  const auto first_time = fs::last_write_time(written);
  ASSERT_TRUE(read_uploads_inner(queue(), target()));
  EXPECT_EQ(evidence().size(), 1u);
  EXPECT_EQ(read_bytes(written), first);
  EXPECT_EQ(fs::last_write_time(written), first_time);
}

TEST_F(QueueTest, AMinimalLineIsWrittenBackWithTheFixedKeys) {
  auto read = json::from_text<PendingMediaUpload>(kMinimal);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, intent("a.payload"));
  // Unset optional fields are written as null, yet the two workspace binding keys are left out
  // altogether while they are unset. The whole string is compared, so the key order is fixed too.
  EXPECT_EQ(upload_line(*read),
            R"({"workspace_id":"w1","payload_file":"a.payload","payload_sha256":null,)"
            R"("media_name":"a.png","scope":null,"scope_owner_created_at":null,)"
            R"("uploaded_media_id":null,"completion":null,"completion_done":false})");

  PendingMediaUpload full = intent("b.payload");
  full.scope = "w1";
  full.scope_owner_created_at = "c-w1";
  full.workspace_binding_pending = true;
  full.workspace_binding_origin = "https://s";
  full.completion = PendingMediaCompletion{"c1", nlohmann::json{{"b", 1}, {"a", {1, 2}}}, "sum"};
  const std::string line = upload_line(full);
  EXPECT_NE(line.find(R"("workspace_binding_pending":true,"workspace_binding_origin":"https://s")"),
            std::string::npos);
  EXPECT_NE(line.find(R"("completion":{"kind":"brain_doc","entity_id":"c1","op":)"), std::string::npos);
  auto back = json::from_text<PendingMediaUpload>(line);
  ASSERT_TRUE(back) << back.error().message();
  // Reading the written line must give back an equal intent, including the nested completion and
  // the binding fields.
  EXPECT_EQ(*back, full);
}

TEST_F(QueueTest, AppendAndRewrite) {
  write_bytes(queue(), std::string(kMinimal));  // no final line feed
  ASSERT_TRUE(append_upload(queue(), intent("b.payload")));
  // The append has to supply the line feed missing from the old last line. Without it both objects
  // would share one line, which the reader rejects as text after the object.
  EXPECT_EQ(read_bytes(queue()), std::string(kMinimal) + "\n" + upload_line(intent("b.payload")) + "\n");

  // Rewriting with no uploads leaves an empty file behind and does not remove it.
  ASSERT_TRUE(write_uploads_atomic(queue(), {}));
  EXPECT_TRUE(fs::exists(queue()));
  EXPECT_EQ(read_bytes(queue()), "");

  // A line the reader would refuse is never written.
  PendingMediaUpload deep = intent("c.payload");
  // An operation nested 130 arrays deep is beyond what the reader takes. Refusing it at the append
  // keeps an upload from being accepted now and lost as unreadable later.
  deep.completion = PendingMediaCompletion{"c1", nlohmann::json::parse(test::nested_arrays(130)), "s"};
  auto refused = append_upload(queue(), deep);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<app_error::Config>());
  EXPECT_EQ(read_bytes(queue()), "");
}

TEST_F(QueueTest, MergingFoldsCopiesOfOneIntentAndKeepsTheStagedOneOnConflict) {
  PendingMediaUpload staged_pending = intent("p.payload");
  staged_pending.scope = "w1";
  staged_pending.scope_owner_created_at = "c-w1";
  staged_pending.workspace_binding_pending = true;
  staged_pending.workspace_binding_origin = "https://s";
  // The same intent at a later phase: bound, uploaded and completed. These steps must survive the
  // merge, or the work would be done again.
  PendingMediaUpload newer_bound = staged_pending;
  newer_bound.workspace_binding_pending = false;
  newer_bound.workspace_identity = WorkspaceMediaIdentity{"https://s", "t", "inc"};
  newer_bound.uploaded_media_id = "m-1";
  newer_bound.completion_done = true;
  newer_bound.payload_sha256 = "ff";

  // Both copies claim to be uploaded, but under different media ids, so they cannot both be right
  // and the staged id wins.
  PendingMediaUpload staged_uploaded = intent("u.payload");
  staged_uploaded.uploaded_media_id = "m-old";
  PendingMediaUpload newer_uploaded = staged_uploaded;
  newer_uploaded.uploaded_media_id = "m-new";

  // One payload under two names is a conflict of the whole intent. The newer copy is dropped along
  // with its media id, not merged field by field.
  PendingMediaUpload staged_named = intent("n.payload", "one.png");
  PendingMediaUpload newer_renamed = intent("n.payload", "two.png");
  newer_renamed.uploaded_media_id = "m-x";

  ASSERT_TRUE(write_uploads_atomic(sending(), {staged_pending, staged_uploaded, staged_named}));
  ASSERT_TRUE(write_uploads_atomic(queue(), {newer_bound, newer_uploaded, newer_renamed, intent("z.payload")}));
  test::LogCapture log("media_sync::queue", spdlog::level::err);
  ASSERT_TRUE(append_newer_uploads(queue(), sending(), target()));
  EXPECT_FALSE(fs::exists(queue()));
  auto merged = read_uploads(sending());
  ASSERT_TRUE(merged);
  // Three staged and four newer entries give four: three newer ones share a payload with a staged
  // entry, and only z.payload is added, at the end.
  ASSERT_EQ(merged->size(), 4u);
  PendingMediaUpload want_bound = newer_bound;
  want_bound.payload_sha256 = std::nullopt;  // the staged digest stays
  EXPECT_EQ((*merged)[0], want_bound);
  EXPECT_EQ((*merged)[1], staged_uploaded);  // a conflicting media id never replaces it
  EXPECT_EQ((*merged)[2], staged_named);     // another name: the newer copy is dropped
  EXPECT_EQ((*merged)[3], intent("z.payload"));
  EXPECT_NE(log.text().find("quarantined conflicting uploaded phase for one media spool payload"),
            std::string::npos);
  EXPECT_NE(log.text().find("quarantined conflicting media upload intent for one spool payload"),
            std::string::npos);

  // No newer file: nothing happens, and no staged file appears.
  fs::remove(sending());
  ASSERT_TRUE(append_newer_uploads(queue(), sending(), target()));
  EXPECT_FALSE(fs::exists(sending()));
}

// One damaged line must not block the good one after it. The merge removes the queue file, so the
// evidence is what remains of the damaged text.
TEST_F(QueueTest, ADamagedLineQueuedDuringADrainLeavesEvidence) {
  ASSERT_TRUE(write_uploads_atomic(sending(), {intent("a.payload")}));
  write_bytes(queue(), "{damaged\n" + upload_line(intent("b.payload")) + "\n");
  ASSERT_TRUE(append_newer_uploads(queue(), sending(), target()));
  EXPECT_EQ(evidence().size(), 1u);
  auto merged = read_uploads(sending());
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->size(), 2u);
}

TEST_F(QueueTest, RequeuePutsTheUnfinishedTailBeforeWhatWasQueuedMeanwhile) {
  const std::vector<PendingMediaUpload> drained = {intent("a.payload"), intent("b.payload"),
                                                   intent("c.payload")};
  ASSERT_TRUE(write_uploads_atomic(sending(), drained));
  ASSERT_TRUE(write_uploads_atomic(queue(), {intent("d.payload"), intent("b.payload")}));
  // The last argument says how many drained uploads are finished. With 1, a is dropped and b and c
  // go back first; the queue held d and b, and its b folds into the returned one, giving b, c, d.
  ASSERT_TRUE(requeue_uploads(account_boundary::generation(), target(), queue(), sending(), drained, 1));
  EXPECT_FALSE(fs::exists(sending()));
  auto q = read_uploads(queue());
  ASSERT_TRUE(q);
  std::vector<std::string> order;
  for (const auto& u : *q) order.push_back(u.payload_file);
  EXPECT_EQ(order, (std::vector<std::string>{"b.payload", "c.payload", "d.payload"}));

  // A moved generation changes nothing.
  ASSERT_TRUE(write_uploads_atomic(sending(), drained));
  // The start index 0 would put back all three, but the generation no longer matches. Both files
  // must keep their three lines.
  auto refused = requeue_uploads(account_boundary::generation() + 1, target(), queue(), sending(), drained, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_uploads(sending())->size(), 3u);
  EXPECT_EQ(read_uploads(queue())->size(), 3u);
}

TEST(QueuedUploadIntent, TheIdIsTheUuidOfThePayloadName) {
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"0F8FAD5B-D9CB-469F-A165-70867728950E.payload", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5bd9cb469fa16570867728950e.payload", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
      {"not-a-uuid.payload", std::nullopt},
      {".payload", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(queued_upload_intent(c.name), c.want) << c.name;
}

TEST_F(QueueTest, ScopeOwnersAreExactIncarnationsInTheWorkspace) {
  struct Case {
    std::string_view scope;
    std::optional<std::string> owner;
  };
  const Case cases[] = {
      {"w1", "c-w1"}, {" p1 ", "c-p1"}, {"client:c1", "c-c1"}, {"talent:t1", "c-t1"},
      {"p2", std::nullopt},  // a project of another workspace
      {"client:zz", std::nullopt}, {"chat-scope", std::nullopt}, {"w2", std::nullopt},
  };
  for (const Case& c : cases) {
    // An unknown scope or one of another workspace is a successful lookup with no owner, not an
    // error. Blanks around the id are ignored, as " p1 " shows.
    auto got = queued_scope_owner_created_at(c.scope, "w1");
    ASSERT_TRUE(got) << c.scope;
    EXPECT_EQ(*got, c.owner) << c.scope;
  }
  PendingMediaUpload u = intent("a.payload");
  // An unscoped intent counts as current. Once a scope is set, the creation stamp must be there
  // and match exactly, so a project made again under the same id does not inherit older uploads.
  EXPECT_TRUE(*queued_scope_is_current(u, "w1"));
  u.scope = "p1";
  EXPECT_FALSE(*queued_scope_is_current(u, "w1"));
  u.scope_owner_created_at = "c-p1";
  EXPECT_TRUE(*queued_scope_is_current(u, "w1"));
  u.scope_owner_created_at = "c-p1-recreated";
  EXPECT_FALSE(*queued_scope_is_current(u, "w1"));
}

TEST(UploadSerializer, OnePerWorkspaceAndItsWaitEndsWithTheToken) {
  auto a = upload_serializer("ws-a");
  EXPECT_EQ(a, upload_serializer("ws-a"));
  EXPECT_NE(a, upload_serializer("ws-b"));
  ASSERT_TRUE(a->lock(CancelToken::never()));
  EXPECT_FALSE(a->try_lock());
  CancelSource stop;
  // The lock is held, so the wait below can end only through the cancellation sent after about 20
  // milliseconds. The wait must then return false and leave the lock with its holder.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.cancel();
  });
  EXPECT_FALSE(a->lock(stop.token()));
  later.join();
  a->unlock();
  EXPECT_TRUE(a->try_lock());
  a->unlock();
}

TEST_F(QueueTest, TheDrainLockTakenAsAPhaseIsReleasedWhenItsPhaseIsDropped) {
  auto ctx = MediaSyncContext::from_config(
      SyncConfig{"http://127.0.0.1:9", "tok", account_boundary::generation()}, "w1");
  ASSERT_TRUE(ctx);
  auto lock = upload_serializer("w1-phase");
  auto held = ctx->await_phase<std::optional<UploadSerializerGuard>>(
      [&](const CancelToken& token) { return lock_upload_serializer(lock, token); });
  // Two things are checked: the phase ended normally, and inside it the lock was really obtained.
  // Dropping the guard then has to free the lock.
  ASSERT_TRUE(held && *held);
  EXPECT_FALSE(lock->try_lock());
  held->reset();
  ASSERT_TRUE(lock->try_lock());
  lock->unlock();

  // Taken just as the account moves on: dropped with the phase, so the lock is free again.
  auto dropped = ctx->await_phase<std::optional<UploadSerializerGuard>>([&](const CancelToken& token) {
    auto guard = lock_upload_serializer(lock, token);
    // Joining the thread makes sure the transition has happened before the guard is returned. The
    // phase is then refused although its work succeeded, and the guard inside the discarded result
    // must release the lock, or later drains would wait for it.
    std::thread([] { auto t = account_boundary::begin_transition(); }).join();
    return guard;
  });
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(lock->try_lock());
  lock->unlock();
}

}  // namespace
}  // namespace zorv::media_sync
