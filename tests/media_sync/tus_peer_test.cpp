// Uploads against a real tus server (tests/peers/tus_media_peer.mjs: @tus/server 1.10.2 with
// @tus/file-store 1.5.1), and the wire forms checked against independent encoders: tus-js-client
// 4.3.1 for Upload-Metadata, node's crypto for the direct upload's intent id.

#include <fcntl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "media_sync/drain.hpp"
#include "media_sync/pull_apply.hpp"
#include "media_sync/queuing.hpp"
#include "media_sync/spool.hpp"
#include "media_sync/tus_upload.hpp"
#include "platform/process.hpp"
#include "registry/media_policy.hpp"
#include "registry/projects.hpp"
#include "support/crash_harness.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_peer.hpp"
#include "support/node_script.hpp"
#include "upload_fixture.hpp"

namespace zorv::media_sync {
namespace {

using test_support::own_text;
using test_support::pattern_bytes;

// Runs node and returns its standard output. With script text the arguments begin with -e and that
// text; with an empty args_script the first entry of args has to be the path of a script file. The
// input goes to the child's standard input. A missing node or a failed run records a test failure
// without throwing, so the caller may still get empty text, on which json::parse throws.
std::string run_node(const std::string& args_script, const std::vector<std::string>& args,
                     const std::string& input) {
  const std::string node = test::node_path();
  if (node.empty()) {
    ADD_FAILURE() << "node is not installed (scripts/setup)";
    return {};
  }
  std::vector<std::string> argv = args;
  if (!args_script.empty()) argv.insert(argv.begin(), {"-e", args_script});
  auto run = process::run(node, process::Options{.args = argv, .stdin_data = input});
  EXPECT_TRUE(run && run->ok()) << (run ? run->err : own_text(run.error()));
  return run ? run->out : std::string();
}

// A tus server in a node process held by peer_. Tests choose its behaviour in the constructor and
// afterwards look at it over HTTP only: the request log under /_peer/log and the stored files
// under /media/.
class TusPeer {
 public:
  // The settings are assigned to process.env ahead of import(), so that the module finds them
  // while it loads. dump() turns the token and the path into quoted literals, which keeps quotes
  // and backslashes in them from ending the JavaScript string. cut_patch is the number of the
  // PATCH whose connection is cut: 2 means the second, and 0 cuts none.
  explicit TusPeer(const std::string& token, int cut_patch = 0, bool resume_create = false)
      : peer_("process.env.PEER_TOKEN=" + nlohmann::json(token).dump() +
              ";process.env.PEER_CUT_PATCH='" + std::to_string(cut_patch) + "'" +
              ";process.env.PEER_RESUME_CREATE='" + (resume_create ? "1" : "0") + "';import(" +
              nlohmann::json(test::peer_file("tus_media_peer.mjs")).dump() + ")") {}
  const std::string& problem() const { return peer_.problem(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(peer_.port()); }
  // Fetched anew at each call, so counts taken before and after a step can differ. If the fetch
  // fails the log is an empty array, which the counts below read as zero.
  nlohmann::json log() const {
    auto r = http::Client().fetch(http::Request{.url = base() + "/_peer/log"});
    return r ? nlohmann::json::parse(r->body) : nlohmann::json::array();
  }
  std::size_t count(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& e : log()) n += e["method"] == method;
    return n;
  }
  std::size_t count(std::string_view method, int status) const {
    std::size_t n = 0;
    for (const auto& e : log()) n += e["method"] == method && e["status"] == status;
    return n;
  }
  // An answer other than 200 gives nullopt, so comparing the result with the expected bytes fails
  // both for a missing file and for a wrong one.
  std::optional<std::string> media(const std::string& token, const std::string& id) const {
    http::Request req{.url = base() + "/media/" + id};
    req.headers = {{"Authorization", "Bearer " + token, true}};
    auto r = http::Client().fetch(req);
    if (!r || r->status != 200) return std::nullopt;
    return r->body;
  }

 private:
  test::NodeScriptPeer peer_;
};

class TusPeerTest : public test_support::MediaSyncTest {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, so a machine without the installed peer
  // reports a skip and not a failure.
  void SetUp() override {
    MediaSyncTest::SetUp();
    if (test::peer_file("node_modules/@tus/server/package.json").empty()) {
      GTEST_SKIP() << "the tus peer is not installed (cd tests/peers && npm ci)";
    }
  }
  // Has to run before context() or queue(), which take the server address from base_url. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void use(const TusPeer& peer) {
    ASSERT_TRUE(peer.problem().empty()) << peer.problem();
    base_url = peer.base();
  }
  MediaSyncContext context() {
    auto ctx = MediaSyncContext::from_config(SyncConfig{base_url, token, account_boundary::generation()}, "w1");
    if (!ctx) throw ctx.error();
    return std::move(*ctx);
  }
  // Queues the bytes as a file of project p1 and returns the media id under which the server will
  // hold them. The queue appends, so the last journal line belongs to this call; its payload file
  // name yields the intent id, and the media id is "m-" with the first eight characters of that.
  // An intent starting with 6f9619ff gives m-6f9619ff.
  std::string queue(std::string_view name, std::string_view bytes) {
    const fs::path src = root() / "in" / std::string(name);
    test_support::write_bytes(src, bytes);
    auto ctx = context();
    EXPECT_TRUE(queue_upload(ctx, src, name, std::string("p1"), std::nullopt));
    const auto lines = read_uploads(upload_queue_paths(root(), "w1")->first).value();
    return "m-" + queued_upload_intent(lines.back().payload_file)->substr(0, 8);
  }
  std::string token = "peer-secret-1";
};

TEST_F(TusPeerTest, QueuedFilesReachATusServerWhole) {
  TusPeer peer(token);
  use(peer);
  const std::string big = pattern_bytes(5 * 1048576 + 3, 21);
  const std::string big_id = queue("big.bin", big);
  const std::string small_id = queue("small.png", "small");
  auto ctx = context();
  auto r = drain_upload_queue_with_context(ctx);
  ASSERT_TRUE(r) << own_text(r.error());
  EXPECT_TRUE(peer.media(token, big_id) == big);
  EXPECT_EQ(peer.media(token, small_id), "small");
  // The big file has 5 MiB and 3 bytes and goes in pieces of 2 MiB, 2 MiB and 1 MiB + 3 bytes; the
  // small one needs one more. No HEAD is expected, since nothing was interrupted.
  EXPECT_EQ(peer.count("PATCH"), 4u);
  EXPECT_EQ(peer.count("HEAD"), 0u);

  // The same bytes queued again: the service holds them whole and nothing is sent.
  const fs::path src = root() / "in" / "again.png";
  test_support::write_bytes(src, "small");
  // The direct upload has an intent id of its own, so the first call does send its five bytes, as
  // the fifth PATCH. The second call derives the same id from the same input, and the server
  // answers that it is complete.
  auto direct = upload_file_for_scope_with_context_and_intent(
      ctx, src, UploadInput{.file_name = "again.png", .mime = "image/png"});
  ASSERT_TRUE(direct && *direct);
  auto twice = upload_file_for_scope_with_context_and_intent(
      ctx, src, UploadInput{.file_name = "again.png", .mime = "image/png"});
  ASSERT_TRUE(twice && *twice);
  EXPECT_EQ(**twice, **direct);
  EXPECT_EQ(peer.count("PATCH"), 5u);
}

// What one device uploads another pulls whole, once: the same change again is placed from the
// cache without a request.
TEST_F(TusPeerTest, AnUploadedFileIsPulledBackByteEqualAndOnlyOnce) {
  TusPeer peer(token);
  use(peer);
  (void)registry::set_media_policy("p1", true);
  const std::string bytes = pattern_bytes(3 * 1048576 + 7, 5);
  const std::string id = queue("shot.bin", bytes);
  {
    auto ctx = context();
    auto r = drain_upload_queue_with_context(ctx);
    ASSERT_TRUE(r) << own_text(r.error());
  }
  const nlohmann::json payload{{"id", id}, {"filename", "shot.bin"}, {"status", "complete"},
                               {"scope", "p1"}, {"scope_owner_created_at", "c-p1"}};
  const SyncConfig config{base_url, token, account_boundary::generation()};
  http::Client client;
  // Reading the log is itself a GET, so only paths below /media/ are counted as downloads.
  auto media_gets = [&] {
    std::size_t n = 0;
    for (const auto& e : peer.log()) {
      n += e["method"] == "GET" && e["path"].get<std::string>().starts_with("/media/");
    }
    return n;
  };
  auto first = apply_media_change(config, client, "w1", id, "upsert", payload);
  ASSERT_TRUE(first) << own_text(first.error());
  EXPECT_TRUE(*first);
  const fs::path placed = registry::project_dir_path("p1") / "images" / "shot.bin";
  EXPECT_TRUE(test_support::read_bytes(placed) == bytes);
  EXPECT_EQ(media_gets(), 1u) << peer.log().dump();
  // The repeated change still has to report true, as the file is in place; only the unchanged
  // download count shows that the cache served it.
  auto again = apply_media_change(config, client, "w1", id, "upsert", payload);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(media_gets(), 1u);
}

// The connection of the second PATCH is cut after the server kept half its body: the client is
// told nothing, sends that PATCH not again by itself, and resumes from the server's offset.
TEST_F(TusPeerTest, AConnectionCutInsideAPatchResumesOnceFromTheServersOffset) {
  TusPeer peer(token, 2);
  use(peer);
  const std::string bytes = pattern_bytes(5 * 1048576, 22);
  const std::string id = queue("cut.bin", bytes);
  // Capturing from the warn level up also requires that the message about resuming is not logged
  // lower than that.
  test::LogCapture log("media_sync", spdlog::level::warn);
  auto ctx = context();
  auto r = drain_upload_queue_with_context(ctx);
  ASSERT_TRUE(r) << own_text(r.error());
  EXPECT_TRUE(peer.media(token, id) == bytes) << peer.log().dump();
  EXPECT_EQ(peer.count("HEAD"), 1u);
  // A client that sent the cut PATCH again from its old offset would meet a 409 here. None in the
  // log shows that it asked for the offset first.
  EXPECT_EQ(peer.count("PATCH", 409), 0u) << peer.log().dump();
  // The first piece ends at 2097152 and the server kept half of the second, another 1048576 bytes,
  // so the resume starts at 3145728. An offset of 2097152 would mean that the kept half is sent
  // twice.
  EXPECT_NE(log.text().find("media_sync: resuming cut.bin at byte 3145728 of 5242880"), std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find(token), std::string::npos);
  EXPECT_FALSE(fs::exists(*upload_quarantine_dir(root(), "w1")));
}

// A process killed in the middle of a PATCH the server took: the next drain's create meets the
// upload as the server holds it, the PATCH from 0 is refused with 409, and one HEAD and a
// resume from the server's offset finish it.
TEST_F(TusPeerTest, AKillDuringAPatchTheServerKeptIsResumedFromItsOffset) {
  TusPeer peer(token, 0, true);
  use(peer);
  const std::string bytes = pattern_bytes(5 * 1048576 + 3, 23);
  std::string id;
  test::CrashSweep sweep;
  // The id is assigned here, outside the interrupted operation, because recover and check need it
  // after the kill.
  sweep.setup = [&] { id = queue("kill.bin", bytes); };
  sweep.operation = [&] {
    auto ctx = context();
    test::ok_or_throw(drain_upload_queue_with_context(ctx));
  };
  // The second drain gets a new context and knows nothing of the killed one but what is on disk
  // and on the server.
  sweep.recover = [&](const test::CrashPoint&) {
    auto ctx = context();
    auto again = drain_upload_queue_with_context(ctx);
    EXPECT_TRUE(again) << own_text(again.error());
  };
  sweep.check = [&](const test::CrashPoint&) {
    EXPECT_TRUE(peer.media(token, id) == bytes) << peer.log().dump();
    // Exactly one conflict: the new drain starts at 0 while the server already holds bytes. The
    // single HEAD then supplies the offset, and the pieces after it are accepted.
    EXPECT_EQ(peer.count("PATCH", 409), 1u) << peer.log().dump();
    EXPECT_EQ(peer.count("HEAD"), 1u);
    EXPECT_FALSE(fs::exists(*upload_quarantine_dir(root(), "w1")));
    // The queue file is gone once its only entry has been delivered; were it still there, the next
    // drain would take up the same upload again.
    EXPECT_FALSE(fs::exists(upload_queue_paths(root(), "w1")->first));
  };
  EXPECT_TRUE(test::run_crash_at_point(sweep, "media_sync.patch_answered", 1));
}

TEST_F(TusPeerTest, AWrongTokenWaitsInTheQueue) {
  // The server expects a different token from the one in the fixture, so the create is refused
  // before any byte is sent.
  TusPeer peer("another-token");
  use(peer);
  queue("a.png", "aaa");
  auto ctx = context();
  auto r = drain_upload_queue_with_context(ctx);
  ASSERT_FALSE(r);
  // A 401 is not a terminal upload error, since the token may be renewed later. The drain reports
  // it and the entry stays in the queue, where a terminal error would not be worth another try.
  EXPECT_EQ(own_text(r.error()), "tus create HTTP 401 Unauthorized");
  EXPECT_EQ(read_uploads(upload_queue_paths(root(), "w1")->first).value().size(), 1u);
}

TEST(TusReference, MetadataBytesEqualThoseOfTusJsClient) {
  const std::string script = test::peer_file("tus_client_reference.mjs");
  if (script.empty() || test::peer_file("node_modules/tus-js-client/package.json").empty()) {
    GTEST_SKIP() << "tus-js-client is not installed (cd tests/peers && npm ci)";
  }
  struct Case {
    std::string name, type;
    std::optional<std::string> scope, owner;
  };
  // The rows cover what an encoder can get wrong: names beyond ASCII, commas and spaces, which
  // also separate the pairs of the header, blanks around scope and owner, a scope of blanks only
  // and an empty name.
  const std::vector<Case> cases = {
      {"a.png", "image/png", std::nullopt, std::nullopt},
      {"Ünïcödé, with spaces.jpg", "image/jpeg", "client:c1", "2026-01-01T00:00:00Z"},
      {"a,b c.mov", "video/quicktime", "  p1  ", " 2026-02-03T04:05:06.789+01:00 "},
      {"日本語の名前.pdf", "application/pdf", "talent:t\u00e9", "c"},
      {"emoji \xF0\x9F\x8E\xA8.webp", "image/webp", "   ", std::nullopt},
      {"", "application/octet-stream", std::nullopt, std::nullopt},
  };
  // The reference takes the keys in the order of the text.
  std::string listed = "[";
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    nlohmann::ordered_json meta = {{"filename", c.name}, {"filetype", c.type}};
    // The expected object repeats the rule of the tested function: blanks around the scope are
    // dropped, and a scope with nothing left adds neither of the two scope keys. The owner is
    // dereferenced only after that test, so each row with a real scope needs an owner.
    const std::string scope = c.scope ? std::string(text::trim(*c.scope)) : "";
    if (!scope.empty()) {
      meta["scope"] = scope;
      meta["scope_owner_created_at"] = std::string(text::trim(*c.owner));
    }
    // The array is joined by hand, and ours decides about the comma. The push below therefore has
    // to come after this line, or the first element would get a comma in front of it.
    listed += (ours.empty() ? "" : ",") + meta.dump();
    ours.push_back(upload_metadata(c.name, c.type, c.scope, c.owner, std::nullopt));
  }
  listed += "]";
  // The script is a file here, so it is passed as an argument and the script text stays empty.
  const auto reference = nlohmann::json::parse(run_node("", {script}, listed));
  ASSERT_EQ(reference.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ours[i], reference[i].get<std::string>()) << i;
}

class TusIntentReference : public test_support::UploadTest {};

TEST_F(TusIntentReference, NodeCryptoDerivesTheSameDirectIntentIds) {
  // A second, independent statement of how the id is built. Each text field is preceded by its
  // length as eight big-endian bytes, so that "ab" with "c" and "a" with "bc" do not hash alike.
  // An identity adds its own label and three fields between owner and name; the file's length and
  // bytes come last. The first 16 bytes of the SHA-256 become the id, with the version nibble set
  // to 5 and the two top bits of byte 8 set to 10. A change in field order or framing gives other
  // ids for the same files.
  const std::string script = R"JS(
    const crypto = require('crypto');
    const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
    const len = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; };
    const out = cases.map((c) => {
      const h = crypto.createHash('sha256');
      const field = (s) => { const b = Buffer.from(s, 'utf8'); h.update(len(b.length)); h.update(b); };
      const bytes = Buffer.from(c.bytes, 'base64');
      h.update('zorv-media-upload-intent-v1');
      field(c.workspace); field(c.scope); field(c.owner);
      if (c.identity) { h.update('workspace-server-identity-v1'); c.identity.forEach(field); }
      field(c.name); field(c.mime); h.update(len(bytes.length)); h.update(bytes);
      const d = h.digest().subarray(0, 16);
      d[6] = (d[6] & 0x0f) | 0x50; d[8] = (d[8] & 0x3f) | 0x80;
      const x = d.toString('hex');
      return [x.slice(0, 8), x.slice(8, 12), x.slice(12, 16), x.slice(16, 20), x.slice(20)].join('-');
    });
    process.stdout.write(JSON.stringify(out));
  )JS";
  struct Case {
    std::string bytes, name, mime;
    std::optional<std::string> scope, owner;
    bool identity = false;
  };
  // The rows take in a file one byte longer than 2 MiB, a scope with blanks around it, an owner
  // with a trailing blank and a workspace upload with an identity.
  const std::vector<Case> cases = {
      {"abc", "a.png", "image/png"},
      {pattern_bytes(2 * 1048576 + 1, 3), "big.bin", "application/octet-stream", "p1", "c-p1"},
      {"x", "Ünï, c.jpg", "image/jpeg", "  client:c1 ", "2026-01-01T00:00:00Z "},
      {"w", "logo.png", "image/png", "w1", "ignored", true},
  };
  const workspace_binding::WorkspaceMediaIdentity identity{service.base(), "2025-01-01T00:00:00Z",
                                                           "6f9619ff-8b86-4011-b42d-00c04fc964ff"};
  nlohmann::json input = nlohmann::json::array();
  std::vector<std::string> ours;
  auto ctx = context();
  for (const Case& c : cases) {
    UploadInput in{.file_name = c.name, .mime = c.mime, .scope = c.scope, .scope_owner_created_at = c.owner};
    if (c.identity) in.identity = identity;
    // With an identity the owner is its creation time, so the "ignored" of the last row must not
    // reach the hash on either side.
    const std::optional<std::string> owner =
        c.identity ? std::optional<std::string>(identity.canonical_created_at) : c.owner;
    const fs::path p = root() / "intent.bin";
    test_support::write_bytes(p, c.bytes);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    UploadFile file{Fd(fd)};
    auto s = stable_upload_intent(ctx, file, c.bytes.size(), in, owner);
    ASSERT_TRUE(s) << own_text(s.error());
    ours.push_back(s->intent_id);
    // The scope is trimmed as in the tested code, while the owner goes in as it stands, trailing
    // blank included. The bytes travel as base64 because a JSON string has to be valid UTF-8 and
    // pattern bytes need not be.
    nlohmann::json row = {{"workspace", "w1"},
                          {"scope", c.scope ? std::string(text::trim(*c.scope)) : ""},
                          {"owner", owner.value_or("")},
                          {"name", c.name},
                          {"mime", c.mime},
                          {"bytes", hash::base64_encode(c.bytes)}};
    if (c.identity) {
      row["identity"] = {identity.server_url, identity.canonical_created_at, identity.storage_incarnation};
    }
    input.push_back(row);
  }
  const auto reference = nlohmann::json::parse(run_node(script, {}, input.dump()));
  ASSERT_EQ(reference.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ours[i], reference[i].get<std::string>()) << i;
}

}  // namespace
}  // namespace zorv::media_sync
