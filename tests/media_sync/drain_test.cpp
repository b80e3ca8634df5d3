/*
 * Drives the upload queue drain against a fake upload service and judges it by what is left on
 * disk, by the requests the service recorded and by the events raised. Tests stage intents with
 * queue(), sometimes rewrite the queue file to stand for an earlier state, script the service's
 * answers, then drain. An intent waits in the queue or sending file with its payload in the spool,
 * and ends up published, dropped or quarantined. Derived fixtures add workspace binding and real
 * background threads, and the crash tests kill a drain partway and check that the next one
 * finishes the work.
 */
#include "media_sync/drain.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "media_sync/queuing.hpp"
#include "support/crash_harness.hpp"
#include "media_sync/spool.hpp"
#include "media_sync/tus_upload.hpp"
#include "registry/project_store.hpp"
#include "support/log_capture.hpp"
#include "support/neighbour_services_fake.hpp"
#include "upload_fixture.hpp"

namespace zorv::media_sync {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::RecordedRequest;
using test_support::own_text;
using test_support::pattern_bytes;
using test_support::UploadTest;

// The header list is replaced, not extended, so a test that needs a header to be absent just
// leaves it out of `headers`.
FakeResponse answer(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeResponse r = FakeResponse::text(status, "");
  r.headers = std::move(headers);
  return r;
}

// lstat does not follow links, so a dangling symlink counts as present. Any lstat error counts as
// absent, not just a missing file.
bool path_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The helpers work on workspace w1 and dereference the path lookups unchecked, so root() must be
// usable for w1 before they are called.
class UploadDrainTest : public UploadTest {
 protected:
  fs::path queue_file() const { return upload_queue_paths(root(), "w1")->first; }
  fs::path sending_file() const { return upload_queue_paths(root(), "w1")->second; }
  fs::path spool() const { return *upload_spool_dir(root(), "w1"); }
  fs::path quarantine() const { return *upload_quarantine_dir(root(), "w1"); }

  // Queues `bytes` under `name` for scope p1 (or `scope`).
  void queue(std::string_view name, std::string_view bytes,
             std::optional<std::string> scope = std::string("p1"),
             std::optional<PendingMediaCompletion> completion = std::nullopt) {
    // The source is written outside the spool, under root()/in. Queuing the same name again reuses
    // this path, which the tests that loop over cases rely on.
    const fs::path src = root() / "in" / std::string(name);
    test_support::write_bytes(src, bytes);
    auto ctx = context();
    auto queued = queue_upload(ctx, src, name, scope, completion);
    // A failed ASSERT leaves this helper only, not the calling test, which goes on with a shorter
    // queue than it expects.
    ASSERT_TRUE(queued) << own_text(queued.error());
  }
  // A missing file reads as an empty list, so callers need not care whether a drain removed it. A
  // file that exists but cannot be read makes value() throw.
  std::vector<PendingMediaUpload> lines(const fs::path& p) const {
    if (!path_exists(p)) return {};
    return read_uploads(p).value();
  }
  std::vector<std::string> names(const fs::path& p) const {
    std::vector<std::string> out;
    for (const auto& u : lines(p)) out.push_back(u.media_name);
    return out;
  }
  // Lists file names in the order their creates arrived, over the service's whole request record.
  // Tests that loop over cases must cut off the earlier entries themselves.
  std::vector<std::string> posted_names() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests("POST")) {
      out.push_back(test_support::decode_metadata(r.header("Upload-Metadata"))["filename"]);
    }
    return out;
  }
  std::expected<void, AppError> drain() {
    auto ctx = context();
    return drain_upload_queue_with_context(ctx);
  }
  // With the error_code overloads a missing spool directory ends the loop at once and gives 0
  // instead of throwing.
  std::size_t spool_count() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(spool(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  }
  // Creates of this file's upload fail with `r`.
  void fail_create_of(std::string name, FakeResponse r) {
    // `name` and `r` are captured by value because the script runs long after this call returns.
    // Returning nullopt leaves the request to the fake service's normal handling, so other files
    // still upload.
    service.set_script([name, r](const RecordedRequest& req, int) -> std::optional<FakeResponse> {
      if (req.method == "POST" &&
          test_support::decode_metadata(req.header("Upload-Metadata"))["filename"] == name) {
        return r;
      }
      return std::nullopt;
    });
  }
};

TEST_F(UploadDrainTest, QueuedFilesReachTheServiceInOrderAndLeaveNothingBehind) {
  // At 3 MiB this file needs more than one PATCH, as pieces are at most 2 MiB (see the offsets in
  // the cut connection test). The other two fit in one.
  queue("a.png", pattern_bytes(3 * 1048576, 1));
  queue("b.png", "bb");
  queue("c.png", "ccc");
  ASSERT_TRUE(has_pending_uploads("w1"));
  auto r = drain();
  ASSERT_TRUE(r) << own_text(r.error());
  EXPECT_EQ(posted_names(), (std::vector<std::string>{"a.png", "b.png", "c.png"}));
  std::map<std::string, std::string> held;
  // Keyed by the first three bytes, so the two short files are keyed by their whole content and
  // are found without knowing their upload ids.
  for (const auto& [id, up] : service.uploads()) held[up.bytes.substr(0, 3)] = up.bytes;
  EXPECT_EQ(held["bb"], "bb");
  EXPECT_EQ(held["ccc"], "ccc");
  EXPECT_FALSE(path_exists(queue_file()));
  EXPECT_FALSE(path_exists(sending_file()));
  // The spool directory itself has to go, not only the payloads in it.
  EXPECT_FALSE(path_exists(spool()));
  EXPECT_FALSE(has_pending_uploads("w1"));
  // Nothing to do: a second drain sends nothing.
  ASSERT_TRUE(drain());
  EXPECT_EQ(service.requests("POST").size(), 3u);
}

// The failing file sits between two good ones, so each case shows both what was sent before the
// failure and whether the drain went past it.
TEST_F(UploadDrainTest, TerminalFailuresAreQuarantinedAndTransientOnesWaitWithEverythingAfterThem) {
  const struct {
    std::string name;
    FakeResponse create;
    // True when the drain must quarantine the file, go on with the queue and succeed. False when
    // it must stop with an error and keep this file and the later ones queued.
    bool terminal;
  } cases[] = {
      {"413", answer(413), true},
      {"400", answer(400), true},
      {"missing Location", answer(201, {{"X-Zorv-Scope-Owner-Created-At", "c-p1"},
                                        {"X-Zorv-Media-Id", "m9"},
                                        {"X-Zorv-Upload-Complete", "false"}}),
       true},
      {"403", answer(403), false},
      {"401", answer(401), false},
      {"429", answer(429), false},
      {"503", answer(503), false},
      {"capability", answer(201, {{"X-Zorv-Media-Id", "m9"}, {"X-Zorv-Upload-Complete", "true"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the queue, spool and quarantine of the previous case. Without it a second terminal
    // case would count two quarantine records, and a transient case would find a quarantine
    // directory.
    fs::remove_all(root() / "activity");
    events.clear();
    queue("first.png", "1");
    queue("bad.png", "22");
    queue("last.png", "333");
    fail_create_of("bad.png", c.create);
    // The service's request record is not reset between cases, so this marks where the case's own
    // creates start. The first case leaves three, so the second starts at index 3.
    const std::size_t posts_before = service.requests("POST").size();
    auto r = drain();
    const std::vector<std::string> all = posted_names();
    const std::vector<std::string> posted(all.begin() + static_cast<std::ptrdiff_t>(posts_before), all.end());
    if (c.terminal) {
      ASSERT_TRUE(r) << own_text(r.error());
      EXPECT_EQ(posted, (std::vector<std::string>{"first.png", "bad.png", "last.png"}));
      EXPECT_FALSE(path_exists(queue_file()));
      const auto bad = std::find_if(events.begin(), events.end(),
                                    [](const auto& e) { return e["state"] == "failed"; });
      ASSERT_NE(bad, events.end());
      EXPECT_EQ((*bad)["file"], "bad.png");
      EXPECT_EQ((*bad)["scope"], "p1");
      // The create itself failed, so there is neither progress nor a media id to report.
      EXPECT_TRUE((*bad)["uploaded"].is_null());
      EXPECT_TRUE((*bad)["media_id"].is_null());
      EXPECT_FALSE((*bad)["error"].get<std::string>().empty());
      std::size_t records = 0;
      // The comparison adds 0 or 1, so entries with another extension are not counted.
      for (const auto& e : fs::directory_iterator(quarantine())) records += e.path().extension() == ".json";
      EXPECT_EQ(records, 1u);
    } else {
      ASSERT_FALSE(r);
      // last.png was never tried: a transient failure holds back what follows it, which keeps the
      // publishing order.
      EXPECT_EQ(posted, (std::vector<std::string>{"first.png", "bad.png"}));
      EXPECT_EQ(names(queue_file()), (std::vector<std::string>{"bad.png", "last.png"}));
      // The unsent intents were put back in the queue file, so the sending file must not linger
      // beside it.
      EXPECT_FALSE(path_exists(sending_file()));
      // The payloads of bad.png and last.png stay for the retry, while that of first.png was
      // removed once it was published.
      EXPECT_EQ(spool_count(), 2u);
      EXPECT_FALSE(path_exists(quarantine()));
      // Once the service takes it, the next drain publishes the rest in order.
      service.set_script(nullptr);
      ASSERT_TRUE(drain());
      EXPECT_FALSE(path_exists(queue_file()));
    }
  }
}

TEST_F(UploadDrainTest, AnUploadedIntentIsRetiredBeforeItsQuarantineAndWaitsWhenRetiringFails) {
  // The recorded media id skips the upload; the completion then fails for good.
  const PendingMediaCompletion doc{"c1", nlohmann::json{{"op", "doc_add"}}, "summary"};
  queue("x.pdf", "xx", std::string("client:c1"), doc);
  auto staged = lines(queue_file());
  ASSERT_EQ(staged.size(), 1u);
  // Writing the media id into the queue file puts the intent in the state a drain leaves after a
  // finished upload, so the next drain goes straight to the completion.
  staged[0].uploaded_media_id = "m-old";
  ASSERT_TRUE(write_uploads_atomic(queue_file(), staged));
  Services s = services();
  // The installed services are copied and one entry is replaced, so the rest keep working. The
  // config error thrown here counts as a permanent failure.
  s.complete_queued_doc_add = [](std::string_view, std::string_view, const nlohmann::json&,
                                 std::string_view, std::string_view) {
    throw AppError::config("queued brain document has an invalid stable op");
  };
  (void)install_services(std::move(s));

  service.set_script([](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
    // Failing the DELETE makes the retirement of m-old fail, and that failure is transient
    // although the completion's was permanent.
    if (r.method == "DELETE") return answer(500);
    return std::nullopt;
  });
  auto r = drain();
  ASSERT_FALSE(r);
  EXPECT_EQ(own_text(r.error()), "media retirement HTTP 500 Internal Server Error");
  // The intent must stay queued until the media is retired. Were it quarantined first, no queued
  // intent would be left to make a later drain repeat the DELETE.
  EXPECT_EQ(names(queue_file()), (std::vector<std::string>{"x.pdf"}));
  EXPECT_FALSE(path_exists(quarantine()));

  service.set_script(nullptr);
  ASSERT_TRUE(drain());
  EXPECT_EQ(service.retired(), (std::vector<std::string>{"m-old"}));
  EXPECT_FALSE(path_exists(queue_file()));
  // The quarantined upload is looked up by its payload file name, which is why `staged` is still
  // needed here.
  EXPECT_TRUE(quarantined_upload_is_complete(root(), "w1", staged[0].payload_file));
  EXPECT_TRUE(service.requests("POST").empty());
  // Two drains ran but there is one event: the failure is announced when the intent is
  // quarantined, not on the attempt that could not retire the media.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back()["state"], "failed");
  EXPECT_EQ(events.back()["media_id"], "m-old");
  EXPECT_EQ(events.back()["error"], "queued brain document has an invalid stable op");
}

// Each of the four intents is spoiled in its own way after queuing: payload missing, payload
// empty, another workspace's id, and a scope owner that has been replaced. The drain still
// succeeds, since none of them can be helped by waiting.
TEST_F(UploadDrainTest, IntentsThatCannotBeUploadedAreDroppedWithoutARequest) {
  queue("missing.png", "m");
  queue("empty.png", "e");
  queue("wrong.png", "w");
  queue("gone.png", "g", std::string("client:c1"));
  auto staged = lines(queue_file());
  ASSERT_EQ(staged.size(), 4u);
  fs::remove(spool() / staged[0].payload_file);
  test_support::write_bytes(spool() / staged[1].payload_file, "");
  staged[2].workspace_id = "w2";
  staged[3].uploaded_media_id = "m-gone";
  ASSERT_TRUE(write_uploads_atomic(queue_file(), staged));
  // gone.png's client was deleted and created again under its id.
  auto reg = registry::load_registry_shared();
  types::Registry next = *reg;
  next.clients[0].created_at = "c-c1-again";
  registry::save_registry_unchecked(next);

  ASSERT_TRUE(drain());
  EXPECT_TRUE(service.requests("POST").empty());
  // Only gone.png had a media id recorded, so it is the one intent with something on the service
  // to retire.
  EXPECT_EQ(service.retired(), (std::vector<std::string>{"m-gone"}));
  EXPECT_FALSE(path_exists(queue_file()));
  EXPECT_FALSE(path_exists(sending_file()));
  EXPECT_FALSE(path_exists(spool()));
}

TEST_F(UploadDrainTest, AnUploadFinishedWhileItsProjectWasRecreatedIsRetired) {
  queue("p.png", "pp");
  service.set_script([&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
    // Changing the registry while the create is being answered puts the change after the drain has
    // decided to upload. The new owner can then be noticed only once the transfer is under way.
    if (r.method == "POST") {
      auto reg = registry::load_registry_shared();
      types::Registry next = *reg;
      next.projects[0].created_at = "c-p1-again";
      registry::save_registry_unchecked(next);
    }
    return std::nullopt;
  });
  test::LogCapture log("media_sync", spdlog::level::err);
  ASSERT_TRUE(drain());
  ASSERT_EQ(service.retired().size(), 1u);
  // The retired id must be the one the service gave to this very upload, which shows that the
  // bytes were accepted first and withdrawn afterwards.
  EXPECT_EQ(service.retired()[0], service.uploads().begin()->second.media_id);
  EXPECT_NE(log.text().find("retired completed media upload after its scope owner changed"), std::string::npos);
  EXPECT_FALSE(path_exists(spool()));
}

TEST_F(UploadDrainTest, ARecordedMediaIdIsNeverUploadedAgainAndBrainDocumentsWaitForTheirService) {
  const PendingMediaCompletion doc{"c1", nlohmann::json{{"op", "doc_add"}}, "summary"};
  queue("doc.pdf", "pdf-bytes", std::string("client:c1"), doc);
  // Until the brain service is installed the completion is transient: the media id stays.
  auto r = drain();
  ASSERT_FALSE(r);
  EXPECT_EQ(own_text(r.error()), kBrainDocUnavailable);
  auto waiting = lines(queue_file());
  ASSERT_EQ(waiting.size(), 1u);
  // The upload's result was saved although the drain failed, so the retry can skip the transfer
  // and run just the completion.
  ASSERT_TRUE(waiting[0].uploaded_media_id);
  EXPECT_FALSE(waiting[0].completion_done);

  std::vector<std::string> completed;
  Services s = services();
  s.complete_queued_doc_add = [&](std::string_view entity, std::string_view ws, const nlohmann::json&,
                                  std::string_view media_id, std::string_view summary) {
    completed.push_back(std::string(entity) + "|" + std::string(ws) + "|" + std::string(media_id) +
                        "|" + std::string(summary));
  };
  (void)install_services(std::move(s));
  ASSERT_TRUE(drain());
  // Still the single create from the first drain; the second one used the recorded media id.
  EXPECT_EQ(service.requests("POST").size(), 1u);
  EXPECT_EQ(completed, (std::vector<std::string>{"c1|w1|" + *waiting[0].uploaded_media_id + "|summary"}));
  EXPECT_FALSE(path_exists(queue_file()));
  EXPECT_FALSE(path_exists(spool()));

  // A sending file whose intents are all uploaded and completed is consumed without a request.
  waiting[0].completion_done = true;
  // Written to the sending file with no queue file beside it, so the drain has to pick up
  // leftovers from there too. The payload is already gone, which does not matter for finished
  // work.
  ASSERT_TRUE(write_uploads_atomic(sending_file(), waiting));
  ASSERT_TRUE(drain());
  EXPECT_EQ(service.requests("POST").size(), 1u);
  EXPECT_EQ(completed.size(), 1u);
  EXPECT_FALSE(path_exists(sending_file()));
}

// Adds what an upload scoped to the workspace itself needs: a registry loader among the neighbour
// services and a workspace listing on the fake service.
class WorkspaceUploadDrainTest : public UploadDrainTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the registry and the service used below belong to it.
    UploadDrainTest::SetUp();
    workspace::NeighbourServices neighbours;
    // The registry reports failure by throwing while this callback must return a result, so
    // AppError is turned into the error value. Other exceptions pass through.
    neighbours.load_registry_current = []() -> workspace::Fallible<types::Registry> {
      try {
        return registry::load_registry_current();
      } catch (const AppError& e) {
        return std::unexpected(e);
      }
    };
    installed.emplace(std::move(neighbours));
    auto reg = registry::load_registry_shared();
    types::Registry next = *reg;
    // Deliberately different from the created_at the service lists for w1, so a test can tell
    // which of the two was sent with the upload.
    next.orgs[0].created_at = "2026-01-02T03:04:05Z";
    registry::save_registry_unchecked(next);
    service.set_workspaces(nlohmann::json::array(
        {{{"id", "w1"}, {"created_at", "2025-12-31T00:00:00Z"}, {"storage_incarnation", incarnation}}}));
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp, while the base fixture is still alive.
    installed.reset();
    UploadDrainTest::TearDown();
  }
  // The first queued intent's binding origin set to `origin`.
  void set_first_origin(std::string origin) {
    // Needs a queue whose first intent is still waiting for its binding, so the workspace upload
    // has to be queued before any other file.
    auto staged = lines(queue_file());
    ASSERT_FALSE(staged.empty());
    ASSERT_TRUE(staged[0].workspace_binding_pending);
    staged[0].workspace_binding_origin = std::move(origin);
    ASSERT_TRUE(write_uploads_atomic(queue_file(), staged));
  }
  // Unlike a plain directory loop, this gives 0 when no quarantine directory exists, which the
  // binding test needs.
  std::size_t quarantine_records() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(quarantine(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      n += it->path().extension() == ".json";
    }
    return n;
  }
  std::vector<nlohmann::json> failed_events() {
    // Returns copies taken under the lock, so the caller can inspect them without holding it.
    std::lock_guard lk(events_mu);
    std::vector<nlohmann::json> out;
    for (const auto& e : events) {
      if (e["state"] == "failed") out.push_back(e);
    }
    return out;
  }

  const std::string incarnation = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  // Optional so that the installation can start in SetUp and end in TearDown instead of lasting as
  // long as the fixture object.
  std::optional<test::ScopedNeighbourServices> installed;
};

TEST_F(WorkspaceUploadDrainTest, APendingWorkspaceUploadIsBoundBeforeItIsUploaded) {
  queue("logo.png", "logo", std::string("w1"));
  // Only the server's side is trimmed of blanks and trailing "/" for the comparison.
  set_first_origin(service.base());
  // The recorded origin has no trailing slash and the configured one has two. They still match,
  // because the configured one is trimmed first.
  base_url = service.base() + "//";
  auto r = drain();
  ASSERT_TRUE(r) << own_text(r.error());
  // One listing of the workspaces is enough to bind the intent, and the create then carries what
  // that listing returned.
  ASSERT_EQ(service.requests("GET").size(), 1u);
  EXPECT_EQ(service.requests("GET")[0].path, "/workspaces");
  const auto post = service.requests("POST").back();
  EXPECT_EQ(post.header("X-Zorv-Expected-Workspace-Incarnation"), incarnation);
  // This is the creation time from the service's listing, not the 2026 value put in the local
  // registry.
  EXPECT_EQ(test_support::decode_metadata(post.header("Upload-Metadata"))["scope_owner_created_at"],
            "2025-12-31T00:00:00Z");
  EXPECT_TRUE(path_exists(workspace_binding::binding_path()));
  EXPECT_EQ(quarantine_records(), 0u);
}

// An upload queued while the device used another server can never go to this one: it is set
// aside with its reason, announced once, and the uploads queued after it go on.
TEST_F(WorkspaceUploadDrainTest, AnUploadQueuedForAnotherServerIsSetAsideAndTheQueueGoesOn) {
  // The second origin names this same server but has leading blanks and a trailing slash. The
  // recorded side is compared as it stands, so it counts as another server.
  for (const std::string& other : {std::string("https://old.example"), "  " + service.base() + "/"}) {
    SCOPED_TRACE(other);
    fs::remove_all(root() / "activity");
    events.clear();
    const std::size_t posts_before = service.requests("POST").size();
    queue("logo.png", "logo", std::string("w1"));
    queue("a.png", "aa");
    queue("b.png", "bbb");
    set_first_origin(other);

    auto r = drain();
    ASSERT_TRUE(r) << own_text(r.error());
    const std::vector<std::string> all = posted_names();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(posts_before), all.end()),
              (std::vector<std::string>{"a.png", "b.png"}));
    EXPECT_FALSE(path_exists(queue_file()));
    EXPECT_FALSE(path_exists(sending_file()));
    EXPECT_EQ(quarantine_records(), 1u);
    ASSERT_EQ(failed_events().size(), 1u);
    EXPECT_EQ(failed_events()[0]["file"], "logo.png");
    EXPECT_EQ(failed_events()[0]["error"], "pending workspace upload belongs to another server origin");

    // Set aside once: later drains neither send it nor quarantine it again.
    ASSERT_TRUE(drain());
    // The two creates are a.png and b.png from the first drain; logo.png never produced one.
    EXPECT_EQ(service.requests("POST").size(), posts_before + 2);
    EXPECT_EQ(quarantine_records(), 1u);
    EXPECT_EQ(failed_events().size(), 1u);
  }
}

// A connection that drops inside a PATCH, after the service kept part of its body: the transfer
// asks for the service's offset and goes on from there; no piece is sent twice at one offset.
TEST_F(UploadDrainTest, AConnectionCutInsideAPatchResumesFromTheServicesOffset) {
  const std::string bytes = pattern_bytes(5 * 1048576 + 9, 31);
  queue("cut.bin", bytes);
  // Cuts the second PATCH, so one whole piece is already stored when the connection drops.
  service.cut_patch(2);
  auto r = drain();
  ASSERT_TRUE(r) << own_text(r.error());
  ASSERT_EQ(service.uploads().size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(service.uploads().begin()->second.bytes == bytes);
  std::vector<std::string> offsets;
  for (const auto& p : service.requests("PATCH")) offsets.push_back(p.header("Upload-Offset"));
  // The first PATCH sends 2 MiB from 0. The second starts at 2097152 and is cut after the service
  // kept 1 MiB, so the HEAD reports 3145728. Another 2 MiB from there reaches 5242880, and the
  // last PATCH carries the remaining 9 bytes.
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "2097152", "3145728", "5242880"}));
  EXPECT_EQ(service.requests("HEAD").size(), 1u);
  EXPECT_FALSE(path_exists(quarantine()));
  EXPECT_FALSE(path_exists(queue_file()));
  EXPECT_FALSE(path_exists(spool()));
}

// A process killed in the middle of a PATCH that the service took: the next drain's create finds
// the service ahead of it, its PATCH from 0 is refused (409), and one HEAD and a resume from the
// service's offset finish the upload.
TEST_F(UploadDrainTest, AKillDuringAPatchTheServiceKeptIsResumedFromItsOffset) {
  const std::string bytes = pattern_bytes(5 * 1048576 + 9, 32);
  service.keep_partial_uploads();
  test::CrashSweep sweep;
  // Puts both sides back to a fresh start, since uploads kept by the service would otherwise carry
  // over.
  sweep.setup = [&] {
    fs::remove_all(root() / "activity");
    service.reset();
    queue("big.bin", bytes);
  };
  sweep.operation = [&] {
    auto ctx = context();
    // The drain reports failure as a value, so it is turned into an exception for the sweep to
    // see.
    test::ok_or_throw(drain_upload_queue_with_context(ctx));
  };
  std::size_t heads_before = 0;
  sweep.recover = [&](const test::CrashPoint&) {
    ASSERT_EQ(service.uploads().size(), 1u);
    EXPECT_EQ(service.uploads().begin()->second.bytes.size(), 2097152u) << "the piece the child sent";
    // Taken after the crash and before the second drain, so the check counts only the HEAD that
    // the recovery sends.
    heads_before = service.requests("HEAD").size();
    auto again = drain();
    EXPECT_TRUE(again) << own_text(again.error());
  };
  sweep.check = [&](const test::CrashPoint&) {
    ASSERT_EQ(service.uploads().size(), 1u);
    EXPECT_TRUE(service.uploads().begin()->second.bytes == bytes);
    EXPECT_EQ(service.requests("HEAD").size(), heads_before + 1);
    EXPECT_FALSE(path_exists(quarantine()));
    EXPECT_FALSE(path_exists(queue_file()));
    EXPECT_FALSE(path_exists(sending_file()));
  };
  EXPECT_TRUE(test::run_crash_at_point(sweep, "media_sync.patch_answered", 1));
}

// Runs spawned drains on real threads and keeps those threads, so tests can wait for them and
// count how many were started.
class BackgroundDrainTest : public UploadDrainTest {
 protected:
  void SetUp() override {
    UploadDrainTest::SetUp();
    Services s = services();
    // Returning true tells the caller that the job was accepted. The thread may start running
    // before this returns.
    s.spawn = [this](std::move_only_function<void()> job) {
      std::lock_guard lk(jobs_mu);
      jobs.emplace_back(std::move(job));
      return true;
    };
    (void)install_services(std::move(s));
  }
  void TearDown() override {
    // Jobs use the service and files of the base fixture, so they must end before it is torn down.
    // Destroying a thread that is still joinable would also terminate the process.
    join();
    UploadDrainTest::TearDown();
  }
  // Returns how many jobs were ever started, not how many were joined by this call: `jobs` is
  // never emptied, and the joinable test makes repeated calls harmless. The lock is held while
  // waiting, so a job must not spawn another one meanwhile.
  std::size_t join() {
    std::lock_guard lk(jobs_mu);
    for (auto& t : jobs) {
      if (t.joinable()) t.join();
    }
    return jobs.size();
  }
  void wait_until_drained() {
    // Gives up after 500 waits of 10 ms, about 5 seconds, without reporting it; callers find out
    // from their own checks. Both files are polled because unfinished intents may be in either.
    for (int i = 0; i < 500 && (path_exists(queue_file()) || path_exists(sending_file())); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::mutex jobs_mu;
  std::vector<std::thread> jobs;
};

TEST_F(BackgroundDrainTest, TheBackgroundDrainAndASyncPassOfOneWorkspaceSerialise) {
  std::atomic<int> in_flight{0}, most{0};
  service.set_script([&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
    if (r.method == "POST") {
      // Counts creates being answered at the same moment. The 20 ms pause keeps each one open long
      // enough for a second drain to overlap it if nothing kept them apart.
      const int now = ++in_flight;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(20ms);
      --in_flight;
    }
    return std::nullopt;
  });
  for (int i = 0; i < 4; ++i) queue("f" + std::to_string(i) + ".png", "bytes" + std::to_string(i));
  spawn_upload_queue_drain(context());
  spawn_upload_queue_drain(context());  // one is registered: this returns at once
  // Runs on the test's own thread while the background task may be draining the same workspace, so
  // both compete for the same four intents.
  auto pass = drain_pending_uploads(SyncConfig{base_url, token, account_boundary::generation()}, "w1");
  ASSERT_TRUE(pass) << own_text(pass.error());
  wait_until_drained();
  // One thread for two spawn calls shows that the second found the first registered. Joining here
  // also ensures the task has ended before the counters are read.
  EXPECT_EQ(join(), 1u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(service.uploads().size(), 4u);
  EXPECT_EQ(service.requests("POST").size(), 4u);
  auto idle = drain_pending_uploads(SyncConfig{base_url, token, account_boundary::generation()}, "w1");
  ASSERT_TRUE(idle);
  // A pass over an empty queue succeeds and returns false.
  EXPECT_FALSE(*idle);
}

TEST_F(BackgroundDrainTest, AFileQueuedDuringADrainGoesWithTheSameTask) {
  std::atomic<bool> queued_late{false};
  service.set_script([&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
    // exchange() returns the old value, so just the first create queues the extra file. Otherwise
    // the create of late.png would queue it again, and the drain would never run dry.
    if (r.method == "POST" && !queued_late.exchange(true)) queue("late.png", "late");
    return std::nullopt;
  });
  queue("first.png", "first");
  spawn_upload_queue_drain(context());
  wait_until_drained();
  EXPECT_EQ(join(), 1u);
  EXPECT_EQ(posted_names(), (std::vector<std::string>{"first.png", "late.png"}));
  EXPECT_FALSE(path_exists(queue_file()));
  // The key is gone with the task: a later queuing starts a new one.
  queue("next.png", "next");
  spawn_upload_queue_drain(context());
  wait_until_drained();
  // join() counts every job since SetUp, so 2 means exactly one new task.
  EXPECT_EQ(join(), 2u);
  EXPECT_EQ(service.requests("POST").size(), 3u);
}

TEST_F(UploadDrainTest, AnAccountChangeDuringAPatchEndsTheDrainAndTheIntentIsUploadedAgainLater) {
  const std::string bytes = pattern_bytes(5 * 1048576, 9);
  queue("big.bin", bytes);
  queue("after.bin", "after");
  std::atomic<int> patches{0};
  service.set_script([&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
    // The file needs three PATCHes, so the second is stalled in mid-transfer with 2 MiB already
    // accepted. Its answer never comes, which leaves the account change to end the wait.
    if (r.method == "PATCH" && ++patches == 2) {
      FakeResponse stalled = answer(204);
      stalled.stall_before_headers = test::kForever;
      return stalled;
    }
    return std::nullopt;
  });
  std::thread transition([&] {
    // Waits until the stalled PATCH has arrived, for at most about 5 seconds, so that the
    // transition falls inside the transfer and not before it.
    for (int i = 0; i < 500 && patches < 2; ++i) std::this_thread::sleep_for(10ms);
    auto t = account_boundary::begin_transition();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = drain();
  // Joined before any ASSERT, because a failed one returns from the test and would destroy a
  // joinable thread, which terminates the process.
  transition.join();
  ASSERT_FALSE(r);
  // A generous bound on a wait that would otherwise have no end; it shows that the stalled request
  // was abandoned.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // No intent is lost: the requeue could not open a write either, so the sending file keeps both.
  auto left = lines(path_exists(sending_file()) ? sending_file() : queue_file());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(spool_count(), 2u);

  service.set_script(nullptr);
  ASSERT_TRUE(drain());
  EXPECT_FALSE(path_exists(queue_file()));
  EXPECT_FALSE(path_exists(sending_file()));
  std::size_t whole = 0;
  for (const auto& [id, up] : service.uploads()) whole += up.bytes == bytes;
  EXPECT_EQ(whole, 1u);
  // Two uploads for two files: the interrupted attempt leaves no extra upload behind when big.bin
  // is sent again.
  EXPECT_EQ(service.uploads().size(), 2u);
}

TEST_F(UploadDrainTest, TheTokenAppearsInNoLogEventOrQuarantineRecord) {
  // Captured at trace level, so even the most detailed messages are searched for the token.
  test::LogCapture media("media_sync", spdlog::level::trace);
  test::LogCapture http("zorv_lib::http", spdlog::level::trace);
  test::FakeHttpServer elsewhere;
  const std::string to_elsewhere = elsewhere.url("/steal");
  queue("redirect.png", "r");
  queue("refused.png", "rr");
  queue("echo.png", "rrr");
  service.set_script([&](const RecordedRequest& req, int) -> std::optional<FakeResponse> {
    const std::string name = test_support::decode_metadata(req.header("Upload-Metadata"))["filename"];
    // Following this redirect could carry the credentials to another server, so that server must
    // see no request at all.
    if (name == "redirect.png") return FakeResponse::redirect(307, to_elsewhere);
    if (name == "refused.png") return answer(400);
    // Sends the credentials back in the error body, so a message or record that quoted the body
    // would give the token away.
    if (name == "echo.png") return FakeResponse::text(422, req.header("Authorization"));
    return std::nullopt;
  });
  ASSERT_TRUE(drain());
  EXPECT_TRUE(elsewhere.requests().empty());
  std::string evidence = media.text() + http.text();
  for (const auto& e : events) evidence += e.dump();
  for (const auto& entry : fs::recursive_directory_iterator(root() / "activity")) {
    if (entry.is_regular_file()) evidence += test_support::read_bytes(entry.path());
  }
  EXPECT_EQ(events.size(), 3u);  // one "failed" each
  EXPECT_EQ(evidence.find(token), std::string::npos);
  // Guards the check above against passing on empty evidence: the create's failure was recorded,
  // and still without the token.
  EXPECT_NE(evidence.find("tus create HTTP 307 Temporary Redirect"), std::string::npos);
}

TEST_F(UploadDrainTest, ACrashAtAnyDurableStepLosesNoIntentAndRepeatsNoRecordedWork) {
  // Completions are logged to a file because the drain under test is killed, and anything it kept
  // in memory would be lost with it.
  const fs::path completions = root() / "completions.log";
  Services s = services();
  s.complete_queued_doc_add = [completions](std::string_view, std::string_view, const nlohmann::json&,
                                            std::string_view media_id, std::string_view) {
    // The temporary stream closes at the end of the statement, so the line is handed to the system
    // before the completion returns.
    std::ofstream(completions, std::ios::app) << media_id << "\n";
  };
  (void)install_services(std::move(s));
  // A file that does not exist gives an empty range and so a count of 0.
  auto completion_count = [&] {
    std::ifstream in(completions);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  // Matches creates by intent, not by file name, so a repeated create for the same queued file can
  // be told from a first one.
  auto posts_of = [&](const std::string& intent) {
    std::size_t n = 0;
    for (const auto& r : service.requests("POST")) n += r.header("x-zorv-upload-intent") == intent;
    return n;
  };
  // The contents differ from each other so that uploads can be compared by their bytes. a.png is 5
  // bytes over 2 MiB and so takes two PATCHes, which gives the sweep steps inside a transfer.
  const std::map<std::string, std::string> bytes = {
      {"a.png", pattern_bytes(2 * 1048576 + 5, 11)}, {"doc.pdf", "doc"}, {"c.png", "ccc"}};
  std::vector<PendingMediaUpload> queued;
  std::map<std::string, std::size_t> posts_before;  // intents whose media id survived the crash
  std::optional<std::size_t> completions_before;    // set when the completion was recorded done

  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root() / "activity");
    fs::remove(completions);
    service.reset();
    queue("a.png", bytes.at("a.png"));
    queue("doc.pdf", bytes.at("doc.pdf"), std::string("client:c1"),
          PendingMediaCompletion{"c1", nlohmann::json{{"op", "doc_add"}}, "summary"});
    queue("c.png", bytes.at("c.png"));
    // Kept as the reference for recovery: the payload file names identify the intents whichever
    // file they are in after the crash.
    queued = lines(queue_file());
  };
  sweep.operation = [&] {
    auto ctx = context();
    test::ok_or_throw(drain_upload_queue_with_context(ctx));
  };
  sweep.recover = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("crash before step " + std::to_string(at.step));
    std::vector<PendingMediaUpload> left = lines(queue_file());
    // A crash can leave intents in either file, so both are searched before one is taken as gone.
    for (auto& u : lines(sending_file())) left.push_back(u);
    posts_before.clear();
    completions_before.reset();
    for (const auto& q : queued) {
      auto it = std::find_if(left.begin(), left.end(),
                             [&](const auto& u) { return u.payload_file == q.payload_file; });
      if (it == left.end()) {
        // Only a finished drain lets go of its intents.
        EXPECT_FALSE(path_exists(spool() / q.payload_file)) << q.media_name;
        continue;
      }
      // Work is finished when the media id is recorded and any completion has been recorded too.
      // doc.pdf with a media id but an open completion is unfinished, so its payload must still be
      // there.
      const bool finished = it->uploaded_media_id && (!it->completion || it->completion_done);
      if (!finished) EXPECT_TRUE(path_exists(spool() / q.payload_file)) << q.media_name;
      if (it->uploaded_media_id) posts_before[*queued_upload_intent(q.payload_file)] = 0;
      if (it->completion_done) completions_before = completion_count();
    }
    // Counted before the second drain runs, so the check can show that it sent no further create
    // for an upload already recorded.
    for (auto& [intent, n] : posts_before) n = posts_of(intent);
    auto ctx = context();
    auto again = drain_upload_queue_with_context(ctx);
    EXPECT_TRUE(again) << own_text(again.error());
  };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("crash before step " + std::to_string(at.step));
    EXPECT_FALSE(path_exists(queue_file()));
    EXPECT_FALSE(path_exists(sending_file()));
    EXPECT_FALSE(path_exists(spool()));
    for (const auto& [intent, n] : posts_before) EXPECT_EQ(posts_of(intent), n) << intent;
    if (completions_before) EXPECT_EQ(completion_count(), *completions_before);
    // At least one, not exactly one: a crash after the completion ran but before it was recorded
    // makes the next drain run it again.
    EXPECT_GE(completion_count(), 1u);
    // Multisets keep duplicates, so a file uploaded twice fails the comparison just as a missing
    // one does.
    std::multiset<std::string> held, expected;
    for (const auto& [id, up] : service.uploads()) held.insert(up.bytes);
    for (const auto& [name, b] : bytes) expected.insert(b);
    EXPECT_EQ(held, expected);
  };
  // Keeps the test from passing on a sweep that found hardly any steps to crash at.
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
}

}  // namespace
}  // namespace zorv::media_sync
