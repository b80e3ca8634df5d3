// Pulled shared collections merged into the vault: each case gives the journal and the vault
// afterwards and the answer (owners and origins recorded for every operation, new collections and
// items first, local attribution kept, received orphans dropped, an unchanged vault never
// rewritten, unsafe ids refused before anything is recorded); the replay check ending the apply
// before the journal changes; the delivery of downloaded shared images; and a crash anywhere in
// an upsert repaired by running it again, as the next pull does.

#include "explore_vault/remote_apply.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::explore::remote_apply_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The ids every case is built around: kWire names the collection in the pulled change and kLocal
// names it in the vault. The journal ties the two together, owners[kLocal] being {kOrg, kWire}.
constexpr const char* kOrg = "org-1";
constexpr const char* kWire = "col-w";
constexpr const char* kLocal = "shared-collection-local";

// The folder of a path decides what happens to an item left with no collection. One that lies
// here, with no client and no project, counts as received and is dropped; one under local_file()
// stays.
std::string shared_file(const std::string& name) {
  return (shared_originals_dir(kOrg).value() / name).string();
}
std::string local_file(const std::string& name) {
  return (explore_root() / "originals" / name).string();
}

// Only the arguments vary, so whole vaults can be compared for equality. The hue 10.5 has an exact
// float value and comes back from the JSON file unchanged.
ExploreItem item(const std::string& id, std::string path, std::vector<std::string> collections) {
  ExploreItem i;
  i.id = id;
  i.path = std::move(path);
  i.name = id + ".png";
  i.hue = 10.5f;
  i.created_at = "2026-01-01T00:00:00Z";
  i.collection_ids = std::move(collections);
  return i;
}

// Every collection built here is marked as shared, "other" included, so that flag never explains
// why one case differs from the next.
ExploreCollection collection(const std::string& id, const std::string& name) {
  return ExploreCollection{.id = id, .name = name, .created_at = "2026-01-01T00:00:00Z",
                           .shared_with_org = true};
}

// An item as the sync engine prepares it: its wire id and media name beside its own fields.
Json wire_item(const ExploreItem& i, const std::string& wire_id) {
  // The two extra members sit in the same object as the item's own fields, so one object serves
  // both as the vault item and as the source of its origin. The item's path is separate: item "a"
  // lies at a.png while its media name is explorevault--a-w.png.
  Json v = json::to_value(i);
  v["sync_wire_id"] = wire_id;
  v["media_name"] = "explorevault--" + wire_id + ".png";
  return v;
}

// The items keep the order given here, and that order matters: new ones are put in front one by
// one.
Json payload(const ExploreCollection& c, std::vector<Json> items) {
  return Json{{"collection", json::to_value(c)}, {"items", std::move(items)}};
}

// Builds the same media name as wire_item(), "a-w" giving explorevault--a-w.png in both. The two
// must change together, or the expected journals no longer match.
ItemOrigin origin(const std::string& wire_id) {
  return ItemOrigin{kOrg, wire_id, "explorevault--" + wire_id + ".png"};
}

// The journal every case starts from: an owner recorded earlier, which no case may lose.
SyncState seed_journal() {
  // These ids occur in no case, so a save that replaced the journal's maps instead of adding to
  // them shows up as a difference.
  SyncState s;
  s.owners["earlier"] = CollectionOwner{kOrg, "earlier-w"};
  s.item_origins["earlier-item"] = origin("earlier-item-w");
  return s;
}

// The journal expected once an operation is recorded: the seed, the owner of kLocal, and one
// origin for each pair of local id and wire id. An empty list still expects the owner, which is
// what the delete cases need.
SyncState with_bookkeeping(std::vector<std::pair<std::string, std::string>> origins) {
  SyncState s = seed_journal();
  s.owners[kLocal] = CollectionOwner{kOrg, kWire};
  for (const auto& [id, wire] : origins) s.item_origins[id] = origin(wire);
  return s;
}

// The defaults describe a call that changes nothing, answer false and no vault afterwards, so a
// case sets only what differs. The journal must be set in each case: left empty it would lack the
// seed entries and fail the comparison.
struct ApplyCase {
  std::string name;
  ExploreVault before;
  std::string org;
  std::string op;
  std::optional<Json> payload;
  // Not compared when `error` is set, since such a call returns nothing.
  bool answer = false;
  std::optional<std::string> error;   // the apply throws this text instead of answering
  std::optional<ExploreVault> after;  // none: the vault file is left as it was, byte for byte
  SyncState journal;
};

// Local ids repeat from case to case. That is harmless because the runner writes both files anew
// before each one, so cases can be added or moved freely.
std::vector<ApplyCase> apply_cases() {
  std::vector<ApplyCase> cases;
  const ExploreCollection other = collection("other", "Other");
  {
    ApplyCase c{.name = "a delete of an unknown collection records only the owner"};
    c.before.collections = {other};
    c.before.items = {item("x", shared_file("x.png"), {"other"})};
    c.org = kOrg;
    c.op = "delete";
    // The owner is expected although there was no such collection to delete.
    c.journal = with_bookkeeping({});
    cases.push_back(c);
  }
  {
    ApplyCase c{.name = "a delete keeps the items that another collection holds"};
    c.before.collections = {collection(kLocal, "Shared"), other};
    // The repeated kLocal checks that each occurrence is removed: {kLocal, other, kLocal} becomes
    // {other}. The item "only" ends with an empty list and a received path, so it goes.
    c.before.items = {item("both", shared_file("both.png"), {kLocal, "other", kLocal}),
                      item("only", shared_file("only.png"), {kLocal})};
    c.org = kOrg;
    c.op = "delete";
    c.answer = true;
    c.after = ExploreVault{};
    c.after->collections = {other};
    c.after->items = {item("both", shared_file("both.png"), {"other"})};
    c.journal = with_bookkeeping({});
    cases.push_back(c);
  }
  {
    ApplyCase c{.name = "a delete keeps a local import and an attributed item with no collection"};
    c.before.collections = {collection(kLocal, "Shared")};
    // The client id alone saves this item. "received" has the same kind of path and no
    // attribution, and is dropped.
    ExploreItem client_item = item("client", shared_file("client.png"), {kLocal});
    client_item.client_id = "c1";
    c.before.items = {item("import", local_file("import.png"), {kLocal}), client_item,
                      item("received", shared_file("received.png"), {kLocal})};
    c.org = kOrg;
    c.op = "delete";
    c.answer = true;
    c.after = ExploreVault{};
    // The item was already copied into `before`, so clearing the list here changes only the
    // expectation.
    client_item.collection_ids.clear();
    c.after->items = {item("import", local_file("import.png"), {}), client_item};
    c.journal = with_bookkeeping({});
    cases.push_back(c);
  }
  {
    ApplyCase c{.name = "an upsert identical to the vault leaves the file untouched"};
    const ExploreItem a = item("a", shared_file("a.png"), {kLocal});
    c.before.collections = {collection(kLocal, "Shared"), other};
    c.before.items = {a};
    c.org = kOrg;
    c.op = "upsert";
    c.payload = payload(collection(kLocal, "Shared"), {wire_item(a, "a-w")});
    // The origin of "a" is new to the journal, so the journal grows even though the answer is
    // false and the vault is not written.
    c.journal = with_bookkeeping({{"a", "a-w"}});
    cases.push_back(c);
  }
  {
    ApplyCase c{.name = "a new collection and its new items come first, without a project"};
    c.before.collections = {other};
    c.before.items = {item("mine", local_file("mine.png"), {"other"})};
    ExploreCollection incoming = collection(kLocal, "Shared");
    // Project ids of the sender mean nothing in this vault, so neither the collection nor its
    // items may keep theirs.
    incoming.project_id = "their-project";
    std::vector<Json> items;
    for (const char* id : {"n1", "n2", "n3"}) {
      // The sender's collection id is replaced as well: each stored item must list kLocal and
      // nothing else.
      ExploreItem i = item(id, shared_file(std::string(id) + ".png"), {"their-collection"});
      i.project_id = "their-project";
      items.push_back(wire_item(i, std::string(id) + "-w"));
    }
    c.org = kOrg;
    c.op = "upsert";
    c.payload = payload(incoming, items);
    c.answer = true;
    c.after = ExploreVault{};
    c.after->collections = {collection(kLocal, "Shared"), other};
    // Each new item goes in front of those already there, so the payload order n1, n2, n3 ends as
    // n3, n2, n1, followed by the item that was there before.
    c.after->items = {item("n3", shared_file("n3.png"), {kLocal}),
                      item("n2", shared_file("n2.png"), {kLocal}),
                      item("n1", shared_file("n1.png"), {kLocal}),
                      item("mine", local_file("mine.png"), {"other"})};
    c.journal = with_bookkeeping({{"n1", "n1-w"}, {"n2", "n2-w"}, {"n3", "n3-w"}});
    cases.push_back(c);
  }
  {
    ApplyCase c{.name = "a known collection keeps its local project and takes the other fields"};
    ExploreCollection stored = collection(kLocal, "Old name");
    stored.project_id = "p1";
    // The known collection stands second on purpose: it must be updated in its place, while a new
    // one would move to the front.
    c.before.collections = {other, stored};
    ExploreCollection incoming = collection(kLocal, "New name");
    incoming.client_id = "their-client";
    incoming.project_id = "their-project";
    incoming.description = "From the team";
    c.org = kOrg;
    c.op = "upsert";
    c.payload = payload(incoming, {});
    c.answer = true;
    c.after = ExploreVault{};
    // The payload was serialised above, so `incoming` can now become the expectation. Name, client
    // id and description come from the sender, and only the project returns to the stored p1.
    incoming.project_id = "p1";
    c.after->collections = {other, incoming};
    c.journal = with_bookkeeping({});
    cases.push_back(c);
  }
  {
    ApplyCase c{.name = "items left out of the payload lose the collection; only orphans go"};
    c.before.collections = {collection(kLocal, "Shared"), other};
    ExploreItem attributed = item("attributed", shared_file("attributed.png"), {kLocal});
    attributed.project_id = "p1";
    const ExploreItem kept = item("kept", shared_file("kept.png"), {kLocal});
    // The payload names only "kept", so the other four lose kLocal. "orphan" has nothing left to
    // hold it and goes; "attributed" stays for its project, "both" for its other collection and
    // "import" for its local path.
    c.before.items = {item("orphan", shared_file("orphan.png"), {kLocal}), attributed,
                      item("both", shared_file("both.png"), {kLocal, "other"}),
                      item("import", local_file("import.png"), {kLocal}), kept};
    c.org = kOrg;
    c.op = "upsert";
    c.payload = payload(collection(kLocal, "Shared"), {wire_item(kept, "kept-w")});
    c.answer = true;
    c.after = ExploreVault{};
    c.after->collections = c.before.collections;
    attributed.collection_ids.clear();
    c.after->items = {attributed, item("both", shared_file("both.png"), {"other"}),
                      item("import", local_file("import.png"), {}), kept};
    c.journal = with_bookkeeping({{"kept", "kept-w"}});
    cases.push_back(c);
  }
  {
    ApplyCase c{.name = "a known item takes only tags, caption and the collection id, once"};
    // Path, name, hue, client and project differ from what arrives, so an overwrite of any of them
    // fails the comparison.
    ExploreItem stored = item("known", local_file("known.png"), {"other"});
    stored.client_id = "c1";
    stored.project_id = "p1";
    stored.tags = {"old"};
    stored.caption = "Old caption";
    c.before.collections = {collection(kLocal, "Shared"), other};
    c.before.items = {stored};
    ExploreItem incoming = item("known", shared_file("known.png"), {kLocal});
    incoming.name = "Their name";
    incoming.hue = 200.0f;
    // No caption is set here. A missing caption is taken over like any other value and clears the
    // stored one.
    incoming.tags = {"new", "warm"};
    c.org = kOrg;
    c.op = "upsert";
    // The same item twice: the collection id is still added only once.
    c.payload = payload(collection(kLocal, "Shared"),
                        {wire_item(incoming, "known-w"), wire_item(incoming, "known-w")});
    c.answer = true;
    c.after = c.before;
    c.after->items[0].tags = {"new", "warm"};
    c.after->items[0].caption.reset();
    // The id is appended, so the collection the user had chosen stays first.
    c.after->items[0].collection_ids = {"other", kLocal};
    c.journal = with_bookkeeping({{"known", "known-w"}});
    cases.push_back(c);
  }
  {
    ApplyCase c{.name = "an unknown operation answers false after the bookkeeping"};
    c.before.collections = {other};
    c.org = kOrg;
    c.op = "archive";
    // The payload would be a valid upsert, so the unknown operation is the one reason the vault
    // stays as it was. The item's origin is recorded all the same.
    c.payload = payload(collection(kLocal, "Shared"),
                        {wire_item(item("a", shared_file("a.png"), {kLocal}), "a-w")});
    c.journal = with_bookkeeping({{"a", "a-w"}});
    cases.push_back(c);
  }
  {
    ApplyCase c{.name = "an empty organisation id records nothing and still changes the vault"};
    // `org` keeps its empty default, which switches off the journal entries but not the change
    // itself: the same payload still adds the collection and its item.
    c.op = "upsert";
    c.payload = payload(collection(kLocal, "Shared"),
                        {wire_item(item("a", shared_file("a.png"), {kLocal}), "a-w")});
    c.answer = true;
    c.after = ExploreVault{};
    c.after->collections = {collection(kLocal, "Shared")};
    c.after->items = {item("a", shared_file("a.png"), {kLocal})};
    c.journal = seed_journal();
    cases.push_back(c);
  }
  {
    ApplyCase c{.name = "a media name with a slash ends the apply with nothing recorded"};
    c.before.collections = {other};
    Json bad = wire_item(item("b", shared_file("b.png"), {kLocal}), "b-w");
    // The bad name is in the second item, behind a good one. As neither the first item's origin
    // nor the owner may appear in the journal, every name has to pass before anything is saved.
    bad["media_name"] = "explorevault--b/../b.png";
    c.org = kOrg;
    c.op = "upsert";
    c.payload = payload(collection(kLocal, "Shared"),
                        {wire_item(item("a", shared_file("a.png"), {kLocal}), "a-w"), bad});
    c.error = "io: Invalid name: \"explorevault--b/../b.png\"";
    c.journal = seed_journal();
    cases.push_back(c);
  }
  {
    ApplyCase c{.name = "an unreadable collection is ignored after the bookkeeping"};
    c.before.collections = {other};
    Json p = payload(collection(kLocal, "Shared"),
                     {wire_item(item("a", shared_file("a.png"), {kLocal}), "a-w")});
    // A number where text is expected makes the collection unreadable. Owner and origins do not
    // depend on it and are still recorded.
    p["collection"]["name"] = 7;
    c.org = kOrg;
    c.op = "upsert";
    c.payload = p;
    c.journal = with_bookkeeping({{"a", "a-w"}});
    cases.push_back(c);
  }
  {
    ApplyCase c{.name = "an item whose hue is no f32 is the one item skipped"};
    Json huge = wire_item(item("huge", shared_file("huge.png"), {kLocal}), "huge-w");
    // 1e300 is a valid JSON number but far above the largest float, about 3.4e38, so this item
    // cannot be read. Its neighbours must still be applied.
    huge["hue"] = 1e300;
    // Members without the three strings still count as items; they get no origin.
    Json no_media = wire_item(item("plain", shared_file("plain.png"), {kLocal}), "plain-w");
    no_media.erase("media_name");
    c.org = kOrg;
    c.op = "upsert";
    c.payload = payload(collection(kLocal, "Shared"),
                        {wire_item(item("a", shared_file("a.png"), {kLocal}), "a-w"), huge,
                         no_media});
    c.answer = true;
    c.after = ExploreVault{};
    c.after->collections = {collection(kLocal, "Shared")};
    c.after->items = {item("plain", shared_file("plain.png"), {kLocal}),
                      item("a", shared_file("a.png"), {kLocal})};
    // Vault and journal differ in both directions here: "huge" has an origin but no vault item,
    // "plain" a vault item but no origin.
    c.journal = with_bookkeeping({{"a", "a-w"}, {"huge", "huge-w"}});
    cases.push_back(c);
  }
  return cases;
}

class VaultRemoteApplyTest : public test::TempRootTest {
 protected:
  // Returns void because a failed ASSERT leaves only the function it stands in; callers that must
  // stop too wrap the call in ASSERT_NO_FATAL_FAILURE. The lock covers both saves and is released
  // before the apply runs.
  static void store(const ExploreVault& vault, const SyncState& journal) {
    std::lock_guard lock(write_lock());
    ASSERT_TRUE(save_vault_raw(vault));
    ASSERT_TRUE(save_sync_state(journal));
  }
  static std::string vault_text() { return test::slurp(vault_path()); }
  static std::string dump(const ExploreVault& v) { return json::to_compact(v); }
  static std::string dump(const SyncState& s) { return json::to_compact(s); }
  // A replay check that never refuses. The function object is static, so the returned reference
  // stays valid.
  static const std::function<void()>& no_check() {
    static const std::function<void()> none = [] {};
    return none;
  }
};

TEST_F(VaultRemoteApplyTest, EachChangeLeavesTheJournalAndTheVaultAsItsCaseSays) {
  for (const ApplyCase& c : apply_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(store(c.before, seed_journal()));
    const std::string text_before = vault_text();
    const std::optional<fsutil::FileStamp> stamp_before = fsutil::file_stamp(vault_path());
    // Cases without a vault change compare this stamp later, so it must be one that a write made
    // from now on cannot repeat.
    fsutil::settle_stamp(*stamp_before);

    // An error case goes on to the checks below as well: after the throw the journal must equal
    // the seed and the vault file must be untouched.
    if (c.error) {
      try {
        (void)apply_change_checked(c.org, kWire, c.op, kLocal, c.payload, no_check());
        ADD_FAILURE() << "no error";
      } catch (const AppError& e) {
        EXPECT_EQ(e.message(), *c.error);
      }
    } else {
      EXPECT_EQ(apply_change_checked(c.org, kWire, c.op, kLocal, c.payload, no_check()), c.answer);
    }

    const SyncState journal = read_sync_state().value();
    EXPECT_EQ(journal, c.journal) << dump(journal);
    if (c.after) {
      const ExploreVault after = load_vault_raw().value();
      EXPECT_EQ(after, *c.after) << dump(after);
    } else {
      // The text alone would miss a rewrite with the same bytes; the stamp on the next line
      // catches it.
      EXPECT_EQ(vault_text(), text_before);
      EXPECT_EQ(fsutil::file_stamp(vault_path()), stamp_before) << "the vault file was rewritten";
    }
  }
}

TEST_F(VaultRemoteApplyTest, AReplayRefusalEndsTheApplyAfterThePendingWriteAndBeforeTheJournal) {
  ExploreVault pending;
  pending.collections = {collection("edited", "Edited here")};
  SyncState journal = seed_journal();
  // The journal carries a vault write that has not reached the file, while the vault on disk is
  // empty. The apply has to finish that write before it asks the check.
  journal.vault = pending;
  ASSERT_NO_FATAL_FAILURE(store(ExploreVault{}, journal));

  const std::function<void()> refuse = [] {
    throw AppError::config("Sync replay is waiting for pending local document edits");
  };
  // The change is valid in itself, so only the refusal can keep it out of the vault.
  const Json change = payload(collection(kLocal, "Shared"),
                              {wire_item(item("a", shared_file("a.png"), {kLocal}), "a-w")});
  try {
    (void)apply_change_checked(kOrg, kWire, "upsert", kLocal, change, refuse);
    ADD_FAILURE() << "the refusal was not passed on";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Sync replay is waiting for pending local document edits");
  }
  // The seed has no pending vault, so equality shows two things: the entry was cleared, and
  // neither the owner of kLocal nor the origin of "a" was added.
  EXPECT_EQ(read_sync_state().value(), seed_journal()) << "finished, and nothing recorded";
  EXPECT_EQ(load_vault_raw().value(), pending) << "the pending write was finished first";
}

// With a media id an existing file is replaced; without one it is replaced only when it is empty.
// An absent `target_before` is no file, while an empty string is an existing file of zero bytes.
struct DeliveryCase {
  std::string name;
  std::string media_name;
  std::string media_id;
  std::optional<std::string> target_before;  // none: no file at the target
  bool cache_missing = false;
  bool fails = false;
  std::optional<std::string> target_after;
};

TEST_F(VaultRemoteApplyTest, DeliveryPlacesTheCachedBlobAsItsCaseSays) {
  const std::vector<DeliveryCase> cases = {
      {.name = "a name without a target writes nothing", .media_name = "braindoc--a.png",
       .media_id = "m1"},
      {.name = "a name that is no safe segment writes nothing", .media_name = "explorevault--..",
       .media_id = "m1"},
      {.name = "a media id replaces the file", .media_name = "explorevault--a.png",
       .media_id = "m1", .target_before = "older", .target_after = "cached"},
      {.name = "without a media id a file with content stays", .media_name = "explorevault--a.png",
       .target_before = "delivered", .target_after = "delivered"},
      {.name = "without a media id an empty file is replaced", .media_name = "explorevault--a.png",
       .target_before = "", .target_after = "cached"},
      {.name = "without a media id a missing file is written", .media_name = "explorevault--a.png",
       .target_after = "cached"},
      {.name = "a failed copy keeps the target", .media_name = "explorevault--a.png",
       .media_id = "m1", .target_before = "older", .cache_missing = true, .fails = true,
       .target_after = "older"},
  };
  const fs::path cache = root() / "cache";
  for (const DeliveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are cleared so that no case sees an earlier file, and so that the check for
    // "nothing was written" can look at the whole shared root.
    fs::remove_all(shared_originals_root());
    fs::remove_all(cache);
    fs::create_directories(cache);
    const fs::path cached = cache / "blob";
    if (!c.cache_missing) test::spit(cached, "cached");
    // Each name that has a target leads to a.png: the part up to and including "--" is dropped.
    const fs::path target = shared_originals_dir(kOrg).value() / "a.png";
    if (c.target_before) test::spit(target, *c.target_before);

    const auto delivered = deliver_shared_blob_from_cache(cached, c.media_name, kOrg, c.media_id);
    // A name without a usable target is no failure. The first two cases succeed and write nothing.
    EXPECT_EQ(delivered.has_value(), !c.fails);
    if (c.target_after) {
      EXPECT_EQ(test::slurp(target), *c.target_after);
    } else {
      // Also fails when an empty folder was created. Asking for the target path above must
      // therefore not create one.
      EXPECT_FALSE(fs::exists(shared_originals_root())) << "nothing was written";
    }
    if (!c.cache_missing) EXPECT_EQ(test::slurp(cached), "cached") << "the cache keeps its copy";
  }
}

// Killed before any durable step of an upsert (journal, vault and their backups), then applied
// again as the next pull would: the journal and the vault end as after one complete apply.
TEST_F(VaultRemoteApplyTest, ACrashedUpsertAppliedAgainEndsAsOneCompleteApply) {
  ExploreVault before;
  before.collections = {collection("other", "Other")};
  before.items = {item("mine", local_file("mine.png"), {"other"})};
  // The id is already in the vault, so one upsert both adds items and changes an existing one, and
  // a kill can fall between states that differ in either way.
  ExploreItem known = item("mine", shared_file("mine.png"), {kLocal});
  known.tags = {"theirs"};
  const Json change =
      payload(collection(kLocal, "Shared"),
              {wire_item(item("a", shared_file("a.png"), {kLocal}), "a-w"), wire_item(known, "mine-w"),
               wire_item(item("b", shared_file("b.png"), {kLocal}), "b-w")});
  const auto reset = [&] { store(before, seed_journal()); };
  const auto apply = [&] { return apply_change_checked(kOrg, kWire, "upsert", kLocal, change, no_check()); };

  // One undisturbed run supplies the result that every interrupted run is measured against.
  reset();
  ASSERT_TRUE(apply());
  const ExploreVault want_vault = load_vault_raw().value();
  const SyncState want_journal = read_sync_state().value();
  ASSERT_EQ(want_vault.items.size(), 3u);

  test::CrashSweep sweep;
  sweep.setup = [&] {
    // Both folders go, so backups or a pending write left at one kill point cannot help or disturb
    // the next.
    fs::remove_all(root() / "explore");
    fs::remove_all(root() / "activity");
    reset();
  };
  sweep.operation = [&] { (void)apply(); };
  // The answer is ignored because it depends on the kill point: when the vault was already
  // written, the repeat finds nothing to change and answers false.
  sweep.recover = [&](const test::CrashPoint&) { (void)apply(); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("killed before step " + std::to_string(at.step));
    EXPECT_EQ(load_vault_raw().value(), want_vault);
    EXPECT_EQ(read_sync_state().value(), want_journal);
  };
  // A sweep that met no steps would pass without testing anything.
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::explore::remote_apply_test
