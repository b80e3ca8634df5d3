/*
 * Follows a file on disk on its way to becoming a queued upload. The scope's owner is looked up,
 * the bytes are copied into the workspace's spool under a fresh UUID name, and a line with that
 * name, the digest and the owner is appended to the queue. Refusals must leave neither copy nor
 * line, and a crash may leave a copy without a line but not the reverse. The spawning calls return
 * nothing, so those tests judge by the files, while the queuing calls return a status. Several
 * tests change the registry, the sign-in state or the queue lock in the middle of this path.
 */
#include "media_sync/queuing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "media_fixture.hpp"
#include "media_sync/spool.hpp"
#include "platform/process.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/deep_json.hpp"
#include "support/log_capture.hpp"

namespace zorv::media_sync {
namespace {

using test_support::MediaSyncTest;
using test_support::read_bytes;
using test_support::write_bytes;

class QueuingTest : public MediaSyncTest {
 protected:
  fs::path spool() const { return activity() / "w1.media-upload-spool"; }
  fs::path quarantine() const { return activity() / "w1.media-upload-quarantine"; }
  fs::path queue() const { return activity() / "w1.media-uploads.jsonl"; }
  // Both the call and the optional inside it must succeed. The check is an EXPECT because ASSERT
  // works only in functions that return void.
  MediaSyncContext context() const {
    auto ctx = MediaSyncContext::capture(account_boundary::generation(), "w1");
    EXPECT_TRUE(ctx && *ctx);
    return std::move(**ctx);
  }
  std::vector<PendingMediaUpload> queued() const {
    // The reader reports a missing file as an error, while here it simply means that nothing was
    // queued yet.
    if (!fs::exists(queue())) return {};
    auto read = read_uploads(queue());
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : std::vector<PendingMediaUpload>{};
  }
  // A set makes the directory order irrelevant and can be compared directly with the names found
  // in the queue. A missing spool gives an empty set.
  std::set<std::string> spooled() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(spool(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      out.insert(it->path().filename().native());
    }
    return out;
  }
  fs::path source(std::string_view name, std::string_view bytes) const {
    const fs::path p = root() / "src" / name;
    write_bytes(p, bytes);
    return p;
  }
};

TEST_F(QueuingTest, ASavedFileBecomesOneIntentWithAnImmutableCopy) {
  const fs::path file = source("pic.png", "png bytes");
  spawn_upload_for_scope("p1", file);
  auto lines = queued();
  ASSERT_EQ(lines.size(), 1u);
  const PendingMediaUpload& u = lines[0];
  EXPECT_EQ(u.workspace_id, "w1");
  EXPECT_EQ(u.media_name, "pic.png");
  EXPECT_EQ(u.scope, "p1");
  // The caller gave only the scope; the creation stamp was looked up and stored with it, so a
  // later drain can tell whether the project is still the same one.
  EXPECT_EQ(u.scope_owner_created_at, "c-p1");
  EXPECT_FALSE(u.workspace_binding_pending);
  EXPECT_FALSE(u.workspace_binding_origin);
  EXPECT_EQ(u.payload_sha256, hash::sha256_hex(std::string_view("png bytes")));
  ASSERT_TRUE(queued_upload_intent(u.payload_file));
  // The payload name must already be in the canonical lower-case form: taking its id and adding
  // the ending gives the same name back.
  EXPECT_EQ(*queued_upload_intent(u.payload_file) + ".payload", u.payload_file);
  EXPECT_EQ(read_bytes(spool() / u.payload_file), "png bytes");
  EXPECT_EQ(fs::status(spool()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The copy is readable and writable by its owner alone, mode 0600, inside a folder of mode 0700.
  EXPECT_EQ(fs::status(spool() / u.payload_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The source may change afterwards; the payload does not. The same file again: a second intent.
  write_bytes(file, "changed");
  spawn_upload_for_scope("p1", file);
  lines = queued();
  ASSERT_EQ(lines.size(), 2u);
  // Each call gets a payload of its own, so the second copy cannot overwrite the first one's bytes
  // before they are sent.
  EXPECT_NE(lines[0].payload_file, lines[1].payload_file);
  EXPECT_EQ(read_bytes(spool() / lines[0].payload_file), "png bytes");
  EXPECT_EQ(read_bytes(spool() / lines[1].payload_file), "changed");
}

TEST_F(QueuingTest, WhatIsNeverQueued) {
  struct Case {
    std::string_view what;
    std::function<void()> arrange;
    std::string scope;
    fs::path file;
  };
  const fs::path file = source("a.png", "a");
  const fs::path derivative = root() / ".cache" / "thumbs" / "a.png";
  write_bytes(derivative, "thumb");
  const Case cases[] = {
      {"signed out", [this] { signed_in = false; }, "p1", file},
      {"a local derivative", [] {}, "p1", derivative},
      {"a scope of another workspace than the active one", [] {}, "p2", file},
      {"a scope naming no owner in the workspace", [] {}, "chat-scope", file},
      {"a blank scope", [] {}, "   ", file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set back before each case, because the first one signs out and would otherwise be the reason
    // all the others queue nothing.
    signed_in = true;
    c.arrange();
    spawn_upload_for_scope(c.scope, c.file);
    // The call reports nothing, so a refusal shows only in the missing line and the missing copy.
    // Checking both catches a copy that was made before the refusal.
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(spooled().empty());
  }
}

TEST_F(QueuingTest, TheIntentRecordsItsScopeAndBinding) {
  // Taken once and used for all the cases; clearing the activity folder between them does not make
  // it invalid.
  const MediaSyncContext ctx = context();
  struct Case {
    std::string_view what;
    std::optional<std::string> scope;
    std::optional<std::string> owner;
    bool pending;
  };
  const Case cases[] = {
      {"the workspace itself", "w1", "c-w1", true},
      {"a client", "client:c1", "c-c1", false},
      {"a scope with blanks around it", "  talent:t1 ", "c-t1", false},
      {"unscoped", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(activity());
    ASSERT_TRUE(queue_upload(ctx, source("f.png", "x"), "f.png", c.scope, std::nullopt));
    auto lines = queued();
    ASSERT_EQ(lines.size(), 1u);
    // Blanks are ignored for the lookup but kept in the line: "  talent:t1 " is stored unchanged
    // beside the owner stamp c-t1.
    EXPECT_EQ(lines[0].scope, c.scope);  // stored as given
    EXPECT_EQ(lines[0].scope_owner_created_at, c.owner);
    // Only the scope that is the workspace itself starts with its binding pending, and only then
    // is the service origin stored with it.
    EXPECT_EQ(lines[0].workspace_binding_pending, c.pending);
    EXPECT_EQ(lines[0].workspace_binding_origin,
              c.pending ? std::optional<std::string>("http://127.0.0.1:9") : std::nullopt);
  }
  // An empty file and a path without a name.
  fs::remove_all(activity());
  // The last part of this path is "..", which is no usable file name, so the fallback name is
  // stored. The empty source is queued like any other and gets the digest of zero bytes, not a
  // null.
  ASSERT_TRUE(queue_upload(ctx, source("empty", ""), media_name_of(root() / "src" / ".."),
                           std::nullopt, std::nullopt));
  auto lines = queued();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].media_name, "asset.bin");
  EXPECT_EQ(lines[0].payload_sha256, hash::sha256_hex(std::string_view()));
  EXPECT_EQ(read_bytes(spool() / lines[0].payload_file), "");
}

TEST_F(QueuingTest, RefusalsLeaveNothingSpooled) {
  const MediaSyncContext ctx = context();
  const fs::path file = source("f.png", "bytes");
  struct Case {
    std::string_view what;
    std::function<Status()> queue;
    // An empty text means that any failure will do, for cases whose wording is not pinned here.
    std::string_view error;
  };
  // The limit is 256 KiB, or 262,144 bytes, so a summary of 300,000 characters exceeds it on its
  // own.
  std::string big_summary(300'000, 's');
  const Case cases[] = {
      {"a scope without an owner incarnation",
       [&] { return queue_upload_admitted(ctx, file, "f.png", "p1", std::nullopt, std::nullopt); },
       "scoped media upload is missing an exact owner incarnation"},
      {"a scope naming no owner",
       [&] { return queue_upload(ctx, file, "f.png", "chat-scope", std::nullopt); },
       "media upload scope no longer belongs to this workspace"},
      {"an owner recreated since it was looked up",
       [&] { return queue_upload_admitted(ctx, file, "f.png", "p1", "c-p1-old", std::nullopt); },
       "media upload scope changed while its bytes were being spooled"},
      {"metadata too large to retain",
       [&] {
         return queue_upload_admitted(ctx, file, "f.png", std::nullopt, std::nullopt,
                                      PendingMediaCompletion{"c1", nullptr, big_summary});
       },
       "Media upload metadata is too large to retain safely (maximum 256 KiB)."},
      {"a completion the reader would refuse",
       [&] {
         return queue_upload_admitted(
             ctx, file, "f.png", std::nullopt, std::nullopt,
             PendingMediaCompletion{"c1", nlohmann::json::parse(test::nested_arrays(130)), "s"});
       },
       ""},
      {"a missing source",
       [&] { return queue_upload(ctx, root() / "src" / "missing", "m", std::nullopt, std::nullopt); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.queue();
    ASSERT_FALSE(got);
    if (!c.error.empty()) EXPECT_EQ(got.error().message(), c.error);
    // Some refusals can come only after copying has started, so the spool is checked as well as
    // the queue. A payload left behind would use up the evidence budget.
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(spooled().empty());
  }
}

TEST_F(QueuingTest, TheEvidenceBudgetIsAppliedBeforeAndDuringTheCopy) {
  const MediaSyncContext ctx = context();
  const fs::path file = source("f.png", "bytes");
  // Empty files are enough, because this half tests the limit on the number of files and not on
  // bytes. One more payload raises the projection by two, from 510 to 512, which is refused.
  for (int i = 0; i < 255; ++i) write_bytes(spool() / ("old-" + std::to_string(i)), "");
  ASSERT_TRUE(queue_upload(ctx, file, "f.png", std::nullopt, std::nullopt));  // 510 projected
  auto refused = queue_upload(ctx, file, "f.png", std::nullopt, std::nullopt);  // 512
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), quarantine_limit_error().message());
  EXPECT_EQ(queued().size(), 1u);
  // The 255 old files and the one accepted copy; the refused upload added nothing.
  EXPECT_EQ(spooled().size(), 256u);

  // A source that grows past what is left while it is copied (a pipe measures 0 bytes).
  fs::remove_all(activity());
  fs::create_directories(quarantine());
  const fs::path held = quarantine() / "held";
  { std::ofstream(held) << ""; }
  // Just 10 bytes of the budget are left. The pipe measures 0 bytes and so passes the check before
  // the copy, then delivers 100, which only a check during the copy can stop.
  fs::resize_file(held, kEvidenceByteLimit - kRecordReservation - 10);  // sparse: 10 bytes left
  const fs::path fifo = root() / "src" / "growing";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for writing blocks until someone opens it for reading, so the writer needs a
  // thread of its own while the copy runs in this one.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    const std::string chunk(100, 'g');
    (void)!::write(fd, chunk.data(), chunk.size());
    ::close(fd);
  });
  auto grown = queue_upload(ctx, fifo, "growing", std::nullopt, std::nullopt);
  writer.join();
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), quarantine_limit_error().message());
  EXPECT_TRUE(spooled().empty());
}

TEST_F(QueuingTest, AnOwnerRecreatedDuringTheCopyLeavesNoPayload) {
  const MediaSyncContext ctx = context();
  const fs::path fifo = root() / "src" / "slow";
  // The pipe is made directly and not through the source helper, so its parent folder has to exist
  // first.
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The pipe fixes the order of events. The writer gets past its open once the copy has opened the
  // other end, and the copy sees no end of file until the writer closes, which is after the
  // registry was saved. The change therefore falls inside the copy.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    (void)!::write(fd, "first", 5);
    // The project is deleted and made again under its id while the bytes are copied.
    types::Registry r = test_support::sample_registry();
    r.projects[0].created_at = "c-p1-again";
    registry::save_registry_unchecked(r);
    (void)!::write(fd, "rest", 4);
    ::close(fd);
  });
  auto got = queue_upload(ctx, fifo, "slow", "p1", std::nullopt);
  writer.join();
  ASSERT_FALSE(got);
  // This is the message for a change during the copy, not the one for a scope without an owner,
  // which shows that the first lookup had passed.
  EXPECT_EQ(got.error().message(), "media upload scope changed while its bytes were being spooled");
  EXPECT_TRUE(spooled().empty());
  EXPECT_TRUE(queued().empty());
}

TEST_F(QueuingTest, ANamedUploadNeverWaitsForTheQueue) {
  const fs::path file = source("blob", "shared");
  {
    // This thread holds the mutex itself, so a call that waited for it would hang the test. It has
    // to give up at once with status 409. The block ends before the next call so that the mutex is
    // free again.
    std::lock_guard busy(upload_queue_mutex());
    auto refused = queue_named_upload("w1", file, "explorevault--blob");
    ASSERT_FALSE(refused);
    const auto* client = refused.error().get<app_error::Client>();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->status, 409);
    EXPECT_EQ(client->text, kQueueBusy);
  }
  // Any listed workspace, active or not; the name must be one path segment.
  auto queued_w2 = queue_named_upload("w2", file, "explorevault--blob");
  ASSERT_TRUE(queued_w2) << queued_w2.error().message();
  // The result has three outcomes: true when queued, false without an error when signed out, and
  // an error when the name or the queue state forbids it.
  EXPECT_TRUE(*queued_w2);
  EXPECT_TRUE(fs::exists(activity() / "w2.media-uploads.jsonl"));
  EXPECT_FALSE(queue_named_upload("w1", file, "a/b"));
  signed_in = false;
  auto offline = queue_named_upload("w1", file, "explorevault--blob");
  ASSERT_TRUE(offline);
  EXPECT_FALSE(*offline);
}

TEST_F(QueuingTest, BrainDocumentsCarryTheirCompletionOnceTheBrainAcceptsThem) {
  const fs::path file = source("brief.pdf", "pdf");
  const nlohmann::json op = {{"op", "doc_add"}, {"name", "brief.pdf"}};
  test::LogCapture log("media_sync", spdlog::level::err);
  spawn_brain_doc_upload(context(), file, "braindoc--c1--brief.pdf", "client:c1", "c-c1", "c1", op, "Added");
  EXPECT_TRUE(queued().empty());  // the stand-in refuses every document
  EXPECT_NE(log.text().find(kBrainDocUnavailable), std::string::npos);

  // Starts from a copy of the installed services and replaces one callback, so the rest behave as
  // before. An empty callback accepts a document simply by returning.
  Services s = services();
  s.validate_queued_doc_add = [](std::string_view, const nlohmann::json&) {};
  // The previous set is kept and put back right after the call, so the accepting callback does not
  // stay installed for later tests.
  const Services before = install_services(s);
  spawn_brain_doc_upload(context(), file, "braindoc--c1--brief.pdf", "client:c1", "c-c1", "c1", op, "Added");
  (void)install_services(before);
  auto lines = queued();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].completion);
  // The completion travels inside the upload line, with the operation unchanged, so the document
  // step can follow the upload even after a restart.
  EXPECT_EQ(*lines[0].completion, (PendingMediaCompletion{"c1", op, "Added"}));
  EXPECT_FALSE(lines[0].completion_done);
}

TEST_F(QueuingTest, AnImportIsPinnedToTheIncarnationItWasGiven) {
  const fs::path file = source("clip.mov", "mov");
  const std::uint64_t g = account_boundary::generation();
  // Of the three calls only this one may queue. The next names a stamp the registry does not hold,
  // and the last a generation that is not the current one.
  spawn_upload_for_scope_incarnation("p1", file, g, "w1", "c-p1");
  spawn_upload_for_scope_incarnation("p1", file, g, "w1", "c-p1-older");  // refused at admission
  spawn_upload_for_scope_incarnation("p1", file, g + 1, "w1", "c-p1");   // another generation
  auto lines = queued();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].scope_owner_created_at, "c-p1");
  EXPECT_EQ(spooled().size(), 1u);
}

TEST_F(QueuingTest, ManyThreadsQueueIntoOneWorkspace) {
  constexpr int kThreads = 8;
  constexpr int kFiles = 100;
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    // Each file has its own length, from 1000 to 1099 bytes, so no two contents are equal and the
    // 100 digests can stand for the 100 files.
    files.push_back(source("f" + std::to_string(i), std::string(1000 + i, static_cast<char>('a' + i % 26))));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes files t, t + 8, t + 16 and so on, so each file is queued by exactly one
      // thread.
      for (int i = t; i < kFiles; i += kThreads) spawn_upload_for_scope("p1", files[static_cast<std::size_t>(i)]);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = queued();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(spooled().size(), static_cast<std::size_t>(kFiles));
  process::Options opts;
  // The files are passed in the order of the queue lines and sha256sum prints its results in that
  // order, so the output can be matched with the lines one by one.
  for (const auto& u : lines) opts.args.push_back((spool() / u.payload_file).native());
  auto sums = process::run("sha256sum", opts);
  ASSERT_TRUE(sums && sums->ok());
  std::set<std::string> want;
  for (const auto& f : files) want.insert(hash::sha256_hex(read_bytes(f)));
  std::set<std::string> from_lines;
  std::istringstream out(sums->out);
  for (const auto& u : lines) {
    std::string digest, path;
    out >> digest >> path;
    EXPECT_EQ(u.payload_sha256, digest) << path;
    from_lines.insert(digest);
  }
  // With the counts above, equal sets mean that each source arrived once and whole, whatever order
  // the threads ran in.
  EXPECT_EQ(from_lines, want);
}

TEST_F(QueuingTest, ACrashWhileQueuingNeverLeavesALineWithoutItsPayload) {
  const MediaSyncContext ctx = context();
  const fs::path file = source("f.png", "crash-safe bytes");
  // A first upload that is complete gives the sweep something to lose: its line and payload must
  // survive each crash of the second one.
  ASSERT_TRUE(queue_upload(ctx, file, "first.png", std::nullopt, std::nullopt));
  const std::string first_queue = read_bytes(queue());
  test::CrashSweep sweep;
  // Removes the payloads the saved queue text does not name and puts that text back, so the
  // operation starts again from one line with its one payload.
  sweep.setup = [&] {
    for (const std::string& name : spooled()) {
      if (first_queue.find(name) == std::string::npos) fs::remove(spool() / name);
    }
    write_bytes(queue(), first_queue);
  };
  sweep.operation = [&] {
    // The locked variant leaves taking the queue mutex to its caller.
    std::lock_guard lk(upload_queue_mutex());
    test::ok_or_throw(queue_upload_admitted_locked(ctx, file, "f.png", "p1", "c-p1", std::nullopt));
  };
  // Reconciliation removes payloads that no line names. The copy is written before its line, so a
  // crash between the two leaves just such an orphan.
  sweep.recover = [&](const test::CrashPoint&) {
    auto [q, s] = *upload_queue_paths(root(), "w1");
    test::ok_or_throw(reconcile_upload_spool(root(), "w1", q, s));
  };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE(at.step);
    const auto lines = queued();
    // One line means the second upload was lost as a whole, two that it was kept as a whole. Fewer
    // would mean the first line was damaged.
    ASSERT_GE(lines.size(), 1u);
    ASSERT_LE(lines.size(), 2u);
    std::set<std::string> named;
    for (const auto& u : lines) {
      named.insert(u.payload_file);
      EXPECT_TRUE(fs::exists(spool() / u.payload_file)) << u.payload_file;
      // The copy existing is not enough; a half-written payload would have another digest than its
      // line.
      EXPECT_EQ(hash::sha256_hex(read_bytes(spool() / u.payload_file)), u.payload_sha256);
    }
    EXPECT_EQ(spooled(), named);  // the orphan went at reconciliation
    if (at.completed) EXPECT_EQ(lines.size(), 2u);
  };
  // Demands more than five as the sweep's result, so that a sweep which hardly met any step cannot
  // pass.
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
}

}  // namespace
}  // namespace zorv::media_sync
