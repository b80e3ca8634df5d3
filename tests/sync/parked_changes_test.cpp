// Parked pulled changes: one record per entity (per operation for brain operations), never
// replaced by an older seq, torn records quarantined while the others load, and the planned
// posts and explore collections of a batch parked while their stores cannot take them.
#include "sync/parked_changes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pulled_fixture.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil_upkeep.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "sync/batch_apply.hpp"
#include "sync/pulled_documents.hpp"
#include "sync/push.hpp"

namespace zorv::sync {
namespace {

using test_pulled::Json;
using test_pulled::pulled_change;
namespace fs = std::filesystem;

// Each test starts with the seeded registry, the pulled store appliers and empty store intent
// slots, so a planned post or an explore collection has no store to go to. The two members at the
// end are initialised before the constructor body runs, which means the swap is already in place
// when the seed is saved.
class ParkedChangesTest : public test_pulled::PulledTest {
 protected:
  ParkedChangesTest() { save(seed()); }
  ~ParkedChangesTest() override {
    set_pulled_appliers(previous_appliers_);
    set_store_intent_slots(previous_slots_);
  }
  fs::path dir() const { return activity() / "sync-parked" / "w1"; }
  // Reduces the loaded records to id and seq in the order load_parked returns them. The expected
  // lists below are in ascending seq, so comparing with them checks the load order as well as the
  // contents.
  std::vector<std::pair<std::string, std::int64_t>> keys() const {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const ParkedChange& p : load_parked("w1")) out.emplace_back(p.change.entity_id, p.change.seq);
    return out;
  }

  // Both setters return the value they replace. Keeping it here lets the destructor put the
  // process-wide state back, otherwise the empty slots would leak into later tests.
  PulledAppliers previous_appliers_ = set_pulled_appliers(pulled_store_appliers());
  StoreIntentSlots previous_slots_ = set_store_intent_slots({});
};

TEST_F(ParkedChangesTest, KeepsTheNewestSeqPerEntityAndEveryBrainOperation) {
  const Json post = {{"id", "pp1"}, {"title", "v5"}};
  EXPECT_TRUE(park_pulled_change("w1", pulled_change(5, "planned_post", "pp1", "upsert", post)));
  // A full pull delivers the history again: the older state must not come back.
  EXPECT_FALSE(park_pulled_change("w1", pulled_change(3, "planned_post", "pp1", "upsert",
                                                       Json{{"id", "pp1"}, {"title", "v3"}})));
  // An equal seq is refused just like an older one, so a repeated delivery reports false and
  // leaves the record alone.
  EXPECT_FALSE(park_pulled_change("w1", pulled_change(5, "planned_post", "pp1", "upsert", post)));
  // The delete shares its key with the parked upsert, so seq 7 replaces seq 5 and one record
  // remains for pp1.
  EXPECT_TRUE(park_pulled_change("w1", pulled_change(7, "planned_post", "pp1", "delete")));
  EXPECT_TRUE(park_pulled_change("w1", pulled_change(2, "brain_op", "c1", "upsert", Json{{"n", 2}})));
  EXPECT_TRUE(park_pulled_change("w1", pulled_change(4, "brain_op", "c1", "upsert", Json{{"n", 4}})));
  // For a brain operation the seq belongs to the key: 1 arrives after 2 and 4 and is still kept,
  // where a planned post would have refused it.
  EXPECT_TRUE(park_pulled_change("w1", pulled_change(1, "brain_op", "c1", "upsert", Json{{"n", 1}})));

  const std::vector<ParkedChange> parked = load_parked("w1");
  ASSERT_EQ(parked.size(), 4u);
  EXPECT_EQ(keys(), (std::vector<std::pair<std::string, std::int64_t>>{
                        {"c1", 1}, {"c1", 2}, {"c1", 4}, {"pp1", 7}}));
  EXPECT_EQ(parked[3].change, pulled_change(7, "planned_post", "pp1", "delete"));
  EXPECT_FALSE(parked[3].parked_at.empty());
  EXPECT_EQ(parked[2].change.payload, (Json{{"n", 4}}));

  // Removing after an older change was applied keeps the newer record.
  EXPECT_FALSE(remove_parked("w1", pulled_change(5, "planned_post", "pp1", "upsert", post)));
  // Removal compares seqs: 5 is below the parked 7 and left the record in place above, 7 matches
  // and takes it away.
  EXPECT_TRUE(remove_parked("w1", pulled_change(7, "planned_post", "pp1", "delete")));
  // The operation was parked with a payload and is removed without one, so the payload plays no
  // part in finding the record.
  EXPECT_TRUE(remove_parked("w1", pulled_change(2, "brain_op", "c1", "upsert")));
  EXPECT_EQ(keys(), (std::vector<std::pair<std::string, std::int64_t>>{{"c1", 1}, {"c1", 4}}));
}

TEST_F(ParkedChangesTest, FileNamesAreDigestsOfTheKey) {
  // The digest is computed independently in Python. A NUL byte stands between type and id, so a
  // different split of the same letters gives another name, and a brain operation adds a further
  // NUL and its seq in decimal.
  const std::string expected = test::python_oracle(
      "import hashlib\n"
      "print(hashlib.sha256(b'planned_post\\0pp1').hexdigest() + '.json')\n"
      "print(hashlib.sha256(b'brain_op\\0c1\\0' + b'42').hexdigest() + '.json')\n",
      "");
  // The seq 9 of the planned post appears nowhere in the expected digest, which is what makes a
  // newer change land on the same file as the older one.
  EXPECT_EQ(parked_file_name(pulled_change(9, "planned_post", "pp1", "upsert")) + "\n" +
                parked_file_name(pulled_change(42, "brain_op", "c1", "upsert")) + "\n",
            expected);
  // Nothing that the walks counting local work look for.
  const std::string folder = dir().lexically_relative(root()).string();
  for (const char* word : {".outbox", ".media-upload", "pending"})
    EXPECT_EQ(folder.find(word), std::string::npos) << folder;
  // The workspace id becomes a folder name, so one that would climb out of the parking folder has
  // to be an error and not a quiet false.
  EXPECT_THROW((void)park_pulled_change("../w1", pulled_change(1, "planned_post", "p", "delete")),
               AppError);
}

TEST_F(ParkedChangesTest, TornRecordIsQuarantinedAndTheOthersLoad) {
  ASSERT_TRUE(park_pulled_change("w1", pulled_change(1, "planned_post", "a", "delete")));
  ASSERT_TRUE(park_pulled_change("w1", pulled_change(2, "planned_post", "b", "delete")));
  const fs::path torn = dir() / parked_file_name(pulled_change(1, "planned_post", "a", "delete"));
  const std::string whole = test::slurp(torn);
  // Half of the bytes cannot be a complete JSON record, which imitates a write that was cut off.
  test::spit(torn, whole.substr(0, whole.size() / 2));

  EXPECT_EQ(keys(), (std::vector<std::pair<std::string, std::int64_t>>{{"b", 2}}));
  EXPECT_FALSE(fs::exists(torn));
  EXPECT_TRUE(fs::exists(root() / ".quarantine"));
  // The key is free again: a later delivery is kept.
  EXPECT_TRUE(park_pulled_change("w1", pulled_change(1, "planned_post", "a", "delete")));
  EXPECT_EQ(load_parked("w1").size(), 2u);
}

TEST_F(ParkedChangesTest, BatchParksPlannedPostsAndExploreCollectionsAndGoesOn) {
  const Json collection = {{"collection", {{"id", "col1"}, {"shared_with_org", true}}},
                           {"items", Json::array({{{"id", "i1"}, {"media_name", "explorevault--m1"}}})}};
  const Json gen = {{"kind", "gen_item"}, {"id", "g1"}};
  // Of the six changes, 1, 2 and 4 are to be parked. Change 3 has an operation planned posts do
  // not take, change 5 gives its shared flag as text instead of a boolean, and change 6 needs no
  // store and is applied at once.
  const std::vector<RemoteChange> batch = {
      pulled_change(1, "planned_post", "pp1", "upsert", Json{{"id", "pp1"}}),
      pulled_change(2, "planned_post", "pp2", "delete"),
      pulled_change(3, "planned_post", "pp3", "publish"),
      pulled_change(4, "explore_collection", "col1", "upsert", collection),
      pulled_change(5, "explore_collection", "col2", "upsert",
                    Json{{"collection", {{"id", "col2"}, {"shared_with_org", "true"}}}}),
      pulled_change(6, "gen_item", "g1", "upsert", gen)};
  Applied applied;
  {
    // apply_batch_owned is called with the registry ownership and the account write already held.
    // The block releases both before the parked records are read back.
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    auto write = account_boundary::begin_current_write();
    ASSERT_TRUE(write.has_value());
    applied = apply_batch_owned("w1", batch, origin());
  }
  // Only the generated item counted: parked changes are not applied yet.
  EXPECT_EQ(applied.total, 1u);
  EXPECT_FALSE(applied.planner_changed);
  EXPECT_FALSE(applied.explore_changed);
  EXPECT_EQ(keys(), (std::vector<std::pair<std::string, std::int64_t>>{
                        {"pp1", 1}, {"pp2", 2}, {"col1", 4}}));
  // Parked raw: the vault prepares it when it can take it.
  EXPECT_EQ(load_parked("w1")[2].change.payload, collection);
}

}  // namespace
}  // namespace zorv::sync
