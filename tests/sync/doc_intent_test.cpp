// Project document intents: the write-ahead record of a board, comment or shot-list save, its
// commit check against the document on disk, publication to the workspace outbox, and the
// recovery pass over every project.
#include "sync/doc_intent.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/hash.hpp"
#include "json/json.hpp"
#include "platform/process.hpp"
#include "registry/comments.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "shotlist/store.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "support/crash_harness.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_peer.hpp"
#include "support/python_oracle.hpp"
#include "support/signed_in.hpp"
#include "support/sync_services.hpp"
#include "workspace/paths.hpp"

namespace zorv::sync_doc_intent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kDocA = "{\n  \"b\": [1, 2],\n  \"a\": \"first\"\n}";
constexpr std::string_view kDocB = "{\n  \"a\": \"second\",\n  \"z\": {\"y\": null, \"x\": 1.5}\n}";

std::string sha(std::string_view bytes) { return hash::sha256_hex(bytes); }

// One intent record as its compact text, with the payload given as JSON text.
std::string record(std::string_view org, std::string_view project, std::string_view kind,
                   std::string_view digest, std::string_view payload) {
  return "{\"org_id\":\"" + std::string(org) + "\",\"project_id\":\"" + std::string(project) +
         "\",\"kind\":\"" + std::string(kind) + "\",\"disk_sha256\":\"" + std::string(digest) +
         "\",\"payload\":" + std::string(payload) + "}";
}

class DocIntentTest : public test::SignedInTest {
 protected:
  DocIntentTest() {
    reg.orgs.push_back(types::Org{"w1", "Studio", "2026-01-01T00:00:00+00:00", std::nullopt});
    reg.orgs.push_back(types::Org{"w2", "Other", "2026-01-01T00:00:00+00:00", std::nullopt});
    for (const char* id : {"p1", "p2", "p0"}) {
      types::Project p;
      p.id = id;
      p.title = std::string("Film ") + id;
      p.status = "Active";
      p.created_at = "2026-01-03T00:00:00+00:00";
      if (std::string_view(id) != "p0") p.org_id = "w1";
      reg.projects.push_back(p);
    }
    registry::save_registry_unchecked(reg);
    (void)workspace::projects_dir();
  }
  void set_owner(std::string_view project, std::optional<std::string> org) {
    for (types::Project& p : reg.projects)
      if (p.id == project) p.org_id = std::move(org);
    registry::save_registry_unchecked(reg);
  }
  fs::path document(std::string_view kind, std::string_view project = "p1") const {
    return paths(project, kind).document;
  }
  fs::path intent_file(std::string_view kind, std::string_view project = "p1") const {
    return paths(project, kind).intents;
  }
  fs::path outbox(std::string_view org = "w1") const {
    return root() / "activity" / (std::string(org) + ".outbox.jsonl");
  }
  // Read by the store's own reader: a line may carry a document of a megabyte, which nlohmann's
  // reader took a second over in the sanitized build.
  std::vector<Json> queued(std::string_view org = "w1") const {
    std::vector<Json> out;
    std::istringstream in(test::slurp(outbox(org)));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse_value(line).value());
    return out;
  }
  std::vector<Intent> stored_intents(std::string_view kind, std::string_view project = "p1") const {
    if (!fs::exists(intent_file(kind, project))) return {};
    return json::from_text_or_throw<std::vector<Intent>>(test::slurp(intent_file(kind, project)));
  }
  static std::uint64_t generation() { return account_boundary::generation(); }

  test::ScopedSyncServices services;
  types::Registry reg;
};

TEST_F(DocIntentTest, PathsNameTheKindsDocumentAndRefuseOtherKinds) {
  const fs::path dir = workspace::project_dir_path("p1");
  for (auto [kind, file] : {std::pair{"board", "board.json"}, {"comments", "comments.json"},
                            {"shotlists", "shotlists.json"}}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(paths("p1", kind).document, dir / file);
    EXPECT_EQ(paths("p1", kind).intents, dir / (std::string(".sync-intent-") + kind + ".json"));
  }
  const std::vector<std::pair<std::string, std::function<void(std::string_view)>>> ops = {
      {"paths", [](std::string_view k) { (void)paths("p1", k); }},
      {"committed_intents", [](std::string_view k) { (void)committed_intents("p1", k); }},
      {"has_pending", [](std::string_view k) { (void)has_pending("w1", k, "p1"); }},
      {"write_intents", [](std::string_view k) { write_intents("p1", k, {}); }},
      {"persist", [](std::string_view k) { persist("p1", k, "{}"); }},
      {"reconcile_locked", [](std::string_view k) { (void)reconcile_locked("p1", k); }},
  };
  for (const auto& [name, op] : ops) {
    for (std::string_view kind : {"Board", "", "board.json", "planner"}) {
      SCOPED_TRACE(name + " " + std::string(kind));
      EXPECT_EQ(test::message_of([&] { op(kind); }), "invalid project document intent kind");
    }
  }
  EXPECT_NE(test::message_of([] { (void)paths("../p1", "board"); }).find("Invalid name"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "board.json"));
  EXPECT_FALSE(fs::exists(outbox()));
}

// Intent files that read: which intent is committed, and what publication leaves behind.
TEST_F(DocIntentTest, CommittedIsTheLastIntentWhoseHashIsTheDocumentsAndPublicationTidiesUp) {
  const std::string a = sha(kDocA), b = sha(kDocB);
  const std::string payload_a = json::dump_compact(Json::parse(kDocA));
  const std::string payload_b = json::dump_compact(Json::parse(kDocB));
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::optional<std::string> intents;  // the intent file, none: absent
    std::optional<std::string_view> doc; // the document, none: absent
    std::optional<std::string> committed_payload;  // none: nothing committed
  };
  const std::vector<Case> cases = {
      {"no intent file", std::nullopt, kDocA, std::nullopt},
      {"an empty list", "[]", kDocA, std::nullopt},
      {"the document's hash in upper case", "[" + record("w1", "p1", "board", upper, payload_a) + "]",
       kDocA, std::nullopt},
      {"a missing document", "[" + record("w1", "p1", "board", a, payload_a) + "]", std::nullopt,
       std::nullopt},
      {"a document written since", "[" + record("w1", "p1", "board", a, payload_a) + "]", kDocB,
       std::nullopt},
      {"committed", "[" + record("w1", "p1", "board", a, payload_a) + "]", kDocA, payload_a},
      {"the older of two committed, the newer never written",
       "[" + record("w1", "p1", "board", a, payload_a) + "," +
           record("w1", "p1", "board", b, payload_b) + "]",
       kDocA, payload_a},
      {"the newer of two committed",
       "[" + record("w1", "p1", "board", a, payload_a) + "," +
           record("w1", "p1", "board", b, payload_b) + "]",
       kDocB, payload_b},
      {"unknown keys are skipped",
       "[{\"extra\":[1],\"org_id\":\"w1\",\"project_id\":\"p1\",\"kind\":\"board\",\"disk_sha256\":\"" +
           a + "\",\"payload\":" + payload_a + ",\"more\":null}]",
       kDocA, payload_a},
      {"the array form", "[[\"w1\",\"p1\",\"board\",\"" + a + "\"," + payload_a + "]]", kDocA,
       payload_a},
  };
  test::sign_out_of_sync();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(intent_file("board"));
    fs::remove(document("board"));
    if (c.intents) test::spit(intent_file("board"), *c.intents);
    if (c.doc) test::spit(document("board"), *c.doc);

    const std::vector<Intent> committed = committed_intents("p1", "board");
    ASSERT_EQ(committed.size(), c.committed_payload ? 1u : 0u);
    if (c.committed_payload) {
      EXPECT_EQ(json::dump_compact(committed[0].payload), *c.committed_payload);
      EXPECT_EQ(committed[0].disk_sha256, sha(*c.doc));
    }
    EXPECT_EQ(has_pending("w1", "board", "p1"), c.committed_payload.has_value());

    // Signed out: the committed intent is kept alone, anything else goes with the file.
    EXPECT_EQ(reconcile_locked("p1", "board"), 0u);
    const std::vector<Intent> kept = stored_intents("board");
    ASSERT_EQ(kept.size(), c.committed_payload ? 1u : 0u);
    EXPECT_EQ(fs::exists(intent_file("board")), c.committed_payload.has_value());
    if (c.committed_payload) EXPECT_EQ(json::dump_compact(kept[0].payload), *c.committed_payload);
  }
  EXPECT_FALSE(fs::exists(outbox()));
}

// Intent files that do not read: every operation that asks which intents are committed fails
// alike and leaves every file as it was.
TEST_F(DocIntentTest, ABrokenIntentFileFailsEveryOperationAndIsLeftAsItIs) {
  const std::string a = sha(kDocA);
  const std::string payload_a = json::dump_compact(Json::parse(kDocA));
  const std::string good = record("w1", "p1", "board", a, payload_a);
  // A message ending in a blank is the start of a reader's error; its position follows.
  struct Case {
    std::string name, intents, message;
  };
  auto matches = [](const std::string& got, const std::string& want) {
    return want.ends_with(' ') ? got.starts_with(want) : got == want;
  };
  const std::vector<Case> cases = {
      {"three intents", "[" + good + "," + good + "," + good + "]", "invalid project document intent"},
      {"a 63-character hash", "[" + record("w1", "p1", "board", a.substr(1), payload_a) + "]",
       "invalid project document intent"},
      {"another project", "[" + record("w1", "p2", "board", a, payload_a) + "]",
       "invalid project document intent"},
      {"another kind", "[" + record("w1", "p1", "comments", a, payload_a) + "]",
       "invalid project document intent"},
      {"an unsafe owner", "[" + record("..", "p1", "board", a, payload_a) + "]",
       "invalid project document intent"},
      {"an edited payload", "[" + record("w1", "p1", "board", a, R"({"a":"first","b":[1,2.0]})") + "]",
       "project document intent payload mismatch"},
      {"a repeated key",
       "[{\"org_id\":\"w1\",\"org_id\":\"w1\",\"project_id\":\"p1\",\"kind\":\"board\","
       "\"disk_sha256\":\"" + a + "\",\"payload\":1}]",
       "json: duplicate field `org_id` at line 1 column "},
      {"a missing key",
       "[{\"org_id\":\"w1\",\"project_id\":\"p1\",\"kind\":\"board\",\"disk_sha256\":\"" + a + "\"}]",
       "json: missing field `payload` at line 1 column "},
  };
  const std::vector<std::pair<std::string, std::function<void()>>> ops = {
      {"committed_intents", [] { (void)committed_intents("p1", "board"); }},
      {"has_pending", [] { (void)has_pending("w1", "board", "p1"); }},
      {"persist", [] { persist("p1", "board", kDocB); }},
      {"reconcile_locked", [] { (void)reconcile_locked("p1", "board"); }},
  };
  for (const Case& c : cases) {
    test::spit(intent_file("board"), c.intents);
    test::spit(document("board"), kDocA);
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(c.name + ", " + name);
      const std::string got = test::message_of(op);
      EXPECT_TRUE(matches(got, c.message)) << got;
      EXPECT_EQ(test::slurp(intent_file("board")), c.intents);
      EXPECT_EQ(test::slurp(document("board")), kDocA);
    }
    // The recovery pass says which file is stuck, goes on and fails with it.
    test::LogCapture log("zorv_lib::sync_doc_intent", spdlog::level::warn);
    const std::string failed = test::message_of([] { (void)reconcile_pending_at(generation()); });
    EXPECT_TRUE(matches(failed, c.message)) << failed;
    const std::string warned = log.text();
    EXPECT_NE(warned.find("project document intent recovery failed: " + c.message), std::string::npos)
        << warned;
    EXPECT_NE(warned.find("p1, board, " + intent_file("board").string()), std::string::npos) << warned;
    EXPECT_EQ(test::slurp(intent_file("board")), c.intents);
  }
  EXPECT_FALSE(fs::exists(outbox()));
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

TEST_F(DocIntentTest, ASignedInSaveQueuesTheWholeDocumentOnceAndLeavesNoIntent) {
  for (std::string_view kind : {kBoard, kComments, kShotlists}) {
    SCOPED_TRACE(kind);
    persist("p1", kind, kDocA);
    persist("p1", kind, kDocB);
    EXPECT_EQ(test::slurp(document(kind)), kDocB);
    EXPECT_FALSE(fs::exists(intent_file(kind)));
    EXPECT_FALSE(fsutil::newest_backups(document(kind)).empty());
  }
  const std::vector<Json> lines = queued();
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string kind = i < 2 ? "board" : i < 4 ? "comments" : "shotlists";
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["workspace_id"], "w1");
    EXPECT_EQ(lines[i]["entity_type"], kind);
    EXPECT_EQ(lines[i]["entity_id"], "p1");
    EXPECT_EQ(lines[i]["op"], "upsert");
    EXPECT_EQ(lines[i]["summary"], "Updated " + kind);
    EXPECT_TRUE(json::json_equal(lines[i]["payload"], Json::parse(i % 2 ? kDocB : kDocA)));
  }
  EXPECT_FALSE(has_pending("w1", "board", "p1"));
}

// Saves that record no intent, and the ones that write nothing at all.
TEST_F(DocIntentTest, WithoutAnOwnerOnlyTheDocumentIsWrittenAndARegistryMissSignedInWritesNothing) {
  struct Case {
    std::string name, project;
    bool signed_in;
    std::string_view bytes;
    std::string failure;  // empty: the document is saved without an intent
  };
  const std::vector<Case> cases = {
      {"a project of no workspace", "p0", true, kDocA, ""},
      {"a project of no workspace, bytes that do not parse", "p0", true, "{not json", ""},
      {"a project missing from the registry, signed out", "p9", false, kDocA, ""},
      {"a project missing from the registry, signed in", "p9", true, kDocA, "Project p9 not found"},
      {"bytes that do not parse, with an owner", "p1", true, "{not json", "at line 1 column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in) test::sign_in_for_sync();
    else test::sign_out_of_sync();
    const auto before = test::file_tree(root());
    const std::string failure = test::message_of([&] { persist(c.project, "board", c.bytes); });
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "(no error)");
      EXPECT_EQ(test::slurp(document("board", c.project)), c.bytes);
      EXPECT_FALSE(fs::exists(intent_file("board", c.project)));
    } else {
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
      EXPECT_EQ(test::file_tree(root()), before);
    }
  }
  EXPECT_FALSE(fs::exists(outbox()));
}

// A save made while signed out waits; the next save carries it over and replaces it; a pass
// after signing in publishes the document as it is on disk.
TEST_F(DocIntentTest, ASignedOutSaveWaitsAndALaterPassPublishesTheDocumentOnDisk) {
  test::sign_out_of_sync();
  persist("p1", "board", kDocA);
  ASSERT_EQ(stored_intents("board").size(), 1u);
  EXPECT_TRUE(has_pending("w1", "board", "p1"));
  EXPECT_EQ(test::message_of([] { (void)has_pending("w2", "board", "p1"); }),
            "project document intent owner changed");
  EXPECT_EQ(reconcile_pending_at(generation()), 0u);
  EXPECT_TRUE(has_pending("w1", "board", "p1"));

  persist("p1", "board", kDocB);
  const std::vector<Intent> waiting = stored_intents("board");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].disk_sha256, sha(kDocB));

  test::sign_in_for_sync();
  EXPECT_EQ(reconcile_pending_at(generation()), 1u);
  const std::vector<Json> lines = queued();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["summary"], "Updated board");
  EXPECT_TRUE(json::json_equal(lines[0]["payload"], Json::parse(test::slurp(document("board")))));
  EXPECT_FALSE(fs::exists(intent_file("board")));
  EXPECT_FALSE(has_pending("w1", "board", "p1"));
  EXPECT_EQ(reconcile_pending_at(generation()), 0u);
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_NE(test::message_of([] { (void)reconcile_pending_at(generation() + 1); }), "(no error)");
}

TEST_F(DocIntentTest, AnIntentOfAnotherOwnerStopsSavesAndPublication) {
  struct Case {
    std::string name;
    std::optional<std::string> owner_now;
  };
  for (const Case& c : std::vector<Case>{{"moved to another workspace", "w2"},
                                         {"no longer in a workspace", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    test::sign_out_of_sync();
    set_owner("p1", "w1");
    fs::remove(intent_file("board"));
    persist("p1", "board", kDocA);
    const std::string waiting = test::slurp(intent_file("board"));
    set_owner("p1", c.owner_now);
    test::sign_in_for_sync();
    EXPECT_EQ(test::message_of([] { (void)reconcile_locked("p1", "board"); }),
              "project document intent owner changed");
    if (c.owner_now) {
      EXPECT_EQ(test::message_of([] { persist("p1", "board", kDocB); }),
                "project document intent owner changed");
    }
    EXPECT_EQ(test::slurp(intent_file("board")), waiting);
    EXPECT_EQ(test::slurp(document("board")), kDocA);
  }
  EXPECT_FALSE(fs::exists(outbox("w1")));
  EXPECT_FALSE(fs::exists(outbox("w2")));
}

TEST_F(DocIntentTest, OneFailingDocumentDoesNotStopThePassOverTheOthers) {
  test::sign_out_of_sync();
  persist("p1", "board", kDocA);
  persist("p1", "comments", kDocA);
  persist("p2", "shotlists", kDocB);
  // p1's board intent is edited by hand: its payload no longer matches.
  std::string broken = test::slurp(intent_file("board"));
  broken.replace(broken.find("first"), 5, "forty");
  test::spit(intent_file("board"), broken);
  test::sign_in_for_sync();

  test::LogCapture log("zorv_lib::sync_doc_intent", spdlog::level::warn);
  EXPECT_EQ(test::message_of([] { (void)reconcile_pending_at(generation()); }),
            "project document intent payload mismatch");
  EXPECT_NE(log.text().find("(project p1, board, "), std::string::npos) << log.text();
  const std::vector<Json> lines = queued();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["entity_type"], "comments");
  EXPECT_EQ(lines[0]["entity_id"], "p1");
  EXPECT_EQ(lines[1]["entity_type"], "shotlists");
  EXPECT_EQ(lines[1]["entity_id"], "p2");
  EXPECT_EQ(test::slurp(intent_file("board")), broken);
  EXPECT_FALSE(fs::exists(intent_file("comments")));
  EXPECT_FALSE(fs::exists(intent_file("shotlists", "p2")));
}

// The pass looks only at folders that hold an intent file or a backup of one, and finds them
// where each store's own read does: a backup without its intent file stops the pass, and a
// project that still lives in the legacy folder at the top of the data root is published.
TEST_F(DocIntentTest, ThePassFindsBackupsAndLegacyFoldersAsTheStoresDo) {
  test::sign_out_of_sync();
  persist("p2", "board", kDocA);
  const fs::path backup = intent_file("board", "p2").string() + ".bak.20260101T000000Z";
  fs::rename(intent_file("board", "p2"), backup);
  test::sign_in_for_sync();
  EXPECT_EQ(test::message_of([] { (void)reconcile_pending_at(generation()); }),
            "io: " + intent_file("board", "p2").string() +
                " is missing while older safety evidence exists");
  fs::remove(backup);

  test::sign_out_of_sync();
  persist("p1", "shotlists", kDocB);
  const fs::path legacy = root() / "p1";
  fs::rename(workspace::project_dir_path("p1"), legacy);
  ASSERT_EQ(workspace::project_dir_path("p1"), legacy);
  test::sign_in_for_sync();
  EXPECT_EQ(reconcile_pending_at(generation()), 1u);
  const std::vector<Json> lines = queued();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["entity_type"], "shotlists");
  EXPECT_FALSE(fs::exists(legacy / ".sync-intent-shotlists.json"));
}

// The stored form: one compact line, keys in record order, the payload's objects key-sorted as
// json-stable-stringify 1.3.0 writes them, the digest as Python's hashlib gives it.
TEST_F(DocIntentTest, TheIntentFileIsCompactWithItsPayloadCanonicalAndItsDigestSha256) {
  const std::string node = test::node_path();
  const std::string script = test::peer_file("stable_stringify_peer.mjs");
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/setup)";
  ASSERT_FALSE(test::peer_file("node_modules/json-stable-stringify/package.json").empty())
      << "the npm peers are not installed (tests/peers: npm ci)";
  const std::vector<std::string> documents = {
      std::string(kDocB),
      "{\n  \"items\": [\n    {\"z\": 1, \"id\": \"é\", \"tags\": [\"b\", \"a\"]}\n  ],\n"
      "  \"Version\": 3, \"updated_at\": \"2026-01-01T00:00:00+00:00\"\n}",
      "[{\"ключ\": \"значение\", \"鍵\": {\"b\": -0.125, \"a\": 1e-7}}, \"🎬\\n\\u0001\", true]",
      "{\"comments\": [{\"text\": \"\\\"quoted\\\" \\\\ tab\\t\", \"resolved\": false}]}",
  };
  test::sign_out_of_sync();
  std::string values, files;
  for (const std::string& doc : documents) {
    values += json::dump_compact(Json::parse(doc)) + "\n";
    files += hash::base64_encode(doc) + "\n";
  }
  auto run = process::run(node, process::Options{.args = {script}, .stdin_data = values});
  ASSERT_TRUE(run) << run.error().what();
  ASSERT_TRUE(run->ok()) << run->err;
  const std::string digests = test::python_oracle(
      "import sys, hashlib, base64\n"
      "for line in sys.stdin.read().split():\n"
      "    print(hashlib.sha256(base64.b64decode(line)).hexdigest())\n",
      files);
  std::istringstream canonical(run->out), expected_digests(digests);
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc);
    std::string payload, digest;
    ASSERT_TRUE(std::getline(canonical, payload));
    ASSERT_TRUE(std::getline(expected_digests, digest));
    persist("p1", "board", doc);
    EXPECT_EQ(test::slurp(intent_file("board")),
              "[" + record("w1", "p1", "board", digest, payload) + "]");
  }
}

// A disk error at any step of a save over a waiting intent: the save fails or happens, the
// waiting intent stays answerable, the same bytes never make two intents, and the next pass
// publishes exactly what is on disk.
TEST_F(DocIntentTest, AFailedSaveLeavesTheEarlierIntentAnsweringAndTheNextPassDropsTheNewOne) {
  for (std::string_view next : {kDocA, kDocB}) {
    SCOPED_TRACE(next == kDocA ? "identical bytes" : "other bytes");
    test::FaultSweep sweep;
    sweep.setup = [&] {
      test::sign_out_of_sync();
      fs::remove(intent_file("board"));
      fs::remove(outbox());
      persist("p1", "board", kDocA);
    };
    sweep.operation = [&] { persist("p1", "board", next); };
    sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
      SCOPED_TRACE(at.step);
      const std::string on_disk = test::slurp(document("board"));
      ASSERT_TRUE(on_disk == kDocA || on_disk == next);
      const std::vector<Intent> stored = stored_intents("board");
      ASSERT_GE(stored.size(), 1u);
      ASSERT_LE(stored.size(), 2u);
      if (stored.size() == 2) EXPECT_NE(stored[0].disk_sha256, stored[1].disk_sha256);
      if (failure && on_disk == kDocA) {
        EXPECT_EQ(committed_intents("p1", "board")[0].disk_sha256, sha(kDocA));
      }
      EXPECT_TRUE(has_pending("w1", "board", "p1"));
      test::sign_in_for_sync();
      EXPECT_EQ(reconcile_pending_at(generation()), 1u);
      const std::vector<Json> lines = queued();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(json::json_equal(lines[0]["payload"], Json::parse(on_disk)));
      EXPECT_FALSE(fs::exists(intent_file("board")));
    };
    EXPECT_GT(test::run_fault_sweep(sweep), 4u);
  }
}

// A save from the texts writes what the general form writes: the same intent file, document and
// outbox lines, step by step, for documents the texts path takes and ones it leaves to the
// general form, signed in and out, over a waiting save and over the same bytes again.
TEST_F(DocIntentTest, ASaveFromTheTextsWritesWhatTheGeneralFormWrites) {
  types::Board board;
  board.version = 7;
  board.updated_at = "2026-05-01T12:00:00.000Z";
  board.groups["g1"] = "blue \"quoted\"";
  for (int i = 0; i < 30; ++i) {
    types::BoardItem item;
    item.id = "it-" + std::to_string(i);
    item.kind = i % 2 ? "note" : "photo";
    if (i % 2) item.text = "note \"" + std::to_string(i) + "\"\n\tcafé 🎬 \x01";
    else item.src = "ph" + std::to_string(i) + ".jpg";
    item.x = static_cast<float>(i) * 0.1f - 3.3f;
    item.y = -static_cast<float>(i) * 1e-7f;
    item.w = 200.5f;
    item.h = 1e20f;
    board.items.push_back(item);
  }
  const std::string board_text = json::to_pretty(board);
  struct Document {
    std::string name, text;
    bool from_texts;  // saved from the texts (else by the general form)
  };
  const std::vector<Document> documents = {
      {"a small document", std::string(kDocA), true},
      {"nested values", std::string(kDocB), true},
      {"a board as the store writes it", board_text, true},
      {"a key with an escape", "{\"k\\\"ey\": 1, \"a\": [2]}", false},
      {"an integer -0", "{\"a\": -0, \"b\": 1}", false},
      {"a top-level array", "[{\"b\": 1, \"a\": 2}]", false},
  };
  struct Step {
    bool signed_in;
    std::string doc;  // "" for the document of the case
  };
  const std::vector<std::pair<std::string, std::vector<Step>>> scenarios = {
      {"signed in", {{true, ""}}},
      {"signed out", {{false, ""}}},
      {"signed out over a waiting save", {{false, std::string(kDocA)}, {false, ""}}},
      {"the same bytes again, signed out", {{false, ""}, {false, ""}}},
      {"signed in over a waiting save", {{false, std::string(kDocB)}, {true, ""}}},
      {"a waiting save then its pass", {{false, ""}, {true, std::string(kDocA)}}},
  };
  using Save = void (*)(std::string_view, std::string_view, std::string_view);
  const auto outcome = [&](Save save, std::string_view kind, const std::vector<Step>& steps,
                           const std::string& doc) {
    fs::remove(intent_file(kind));
    fs::remove(document(kind));
    for (const fs::path& backup : fsutil::newest_backups(document(kind))) fs::remove(backup);
    fs::remove(outbox());
    std::string seen;
    for (const Step& step : steps) {
      if (step.signed_in) test::sign_in_for_sync();
      else test::sign_out_of_sync();
      const std::string& bytes = step.doc.empty() ? doc : step.doc;
      seen += test::message_of([&] { save("p1", kind, bytes); }) + "\n";
      const auto file = [](const fs::path& p) {
        return fs::exists(p) ? test::slurp(p) : std::string("(none)");
      };
      seen += "intents: " + file(intent_file(kind)) + "\ndocument: " + file(document(kind)) +
              "\noutbox: " + file(outbox()) + "\n";
    }
    return seen;
  };
  for (std::string_view kind : {kBoard, kComments}) {
    for (const Document& doc : documents) {
      for (const auto& [scenario, steps] : scenarios) {
        SCOPED_TRACE(std::string(kind) + ", " + doc.name + ", " + scenario);
        const std::string general = outcome(&persist_general, kind, steps, doc.text);
        const std::uint64_t before = text_saves();
        const std::string texts = outcome(&persist, kind, steps, doc.text);
        EXPECT_EQ(texts, general);
        EXPECT_EQ(general.find("(no error)"), 0u);
        // Every save of a document the texts path takes went by it; none of the others did (nor
        // a save that carries one of them over).
        const std::size_t own = static_cast<std::size_t>(
            std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.doc.empty(); }));
        if (doc.from_texts) EXPECT_EQ(text_saves() - before, steps.size());
        else EXPECT_LE(text_saves() - before, steps.size() - own);
      }
    }
  }
}

// A save over the waiting intent this process wrote itself carries it over from what it knows of
// both files; whatever changed either file since (the same bytes or others, a removal, another
// owner) sends it back to reading them. Either way the results are the general form's, and the
// next pass publishes what is on disk.
TEST_F(DocIntentTest, ASaveOverItsOwnWaitingIntentCarriesItAsTheGeneralFormDoes) {
  const fs::path doc = document("board"), intents = intent_file("board");
  const auto rewrite = [](const fs::path& p, const std::string& bytes) {
    ASSERT_TRUE(fsutil::write_atomic(p, bytes).has_value());
  };
  struct Case {
    std::string name;
    std::function<void()> meddle;  // between the two saves
    std::string_view next;         // the second save's bytes
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, kDocB},
      {"nothing changed, the same bytes again", [] {}, kDocA},
      {"the document written again with its bytes", [&] { rewrite(doc, std::string(kDocA)); },
       kDocB},
      {"the document changed", [&] { rewrite(doc, "{\"c\": 3}"); }, kDocB},
      {"the document removed", [&] { fs::remove(doc); }, kDocB},
      {"the intent file written again with its bytes",
       [&] { rewrite(intents, test::slurp(intents)); }, kDocB},
      {"the intent file removed", [&] { fs::remove(intents); }, kDocB},
      {"the intent file of another owner, the same size",
       [&] {
         std::string text = test::slurp(intents);
         const std::size_t at = text.find("\"w1\"");
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 4, "\"w2\"");
         rewrite(intents, text);
       },
       kDocB},
  };
  using Save = void (*)(std::string_view, std::string_view, std::string_view);
  const auto outcome = [&](Save save, const Case& c) {
    fs::remove(intents);
    fs::remove(doc);
    for (const fs::path& backup : fsutil::newest_backups(doc)) fs::remove(backup);
    fs::remove(outbox());
    test::sign_out_of_sync();
    persist("p1", "board", kDocA);  // the texts path, which knows what it wrote
    c.meddle();
    const auto file = [](const fs::path& p) {
      return fs::exists(p) ? test::slurp(p) : std::string("(none)");
    };
    std::string seen = test::message_of([&] { save("p1", "board", c.next); }) + "\n";
    seen += "intents: " + file(intents) + "\ndocument: " + file(doc) + "\n";
    test::sign_in_for_sync();
    seen += test::message_of([] { (void)reconcile_pending_at(generation()); }) + "\n";
    seen += "intents: " + file(intents) + "\noutbox: " + file(outbox()) + "\n";
    return seen;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string general = outcome(&persist_general, c);
    const std::uint64_t before = text_saves();
    EXPECT_EQ(outcome(&persist, c), general);
    EXPECT_EQ(text_saves() - before, c.name.find("another owner") == std::string::npos ? 2u : 1u);
  }
}

// A crash at any step of a signed-out save over the waiting one this process wrote, or of the
// pass after it: the document is the old or the new one, and the pass publishes it (again, when
// the pass died between its append and the intent's removal: a whole upsert is idempotent). A
// large document is written, hashed and carried over on threads of their own. The sweep runs as
// kCrashShares tests, each with a share of the kill points.
constexpr std::uint64_t kCrashShares = 6;

class DocIntentCrashTest : public DocIntentTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(DocIntentCrashTest, ACrashInASaveOverAWaitingOneLosesNeitherSave) {
  const std::string pad(std::size_t{1} << 20, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(kDocA), std::string(kDocB)},
      {R"({"a":"first","pad":")" + pad + R"("})", R"({"pad":")" + pad + R"(","b":"second"})"},
  };
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(first.size());
    // The document on disk is one of the two texts: each is parsed once for the whole sweep
    // (a megabyte of JSON parsed for every kill point was most of the sweep's time).
    const Json first_value = Json::parse(first);
    const Json second_value = Json::parse(second);
    test::CrashSweep sweep;
    sweep.setup = [&] {
      fs::remove(intent_file("board"));
      fs::remove(document("board"));
      fs::remove(outbox());
      test::sign_out_of_sync();
      persist("p1", "board", first);
    };
    sweep.operation = [&] { persist("p1", "board", second); };
    sweep.recover = [&](const test::CrashPoint&) {
      test::sign_in_for_sync();
      (void)reconcile_pending_at(generation());
    };
    sweep.check = [&](const test::CrashPoint& at) {
      SCOPED_TRACE(at.step);
      const std::string on_disk = test::slurp(document("board"));
      ASSERT_TRUE(on_disk == first || on_disk == second);
      if (at.completed) EXPECT_EQ(on_disk, second);
      const Json& on_disk_value = on_disk == first ? first_value : second_value;
      const std::vector<Json> lines = queued();
      ASSERT_FALSE(lines.empty());
      for (const Json& line : lines) {
        EXPECT_TRUE(json::json_equal(line["payload"], on_disk_value));
      }
      EXPECT_FALSE(fs::exists(intent_file("board")));
    };
    sweep.part = GetParam();
    sweep.parts = kCrashShares;
    std::uint64_t steps = 0;
    EXPECT_GT(test::run_recovery_crash_sweep(sweep, 2, &steps), 0u);
    // The whole sweep kills the operation at every other of its steps, each point followed by at
    // least one recovery run: more than eight runs in all.
    EXPECT_GT((steps + 1) / 2, 8u);
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, DocIntentCrashTest, ::testing::Range<std::uint64_t>(0, kCrashShares));

// A waiting intent the texts path does not write itself (a pretty-printed file, a payload with
// its keys in another order) is read by the general form, with the same results.
TEST_F(DocIntentTest, AnIntentFileWrittenOtherwiseIsCarriedOverAsTheGeneralFormCarriesIt) {
  const std::string digest = sha(kDocA);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"pretty", "[\n  " + record("w1", "p1", "board", digest, R"({"a":"first","b":[1,2]})") + "\n]"},
      {"keys in another order", "[" + record("w1", "p1", "board", digest, R"({"b":[1,2],"a":"first"})") + "]"},
      {"an unknown key", "[{\"x\":1," + record("w1", "p1", "board", digest, R"({"a":"first","b":[1,2]})").substr(1) + "]"},
      {"an uncommitted one first",
       "[" + record("w1", "p1", "board", sha("x"), "1") + "," +
           record("w1", "p1", "board", digest, R"({"a":"first","b":[1,2]})") + "]"},
  };
  using Save = void (*)(std::string_view, std::string_view, std::string_view);
  const auto outcome = [&](Save save, const std::string& file) {
    test::sign_out_of_sync();
    fs::remove(outbox());
    ASSERT_TRUE(fsutil::write_atomic(document("board"), kDocA));
    ASSERT_TRUE(fsutil::write_atomic(intent_file("board"), file));
    save("p1", "board", kDocB);
  };
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    outcome(&persist_general, file);
    const std::string general = test::slurp(intent_file("board"));
    outcome(&persist, file);
    EXPECT_EQ(test::slurp(intent_file("board")), general);
    EXPECT_EQ(stored_intents("board").size(), 1u);
  }
}

// After a pass that found nothing, the pull's pass reads nothing until an intent is written
// again; a new account generation runs it again.
TEST_F(DocIntentTest, ThePassRunsAgainOnlyOnceAnIntentWasWritten) {
  EXPECT_EQ(reconcile_pending_if_any_at(generation()), 0u);
  // Planted behind the module's back: not seen by the gated pass, seen by the full one.
  ASSERT_TRUE(fsutil::write_atomic(document("board", "p2"), kDocA));
  ASSERT_TRUE(fsutil::write_atomic(
      intent_file("board", "p2"), "[" + record("w1", "p2", "board", sha(kDocA), R"({"a":"first","b":[1,2]})") + "]"));
  EXPECT_EQ(reconcile_pending_if_any_at(generation()), 0u);
  EXPECT_TRUE(fs::exists(intent_file("board", "p2")));
  // A save signed out leaves its intent: the next gated pass runs and publishes both.
  test::sign_out_of_sync();
  persist("p1", "board", kDocB);
  test::sign_in_for_sync();
  EXPECT_EQ(reconcile_pending_if_any_at(generation()), 2u);
  EXPECT_FALSE(fs::exists(intent_file("board", "p1")));
  EXPECT_FALSE(fs::exists(intent_file("board", "p2")));
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_EQ(reconcile_pending_if_any_at(generation()), 0u);
  // A failed pass is not a clean one.
  ASSERT_TRUE(fsutil::write_atomic(intent_file("board", "p2"), "[not json"));
  write_intents("p1", "board", {});
  test::sign_out_of_sync();
  persist("p1", "board", kDocA);
  test::sign_in_for_sync();
  EXPECT_NE(test::message_of([] { (void)reconcile_pending_if_any_at(generation()); }), "(no error)");
  EXPECT_EQ(queued().size(), 3u);  // the pass went on past the broken file
  EXPECT_NE(test::message_of([] { (void)reconcile_pending_if_any_at(generation()); }), "(no error)");
  // Mended by hand: the pass after a failed one runs and finds it.
  ASSERT_TRUE(fsutil::write_atomic(
      intent_file("board", "p2"), "[" + record("w1", "p2", "board", sha(kDocA), R"({"a":"first","b":[1,2]})") + "]"));
  EXPECT_EQ(reconcile_pending_if_any_at(generation()), 1u);
  EXPECT_EQ(reconcile_pending_if_any_at(generation()), 0u);
  EXPECT_EQ(queued().size(), 4u);
}

// The service the stores save through: the file it is handed must be the kind's document.
TEST_F(DocIntentTest, TheServiceRefusesAFileOtherThanTheKindsDocument) {
  const std::shared_ptr<registry::DocumentIntents> service = registry::neighbours().intents;
  ASSERT_EQ(service, document_intents::current());
  const fs::path dir = workspace::project_dir_path("p1");
  for (const fs::path& file : {dir / "comments.json", workspace::project_dir_path("p2") / "board.json",
                               dir / "sub" / "board.json", root() / "registry.json"}) {
    SCOPED_TRACE(file.string());
    const auto before = test::file_tree(root());
    EXPECT_EQ(test::message_of([&] { service->persist("p1", "board", file, kDocA); }),
              "project document path does not match its intent");
    EXPECT_EQ(test::file_tree(root()), before);
  }
  service->persist("p1", "board", dir / "." / "board.json", kDocA);
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_FALSE(service->reconcile_locked("p1", "board"));
}

}  // namespace
}  // namespace zorv::sync_doc_intent
