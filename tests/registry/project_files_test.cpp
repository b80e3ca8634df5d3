// The project folder's own files: the cover image and the media policy.

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "registry/cover.hpp"
#include "registry/media_policy.hpp"
#include "registry/recording_neighbours.hpp"
#include "registry_test_util.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

class CoverTest : public StoreTest {
 protected:
  void SetUp() override {
    Registry r;
    r.projects.push_back(project("p1", "One"));
    put(r);
    // Moves the clock past the seeding, so a time stamped back then cannot pass for the one the
    // cover call writes.
    advance(std::chrono::minutes(5));
  }
  fs::path images() const { return root() / "projects" / "p1" / "images"; }
  // Just the first four bytes of the PNG signature. They are stored under .JPG and .gz as well, so
  // the content is not matched against the extension.
  const std::vector<std::uint8_t> bytes_{0x89, 'P', 'N', 'G'};
};

// Only the part after the last dot counts, and its case is kept: "archive.tar.gz" gives "cover.gz"
// and "Portrait.JPG" gives "cover.JPG". Without a dot the cover becomes a png.
TEST_F(CoverTest, TheExtensionComesFromTheUploadedName) {
  const struct {
    const char* uploaded;
    const char* cover;
  } cases[] = {
      {"Portrait.JPG", "cover.JPG"},
      {"archive.tar.gz", "cover.gz"},
      {"photo", "cover.png"},
  };
  for (const auto& c : cases) {
    const std::size_t uploads = test::recorded_uploads().size();
    EXPECT_EQ(set_project_cover("p1", c.uploaded, bytes_), c.cover);
    // The hex escape ends at P, which is not a hex digit, so the literal is the same four bytes as
    // bytes_.
    EXPECT_EQ(read_text(images() / c.cover), "\x89PNG");
    const types::Project p = load_registry().projects[0];
    EXPECT_EQ(p.cover, c.cover);
    EXPECT_EQ(p.updated_at, timefmt::now_rfc3339());
    ASSERT_EQ(test::recorded_uploads().size(), uploads + 1);
    EXPECT_EQ(test::recorded_uploads().back().scope_id, "p1");
    EXPECT_EQ(test::recorded_uploads().back().file, images() / c.cover);
  }
}

// Covers differ here from workspace pictures, which replace each other: the old file remains and
// only the registry's cover field says which one is current.
TEST_F(CoverTest, AnEarlierCoverOfAnotherExtensionStays) {
  set_project_cover("p1", "a.png", bytes_);
  set_project_cover("p1", "b.jpg", bytes_);
  EXPECT_TRUE(fs::exists(images() / "cover.png"));
  EXPECT_TRUE(fs::exists(images() / "cover.jpg"));
  EXPECT_EQ(load_registry().projects[0].cover, "cover.jpg");
}

TEST_F(CoverTest, RefusalsWriteNothing) {
  const std::string before = read_text(registry_path());
  try {
    set_project_cover("p9", "a.png", bytes_);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "request rejected (404): Project p9 not found");
  }
  EXPECT_FALSE(fs::exists(root() / "projects" / "p9"));

  // Names are refused before the registry is even read.
  write_text(registry_path(), "broken");
  // One bad file name, one id that climbs out of the folder and one id that is a store folder's
  // name.
  const std::pair<const char*, const char*> refused[] = {
      {"p1", "a/b.png"}, {"../p1", "a.png"}, {"activity", "a.png"}};
  for (const auto& [id, name] : refused) {
    try {
      set_project_cover(id, name, bytes_);
      ADD_FAILURE() << id << " " << name;
    } catch (const AppError& e) {
      EXPECT_EQ(e.io_kind(), IoKind::InvalidInput) << e.message();
    }
  }
  // Loading an unparsable registry sets it aside in this folder, so its absence shows that the
  // registry was not read.
  EXPECT_FALSE(fs::exists(root() / ".quarantine"));
  EXPECT_FALSE(fs::exists(images()));
  write_text(registry_path(), before);
}

// Adds no project row to the registry: these tests work with the project's folder alone.
class MediaPolicyTest : public StoreTest {
 protected:
  fs::path dir() const { return root() / "projects" / "p1"; }
  fs::path file() const { return dir() / "media-policy.json"; }
};

// A missing keep_local reads as true, so "{}" keeps media local, and unknown keys such as "x" are
// ignored.
TEST_F(MediaPolicyTest, StoredPoliciesAreReadAsWritten) {
  const struct {
    const char* stored;
    bool keep_local;
  } cases[] = {
      {"{}", true},
      {R"({"keep_local": false, "x": 1})", false},
      {R"({"keep_local": true})", true},
  };
  for (const auto& c : cases) {
    write_text(file(), c.stored);
    EXPECT_EQ(media_policy("p1").keep_local, c.keep_local) << c.stored;
    EXPECT_EQ(read_text(file()), c.stored) << "a readable policy is not rewritten";
  }
}

// The default is true when the images folder holds at least one visible file, otherwise false.
// Text that does not parse, a value of the wrong type and an array are treated like a missing
// policy and overwritten with that default.
TEST_F(MediaPolicyTest, WithoutAUsablePolicyTheDefaultIsComputedAndStored) {
  const struct {
    const char* what;
    std::vector<const char*> images;  // nullptr entry: no images folder
    const char* stored;
    bool keep_local;
  } cases[] = {
      {"an image", {"a.png"}, nullptr, true},
      {"only hidden files", {".DS_Store"}, nullptr, false},
      {"empty images", {}, nullptr, false},
      {"no images folder", {nullptr}, nullptr, false},
      {"broken policy with an image", {"a.png"}, "{broken", true},
      {"policy of the wrong shape", {}, R"({"keep_local": "yes"})", false},
      {"array", {"a.png"}, "[false]", true},
  };
  for (const auto& c : cases) {
    // Each call stores its result, so without this the next row would read the previous answer
    // back instead of computing one.
    fs::remove_all(dir());
    fs::create_directories(dir());
    // An empty list still creates the images folder; only a leading nullptr leaves it out. The
    // empty test must come first, since images[0] on an empty vector is undefined.
    if (c.images.empty() || c.images[0]) fs::create_directories(dir() / "images");
    for (const char* name : c.images) {
      if (name) write_text(dir() / "images" / name, "x");
    }
    if (c.stored) write_text(file(), c.stored);
    EXPECT_EQ(media_policy("p1").keep_local, c.keep_local) << c.what;
    EXPECT_EQ(read_text(file()),
              std::string("{\n  \"keep_local\": ") + (c.keep_local ? "true" : "false") + "\n}")
        << c.what;
  }
}

// A folder does not count as an image even when its name ends in .png, but a link to a regular
// file does.
TEST_F(MediaPolicyTest, LinksCountByTheirTarget) {
  write_text(root() / "elsewhere.png", "x");
  fs::create_directories(dir() / "images" / "sub.png");
  EXPECT_FALSE(media_policy("p1").keep_local);
  // The call above stored false; unless that file goes, the next call would return it without
  // looking at the link.
  fs::remove(file());
  fs::create_symlink(root() / "elsewhere.png", dir() / "images" / "link.png");
  EXPECT_TRUE(media_policy("p1").keep_local);
}

// Reading answers false for a missing project or a bad id and creates nothing, while setting a
// policy for a bad id throws.
TEST_F(MediaPolicyTest, MissingProjectsAndBadIdsGetFalseAndNoFolder) {
  EXPECT_FALSE(media_policy("nope").keep_local);
  EXPECT_FALSE(fs::exists(root() / "projects" / "nope"));
  EXPECT_FALSE(media_policy("../x").keep_local);
  EXPECT_FALSE(media_policy("trash").keep_local);
  EXPECT_THROW(set_media_policy("../x", true), AppError);

  EXPECT_EQ(set_media_policy("p1", true), MediaPolicy{true});
  EXPECT_EQ(read_text(file()), "{\n  \"keep_local\": true\n}");
  // There is no images folder here, so a computed default would be false; true can only come from
  // the stored file.
  EXPECT_TRUE(media_policy("p1").keep_local);
}

}  // namespace
}  // namespace zorv::registry
