// Per-project user tags: the system tag, batch create-and-attach, revisions, the conditional
// detach, following renamed and removed files, and concurrent changes.

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "registry/tags.hpp"
#include "registry_test_util.hpp"

namespace zorv::registry::user_tags {
namespace {

using test::StoreTest;

// Runs the tag functions of one project against a real store on disk. Each test starts with an
// empty folder for p1, makes its changes through the public calls or plants a hand-written
// user-tags.json, then judges the outcome by the returned TagData, a fresh load or the raw bytes
// of the file. The revision kept per filename ties the tests together: it shows whether a call
// really changed that file's tags.
class TagsTest : public StoreTest {
 protected:
  void SetUp() override { fs::create_directories(root() / "projects" / "p1"); }
  fs::path file() const { return root() / "projects" / "p1" / ".tags" / "user-tags.json"; }
  // Looks up with find because indexing a const map is not possible. A file without an entry reads
  // as 0, so a stored 0 and a missing entry look the same here.
  static std::uint64_t rev(const TagData& d, const std::string& f) {
    auto it = d.assignment_revisions.find(f);
    return it == d.assignment_revisions.end() ? 0 : it->second;
  }
  // An empty result means nothing was thrown; exceptions other than AppError pass through and fail
  // the test.
  static std::string client_text(const std::function<void()>& f) {
    try {
      f();
    } catch (const AppError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(TagsTest, TheSystemTagIsReadWithoutAWriteAndStoredWithTheFirstChange) {
  EXPECT_THROW(load("nope"), AppError);
  EXPECT_FALSE(fs::exists(root() / "projects" / "nope"));
  const TagData d = load("p1");
  ASSERT_EQ(d.tags.size(), 1u);
  EXPECT_EQ(d.tags[0], (UserTag{"sys-reference", "Reference", "#6E7C87", "Status"}));
  // A read writes nothing: no file, no ".tags" folder; nor does a change that changes nothing.
  EXPECT_FALSE(fs::exists(file().parent_path()));
  rename_filename("p1", "a.png", "b.png");
  remove_filenames("p1", {"a.png"});
  EXPECT_FALSE(fs::exists(file().parent_path()));
  assign("p1", {"a.png"}, "sys-reference", true);
  EXPECT_EQ(nlohmann::json::parse(read_text(file()))["tags"].size(), 1u);

  // A stored tag named like the system tag, in whatever case, stands in for it, so none is added.
  write_text(file(), R"({"tags":[{"id":"x","name":"REFERENCE","color":"c","category":"k"}]})");
  EXPECT_EQ(load("p1").tags.size(), 1u);
  // The id alone does not count: with the name "Ref" the system tag is put in front as a second
  // entry.
  write_text(file(), R"({"tags":[{"id":"sys-reference","name":"Ref","color":"c","category":"k"}]})");
  const TagData renamed = load("p1");
  ASSERT_EQ(renamed.tags.size(), 2u);
  EXPECT_EQ(renamed.tags[0].name, "Reference");
}

TEST_F(TagsTest, BatchCreateAndAttach) {
  // The padded filename is stored as "a.png", and the four names fold to two tags. The whole batch
  // moves the revision once, from 0 to 1.
  const TagBatchResult r = create_and_assign_batch("p1", " a.png ", {"Blue", " blue ", "BLUE", "Red"});
  ASSERT_EQ(r.tags.size(), 2u);
  EXPECT_EQ(r.tags[0].color, "#f97316");
  EXPECT_EQ(r.tags[1].color, "#f59e0b");
  EXPECT_EQ(r.tags[0].category, "Custom");
  EXPECT_EQ(r.assigned.size(), 2u);
  EXPECT_EQ(rev(r.data, "a.png"), 1u);

  const TagBatchResult again = create_and_assign_batch("p1", "a.png", {"red", "blue"});
  EXPECT_EQ(again.tags.size(), 2u);
  EXPECT_TRUE(again.assigned.empty());
  EXPECT_EQ(rev(again.data, "a.png"), 1u);

  // The names of one call are compared fully lower-cased: ΟΔΟΣ ends in the final form, as οδος.
  const TagBatchResult greek = create_and_assign_batch(
      "p1", "b.png", {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"});
  EXPECT_EQ(greek.tags.size(), 1u);

  // Bytes are compared because a refused batch must leave no trace, not even the valid "ok" that
  // precedes the blank name.
  const std::string before = read_text(file());
  const struct {
    std::string file;
    std::vector<std::string> names;
    const char* error;
  } bad[] = {
      {"a.png", {"ok", "   "}, "Tag names cannot be empty."},
      {"  ", {"ok"}, "A filename and at least one tag are required."},
      {"a.png", {}, "A filename and at least one tag are required."},
  };
  for (const auto& c : bad) {
    EXPECT_NE(client_text([&] { create_and_assign_batch("p1", c.file, c.names); }).find(c.error),
              std::string::npos)
        << c.error;
  }
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(TagsTest, AssignDetachAndRevisions) {
  TagData d = assign("p1", {"a.png", "b.png"}, "t1", true);
  EXPECT_EQ(rev(d, "a.png"), 1u);
  d = assign("p1", {"a.png"}, "t1", true);
  EXPECT_EQ(rev(d, "a.png"), 1u);
  // Losing its last tag removes the file's assignment entry but not its revision, which counts on
  // to 2.
  d = assign("p1", {"a.png"}, "t1", false);
  EXPECT_FALSE(d.assignments.contains("a.png"));
  EXPECT_EQ(rev(d, "a.png"), 2u);
  // Deleting a tag takes it off b.png without advancing that file's revision.
  d = delete_tag("p1", "t1");
  EXPECT_TRUE(d.assignments.empty());
  EXPECT_EQ(rev(d, "b.png"), 1u);
}

TEST_F(TagsTest, ConditionalDetachIsCompareAndSet) {
  assign("p1", {"a.png"}, "t1", true);
  assign("p1", {"a.png"}, "t2", true);  // revision 2
  const struct {
    std::vector<std::string> ids;
    std::uint64_t expected;
    bool applied;
  } cases[] = {
      {{}, 2, false},
      {{"t1"}, 1, false},
      {{"t1", "zz"}, 2, false},
      {{"t1"}, 2, true},
      {{"t2"}, 2, false},
      {{"t2"}, 3, true},
  };
  // The rows run in order on one file. The first three are refused and leave revision 2: no ids,
  // an outdated revision, and an id that is not attached, which blocks t1 as well. Row four
  // detaches t1 and moves to 3, so row five's 2 is outdated and row six's 3 applies.
  for (const auto& c : cases) {
    EXPECT_EQ(unassign_batch_if_revision("p1", "a.png", c.ids, c.expected), c.applied)
        << c.ids.size() << " " << c.expected;
  }
  const TagData d = load("p1");
  EXPECT_FALSE(d.assignments.contains("a.png"));
  EXPECT_EQ(rev(d, "a.png"), 4u);

  // A file with tags but no revision entry counts as revision 0.
  write_text(file(), R"({"tags":[],"assignments":{"b.png":["t"]}})");
  EXPECT_TRUE(unassign_batch_if_revision("p1", "b.png", {"t"}, 0));
  EXPECT_EQ(rev(load("p1"), "b.png"), 1u);
}

TEST_F(TagsTest, RenameMergesAndRemoveForgets) {
  assign("p1", {"old.png"}, "t1", true);
  // Leaves old.png at revision 2 with t1 and t2, and new.png at 1 with t2.
  assign("p1", {"old.png", "new.png"}, "t2", true);
  rename_filename("p1", "old.png", "new.png");
  TagData d = load("p1");
  EXPECT_FALSE(d.assignments.contains("old.png"));
  // The target's own tags come first, and the shared t2 is not repeated.
  EXPECT_EQ(d.assignments["new.png"], (std::vector<std::string>{"t2", "t1"}));
  EXPECT_EQ(rev(d, "old.png"), 3u);
  EXPECT_EQ(rev(d, "new.png"), 2u);

  const std::string before = read_text(file());
  remove_filenames("p1", {"none.png"});
  EXPECT_EQ(read_text(file()), before);
  remove_filenames("p1", {"new.png"});
  d = load("p1");
  EXPECT_TRUE(d.assignments.empty());
  EXPECT_EQ(rev(d, "new.png"), 3u);
}

TEST_F(TagsTest, AnExhaustedRevisionRefusesEveryChange) {
  // The largest 64-bit unsigned value: adding one would wrap to 0, the revision of a file never
  // tagged.
  write_text(file(), R"({"tags":[],"assignments":{"a.png":["t"]},"assignment_revisions":{"a.png":18446744073709551615}})");
  EXPECT_EQ(client_text([] { assign("p1", {"a.png"}, "u", true); }), "Asset tag revision exhausted.");
  EXPECT_EQ(client_text([] { remove_filenames("p1", {"a.png"}); }), "Asset tag revision exhausted.");
  EXPECT_EQ(load("p1").assignments.at("a.png"), std::vector<std::string>{"t"});
}

TEST_F(TagsTest, ConcurrentAttachesLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread tags its own filename, but all share one user-tags.json, so an unguarded load,
    // change and save would drop another thread's tags.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerThread; ++i) {
        // An exception leaving a thread's function would end the whole process, so it is counted
        // instead.
        try {
          assign("p1", {"f" + std::to_string(t) + ".png"}, "t" + std::to_string(i), true);
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const TagData d = load("p1");
  ASSERT_EQ(d.assignments.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [f, ids] : d.assignments) EXPECT_EQ(ids.size(), static_cast<std::size_t>(kPerThread)) << f;
}

}  // namespace
}  // namespace zorv::registry::user_tags
