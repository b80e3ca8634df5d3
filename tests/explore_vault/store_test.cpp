// The explore vault store: the folders and the vault file (missing, an old version, a document
// that does not read and its quarantine copy, unknown keys, recovery from a backup), the path
// helpers, the journal's reader, and the commit: which changes of shared collections become
// intents, under which owner, with which payload and uploads, and which refusals write nothing.
// Signed out here, so publication stops quietly and every intent stays in the journal.

#include "explore_vault/store.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "explore_vault/sync_state.hpp"
#include "registry/project_store.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::explore::store_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class ExploreStoreTest : public test::TempRootTest {
 protected:
  fs::path vault_file() { return root() / "explore" / "vault.json"; }
  fs::path journal_file() { return root() / "activity" / "explore-sync-state.json"; }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    test::spit(p, text);
  }
  SyncState journal() {
    auto s = read_sync_state();
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(SyncState{});
  }
  void set_active_org(std::optional<std::string> org) {
    ASSERT_TRUE(workspace::update_settings([&](types::Settings& s) { s.active_org_id = org; }));
  }
};

// The documents replaced, in order, by the renames of a step trace.
std::vector<std::string> replaced_files(const std::vector<failpoint::StepRecord>& trace) {
  std::vector<std::string> out;
  for (const failpoint::StepRecord& r : trace) {
    if (r.step != failpoint::Step::Rename) continue;
    const std::string name = fs::path(r.path).filename().string();
    if (name == "vault.json") out.push_back("vault");
    if (name == "explore-sync-state.json") out.push_back("journal");
  }
  return out;
}

ExploreItem item(std::string id, std::string path, std::vector<std::string> collections = {}) {
  ExploreItem i{.id = std::move(id), .path = std::move(path), .name = "n", .created_at = "t"};
  i.collection_ids = std::move(collections);
  return i;
}

ExploreCollection collection(std::string id, bool shared,
                             std::optional<std::string> project = std::nullopt) {
  ExploreCollection c{.id = std::move(id), .name = "Street", .created_at = "t"};
  c.shared_with_org = shared;
  c.project_id = std::move(project);
  return c;
}

TEST_F(ExploreStoreTest, TheVaultFileReadsAsTheStoreKeepsIt) {
  // No file: the empty vault, the four folders, still no file.
  const auto empty = load_vault();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, ExploreVault{});
  for (const char* dir : {"explore", "explore/originals", "explore/mirror", "explore/packs"}) {
    EXPECT_TRUE(fs::is_directory(root() / dir)) << dir;
  }
  EXPECT_FALSE(fs::exists(vault_file()));

  // Version 7 and a key that is no field: read as 2 without the key, written back so.
  write(vault_file(),
        R"({"version":7,"items":[],"collections":[],"saved_searches":[],"x":{"keep":false}})");
  auto seven = load_vault_raw();
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->version, 2u);
  ASSERT_TRUE(save_vault_raw(ExploreVault{.version = 7}));
  const std::string written = test::slurp(vault_file());
  EXPECT_EQ(written, "{\n  \"version\": 2,\n  \"items\": [],\n  \"collections\": [],\n"
                     "  \"saved_searches\": []\n}");

  // A backup that reads is given, and copied over a file that does not.
  ExploreVault one;
  one.collections.push_back(collection("c1", false));
  for (const fs::path& b : fsutil::newest_backups(vault_file())) fs::remove(b);
  write(vault_file(), json::to_pretty(one));
  ASSERT_TRUE(save_vault_raw(one));  // backs the file up first
  ASSERT_EQ(fsutil::newest_backups(vault_file()).size(), 1u);
  write(vault_file(), "{not json");
  auto recovered = load_vault_raw();
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(recovered->collections, one.collections);
  EXPECT_EQ(json::from_text<ExploreVault>(test::slurp(vault_file()))->collections, one.collections);
}

// The vault file is written record by record; its text is still the record's pretty text, with
// every nesting (lists, histograms, null) and each list empty or not.
TEST_F(ExploreStoreTest, TheVaultFileTextIsTheRecordsPrettyText) {
  ExploreVault v{.version = 2};
  ExploreItem full = item("a", "originals/a.jpg", {"c1", "c2"});
  full.color_hist = std::vector<float>{0.5f, 0.25f};
  full.tags = {"warm", "line\nbreak \"quoted\""};
  full.hue = 12.5f;
  v.items = {full, item("b", "/elsewhere/b.png")};
  v.collections = {collection("c1", true, "p1")};
  const ExploreVault no_searches = v;
  v.saved_searches = {ExploreSavedSearch{.id = "s", .name = "n", .query = "q", .created_at = "t"}};
  for (const ExploreVault* each : {&std::as_const(v), &no_searches}) {
    EXPECT_EQ(vault_file_text(*each), json::to_pretty(*each));
  }
  ExploreVault seven = v;
  seven.version = 7;
  EXPECT_EQ(vault_file_text(seven), json::to_pretty(v)) << "written as version 2";
}

// The answer of the vault commands is the record's compact text, whether written from the
// records or compacted from the vault file's text while it is staged: strings with quotes,
// backslashes, control characters and non-ASCII text, empty and full lists, and a vault whose
// file text is handed on in several pieces.
TEST_F(ExploreStoreTest, AnAnswerIsTheCompactTextOfTheVault) {
  ExploreItem odd = item("odd \"one\"", "originals/odd.jpg", {"c1"});
  odd.caption = "ends in a backslash \\";
  odd.category = std::string("tab\t, bell \x07, ") + "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \\\"";
  odd.tags = {"", "line\nbreak", "{\"not\": [a, value]}"};
  odd.color_hist = std::vector<float>{0.1f, 1e-7f, 123456.78f, 0.0f};
  odd.hue = 359.9f;
  odd.width = 0;
  odd.size_bytes = 18446744073709551615ull;
  ExploreVault small{.version = 2};
  small.items = {odd, item("b", "/elsewhere/b.png")};
  small.collections = {collection("c1", true, "p1"), collection("c2", false)};
  small.saved_searches = {ExploreSavedSearch{.id = "s", .name = "n", .query = "q \"x\"", .created_at = "t"}};
  ExploreVault large{.version = 2};
  for (int i = 0; i < 6000; ++i) {
    ExploreItem each = item("item-" + std::to_string(i), "originals/" + std::to_string(i) + ".jpg", {"c1"});
    each.caption = std::string(900, 'x') + " \"" + std::to_string(i) + "\"";
    large.items.push_back(std::move(each));
  }
  large.items.push_back(odd);
  ExploreVault seven = small;
  seven.version = 7;
  const ExploreVault empty;
  const struct {
    const char* name;
    const ExploreVault* vault;
    bool staged_answer;  // the staged file's text gives the answer (version 2 only)
  } cases[] = {{"empty", &empty, true},
               {"small", &small, true},
               {"several pieces", &large, true},
               {"version 7", &seven, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string compact = json::to_compact(*c.vault);
    EXPECT_TRUE(vault_answer_text(*c.vault) == compact);
    std::string answer = "left over";
    ASSERT_TRUE(stage_vault(*c.vault, &answer));
    EXPECT_TRUE(test::slurp(staged_vault_path()) == vault_file_text(*c.vault));
    if (c.staged_answer) {
      EXPECT_TRUE(answer == compact) << answer.size() << " bytes against " << compact.size();
    } else {
      EXPECT_EQ(answer, "") << "no answer from a file written as another version";
    }
    discard_staged_vault();
  }
  EXPECT_GT(vault_file_text(large).size(), std::size_t{5} << 20) << "the large case spans pieces";
}

TEST_F(ExploreStoreTest, AVaultWithoutItsListsReadsEmptyAndIsKeptInTheQuarantine) {
  const std::string text = R"({"version":2,"items":[],"collections":[]})";
  write(vault_file(), text);
  const auto read = load_vault_raw();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, ExploreVault{});
  std::vector<fs::path> copies;
  for (const auto& e : fs::recursive_directory_iterator(root() / ".quarantine")) {
    if (e.is_regular_file() && !e.path().string().ends_with(".error.txt")) copies.push_back(e.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::slurp(copies[0]), text);
}

TEST_F(ExploreStoreTest, PathsOfItemsAndReceivedImages) {
  const fs::path explore = explore_root();
  write(explore / "originals" / "a.png", "png");
  write(root() / "elsewhere.png", "png");
  fs::create_directories(explore / "dir.png");

  EXPECT_EQ(local_blob_path(item("i", "originals/a.png")), explore / "originals" / "a.png");
  EXPECT_EQ(local_blob_path(item("i", (explore / "originals" / "a.png").string())),
            explore / "originals" / "a.png");
  EXPECT_EQ(local_blob_path(item("i", (root() / "missing.png").string())), std::nullopt);
  EXPECT_EQ(local_blob_path(item("i", (explore / "dir.png").string())), std::nullopt);
  EXPECT_EQ(local_blob_path(item("i", "dir.png")), std::nullopt);

  EXPECT_EQ(vault_relative_name(explore / "originals" / "a.png"), "originals/a.png");
  EXPECT_EQ(vault_relative_name(root() / "elsewhere.png"), "elsewhere.png");
  EXPECT_EQ(vault_relative_name("a\\b.png"), "a\\b.png");
  EXPECT_EQ(vault_relative_name(explore / "x\\y.png"), "x/y.png");

  const std::string digest = sha256_bytes(std::string_view("o1")).substr(0, 32);
  EXPECT_EQ(shared_blob_path("o1", "explorevault--i.png"),
            explore / "originals" / "shared" / digest / "i.png");
  for (const auto& [org, media] : std::vector<std::pair<std::string, std::string>>{
           {"o1", "explorevault--"}, {"o1", "explorevault--a/b.png"}, {"o1", "i.png"},
           {"o1", "explorevault--.."}, {"   ", "explorevault--i.png"}}) {
    EXPECT_EQ(shared_blob_path(org, media), std::nullopt) << org << " " << media;
  }

  EXPECT_EQ(media_name_of(item("i1", "/x/photo.JPEG")), "explorevault--i1.jpeg");
  EXPECT_EQ(media_name_of(item("i1", "/x/photo")), "explorevault--i1");
  EXPECT_EQ(media_name_of(item("i1", "/x/.hidden")), "explorevault--i1");
  EXPECT_EQ(media_name_of(item("i1", "/x/a.")), "explorevault--i1");

  const std::string now = now_iso();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_EQ(now[10], 'T');
  test::InstalledFakeClock clock;
  EXPECT_EQ(now_iso(), "2023-11-14T22:13:20+00:00");
  clock.fake->advance(std::chrono::milliseconds(250));
  EXPECT_EQ(now_iso(), "2023-11-14T22:13:20.250+00:00");
}

TEST_F(ExploreStoreTest, TheJournalReadsTolerantlyAndRefusesUnsafeEntries) {
  EXPECT_EQ(journal(), SyncState{});
  write(journal_file(), R"({"extra":1})");
  EXPECT_EQ(journal(), SyncState{});
  for (const char* org : {"a/b", ".."}) {
    write(journal_file(), std::string(R"({"owners":{"c1":{"org_id":")") + org +
                              R"(","wire_id":"c1"}}})");
    const auto read = read_sync_state();
    ASSERT_FALSE(read) << org;
    EXPECT_NE(read.error().message().find("Invalid name"), std::string::npos)
        << read.error().message();
  }
  write(journal_file(), R"({"pending":[["c1",["o1","c1"],null]]})");
  const auto short_intent = read_sync_state();
  ASSERT_FALSE(short_intent);
  EXPECT_NE(short_intent.error().message().find(
                "invalid length 3, expected struct CollectionIntent with 4 elements"),
            std::string::npos)
      << short_intent.error().message();
}

TEST_F(ExploreStoreTest, CommitsRecordAnIntentPerChangedSharedCollection) {
  // Nothing shared: no owner, no intent, no snapshot left.
  ExploreVault plain;
  plain.collections.push_back(collection("c0", false));
  plain.items.push_back(item("i0", "a.png", {"c0"}));
  failpoint::start_trace();
  ASSERT_TRUE(save_vault_queued(plain));
  EXPECT_EQ(replaced_files(failpoint::stop_trace()),
            (std::vector<std::string>{"journal", "vault", "journal"}));
  EXPECT_EQ(journal(), SyncState{});
  EXPECT_TRUE(fs::exists(journal_file()));
  EXPECT_EQ(load_vault().value(), plain);

  // Sharing without a project and without an active organisation is refused; nothing changes.
  set_active_org(std::nullopt);
  ExploreVault shared = plain;
  shared.collections.push_back(collection("b3", true));
  shared.items.push_back(item("i1", "/pics/one.JPEG", {"b3"}));
  shared.items.push_back(item("i2", "/pics/two", {"c0", "b3"}));
  shared.items[2].thumb_path = "/pics/two-thumb";
  shared.items[2].project_id = "p9";
  const std::string vault_before = test::slurp(vault_file());
  const std::string journal_before = test::slurp(journal_file());
  const auto refused = save_vault_queued(shared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Choose a workspace before sharing this collection");
  EXPECT_EQ(test::slurp(vault_file()), vault_before);
  EXPECT_EQ(test::slurp(journal_file()), journal_before);

  // With one: the owner is the organisation and the collection's own id.
  set_active_org("org-1");
  ASSERT_TRUE(save_vault_queued(shared));
  SyncState s = journal();
  EXPECT_EQ(s.owners.at("b3"), (CollectionOwner{"org-1", "b3"}));
  ASSERT_EQ(s.pending.size(), 1u);
  const CollectionIntent& intent = s.pending[0];
  EXPECT_EQ(intent.local_id, "b3");
  EXPECT_EQ(intent.payload["collection"]["id"], "b3");
  EXPECT_EQ(intent.payload["collection"]["shared_with_org"], true);
  ASSERT_EQ(intent.payload["items"].size(), 2u);
  const std::string dir =
      (shared_originals_root() / sha256_bytes(std::string_view("org-1")).substr(0, 32)).string();
  const Json& two = intent.payload["items"][1];
  EXPECT_EQ(two["id"], "i2");
  EXPECT_EQ(two["collection_ids"], Json::array({"b3"}));
  EXPECT_EQ(two["thumb_path"], nullptr);
  EXPECT_EQ(two["project_id"], nullptr);
  EXPECT_EQ(two["media_name"], "explorevault--i2");
  EXPECT_EQ(two["path"], dir + "/i2");
  EXPECT_EQ(intent.payload["items"][0]["media_name"], "explorevault--i1.jpeg");
  EXPECT_EQ(intent.uploads, (std::vector<NamedUpload>{{"/pics/one.JPEG", "explorevault--i1.jpeg"},
                                                      {"/pics/two", "explorevault--i2"}}));
  EXPECT_FALSE(s.vault);
  EXPECT_EQ(load_vault().value(), shared);

  // A second change before publication replaces the intent; the recorded owner stays even when
  // the organisation moved on.
  set_active_org("org-2");
  shared.collections[1].name = "Street 2";
  ASSERT_TRUE(save_vault_queued(shared));
  s = journal();
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].owner, (CollectionOwner{"org-1", "b3"}));
  EXPECT_EQ(s.pending[0].payload["collection"]["name"], "Street 2");

  // Unsharing: a null payload, no uploads, the same owner. A change of an unshared collection
  // alone records nothing.
  shared.collections[1].shared_with_org = false;
  ASSERT_TRUE(save_vault_queued(shared));
  s = journal();
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_TRUE(s.pending[0].payload.is_null());
  EXPECT_TRUE(s.pending[0].uploads.empty());
  shared.collections[0].name = "renamed";
  ASSERT_TRUE(save_vault_queued(shared));
  EXPECT_EQ(journal(), s);
}

TEST_F(ExploreStoreTest, OwnersComeFromTheRecordTheProjectOrTheSettings) {
  set_active_org("org-a");
  // Several changed collections: intents in byte order of their ids.
  ExploreVault v;
  for (const char* id : {"b", "B", "a"}) v.collections.push_back(collection(id, true));
  ASSERT_TRUE(save_vault_queued(v));
  std::vector<std::string> order;
  for (const CollectionIntent& i : journal().pending) order.push_back(i.local_id);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b"}));

  // A second change of "a" before publication: its older intent goes, the new one is last.
  v.collections[2].name = "a again";
  ASSERT_TRUE(save_vault_queued(v));
  order.clear();
  for (const CollectionIntent& i : journal().pending) order.push_back(i.local_id);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "b", "a"}));
  EXPECT_EQ(journal().pending.back().payload["collection"]["name"], "a again");

  // A member whose id would make an unsafe media name: refused before anything is written, so
  // the journal stays readable.
  ExploreVault unsafe = v;
  unsafe.items.push_back(item("../x", "/p/x.png", {"a"}));
  const auto unsafe_name = save_vault_queued(unsafe);
  ASSERT_FALSE(unsafe_name);
  EXPECT_NE(unsafe_name.error().message().find("Invalid name"), std::string::npos)
      << unsafe_name.error().message();
  EXPECT_TRUE(read_sync_state());
  EXPECT_EQ(load_vault().value(), v);

  // A received collection without its owner recorded.
  ExploreVault received = v;
  received.collections.push_back(collection("shared-collection-x1", true));
  const auto origin = save_vault_queued(received);
  ASSERT_FALSE(origin);
  EXPECT_EQ(origin.error().message(),
            "Shared collection origin is unavailable; sync it again before editing");

  // An older shared collection (already shared on disk, no owner recorded, no project).
  write(vault_file(), json::to_pretty(ExploreVault{.collections = {collection("old", true)}}));
  ExploreVault edited{.collections = {collection("old", true)}};
  edited.collections[0].name = "renamed";
  const auto older = save_vault_queued(edited);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message(),
            "Assign a workspace project before editing this older shared collection");
  // With a project of an organisation in the registry it commits under that organisation.
  types::Registry reg = registry::load_registry();
  reg.projects.push_back(types::Project{.id = "p1", .title = "P", .status = "active",
                                        .created_at = "t", .updated_at = "t", .org_id = "org-p"});
  registry::save_registry_unchecked(reg);
  edited.collections[0].project_id = "p1";
  ASSERT_TRUE(save_vault_queued(edited));
  EXPECT_EQ(journal().owners.at("old"), (CollectionOwner{"org-p", "old"}));

  // Items that arrived from the owner's organisation travel under their origin; others as local.
  SyncState s = journal();
  s.item_origins["from-owner"] = ItemOrigin{"org-p", "wire-7", "explorevault--wire-7.png"};
  s.item_origins["from-other"] = ItemOrigin{"org-q", "wire-8", "explorevault--wire-8.png"};
  ASSERT_TRUE(save_sync_state(s));
  edited.items = {item("from-owner", "/r/a.png", {"old"}), item("from-other", "/r/b.png", {"old"})};
  ASSERT_TRUE(save_vault_queued(edited));
  const Json items = journal().pending.back().payload["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], "wire-7");
  EXPECT_EQ(items[0]["media_name"], "explorevault--wire-7.png");
  EXPECT_EQ(items[1]["id"], "from-other");
  EXPECT_EQ(items[1]["media_name"], "explorevault--from-other.png");
}

TEST_F(ExploreStoreTest, APendingSnapshotIsWrittenByTheNextOperation) {
  ExploreVault v{.collections = {collection("c1", false)}};
  SyncState s;
  s.vault = v;
  s.vault->version = 9;
  ASSERT_TRUE(save_sync_state(s));
  const auto loaded = load_vault();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, v);
  EXPECT_FALSE(journal().vault);
  EXPECT_EQ(json::from_text<ExploreVault>(test::slurp(vault_file()))->version, 2u);
}

// A commit's new vault written ahead to the staged file: the next operation puts it in place when
// the journal records it (renamed over the old vault, or already renamed), and removes a staged
// file that no record names (a commit that ended before its record), keeping the old vault.
TEST_F(ExploreStoreTest, AStagedVaultIsPutInPlaceOnlyWhenTheJournalRecordsIt) {
  const ExploreVault old_vault{.collections = {collection("old", false)}};
  const ExploreVault new_vault{.collections = {collection("new", false)}};
  struct Case {
    const char* name;
    bool recorded;
    bool staged_file;
    const ExploreVault* vault_file_holds;  // before the operation
    const ExploreVault* expected;
  };
  const Case cases[] = {
      {"recorded, not yet renamed", true, true, &old_vault, &new_vault},
      {"recorded, renamed already", true, false, &new_vault, &new_vault},
      {"staged without a record", false, true, &old_vault, &old_vault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "explore");
    ASSERT_TRUE(save_vault_raw(*c.vault_file_holds));
    if (c.staged_file) ASSERT_TRUE(stage_vault(new_vault));
    SyncState s;
    s.vault_staged = c.recorded;
    ASSERT_TRUE(save_sync_state(s));
    const auto loaded = load_vault();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, *c.expected);
    EXPECT_EQ(test::slurp(vault_file()), vault_file_text(*c.expected));
    EXPECT_FALSE(journal().vault_write_pending());
    EXPECT_FALSE(fs::exists(staged_vault_path()));
  }
}

// Eight writers and a reader at once: every read is a whole vault that one of the writers saved.
TEST_F(ExploreStoreTest, ConcurrentSavesAndLoadsSeeWholeVaults) {
  auto run = std::async(std::launch::async, [] {
    std::atomic<bool> failed{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([w, &failed] {
        for (int i = 0; i < 5; ++i) {
          ExploreVault v;
          for (int k = 0; k <= w; ++k) v.collections.push_back(collection("w" + std::to_string(w), false));
          if (!save_vault_queued(v)) failed = true;
        }
      });
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) {
        const auto v = load_vault();
        // A vault of writer w holds w + 1 collections, all named after it.
        if (!v || (!v->collections.empty() &&
                   v->collections.size() != std::stoul(v->collections[0].id.substr(1)) + 1)) {
          failed = true;
        }
      }
    });
    for (std::thread& t : writers) t.join();
    done = true;
    reader.join();
    return !failed;
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "deadlock";
  EXPECT_TRUE(run.get());
}

}  // namespace
}  // namespace zorv::explore::store_test
