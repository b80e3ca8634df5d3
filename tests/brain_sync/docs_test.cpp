// Brain documents in sync: media names, queued operations and their completion after the upload,
// the still-queued test over both outbox files, media-id records and installing a version, the
// download of a received document from a fake media service, and the delivery from the cache.
#include "brain_sync/docs.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brain_sync/state.hpp"
#include "brain_sync_fixture.hpp"
#include "json/json.hpp"
#include "media_sync/context.hpp"
#include "media_sync/queue.hpp"
#include "media_sync/services.hpp"
#include "net/http.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"
#include "support/signed_in.hpp"
#include "sync/config.hpp"
#include "sync/outbox.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;
using test::FakeResponse;
using test_support::BrainSyncTest;
using test_support::brain_registry;
using test_support::slurp;
using test_support::spit;

// The media name splits at the first "--" after the entity id, so a document name may hold "--"
// itself: "braindoc--c1--a--b.pdf" gives "c1" and "a--b.pdf". An empty id, an empty document name
// or another prefix gives nullopt.
TEST(BrainDocMediaName, ParsesOnlyNamesWithBothParts) {
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"braindoc--c1--brief.pdf", std::pair<std::string, std::string>{"c1", "brief.pdf"}},
      {"braindoc--c1--a--b.pdf", std::pair<std::string, std::string>{"c1", "a--b.pdf"}},
      {"braindoc----brief.pdf", std::nullopt},
      {"braindoc--c1--", std::nullopt},
      {"braindoc--c1", std::nullopt},
      {"braindoc-x", std::nullopt},
      {"braindoc--", std::nullopt},
      {"photo--c1--brief.pdf", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_brain_doc_media_name(c.name), c.want) << c.name;
  // A round trip through both functions: building the name and parsing it must give back the same
  // pair even when the document name contains the separator.
  EXPECT_EQ(parse_brain_doc_media_name(brain_doc_media_name("c1", "x--y.pdf")),
            (std::pair<std::string, std::string>{"c1", "x--y.pdf"}));
}

// Builds the JSON form of a valid document add that has no media id yet. Each call makes a new
// operation, so tests that need the same op id twice must keep the returned value.
nlohmann::json stable_doc_add(std::optional<std::string> name = "brief.pdf") {
  BrainOp op = BrainOp::make(kDocAdd);
  op.doc_name = std::move(name);
  op.doc_type = "brief";
  return json::to_value(op);
}

TEST(StableDocAdd, RefusesEverythingButADocAddOfASafeName) {
  // Each refused value departs from the valid operation in one respect, except the last one, which
  // has a kind and nothing else an operation needs.
  nlohmann::json not_uuid = stable_doc_add();
  not_uuid["op_id"] = "op-1";
  nlohmann::json remove = stable_doc_add();
  remove["kind"] = "doc_remove";
  const std::vector<std::pair<const char*, nlohmann::json>> refused = {
      {"op id not a UUID", not_uuid},  {"doc_remove", remove},
      {"empty name", stable_doc_add("")},   {"..", stable_doc_add("..")},
      {"a/b", stable_doc_add("a/b")},       {"no name", stable_doc_add(std::nullopt)},
      {"side file", stable_doc_add(".doc-meta.json")}, {"not an op", nlohmann::json{{"kind", "doc_add"}}},
  };
  for (const auto& [name, op] : refused) {
    auto r = decode_stable_doc_add("c1", op);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), kInvalidStableOp) << name;
  }
  // The unchanged operation must pass both checks. Without this, a decoder that refused everything
  // would satisfy the loop above.
  EXPECT_TRUE(decode_stable_doc_add("c1", stable_doc_add()));
  EXPECT_TRUE(validate_queued_doc_add("c1", stable_doc_add()));
  // An operation waiting for its upload must not carry a media id, because the id is known only
  // once the upload has finished. The queue check reports this with its own message.
  nlohmann::json with_id = stable_doc_add();
  with_id["media_id"] = "m-1";
  EXPECT_EQ(validate_queued_doc_add("c1", with_id).error().message(), kStableOpHasMediaId);
  // A bad entity id keeps the error of the path-segment check instead of being folded into the
  // general invalid-operation message.
  EXPECT_EQ(decode_stable_doc_add("../c1", stable_doc_add()).error().message(),
            fsutil::safe_segment("../c1").error().message());
}

class DocsTest : public BrainSyncTest {
 protected:
  fs::path docs() const { return docs_dir_in(root(), "c1"); }
  // Reads the brain operations back out of the outbox, in outbox order. Changes of other entity
  // types, without a payload or with one that does not decode are left out, so a size check on the
  // result counts decodable operations only.
  std::vector<BrainOp> queued() const {
    std::vector<BrainOp> out;
    for (const sync::OutboxChange& c : outbox())
      if (c.entity_type == kBrainOpEntity && c.payload)
        if (auto op = json::from_value<BrainOp>(*c.payload)) out.push_back(*op);
    return out;
  }
};

// Completion has two durable effects, the outbox entry and the applied mark. The test repeats a
// finished completion, then resumes one that stopped between the two, and expects one entry per
// operation in both cases.
TEST_F(DocsTest, ACompletionQueuesTheOperationOnceAndMarksItApplied) {
  const nlohmann::json op = stable_doc_add();
  const std::string op_id = op["op_id"];
  ASSERT_TRUE(complete_queued_doc_add("c1", "w1", op, "m-1", "Brain document brief.pdf added"));
  // The repeat must answer success, since a caller that retries cannot tell that the first attempt
  // got through, yet it must not add a second entry.
  ASSERT_TRUE(complete_queued_doc_add("c1", "w1", op, "m-1", "Brain document brief.pdf added"));
  const auto sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].media_id, "m-1");
  EXPECT_EQ(outbox()[0].summary, "Brain document brief.pdf added");
  EXPECT_TRUE(already_applied(state("c1"), op_id));

  // The operation in the outbox but not marked (a crash between the two): marked, not sent again.
  const nlohmann::json crashed = stable_doc_add("deck.pdf");
  // Enqueues the completed operation directly, which leaves the applied mark unset. The outbox
  // then holds two operations, and the completion that follows must find this one and leave the
  // count at two.
  BrainOp completed = json::from_value<BrainOp>(crashed).value();
  completed.media_id = "m-2";
  ASSERT_TRUE(sync::try_enqueue("w1", kBrainOpEntity, "c1", "upsert", json::to_value(completed), "s"));
  ASSERT_TRUE(complete_queued_doc_add("c1", "w1", crashed, "m-2", "s"));
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_TRUE(already_applied(state("c1"), completed.op_id));

  // An operation that already carries "m-1" cannot be completed with "m-9", an empty id is
  // refused, and workspace "w2" does not own "c1". None of the three may reach the outbox, so the
  // count below stays at two.
  nlohmann::json carried = stable_doc_add();
  carried["media_id"] = "m-1";
  EXPECT_EQ(complete_queued_doc_add("c1", "w1", carried, "m-9", "s").error().message(), kMediaIdChanged);
  EXPECT_EQ(complete_queued_doc_add("c1", "w1", stable_doc_add(), "", "s").error().message(), kEmptyMediaId);
  EXPECT_EQ(complete_queued_doc_add("c1", "w2", stable_doc_add(), "m-1", "s").error().message(),
            kQueuedOwnerMoved);
  EXPECT_EQ(queued().size(), 2u);
}

// If the operation cannot be queued it must not be marked as applied either: a mark without an
// outbox entry would make a later retry skip a change that was never sent.
TEST_F(DocsTest, WithoutSyncACompletionFailsAndMarksNothing) {
  test::sign_out_of_sync();
  const nlohmann::json op = stable_doc_add();
  auto r = complete_queued_doc_add("c1", "w1", op, "m-1", "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kDocSyncUnavailable);
  EXPECT_FALSE(already_applied(state("c1"), op["op_id"].get<std::string>()));
}

TEST_F(DocsTest, TheStillQueuedTestReadsBothOutboxFilesAndSkipsBrokenLines) {
  BrainOp op = json::from_value<BrainOp>(stable_doc_add()).value();
  op.media_id = "m-1";
  // Same op id, different media id. It shows that the match covers the whole payload and not just
  // the op id.
  BrainOp other_id = op;
  other_id.media_id = "m-2";
  // Writes one outbox line by hand, so that the workspace, the entity and the operation can be
  // varied one at a time.
  const auto line = [](const std::string& ws, const std::string& entity, const BrainOp& o) {
    nlohmann::json c = {{"workspace_id", ws}, {"entity_type", "brain_op"}, {"entity_id", entity},
                        {"op", "upsert"}, {"payload", json::to_value(o)}};
    return c.dump();
  };
  const fs::path outbox_file = root() / "activity/w1.outbox.jsonl";
  const fs::path sending = root() / "activity/w1.outbox.sending";
  // With neither outbox file present the answer is a plain false, not an error.
  EXPECT_FALSE(brain_op_is_still_queued(root(), "w1", "c1", op).value());
  // After a broken line and a blank one come three near misses, differing from the wanted change
  // in the media id, the workspace and the entity. None may count as a match, and the broken line
  // must not end the scan with an error.
  spit(outbox_file, "{broken\n   \n" + line("w1", "c1", other_id) + "\n" + line("w2", "c1", op) +
                        "\n" + line("w1", "c2", op) + "\n");
  EXPECT_FALSE(brain_op_is_still_queued(root(), "w1", "c1", op).value());
  // The match now sits only in the file being sent, behind an unreadable line and with CRLF
  // endings. Overlooking this file would report an operation as gone while its push is still under
  // way.
  spit(sending, "not json at all\r\n" + line("w1", "c1", op) + "\r\n");
  EXPECT_TRUE(brain_op_is_still_queued(root(), "w1", "c1", op).value());
  // Removed so that the next positive answer can come only from the outbox file.
  fs::remove(sending);
  // Escaped characters still compare as the same payload.
  std::string escaped = line("w1", "c1", op);
  const std::size_t at = escaped.find(op.op_id);
  escaped.replace(at, 1, fmt::format("\\u{:04x}", static_cast<int>(op.op_id[0])));
  spit(outbox_file, escaped + "\n");
  EXPECT_TRUE(brain_op_is_still_queued(root(), "w1", "c1", op).value());
}

// Python computes the expected hashes independently. Bytes that are not valid UTF-8 are replaced
// before hashing, so the two bad bytes in the last name become two replacement characters.
TEST_F(DocsTest, MediaIdRecordsAreNamedByTheHashOfTheFileName) {
  const std::string script =
      "import hashlib,sys\n"
      "for n in sys.stdin.buffer.read().split(b'\\0'):\n"
      "  print(hashlib.sha256(n.decode('utf-8','replace').encode('utf-8')).hexdigest())";
  const std::vector<std::string> names = {"brief.pdf", "Årsrapport 2026.pdf", "bad\xff\xfe.pdf"};
  std::string input;
  // A NUL byte separates the names because a file name cannot contain one. It goes between names
  // and not after the last, so the script does not hash an extra empty name.
  for (const std::string& n : names) input += (input.empty() ? "" : std::string(1, '\0')) + n;
  const std::string hexes = test::python_oracle(script, input);
  // The script prints one hash per line in the order of the names, so the loop walks the output
  // line by line alongside them.
  std::size_t start = 0;
  for (const std::string& n : names) {
    const std::size_t end = hexes.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(doc_media_id_path(docs() / n).value(), docs() / ".media-ids" / hexes.substr(start, end - start)) << n;
    start = end + 1;
  }
  // The record lives beside the document, so a path without a parent directory or without a usable
  // last component has no place for one and gives an error.
  EXPECT_EQ(doc_media_id_path("brief.pdf").error().message(), "brain document has no parent directory");
  EXPECT_EQ(doc_media_id_path(docs() / "..").error().message(), "brain document has no filename");
}

// The steps build on each other: the document and its record left by one install are the starting
// state of the next.
TEST_F(DocsTest, InstallingAVersionCopiesFirstAndRecordsItsIdExactly) {
  const fs::path source = root() / "cache/braindoc--c1--brief.pdf";
  const fs::path dest = docs() / "brief.pdf";
  spit(source, "version two");
  // Empty media id: a non-empty document stays, an empty one is replaced.
  spit(dest, "version one");
  ASSERT_TRUE(install_doc_version(source, dest, ""));
  EXPECT_EQ(slurp(dest), "version one");
  spit(dest, "");
  // Without a media id there is nothing to compare versions by, so only an empty document counts
  // as needing the copy, and no record is written for it.
  ASSERT_TRUE(install_doc_version(source, dest, ""));
  EXPECT_EQ(slurp(dest), "version two");
  EXPECT_FALSE(fs::exists(docs() / ".media-ids"));

  // The bytes already equal the source here, but without a record the version is unknown. The
  // install has to leave the record behind for later comparisons.
  ASSERT_TRUE(install_doc_version(source, dest, "m-2"));
  EXPECT_EQ(slurp(doc_media_id_path(dest).value()), "m-2");
  EXPECT_TRUE(doc_matches_media_id(dest, "m-2"));
  EXPECT_FALSE(doc_matches_media_id(dest, "m-2 "));
  spit(doc_media_id_path(dest).value(), "m-2\n");
  EXPECT_FALSE(doc_matches_media_id(dest, "m-2")) << "compared exactly, untrimmed";
  // Puts the exact record back, so that the next install sees a matching version.
  spit(doc_media_id_path(dest).value(), "m-2");
  // Already that version: nothing copied.
  spit(source, "other bytes");
  ASSERT_TRUE(install_doc_version(source, dest, "m-2"));
  EXPECT_EQ(slurp(dest), "version two");
  // A zero-length document never matches, even with its record.
  spit(dest, "");
  EXPECT_FALSE(doc_matches_media_id(dest, "m-2"));
  // The record still says "m-2", but the empty document makes the match fail, so the install
  // copies again. This is how a document cut to nothing is repaired.
  ASSERT_TRUE(install_doc_version(source, dest, "m-2"));
  EXPECT_EQ(slurp(dest), "other bytes");
  EXPECT_FALSE(doc_matches_media_id(docs() / "missing.pdf", "m-2"));
}

TEST_F(DocsTest, DeliveryFromTheCacheInstallsOnlyBrainDocumentsOfTheWorkspace) {
  const fs::path cached = root() / "cache/file";
  spit(cached, "doc bytes");
  // A side file already exists, so a delivery that treated its name as a document's would visibly
  // overwrite it.
  spit(docs() / ".doc-meta.json", "{\"a.pdf\": \"brief\"}");
  const std::string meta = slurp(docs() / ".doc-meta.json");
  // Names that are no brain document, lack a document part, address the side files or climb out of
  // the entity's directory are skipped. The call still succeeds, so such a file does not stop the
  // delivery of others.
  for (const char* name : {"photo.jpg", "braindoc--c1", "braindoc--c1--.doc-meta.json",
                           "braindoc--c1--.media-ids", "braindoc--..--x.pdf"})
    ASSERT_TRUE(deliver_brain_doc_from_cache_already_locked(cached, name, "w1", "m-1")) << name;
  // The name is valid, but "c1" belongs to "w1", so a delivery for "w2" installs nothing. The same
  // call with the owning workspace then succeeds.
  ASSERT_TRUE(deliver_brain_doc_from_cache_already_locked(cached, "braindoc--c1--a.pdf", "w2", "m-1"));
  EXPECT_EQ(slurp(docs() / ".doc-meta.json"), meta);
  EXPECT_FALSE(fs::exists(docs() / "a.pdf"));
  EXPECT_FALSE(fs::exists(docs() / ".media-ids"));
  ASSERT_TRUE(deliver_brain_doc_from_cache_already_locked(cached, "braindoc--c1--a.pdf", "w1", "m-1"));
  EXPECT_EQ(slurp(docs() / "a.pdf"), "doc bytes");
  EXPECT_TRUE(doc_matches_media_id(docs() / "a.pdf", "m-1"));
}

TEST_F(DocsTest, AReceivedDocAddRecordsItsTypeOnce) {
  BrainOp op = BrainOp::make(kDocAdd);
  op.doc_name = "a.pdf";
  op.doc_type = "brief";
  ASSERT_TRUE(persist_doc_add_metadata_in(root(), "c1", op));
  // An unchanged modification time shows that the second call did not rewrite the file, which a
  // comparison of contents could not reveal.
  const auto first = fs::last_write_time(docs() / ".doc-meta.json");
  ASSERT_TRUE(persist_doc_add_metadata_in(root(), "c1", op));
  EXPECT_EQ(fs::last_write_time(docs() / ".doc-meta.json"), first);
  EXPECT_EQ(load_json_map<std::string>(docs() / ".doc-meta.json"),
            (JsonMap<std::string>{{"a.pdf", "brief"}}));
  // A side file that cannot be parsed makes the call fail, since the types already recorded in it
  // cannot be merged with the new one.
  spit(docs() / ".doc-meta.json", "{not json");
  EXPECT_FALSE(persist_doc_add_metadata_in(root(), "c1", op));
}

// Starting a document add with media sync's services as the application fills them (the session,
// the brain's check) and no runtime for the drain: the upload waits in the queue with the
// operation as its completion. Every stop is silent.
TEST_F(DocsTest, AStartedAddQueuesTheUploadWithItsOperationAndStopsSilentlyOtherwise) {
  workspace::install_settings_services();
  ASSERT_TRUE(workspace::update_settings([](types::Settings& st) { st.active_org_id = "w1"; }));
  media_sync::Services services;
  // Hands sync's session over in media sync's own type. Without a session it returns nullopt.
  services.config = []() -> std::optional<media_sync::SyncConfig> {
    auto c = sync::config();
    if (!c) return std::nullopt;
    return media_sync::SyncConfig{c->base_url, c->token, c->account_generation};
  };
  // This callback has no result to return, so a refusal from the brain's check travels as a thrown
  // error.
  services.validate_queued_doc_add = [](std::string_view entity, const nlohmann::json& op) {
    if (auto ok = validate_queued_doc_add(entity, op); !ok) throw ok.error();
  };
  // The services are shared state outside the test. Installing the new ones returns the previous
  // set, which the destructor puts back even when an ASSERT leaves the test early.
  struct Restore {
    media_sync::Services previous;
    ~Restore() { (void)media_sync::install_services(std::move(previous)); }
  } restore{media_sync::install_services(std::move(services))};

  spit(docs() / "brief.pdf", "pdf bytes");
  spawn_doc_add("c1", "brief.pdf", "brief");
  const fs::path queue = media_sync::upload_queue_paths(root(), "w1").value().first;
  const auto uploads = media_sync::read_uploads(queue).value();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].media_name, "braindoc--c1--brief.pdf");
  EXPECT_EQ(uploads[0].scope, "client:c1");
  EXPECT_EQ(uploads[0].scope_owner_created_at, "c-c1");
  ASSERT_TRUE(uploads[0].completion);
  EXPECT_EQ(uploads[0].completion->entity_id, "c1");
  EXPECT_EQ(uploads[0].completion->summary, "Brain document brief.pdf added");
  const BrainOp op = decode_stable_doc_add("c1", uploads[0].completion->op).value();
  EXPECT_EQ(op.doc_type, "brief");
  // The stored operation has no media id yet; the completion fills it in once the upload has one.
  EXPECT_FALSE(op.media_id);
  EXPECT_TRUE(op.actor && !op.actor->empty());

  // An entity of a workspace that is not the active one, one of none, an unknown one: nothing.
  spit(docs_dir_in(root(), "t1") / "x.pdf", "x");
  spawn_doc_add("c-none", "x.pdf", std::nullopt);
  spawn_doc_add("nobody", "x.pdf", std::nullopt);
  spawn_doc_add("dup", "x.pdf", std::nullopt);
  // The single upload is the one started above, so none of the three calls added to the queue.
  EXPECT_EQ(media_sync::read_uploads(queue).value().size(), 1u);
  EXPECT_FALSE(fs::exists(media_sync::upload_queue_paths(root(), "w2").value().first));
}

// ensure_doc_bytes against a media service on 127.0.0.1 serving GET /media/<id>.
class EnsureDocBytesTest : public DocsTest {
 protected:
  void SetUp() override {
    DocsTest::SetUp();
    // The hook runs before the answer is returned, so a test can change the state while a request
    // is in flight. The answer is read at each request, so it can be swapped between calls.
    server_.set_fallback([this](const test::RecordedRequest& r) {
      if (on_request) on_request(r);
      return answer;
    });
  }
  media_sync::MediaSyncContext context() {
    auto ctx = media_sync::MediaSyncContext::from_config(
        media_sync::SyncConfig{server_.url(""), "tok", account_boundary::generation()}, "w1");
    EXPECT_TRUE(ctx) << ctx.error().message();
    return std::move(*ctx);
  }
  // The defaults describe the document most tests use. Passing an empty media id sets the field to
  // an empty string, which is not the same as leaving it out.
  BrainOp doc_add(std::string name = "brief.pdf", std::string media_id = "m-1") const {
    BrainOp op = BrainOp::make(kDocAdd);
    op.doc_name = std::move(name);
    op.media_id = std::move(media_id);
    return op;
  }
  std::size_t gets() const { return server_.requests().size(); }

  FakeResponse answer = FakeResponse::text(200, "downloaded bytes");
  std::function<void(const test::RecordedRequest&)> on_request;
  test::FakeHttpServer server_;
  http::Client client_;
};

TEST_F(EnsureDocBytesTest, AnInstalledVersionOrACacheHitNeedsNoRequest) {
  auto ctx = context();
  // Content and a matching record together make the document count as installed, so the cache and
  // the service are not consulted.
  spit(docs() / "brief.pdf", "installed");
  spit(doc_media_id_path(docs() / "brief.pdf").value(), "m-1");
  EXPECT_TRUE(ensure_doc_bytes(ctx, client_, "c1", doc_add()).value());
  EXPECT_EQ(gets(), 0u);

  // The cached file needs its own record beside it, which proves that the cached bytes belong to
  // "m-2".
  const fs::path cached = ctx.media_cache_dir() / "braindoc--c1--deck.pdf";
  spit(cached, "from the cache");
  spit(doc_media_id_path(cached).value(), "m-2");
  EXPECT_TRUE(ensure_doc_bytes(ctx, client_, "c1", doc_add("deck.pdf", "m-2")).value());
  EXPECT_EQ(gets(), 0u);
  EXPECT_EQ(slurp(docs() / "deck.pdf"), "from the cache");
  EXPECT_TRUE(doc_matches_media_id(docs() / "deck.pdf", "m-2"));
  // Nothing to fetch: no media id, or a name that is not a document's.
  EXPECT_TRUE(ensure_doc_bytes(ctx, client_, "c1", doc_add("x.pdf", "")).value());
  EXPECT_TRUE(ensure_doc_bytes(ctx, client_, "c1", doc_add(".doc-meta.json", "m-3")).value());
  EXPECT_EQ(gets(), 0u);
  EXPECT_FALSE(fs::exists(docs() / ".doc-meta.json"));
}

TEST_F(EnsureDocBytesTest, ADownloadLandsInTheCacheAndThenInTheDocuments) {
  auto ctx = context();
  EXPECT_TRUE(ensure_doc_bytes(ctx, client_, "c1", doc_add()).value());
  ASSERT_EQ(gets(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/media/m-1");
  EXPECT_EQ(slurp(docs() / "brief.pdf"), "downloaded bytes");
  // The version is recorded in both places: the document's record avoids a new install, and the
  // cache's record lets a later call do without the request.
  EXPECT_TRUE(doc_matches_media_id(docs() / "brief.pdf", "m-1"));
  EXPECT_TRUE(doc_matches_media_id(ctx.media_cache_dir() / "braindoc--c1--brief.pdf", "m-1"));
}

TEST_F(EnsureDocBytesTest, ADefinitiveRefusalRejectsTheOperationWithoutItsSecrets) {
  auto ctx = context();
  answer = FakeResponse::text(410, "gone");
  test::LogCapture log(std::string(kBrainSyncLogTarget), spdlog::level::err);
  // The call itself succeeds and its value is false, meaning that this operation is rejected and
  // the pull may go on. The 503 below is an error result instead, so the operation can be tried
  // again.
  EXPECT_FALSE(ensure_doc_bytes(ctx, client_, "c1", doc_add()).value());
  EXPECT_FALSE(fs::exists(docs() / "brief.pdf"));
  const std::string text = log.text();
  EXPECT_NE(text.find(std::string(kDocRejected) + ": entity c1, document brief.pdf, media m-1"),
            std::string::npos)
      << text;
  // The session token is "tok", so the log must contain neither it nor the query part of the
  // request.
  EXPECT_EQ(text.find("tok"), std::string::npos);
  EXPECT_EQ(text.find("workspace_id="), std::string::npos);
  // Other failures stop the pull.
  answer = FakeResponse::text(503, "busy");
  EXPECT_FALSE(ensure_doc_bytes(ctx, client_, "c1", doc_add()));
}

TEST_F(EnsureDocBytesTest, AnOwnerThatMovesBeforeOrDuringTheDownloadFails) {
  auto ctx = context();
  // Moves the owner while the GET is being answered. The check before the request has passed by
  // then, so only a second check after the download can notice the move.
  on_request = [](const test::RecordedRequest&) {
    types::Registry moved = brain_registry();
    moved.clients[0].org_id = "w2";
    registry::save_registry_unchecked(moved);
  };
  auto during = ensure_doc_bytes(ctx, client_, "c1", doc_add());
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message(), kDocOwnerMovedDuringDownload);
  EXPECT_FALSE(fs::exists(docs() / "brief.pdf"));
  // The downloaded bytes must not stay in the cache either, where a later delivery could pick them
  // up.
  EXPECT_FALSE(fs::exists(ctx.media_cache_dir() / "braindoc--c1--brief.pdf"));
  // The registry still names "w2" as the owner, so this call is refused before any request and the
  // count stays at one.
  auto before = ensure_doc_bytes(ctx, client_, "c1", doc_add());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), kDocOwnerMoved);
  EXPECT_EQ(gets(), 1u);
}

}  // namespace
}  // namespace zorv::brain_sync
