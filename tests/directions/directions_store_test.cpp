// Listing a project's saved looks: what counts as a look file, what is passed over, the order,
// and that reading never creates the folder.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "directions/directions_store.hpp"
#include "support/temp_root.hpp"
#include "workspace/paths.hpp"

namespace zorv::directions_store {
namespace {

namespace fs = std::filesystem;
using DirectionsStoreTest = test::TempRootTest;

// Builds the smallest record these tests need, with a null direction. The mode is left out so that
// the size tests can append it without repeating a key. The arguments go in unescaped, so they
// must not contain quotes or backslashes.
std::string look(const std::string& id, const std::string& created_at) {
  return R"({"id":")" + id + R"(","name":"Look )" + id + R"(","created_at":")" + created_at +
         R"(","base_prompt":"b","direction":null,"compiled_prompt":"c","renders":["r.png"]})";
}

// Does not create parent folders, and a failed open goes unreported, so the directory must already
// exist.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> ids(const std::vector<DirectionArtifact>& looks) {
  std::vector<std::string> out;
  for (const DirectionArtifact& l : looks) out.push_back(l.id);
  return out;
}

TEST_F(DirectionsStoreTest, AMissingFolderListsEmptyAndStaysMissing) {
  EXPECT_TRUE(list_directions("p1").empty());
  EXPECT_FALSE(fs::exists(workspace::project_dir_path("p1"))) << "nothing created for the project";
  EXPECT_EQ(directions_dir("p1"), workspace::project_dir_path("p1") / "directions");
  // A project id that climbs out of its folder is an error, not an empty list.
  EXPECT_THROW((void)list_directions("../p1"), AppError);
}

TEST_F(DirectionsStoreTest, OnlyReadableLookFilesAreListedNewestFirst) {
  const fs::path dir = directions_dir("p1");
  fs::create_directories(dir);
  // Written oldest first, with the look for February last, so neither the order of writing nor its
  // reverse gives the expected result.
  write(dir / "old.json", look("old", "2026-01-01T00:00:00+00:00"));
  write(dir / "new.json", look("new", "2026-03-01T00:00:00+00:00"));
  // The id inside counts, not the file name.
  write(dir / "renamed.json", look("inside", "2026-02-01T00:00:00+00:00"));
  // Passed over: other extensions, a folder named like a look, broken and foreign files, a
  // FIFO, a link, a file over the cap.
  write(dir / "upper.JSON", look("upper", "2027-01-01T00:00:00+00:00"));
  // The complete looks that must be passed over are dated 2027, later than the valid ones. If one
  // slipped through, it would head the list.
  write(dir / "plain.json.bak", look("bak", "2027-01-01T00:00:00+00:00"));
  write(dir / ".json", look("dot", "2027-01-01T00:00:00+00:00"));
  fs::create_directories(dir / "x.json");
  write(dir / "broken.json", "{\"id\":");
  // Valid JSON that lacks the required fields is passed over quietly instead of failing the whole
  // listing.
  write(dir / "other.json", R"({"id":"other"})");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // The target is a complete look, so being a symbolic link is the only reason to leave it out.
  write(root() / "outside.json", look("linked", "2027-01-01T00:00:00+00:00"));
  fs::create_symlink(root() / "outside.json", dir / "link.json");
  std::string huge = look("huge", "2027-01-01T00:00:00+00:00");
  // Inserted just before the closing brace, so the file stays valid JSON and only its size rules
  // it out.
  huge.insert(huge.size() - 1, ",\"mode\":\"" + std::string(kMaxArtifactBytes, 'm') + "\"");
  write(dir / "huge.json", huge);

  const std::vector<DirectionArtifact> looks = list_directions("p1");
  EXPECT_EQ(ids(looks), (std::vector<std::string>{"new", "inside", "old"}));
  ASSERT_FALSE(looks.empty());
  EXPECT_EQ(looks[0].renders, std::vector<std::string>{"r.png"});

  // A file just under the cap is read.
  std::string big = look("big", "2025-01-01T00:00:00+00:00");
  big.insert(big.size() - 1, ",\"mode\":\"\"");
  // The text now ends in two quotes and a brace, so size - 2 lies between the quotes. Filling in
  // the missing bytes there brings the file to exactly kMaxArtifactBytes, which shows that the cap
  // itself is still allowed.
  big.insert(big.size() - 2, std::string(kMaxArtifactBytes - big.size(), 'm'));
  ASSERT_EQ(big.size(), kMaxArtifactBytes);
  write(dir / "big.json", big);
  EXPECT_EQ(ids(list_directions("p1")).back(), "big");
}

TEST_F(DirectionsStoreTest, EqualTimesKeepTheFolderOrder) {
  const fs::path dir = directions_dir("p1");
  fs::create_directories(dir);
  for (int i = 0; i < 12; ++i) {
    const std::string id = "same" + std::to_string(i);
    write(dir / (id + ".json"), look(id, "2026-01-01T00:00:00+00:00"));
  }
  write(dir / "first.json", look("first", "2026-05-01T00:00:00+00:00"));
  // Directory order is unspecified, so the expected order is read from the folder instead of being
  // assumed from the names. Only "first", with its later time, moves to the front; the twelve
  // equal times must keep their places, which needs a stable sort.
  std::vector<std::string> folder_order{"first"};
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string stem = e.path().stem().string();
    if (stem != "first") folder_order.push_back(stem);
  }
  EXPECT_EQ(ids(list_directions("p1")), folder_order);
}

TEST_F(DirectionsStoreTest, AFolderThatCannotBeListedIsAnError) {
  fs::create_directories(workspace::project_dir_path("p1"));
  // Something exists at the path but is not a directory. Only a missing folder counts as empty;
  // this has to surface as an Io error, or the looks would seem to have vanished.
  write(directions_dir("p1"), "a file where the folder belongs");
  try {
    (void)list_directions("p1");
    ADD_FAILURE() << "listed";
  } catch (const AppError& e) {
    EXPECT_TRUE(std::holds_alternative<app_error::Io>(e.variant())) << e.message();
  }
}

}  // namespace
}  // namespace zorv::directions_store
