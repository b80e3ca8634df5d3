// The explore vault's edits and mirror: patches key by key (values refused leave the field as it
// was, and nothing a patch stores can make the vault file unreadable), removals and when the
// stored image goes with them, collections and saved searches, the merge of an imported vault,
// the mirror queue and flush (FIFOs and folders never hold the locks), and crashes in the middle
// of a removal and of a flush. Signed out here, so publication stops quietly.

#include "explore_vault/edits.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "explore_vault/mirror.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "explore_vault/vault_files.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::explore::edits_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every path hangs off root(), so a test can wipe root()/explore and begin again. The vault is
// written through save_vault_queued and read back through load_vault_raw, which lets a test
// compare what an edit answered with what the file holds.
class ExploreEditsTest : public test::TempRootTest {
 protected:
  fs::path originals() { return root() / "explore" / "originals"; }
  fs::path mirror() { return root() / "explore" / "mirror"; }
  fs::path vault_file() { return root() / "explore" / "vault.json"; }
  // A failed load is recorded as a test failure and answered with an empty vault, so the caller
  // goes on to its own comparisons instead of dereferencing an error.
  ExploreVault stored() {
    auto v = load_vault_raw();
    EXPECT_TRUE(v) << v.error().message();
    return v.value_or(ExploreVault{});
  }
  // ASSERT_TRUE returns only from this helper. After a failed save the calling test keeps running,
  // with the failure already recorded.
  void store(const ExploreVault& v) { ASSERT_TRUE(save_vault_queued(v)); }
  // Leaves updated_at, mirror_status and mirror_key unset. Tests rely on that: an item built again
  // with the same arguments compares equal to an untouched stored one.
  static ExploreItem item(std::string id, std::string path = "p", std::optional<std::string> hash = std::nullopt) {
    ExploreItem i{.id = std::move(id), .path = std::move(path), .name = "n", .created_at = "t"};
    i.content_hash = std::move(hash);
    return i;
  }
  // Runs f on a second thread so that a call stuck on a FIFO or an endless device ends the test
  // run instead of hanging it.
  template <class F>
  static auto promptly(F&& f) {
    auto run = std::async(std::launch::async, std::forward<F>(f));
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked";
      // Returning here would not help: the destructor of a future made by std::async waits for its
      // task, so a blocked f would block this function too. Only ending the process gets out.
      std::abort();
    }
    return run.get();
  }
};

// The base item has a value in most of the fields that the patches touch, so a refused value
// (field kept) and a cleared field give different results. The null rules differ by field: null
// clears caption but leaves name alone, since name cannot be absent.
TEST_F(ExploreEditsTest, APatchSetsWhatItsKeysAcceptAndLeavesTheRest) {
  ExploreItem base = item("i1", "/x/a.jpg", "h");
  base.caption = "old caption";
  base.tags = {"t"};
  base.width = 10;
  base.hue = 5.0f;
  base.color_hist = std::vector<float>{1.0f};
  base.category = "cat";
  base.updated_at = "before";
  using Edit = std::function<void(ExploreItem&)>;
  // Number limits traced: width 4294967296 is one more than 32 unsigned bits hold and is refused,
  // while height 4294967295 is the largest value that fits. 640.0 is refused although it is whole,
  // because it parses as a floating-point number. 1e300 does not fit a float, so hue keeps 5, and
  // inside color_hist only that element is dropped.
  const struct Case {
    // Lists are filtered element by element: ["a",1,"a"," b",null] keeps the three strings, with
    // the duplicate and the leading space intact. A value that is not a list at all, such as
    // "single", leaves the old tags. A non-string category clears the field instead of being
    // ignored.
    const char* patch;
    // Applied to a copy of base to give the expected item. An empty body means that the patch must
    // change nothing but updated_at.
    Edit want;
  } cases[] = {
      {R"({"caption":null})", [](ExploreItem& i) { i.caption.reset(); }},
      {R"({"caption":""})", [](ExploreItem& i) { i.caption = ""; }},
      {R"({"name":null})", [](ExploreItem&) {}},
      {R"({"name":""})", [](ExploreItem& i) { i.name = ""; }},
      {R"({"tags":["a",1,"a"," b",null]})", [](ExploreItem& i) { i.tags = {"a", "a", " b"}; }},
      {R"({"tags":"single"})", [](ExploreItem&) {}},
      {R"({"category":3})", [](ExploreItem& i) { i.category.reset(); }},
      {R"({"width":640.0})", [](ExploreItem&) {}},
      {R"({"width":-1})", [](ExploreItem&) {}},
      {R"({"width":640})", [](ExploreItem& i) { i.width = 640; }},
      {R"({"width":4294967296})", [](ExploreItem&) {}},
      {R"({"height":4294967295})", [](ExploreItem& i) { i.height = 4294967295u; }},
      {R"({"hue":12})", [](ExploreItem& i) { i.hue = 12.0f; }},
      {R"({"hue":-7.5})", [](ExploreItem& i) { i.hue = -7.5f; }},
      {R"({"hue":1e300})", [](ExploreItem&) {}},
      {R"({"color_hist":[0.5,"x",1e300,2]})", [](ExploreItem& i) { i.color_hist = std::vector<float>{0.5f, 2.0f}; }},
      {R"({"color_hist":["x"]})", [](ExploreItem& i) { i.color_hist = std::vector<float>{}; }},
      {R"({"collection_ids":["c1",{"x":1},"c1"]})", [](ExploreItem& i) { i.collection_ids = {"c1", "c1"}; }},
      {R"({"thumb_path":false,"client_id":"cl","project_id":null})",
       [](ExploreItem& i) { i.client_id = "cl"; }},
      {R"({"id":"other","path":"/y","mirror_status":"synced","content_hash":"z","unknown":1})", [](ExploreItem&) {}},
      {R"({})", [](ExploreItem&) {}},
      {R"([1,2])", [](ExploreItem&) {}},
      {R"("text")", [](ExploreItem&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    ExploreVault v;
    // The item to patch comes second, so an edit that hit the first item instead of matching the
    // id would show up in both positions.
    v.items = {item("first"), base};
    store(v);
    // Patches that are not objects, such as [1,2] and "text", succeed as well: they count as a
    // patch with no usable key, not as an error.
    const auto patched = patch_item("i1", Json::parse(c.patch));
    ASSERT_TRUE(patched) << patched.error().message();
    ExploreItem want = base;
    c.want(want);
    ExploreItem got = patched->items.at(1);
    ASSERT_TRUE(got.updated_at);
    // The time is stamped even when the patch was empty or all of its values were refused; every
    // case in the table passes through this check.
    EXPECT_NE(*got.updated_at, "before");
    // The new time cannot be predicted, so once it is known to have changed it is overwritten with
    // the expected one. The comparison below then covers the other fields.
    got.updated_at = want.updated_at;
    EXPECT_EQ(json::to_compact(got), json::to_compact(want));
    // What was answered is what the file holds, and the file still reads.
    EXPECT_EQ(stored(), *patched);
    // The neighbour is compared with a fresh item that has no updated_at, so stamping the wrong
    // item would fail here.
    EXPECT_EQ(stored().items.at(0), item("first"));
  }

  // Raw bytes are kept rather than a parsed vault, so even a change of formatting by the failed
  // edit would be noticed.
  const std::string before = test::slurp(vault_file());
  const auto unknown = patch_item("nope", Json::parse(R"({"caption":"x"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "explore item not found");
  EXPECT_TRUE(std::get_if<app_error::Config>(&unknown.error().variant()));
  EXPECT_EQ(test::slurp(vault_file()), before);
}

// The image goes only when three things hold together: the removed item has a content hash, no
// remaining item has the same hash, and the path lies inside originals. Each case that expects the
// file to stay breaks one of them, or removes nothing.
TEST_F(ExploreEditsTest, RemovingAnItemDeletesItsStoredImageOnlyWhenNothingElseUsesIt) {
  const struct Case {
    const char* what;
    std::vector<ExploreItem> items;
    std::string remove;
    std::string file;  // relative to originals, or absolute when it begins with "/"
    bool deleted;
  } cases[] = {
      {"the last item of its hash", {item("a", "", "h1")}, "a", "f1.jpg", true},
      {"one of two sharing the hash", {item("a", "", "h1"), item("b", "", "h1")}, "a", "f1.jpg", false},
      {"a path in a sub-folder of originals", {item("a", "", "h1")}, "a", "shared/org/f1.jpg", true},
      {"no content hash", {item("a", "", std::nullopt)}, "a", "f1.jpg", false},
      {"a path outside originals", {item("a", "", "h1")}, "a", "/outside.jpg", false},
      {"a path climbing out of originals", {item("a", "", "h1")}, "a", "../vault-neighbour.jpg", false},
      {"an unknown id", {item("a", "", "h1")}, "zz", "f1.jpg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A leading "/" is cut off before joining, because joining a path with an absolute one
    // discards the left side. "/outside.jpg" thus becomes root()/outside.jpg, which is outside
    // originals but still inside the temporary root.
    const fs::path file = c.file[0] == '/' ? root() / c.file.substr(1) : originals() / c.file;
    fs::create_directories(file.parent_path());
    test::spit(file, "image");
    ExploreVault v;
    v.items = c.items;
    // Every item of a case names the same file, so in the sharing case the surviving item "b"
    // would lose its image if the file were deleted.
    for (ExploreItem& i : v.items) i.path = file.string();
    store(v);
    const auto after = remove_item(c.remove);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(fs::exists(file), !c.deleted);
    std::size_t left = 0;
    // Computes the expected size from the input. For the unknown id "zz" nothing matches, so one
    // item stays: removing an unknown id succeeds, unlike patching one.
    for (const ExploreItem& i : c.items) left += i.id != c.remove;
    EXPECT_EQ(after->items.size(), left);
    EXPECT_EQ(stored(), *after);
    // Clears the file for the next case. Where remove_item has already deleted it, fs::remove just
    // returns false.
    fs::remove(file);
  }

  // A commit refused by the shared-collection rules deletes nothing: an item of a received
  // shared collection whose origin the journal lacks.
  ExploreVault shared;
  shared.collections.push_back(
      ExploreCollection{.id = "shared-collection-x", .name = "S", .created_at = "t", .shared_with_org = true});
  ExploreItem member = item("m", (originals() / "m.jpg").string(), "hm");
  member.collection_ids = {"shared-collection-x"};
  shared.items.push_back(member);
  // Written with save_vault_raw rather than the store helper, which saves through
  // save_vault_queued. No origin for the shared collection is put in the journal, and that is what
  // the removal is refused for.
  ASSERT_TRUE(save_vault_raw(shared));
  test::spit(originals() / "m.jpg", "image");
  const auto refused = remove_item("m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Shared collection origin is unavailable; sync it again before editing");
  // The file would qualify for deletion by its hash and its place, so its survival shows that
  // nothing is deleted ahead of a successful commit.
  EXPECT_TRUE(fs::exists(originals() / "m.jpg"));
  EXPECT_EQ(stored(), shared);
}

TEST_F(ExploreEditsTest, CollectionsAndSavedSearchesAreUpsertedInPlaceAndDeletedEverywhere) {
  ExploreVault v;
  v.collections = {ExploreCollection{.id = "a", .name = "A", .created_at = "t"},
                   ExploreCollection{.id = "b", .name = "B", .created_at = "t"}};
  v.saved_searches = {ExploreSavedSearch{.id = "s1", .name = "S", .query = "q", .created_at = "t"}};
  // Lists "b" twice, so deleting the collection has to remove each occurrence: {"b","a","b"} must
  // become {"a"}, not {"a","b"}.
  ExploreItem twice = item("i");
  twice.collection_ids = {"b", "a", "b"};
  v.items = {twice};
  store(v);

  auto r = upsert_collection(ExploreCollection{.id = "c", .name = "C", .created_at = "t2"});
  ASSERT_TRUE(r);
  // A new id goes to the front, giving c, a, b. The next upsert reuses "b" and must replace the
  // record at index 2, without moving it or growing the list to four.
  EXPECT_EQ(r->collections.at(0).id, "c");
  r = upsert_collection(ExploreCollection{.id = "b", .name = "B2", .created_at = "t3", .kind = "smart"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->collections.size(), 3u);
  EXPECT_EQ(r->collections[2], (ExploreCollection{.id = "b", .name = "B2", .created_at = "t3", .kind = "smart"}));
  r = delete_collection("b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->collections.size(), 2u);
  EXPECT_EQ(r->items.at(0).collection_ids, std::vector<std::string>{"a"});
  // An unknown id is not an error: the call succeeds and both collections stay.
  r = delete_collection("unknown");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->collections.size(), 2u);

  r = upsert_saved_search(ExploreSavedSearch{.id = "s2", .name = "T", .query = "q2", .created_at = "t"});
  ASSERT_TRUE(r);
  // Saved searches follow the same order rule: s2 goes in front of s1, and the later upsert of s1
  // changes it at index 1.
  EXPECT_EQ(r->saved_searches.at(0).id, "s2");
  r = upsert_saved_search(ExploreSavedSearch{.id = "s1", .name = "S!", .query = "q", .created_at = "t"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->saved_searches.at(1).name, "S!");
  r = delete_saved_search("s2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->saved_searches.size(), 1u);
  EXPECT_EQ(stored(), *r);

  // Sharing a collection needs an active organisation: refused before any file is written.
  fs::remove_all(root() / "explore");
  // The explore folder has just been deleted, so a vault file found afterwards could only come
  // from this refused call.
  const auto no_org = upsert_collection(
      ExploreCollection{.id = "sh", .name = "Shared", .created_at = "t", .shared_with_org = true});
  ASSERT_FALSE(no_org);
  EXPECT_EQ(no_org.error().message(), "Choose a workspace before sharing this collection");
  EXPECT_FALSE(fs::exists(vault_file()));
}

// Items are matched by hash and by path, not by id; ids decide only for collections and saved
// searches. Local records win each conflict and keep their positions, with new ones appended after
// them.
TEST_F(ExploreEditsTest, AMergeAddsOnlyWhatIsNewByHashPathAndId) {
  ExploreVault local;
  local.items = {item("l1", "/a", "h1"), item("l2", "/b", std::nullopt)};
  local.collections = {ExploreCollection{.id = "c1", .name = "Local", .created_at = "t"}};
  local.saved_searches = {ExploreSavedSearch{.id = "s1", .name = "Local", .query = "q", .created_at = "t"}};
  const struct Case {
    const char* what;
    std::vector<ExploreItem> items;
    // Each imported item counts against the later ones. With n1 and n2 both on h9, only n1 is
    // added. Item x falls because l2 already has /b, yet its hash h5 is still remembered, so y
    // falls too. Imported l1 has a new hash and path, so it is appended and the vault then holds
    // two items with the id l1.
    std::vector<std::string> added;  // ids appended, in order
  } cases[] = {
      {"the vault itself", local.items, {}},
      {"two imported items with one hash", {item("n1", "/n1", "h9"), item("n2", "/n2", "h9")}, {"n1"}},
      {"a local path with a new hash", {item("n3", "/a", "h7")}, {}},
      {"a local id with a new hash and path", {item("l1", "/c", "h8")}, {"l1"}},
      {"a hash kept although its item fell for its path", {item("x", "/b", "h5"), item("y", "/y", "h5")}, {}},
      {"no hash and a new path", {item("z", "/z", std::nullopt)}, {"z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store(local);
    // The imported version is not taken over: 9 goes in and the merged vault still says 2.
    ExploreVault imported{.version = 9};
    imported.items = c.items;
    // Covers both kinds of id conflict: c1 exists locally and keeps the name "Local", while c2
    // comes twice in the import and its first record, "New", is kept.
    imported.collections = {ExploreCollection{.id = "c1", .name = "Theirs", .created_at = "t"},
                            ExploreCollection{.id = "c2", .name = "New", .created_at = "t"},
                            ExploreCollection{.id = "c2", .name = "Again", .created_at = "t"}};
    imported.saved_searches = {ExploreSavedSearch{.id = "s1", .name = "Theirs", .query = "x", .created_at = "t"}};
    const auto merged = merge_imported_vault(imported);
    ASSERT_TRUE(merged) << merged.error().message();
    ASSERT_EQ(merged->items.size(), local.items.size() + c.added.size());
    for (std::size_t i = 0; i < local.items.size(); ++i) EXPECT_EQ(merged->items[i], local.items[i]);
    for (std::size_t i = 0; i < c.added.size(); ++i) EXPECT_EQ(merged->items[local.items.size() + i].id, c.added[i]);
    ASSERT_EQ(merged->collections.size(), 2u);
    EXPECT_EQ(merged->collections[0].name, "Local");
    EXPECT_EQ(merged->collections[1].name, "New");
    EXPECT_EQ(merged->saved_searches, local.saved_searches);
    EXPECT_EQ(merged->version, 2u);
    EXPECT_EQ(stored(), *merged);
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(ExploreEditsTest, TheMirrorCopiesQueuedAndFailedItemsByTheirFileName) {
  // Nothing queued: nothing copied, still committed.
  const auto none = flush_mirror();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, ExploreMirrorFlushResult{});
  EXPECT_EQ(json::to_compact(*none), R"({"synced":0,"errors":0,"paths":[]})");
  EXPECT_TRUE(fs::exists(vault_file()));

  const fs::path src = originals() / "src";
  fs::create_directories(src / "d1");
  fs::create_directories(src / "d2");
  test::spit(src / "a.jpg", "AAAA");
  test::spit(src / "d1" / "same.png", "first");
  test::spit(src / "d2" / "same.png", "second");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. That is why
  // the flush below runs inside promptly.
  ASSERT_EQ(::mkfifo((src / "fifo.jpg").c_str(), 0600), 0);
  fs::create_directory_symlink(src / "d1", src / "folder-link");
  ExploreVault v;
  // The items after "a" each have their own trouble: a missing source, two sources with one file
  // name, a path whose last part is "..", a FIFO and a link to a folder. "idle" has a readable
  // source but is not queued, so only its status can keep it out of the flush.
  v.items = {item("a", (src / "a.jpg").string()),       item("gone", (src / "gone.jpg").string()),
             item("s1", (src / "d1" / "same.png").string()), item("s2", (src / "d2" / "same.png").string()),
             item("dots", (src / "d1" / "..").string()), item("fifo", (src / "fifo.jpg").string()),
             item("dir", (src / "folder-link").string()),  item("idle", (src / "a.jpg").string())};
  v.items.back().mirror_status = "local_only";
  store(v);
  // "missing" matches no item and "a" is listed twice; neither makes queueing fail.
  const std::vector<std::string> ids = {"a", "gone", "s1", "s2", "dots", "fifo", "dir", "missing", "a"};
  const auto queued = queue_mirror(ids);
  ASSERT_TRUE(queued);
  // The bound i + 1 < size leaves out the last item, "idle", which is checked on its own below.
  for (std::size_t i = 0; i + 1 < queued->items.size(); ++i) EXPECT_EQ(queued->items[i].mirror_status, "queued");
  EXPECT_EQ(queued->items.back().mirror_status, "local_only");

  const auto flushed = promptly([] { return flush_mirror(); });
  ASSERT_TRUE(flushed) << flushed.error().message();
  // Of the eight items, seven are queued: a, s1 and s2 are copied, while gone, dots, fifo and dir
  // fail. One failing item does not stop the rest or turn the flush itself into an error.
  EXPECT_EQ(flushed->synced, 3u);
  EXPECT_EQ(flushed->errors, 4u);
  // One entry per copied item, not per file: s1 and s2 both report same.png although one file
  // remains.
  EXPECT_EQ(flushed->paths, (std::vector<std::string>{(mirror() / "a.jpg").string(), (mirror() / "same.png").string(),
                                                      (mirror() / "same.png").string()}));
  EXPECT_EQ(test::slurp(mirror() / "a.jpg"), "AAAA");
  EXPECT_EQ(test::slurp(mirror() / "same.png"), "second");  // the later copy replaces the earlier
  std::map<std::string, std::pair<std::string, std::string>> status;
  for (const ExploreItem& i : stored().items) {
    // "-" stands for an absent value, so a failed item must show that it was given no mirror key.
    status[i.id] = {i.mirror_status.value_or("-"), i.mirror_key.value_or("-")};
  }
  EXPECT_EQ(status["a"], (std::pair<std::string, std::string>{"synced", "local-mirror://a.jpg"}));
  EXPECT_EQ(status["s1"], (std::pair<std::string, std::string>{"synced", "local-mirror://same.png"}));
  EXPECT_EQ(status["s2"], (std::pair<std::string, std::string>{"synced", "local-mirror://same.png"}));
  for (const char* failed : {"gone", "dots", "fifo", "dir"}) {
    EXPECT_EQ(status[failed], (std::pair<std::string, std::string>{"error", "-"})) << failed;
  }
  EXPECT_EQ(status["idle"].first, "local_only");

  // The restored file is copied by the next flush; synced items are not copied again.
  test::spit(src / "gone.jpg", "back");
  // Deleting the mirrored copy makes a repeated copy visible: "a" is already synced, so the file
  // must still be missing after the next flush.
  fs::remove(mirror() / "a.jpg");
  // With the FIFO gone, the next flush can be called directly, without promptly. The items fifo
  // and dir now fail for a missing source instead.
  fs::remove(src / "fifo.jpg");
  fs::remove(src / "folder-link");
  const auto again = flush_mirror();
  ASSERT_TRUE(again);
  // Failed items are tried again without being queued anew: gone now succeeds, while dots, fifo
  // and dir make up the three errors.
  EXPECT_EQ(again->synced, 1u);
  EXPECT_EQ(again->errors, 3u);
  EXPECT_EQ(test::slurp(mirror() / "gone.jpg"), "back");
  EXPECT_FALSE(fs::exists(mirror() / "a.jpg"));
}

// A merged vault file whose items name files outside the vault's own folders: the records are
// kept, but the mirror copies none of their bytes and removing them deletes nothing, whichever
// way the path leads out (a file elsewhere, the data root's own files, /proc, a device, a link,
// a linked folder inside originals, a climb with "..").
TEST_F(ExploreEditsTest, AMergedVaultNamingOutsideFilesKeepsItsRecordsButTouchesNoFileOfThem) {
  store(ExploreVault{});
  const fs::path outside = root() / "outside";
  fs::create_directories(outside / ".ssh");
  fs::create_directories(outside / "pictures");
  test::spit(outside / ".ssh" / "id_rsa", "PRIVATE KEY");
  test::spit(outside / "pictures" / "f.jpg", "outside picture");
  test::spit(root() / "settings.json", "{\"secret\":1}");
  fs::create_symlink(outside / "pictures" / "f.jpg", originals() / "link.jpg");
  fs::create_directory_symlink(outside / "pictures", originals() / "linked");
  // The known contents of the outside files, compared again after each single removal so that a
  // damaged file is tied to the item that caused it.
  const std::map<fs::path, std::string> before = {
      {outside / ".ssh" / "id_rsa", "PRIVATE KEY"},
      {outside / "pictures" / "f.jpg", "outside picture"},
      {root() / "settings.json", "{\"secret\":1}"},
  };
  const std::vector<std::string> hostile = {
      (outside / ".ssh" / "id_rsa").string(),
      (outside / "pictures" / "f.jpg").string(),
      (root() / "settings.json").string(),
      "/proc/self/environ",
      "/dev/zero",
      (originals() / "link.jpg").string(),
      (originals() / "linked" / "f.jpg").string(),
      (originals() / ".." / ".." / "settings.json").string(),
      "originals/../../settings.json",
      "../settings.json",
      (root() / "explore" / "vault.json").string(),
  };
  ExploreVault imported;
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    // Each item gets its own id, path and hash. The merge therefore drops none as a duplicate, and
    // at each removal no other item shares the hash, so only the place of the file can keep it
    // from being deleted.
    ExploreItem it = item("h" + std::to_string(i), hostile[i], "hash-" + std::to_string(i));
    // The status travels with the import, so the flush tries these items at once with no call to
    // queue_mirror.
    it.mirror_status = "queued";
    imported.items.push_back(std::move(it));
  }
  const auto merged = merge_imported_vault(imported);
  ASSERT_TRUE(merged) << merged.error().message();
  ASSERT_EQ(merged->items.size(), hostile.size());

  // Reading /dev/zero never reaches an end, so a flush that copied it would not return; promptly
  // turns that into a failure.
  const auto flushed = promptly([] { return flush_mirror(); });
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(flushed->synced, 0u);
  EXPECT_EQ(flushed->errors, hostile.size());
  EXPECT_TRUE(fs::is_empty(mirror()));
  for (const ExploreItem& i : stored().items) EXPECT_EQ(i.mirror_status, "error") << i.path;

  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i]);
    const auto removed = remove_item("h" + std::to_string(i));
    ASSERT_TRUE(removed) << removed.error().message();
    // Counts down with the loop: 11 items start, 10 are left after i = 0 and none after i = 10.
    EXPECT_EQ(removed->items.size(), hostile.size() - i - 1);
    for (const auto& [file, bytes] : before) EXPECT_EQ(test::slurp(file), bytes) << file;
  }
  // Reading the targets would not show that a link was deleted, so the links themselves are
  // checked as well.
  EXPECT_TRUE(fs::is_symlink(originals() / "link.jpg"));
  EXPECT_TRUE(fs::is_symlink(originals() / "linked"));
}

// ---------------------------------------------------------------------------------------------

TEST_F(ExploreEditsTest, CrashesInARemovalOrAFlushLeaveTheVaultBeforeOrAfterAndWholeFiles) {
  const fs::path file = originals() / "f.jpg";
  ExploreVault before;
  before.items = {item("a", file.string(), "h1"), item("b", (originals() / "g.jpg").string(), "h2")};
  // Both items are queued for the flush sweep further down, which shares this vault and setup; the
  // removal sweep does not depend on the status.
  before.items[1].mirror_status = "queued";
  before.items[0].mirror_status = "queued";
  test::CrashSweep removal;
  removal.setup = [&] {
    // The explore and activity folders are both wiped so that no state of an earlier run, finished
    // or not, leaks into the next one.
    fs::remove_all(root() / "explore");
    fs::remove_all(root() / "activity");
    store(before);
    test::spit(file, "image f");
    test::spit(originals() / "g.jpg", "image g");
  };
  removal.operation = [&] {
    // The operation returns nothing, so an error result has to be thrown to be noticed.
    if (auto r = remove_item("a"); !r) throw r.error();
  };
  // Recovery is an ordinary load_vault, while check reads with load_vault_raw through stored().
  removal.recover = [&](const test::CrashPoint&) { ASSERT_TRUE(load_vault()); };
  removal.check = [&](const test::CrashPoint& at) {
    const ExploreVault v = stored();
    const bool removed = v.items.size() == 1;
    // Two items before, one after: any other content, such as a half-applied edit, fails.
    EXPECT_TRUE(removed || v == before);
    // The file goes only once the committed vault no longer holds an item of its hash.
    if (!removed) EXPECT_TRUE(fs::exists(file));
    if (at.completed) EXPECT_FALSE(fs::exists(file));
  };
  // A lower bound on the sweep's result, so that a sweep that did almost nothing cannot pass.
  EXPECT_GT(test::run_crash_sweep(removal), 3u);

  test::CrashSweep flush;
  flush.setup = removal.setup;
  flush.operation = [&] {
    if (auto r = flush_mirror(); !r) throw r.error();
  };
  flush.recover = removal.recover;
  flush.check = [&](const test::CrashPoint& at) {
    const ExploreVault v = stored();
    const bool synced = v.items[0].mirror_status == "synced";
    // The statuses of both items are committed together, so one synced item beside one still
    // queued is not allowed.
    EXPECT_TRUE(v == before || (synced && v.items[1].mirror_status == "synced"));
    for (const char* name : {"f.jpg", "g.jpg"}) {
      // A copy may already exist while the vault still says queued, since that state is simply
      // flushed again. What must not appear is a partial file: f.jpg has to hold exactly "image
      // f".
      if (fs::exists(mirror() / name)) {
        EXPECT_EQ(test::slurp(mirror() / name), std::string("image ") + name[0]);
      }
    }
    if (at.completed) EXPECT_TRUE(synced);
  };
  EXPECT_GT(test::run_crash_sweep(flush), 3u);
}

// ---------------------------------------------------------------------------------------------

// The files directly in originals and mirror that no item of the stored vault names (by its path,
// or by its mirror key), write temporaries aside.
std::vector<std::string> unnamed_copies(const fs::path& explore, const ExploreVault& v) {
  std::set<std::string> named;
  for (const ExploreItem& i : v.items) {
    // Purely textual, without touching the disk: a path in originals becomes "originals/f.jpg",
    // the same form that is built for the folder entries below.
    named.insert(fs::path(i.path).lexically_relative(explore).generic_string());
    if (i.mirror_key && i.mirror_key->starts_with("local-mirror://")) named.insert("mirror/" + i.mirror_key->substr(15));
  }
  std::vector<std::string> out;
  for (const char* folder : {"originals", "mirror"}) {
    std::error_code ec;
    // With an error code given, a folder that does not exist yields an empty range instead of
    // throwing, and so counts as having no unnamed copies.
    for (const auto& e : fs::directory_iterator(explore / folder, ec)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || fsutil::is_atomic_write_temp(name)) continue;
      if (!named.contains(std::string(folder) + "/" + name)) out.push_back(std::string(folder) + "/" + name);
    }
  }
  return out;
}

// A removal and a whole-vault save that drops an item list the copies they leave unnamed with
// their commit record and delete them once the vault is written; a crash anywhere in them, or in
// the deletions, and the next start (which arms the collection before its first vault
// operation): no file in originals or mirror is named by no item, and the vault is the old or
// the new one.
TEST_F(ExploreEditsTest, AfterACrashedRemovalOrSaveAndTheNextStartEveryCopyIsNamed) {
  ExploreVault before;
  // Item a is the only one to name f.jpg, while b and c share g.jpg and its hash. Only b has a
  // mirror key for g.jpg, so dropping b leaves the mirrored copy unnamed although c still needs
  // the original.
  before.items = {item("a", (originals() / "f.jpg").string(), "h1"), item("b", (originals() / "g.jpg").string(), "h2"),
                  item("c", (originals() / "g.jpg").string(), "h2")};
  before.items[0].mirror_key = "local-mirror://f.jpg";
  before.items[1].mirror_key = "local-mirror://g.jpg";
  ExploreVault dropped = before;
  // Dropping a and b must delete both f.jpg copies and mirror/g.jpg but keep originals/g.jpg.
  dropped.items.erase(dropped.items.begin(), dropped.items.begin() + 2);  // c still names g.jpg
  const auto setup = [&] {
    fs::remove_all(root() / "explore");
    fs::remove_all(root() / "activity");
    store(before);
    test::spit(originals() / "f.jpg", "image f");
    test::spit(originals() / "g.jpg", "image g");
    test::spit(mirror() / "f.jpg", "image f");
    test::spit(mirror() / "g.jpg", "image g");
  };
  const auto recover = [&](const test::CrashPoint&) { ASSERT_TRUE(load_vault()); };
  const auto check = [&](const ExploreVault& after) {
    // The expected vault is captured by value because the returned function is used after the
    // parameter's reference has ended.
    return [&, after](const test::CrashPoint& at) {
      SCOPED_TRACE(::testing::Message() << "crash before step " << at.step);
      const ExploreVault v = stored();
      EXPECT_TRUE(v == before || v == after);
      EXPECT_EQ(unnamed_copies(root() / "explore", v), std::vector<std::string>{});
      // Ties the file to the vault in both directions: it must exist while the old vault, with
      // item a, is in force and be gone under the new one, so neither a lost image nor a leftover
      // passes.
      EXPECT_EQ(fs::exists(originals() / "f.jpg"), v == before);
      EXPECT_TRUE(fs::exists(originals() / "g.jpg"));
      if (at.completed) EXPECT_EQ(v, after);
    };
  };
  ExploreVault removed = before;
  // Only a is gone here; b and c remain, so both copies of g.jpg stay named.
  removed.items.erase(removed.items.begin());

  test::CrashSweep removal;
  removal.setup = setup;
  removal.operation = [&] {
    if (auto r = remove_item("a"); !r) throw r.error();
  };
  removal.recover = recover;
  removal.check = check(removed);
  EXPECT_GT(test::run_crash_sweep(removal), 5u);
  // Crashes are swept through the recovery too, so a second interrupted start must still end with
  // the vault and its files in agreement.
  EXPECT_GT(test::run_recovery_crash_sweep(removal, 2), 0u);

  test::CrashSweep save;
  save.setup = setup;
  save.operation = [&] { test::ok_or_throw(save_vault_queued(dropped)); };
  save.recover = recover;
  save.check = check(dropped);
  EXPECT_GT(test::run_crash_sweep(save), 5u);

  // Without a crash the removal's own call deletes the copies; a copy that no record of the
  // vault's names is never deleted, after a start neither.
  setup();
  ASSERT_TRUE(remove_item("a"));
  EXPECT_FALSE(fs::exists(originals() / "f.jpg"));
  EXPECT_FALSE(fs::exists(mirror() / "f.jpg"));
  EXPECT_EQ(read_sync_state().value(), SyncState{});
  // The list lives in the journal only while a write is pending: a finished journal has the form
  // it always had, and a journal that holds it reads (an older reader skips the key).
  EXPECT_EQ(test::slurp(sync_state_path()).find("originals_to_delete"), std::string::npos);
  SyncState listed;
  // A journal built by hand with a write still pending. The vault in it equals the stored one, and
  // the listed x.jpg was never created.
  listed.vault = stored();
  listed.originals_to_delete = {(originals() / "x.jpg").string()};
  ASSERT_TRUE(save_sync_state(listed));
  EXPECT_NE(test::slurp(sync_state_path()).find("\"originals_to_delete\""), std::string::npos);
  EXPECT_EQ(read_sync_state().value(), listed);
  // Loading finishes the pending write and empties the journal; a listed file that is already
  // missing does not hold that up.
  ASSERT_TRUE(load_vault());
  EXPECT_EQ(read_sync_state().value(), SyncState{});
  test::spit(originals() / "stray.jpg", "stray");
  ASSERT_TRUE(load_vault());
  // The vault now holds b and c, which share h2. Removing c must keep g.jpg for b and must not
  // sweep up stray.jpg along the way.
  ASSERT_TRUE(remove_item("c"));
  EXPECT_TRUE(fs::exists(originals() / "stray.jpg"));
  EXPECT_TRUE(fs::exists(originals() / "g.jpg")) << "b still names it";
}

}  // namespace
}  // namespace zorv::explore::edits_test
