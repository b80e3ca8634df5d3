/*
 * Checks how the payload files of pending uploads are kept in a spool folder per workspace, moved
 * to a quarantine folder with a JSON record, or deleted. The fixture builds paths, a context and a
 * minimal upload entry; the tests lay out real files, make one call and look at the folders
 * afterwards. One order matters throughout: the record reaches quarantine before its payload, and
 * a record alone does not count as complete. The budget tests add up both folders, while
 * reconciliation compares the spool with the queue and sending journals.
 */
#include "media_sync/spool.hpp"

#include <gtest/gtest.h>

#include "media_fixture.hpp"
#include "media_sync/context.hpp"
#include "support/crash_harness.hpp"
#include "support/log_capture.hpp"

namespace zorv::media_sync {
namespace {

using test_support::MediaSyncTest;
using test_support::read_bytes;
using test_support::write_bytes;

class SpoolTest : public MediaSyncTest {
 protected:
  // These four paths repeat the names that the tested code derives from workspace w1, so a change
  // of a folder or journal name there has to be made here as well.
  fs::path spool() const { return activity() / "w1.media-upload-spool"; }
  fs::path quarantine() const { return activity() / "w1.media-upload-quarantine"; }
  fs::path queue() const { return activity() / "w1.media-uploads.jsonl"; }
  fs::path sending() const { return activity() / "w1.media-uploads.sending"; }
  // The tests here start no server, so the address only has to be accepted by from_config.
  MediaSyncContext context() const {
    auto ctx = MediaSyncContext::from_config(
        SyncConfig{"http://127.0.0.1:9", "tok", account_boundary::generation()}, "w1");
    EXPECT_TRUE(ctx) << ctx.error().message();
    return std::move(*ctx);
  }
  static PendingMediaUpload intent(std::string payload) {
    PendingMediaUpload u;
    u.workspace_id = "w1";
    u.payload_file = std::move(payload);
    u.media_name = "a.png";
    return u;
  }
};

TEST(EvidenceBudget, Boundaries) {
  // A payload that goes to quarantine takes a JSON record with it, so each admission also has to
  // leave room for kRecordReservation bytes. The largest payload that fits into empty folders is
  // therefore smaller than the limit itself.
  const std::uint64_t largest = kEvidenceByteLimit - kRecordReservation;
  struct Case {
    std::string_view what;
    EvidenceUsage quarantine;
    EvidenceUsage spool;
    std::uint64_t size;
    bool admitted;
  };
  // A spooled payload is counted as the two files it would become in quarantine, payload and
  // record, and so is the incoming one. With 255 spooled that gives (255 + 1) * 2 = 512, just
  // allowed; 256 spooled give 514, and 255 spooled plus one file already quarantined give 513.
  // Counts that do not fit into 64 bits have to end in the same limit error.
  const Case cases[] = {
      {"empty, the largest payload", {}, {}, largest, true},
      {"empty, one byte more", {}, {}, largest + 1, false},
      {"255 spooled: 510 projected files", {}, {255, 255}, 1, true},
      {"256 spooled", {}, {256, 256}, 1, false},
      {"255 spooled and 1 quarantined", {1, 1}, {255, 255}, 1, false},
      {"quarantine bytes fill the budget", {1, kEvidenceByteLimit - kRecordReservation}, {}, 0, true},
      {"one byte past the budget", {1, kEvidenceByteLimit - kRecordReservation + 1}, {}, 0, false},
      {"overflowing counts", {UINT64_MAX, 0}, {UINT64_MAX, 0}, 0, false},
  };
  for (const Case& c : cases) {
    auto got = admit_evidence(c.quarantine, c.spool, c.size);
    EXPECT_EQ(got.has_value(), c.admitted) << c.what;
    if (!got) EXPECT_EQ(got.error().message(), quarantine_limit_error().message()) << c.what;
  }
  // Success carries a byte count: with nothing held and a size of 0 it is the limit less one
  // record.
  EXPECT_EQ(*admit_evidence({}, {}, 0), largest);
  EXPECT_NE(quarantine_limit_error().message().find("(512 files or 512 MiB)"), std::string::npos);
}

TEST_F(SpoolTest, EvidenceUsageCountsEntriesAndRefusesFolders) {
  // Nothing has been written to the spool yet, and that is a result of zero files, not an error.
  EXPECT_EQ(evidence_usage(spool())->files, 0u);
  write_bytes(spool() / "a.payload", "12345");
  write_bytes(spool() / "b.payload", "");
  // The link is not followed: it counts as one entry whose bytes are the length of its target
  // text. Here that makes 5 + 0 + 12 = 17 bytes in three files, although the target does not
  // exist.
  fs::create_symlink("/nonexistent", spool() / "link");
  auto usage = evidence_usage(spool());
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->files, 3u);
  EXPECT_EQ(usage->bytes, 5u + fs::read_symlink(spool() / "link").native().size());
  fs::create_directory(spool() / "sub");
  auto refused = evidence_usage(spool());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Media upload evidence contains an unexpected directory: "));
}

TEST_F(SpoolTest, TheReasonIsCutAtACharacterBoundary) {
  // The two-byte character takes the 4096th and 4097th byte. A cut after 4096 bytes would keep
  // half of it and leave invalid UTF-8, so the reason ends after the 4095 letters.
  const std::string text = std::string(4095, 'a') + "\xC3\xA9" + "tail";
  const std::string reason = quarantine_reason(AppError::config(text));
  EXPECT_EQ(reason, std::string(4095, 'a'));
  EXPECT_EQ(quarantine_reason(AppError::config("short")), "short");
}

TEST_F(SpoolTest, QuarantiningMovesTheRecordFirstThenThePayload) {
  const MediaSyncContext ctx = context();
  write_bytes(spool() / "a.payload", "bytes");
  ASSERT_TRUE(quarantine_upload(ctx, intent("a.payload"), AppError::config("refused for good")));
  EXPECT_TRUE(quarantined_upload_is_complete(root(), "w1", "a.payload"));
  EXPECT_EQ(read_bytes(quarantine() / "a.payload"), "bytes");
  // The ordered type keeps the keys as they stand in the file. A plain json object would sort them
  // and put "quarantined_at" first, and the check of the first key below would fail.
  const nlohmann::ordered_json record =
      nlohmann::ordered_json::parse(read_bytes(quarantine() / "a.payload.json"));
  EXPECT_EQ(record["reason"], "refused for good");
  EXPECT_EQ(record["upload"]["payload_file"], "a.payload");
  EXPECT_TRUE(record["quarantined_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(std::distance(record.begin(), record.end()), 3);
  EXPECT_EQ(record.begin().key(), "upload");

  // The spooled copy already gone: the record alone, never complete.
  ASSERT_TRUE(quarantine_upload(ctx, intent("b.payload"), AppError::config("x")));
  EXPECT_TRUE(fs::exists(quarantine() / "b.payload.json"));
  EXPECT_FALSE(quarantined_upload_is_complete(root(), "w1", "b.payload"));

  // Two copies: both stay.
  write_bytes(spool() / "c.payload", "one");
  write_bytes(quarantine() / "c.payload", "two");
  // With different bytes under the same name in both folders neither copy can be taken for the
  // right one, so the call fails and leaves the spooled "one" in place.
  auto conflict = quarantine_upload(ctx, intent("c.payload"), AppError::config("x"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "media quarantine contains conflicting payload copies");
  EXPECT_EQ(read_bytes(spool() / "c.payload"), "one");

  // Path tricks touch nothing.
  EXPECT_FALSE(quarantine_upload(ctx, intent("../x"), AppError::config("x")));
  EXPECT_FALSE(quarantined_upload_is_complete(root(), "w1", "../x"));
}

TEST_F(SpoolTest, ACrashDuringQuarantineNeverMovesThePayloadWithoutItsRecord) {
  const MediaSyncContext ctx = context();
  test::CrashSweep sweep;
  // The check at the end of a crash point completes the move, so quarantine has to be emptied and
  // the payload written again before the next point.
  sweep.setup = [&] {
    fs::remove_all(quarantine());
    write_bytes(spool() / "a.payload", "payload bytes");
  };
  sweep.operation = [&] {
    test::ok_or_throw(quarantine_upload(ctx, intent("a.payload"), AppError::config("failed")));
  };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE(at.step);
    // Two states are allowed after a crash: the payload is in quarantine and its record is there
    // too, or the payload is still whole in the spool. A payload in quarantine without a record
    // would have lost the reason and the upload entry.
    if (fs::exists(quarantine() / "a.payload")) {
      EXPECT_TRUE(fs::exists(quarantine() / "a.payload.json"));
    } else {
      EXPECT_EQ(read_bytes(spool() / "a.payload"), "payload bytes");
    }
    // The next drain's attempt completes the move.
    ASSERT_TRUE(quarantine_upload(ctx, intent("a.payload"), AppError::config("failed again")));
    EXPECT_TRUE(quarantined_upload_is_complete(root(), "w1", "a.payload"));
    EXPECT_EQ(read_bytes(quarantine() / "a.payload"), "payload bytes");
  };
  // A lower bound, so that the sweep cannot pass after stopping at hardly any step of the move.
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

TEST_F(SpoolTest, RemovingTheLastPayloadRemovesTheSpool) {
  const MediaSyncContext ctx = context();
  write_bytes(spool() / "a.payload", "1");
  write_bytes(spool() / "b.payload", "2");
  ASSERT_TRUE(remove_spooled_payload(ctx, "w1", "a.payload"));
  EXPECT_TRUE(fs::exists(spool()));
  ASSERT_TRUE(remove_spooled_payload(ctx, "w1", "a.payload"));  // already gone
  ASSERT_TRUE(remove_spooled_payload(ctx, "w1", "b.payload"));
  EXPECT_FALSE(fs::exists(spool()));
  EXPECT_FALSE(remove_spooled_payload(ctx, "w1", "../a"));
}

TEST_F(SpoolTest, ReconciliationKeepsNamedPayloadsAndRemovesOrPreservesOrphans) {
  struct Case {
    std::string_view what;
    bool damaged_line;
  };
  // Both rounds hold the same files; only the unreadable journal line differs, and with it what
  // becomes of the orphan.
  for (const Case c : {Case{"clean journals", false}, Case{"a damaged line", true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(activity());
    write_bytes(spool() / "queued.payload", "q");
    write_bytes(spool() / "sending.payload", "s");
    write_bytes(spool() / "orphan.payload", "o");
    write_bytes(spool() / std::string("bad-\xFF"), "n");
    fs::create_directories(spool() / "folder");
    ASSERT_TRUE(append_upload(queue(), intent("queued.payload")));
    ASSERT_TRUE(write_uploads_atomic(sending(), {intent("sending.payload")}));
    // The damaged line comes after the good one, so queued.payload is still named by a line that
    // can be read.
    if (c.damaged_line) write_bytes(queue(), read_bytes(queue()) + "{not json\n");
    test::LogCapture log("media_sync::spool", spdlog::level::err);
    ASSERT_TRUE(reconcile_upload_spool(root(), "w1", queue(), sending()));
    EXPECT_TRUE(fs::exists(spool() / "queued.payload"));
    EXPECT_TRUE(fs::exists(spool() / "sending.payload"));
    EXPECT_TRUE(fs::exists(spool() / std::string("bad-\xFF")));
    EXPECT_TRUE(fs::is_directory(spool() / "folder"));
    EXPECT_FALSE(fs::exists(spool() / "orphan.payload"));
    // With clean journals an unnamed payload is deleted. With a damaged line it goes to quarantine
    // instead, because the line that cannot be read may have been the one naming it.
    EXPECT_EQ(fs::exists(quarantine() / "orphan.payload"), c.damaged_line);
    EXPECT_NE(log.text().find("quarantined non-UTF8 media spool entry"), std::string::npos);
    EXPECT_NE(log.text().find("quarantined unexpected media spool directory entry"), std::string::npos);
  }
  // Only the orphans: the spool goes with them.
  fs::remove_all(activity());
  write_bytes(spool() / "orphan.payload", "o");
  ASSERT_TRUE(reconcile_upload_spool(root(), "w1", queue(), sending()));
  EXPECT_FALSE(fs::exists(spool()));
  ASSERT_TRUE(reconcile_upload_spool(root(), "w1", queue(), sending()));  // no spool at all
}

}  // namespace
}  // namespace zorv::media_sync
