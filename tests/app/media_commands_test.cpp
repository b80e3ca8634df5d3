/*
 * Calls the media policy and asset hydration commands by name through a harness dispatcher and
 * checks both the answers and the files left in the project folders. The fixture registers the
 * commands and arranges organisation o1, and the tests lay out images or policy files by hand. One
 * test holds an account transition open to see what a read and a write may do meanwhile; the last
 * covers refusals that come before a download.
 */
#include "app/media_commands.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/org_fixture.hpp"
#include "registry/hydration.hpp"
#include "registry/media_policy.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class MediaCommandsTest : public test::OrgFixture {
 protected:
  MediaCommandsTest() {
    register_media_commands(harness_.dispatcher());
    arrange("o1");
  }
  static fs::path dir(const std::string& p) { return registry::project_dir_path(p); }
  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as an empty string, so a policy that was not stored shows
  // up as a text mismatch.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  test::CommandAnswer get(const std::string& p) { return harness_.call("get_media_policy_cmd", {{"projectId", p}}); }
  test::CommandHarness harness_;
};

// The default follows the images folder: a.jpg gives true, while .DS_Store alone does not count as
// an image and gives false. An existing {} is readable, means true and stays as it is; "nope" is
// not readable, so the default is worked out again and written over it.
TEST_F(MediaCommandsTest, GetComputesAndStoresADefaultOnlyWhenNoneReads) {
  struct Case {
    std::string label;
    std::function<void()> arrange;
    bool want;
    std::optional<std::string> stored_after;  // the file's text, none: no file
  } cases[] = {
      {"hidden file only", [] { write(dir("p1") / "images" / ".DS_Store", "x"); }, false,
       "{\n  \"keep_local\": false\n}"},
      {"one visible image", [] { write(dir("p1") / "images" / "a.jpg", "x"); }, true,
       "{\n  \"keep_local\": true\n}"},
      {"empty object", [] { write(dir("p1") / "media-policy.json", "{}"); }, true, "{}"},
      {"not JSON", [] { write(dir("p1") / "media-policy.json", "nope"); }, false,
       "{\n  \"keep_local\": false\n}"},
  };
  for (const auto& c : cases) {
    // A policy stored by the case before would be read back instead of computed, so the folder is
    // emptied first.
    fs::remove_all(dir("p1"));
    fs::create_directories(dir("p1"));
    c.arrange();
    auto a = get("p1");
    ASSERT_TRUE(a.ok) << c.label << a.text;
    EXPECT_EQ(a.value, Json({{"keep_local", c.want}})) << c.label;
    EXPECT_EQ(read(dir("p1") / "media-policy.json"), *c.stored_after) << c.label;
  }
  // An invalid project id is answered with false rather than an error. For a valid id without a
  // folder, the read must not create one.
  auto invalid = get("../x");
  ASSERT_TRUE(invalid.ok);
  EXPECT_EQ(invalid.value, Json({{"keep_local", false}}));
  auto missing = get("p9");
  ASSERT_TRUE(missing.ok);
  EXPECT_FALSE(fs::exists(dir("p9")));
}

TEST_F(MediaCommandsTest, SetStoresAndBothStayInsideTheAccountBoundary) {
  auto set = harness_.call("set_media_policy_cmd", {{"projectId", "p9"}, {"keepLocal", true}});
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_EQ(set.value, Json({{"keep_local", true}}));
  EXPECT_TRUE(registry::media_policy("p9").keep_local);  // a folder made for it
  auto bad = harness_.call("set_media_policy_cmd", {{"projectId", "a/b"}, {"keepLocal", true}});
  EXPECT_FALSE(bad.ok);

  // This image makes the computed default true, so the true answered below cannot stem from the
  // refused attempt to store false.
  write(dir("p1") / "images" / "a.jpg", "x");
  {
    auto transition = account_boundary::begin_transition();
    auto refused = harness_.call("set_media_policy_cmd", {{"projectId", "p1"}, {"keepLocal", false}});
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.text.find(account_boundary::kRefusal), std::string::npos) << refused.text;
    // During the transition a read still computes its answer but stores nothing; after the scope
    // ends the same read writes the file.
    auto computed = get("p1");
    ASSERT_TRUE(computed.ok);
    EXPECT_EQ(computed.value, Json({{"keep_local", true}}));
    EXPECT_FALSE(fs::exists(dir("p1") / "media-policy.json"));
  }
  EXPECT_TRUE(get("p1").value["keep_local"].get<bool>());
  EXPECT_TRUE(fs::exists(dir("p1") / "media-policy.json"));
}

TEST_F(MediaCommandsTest, HydrationRefusesBeforeAnyTransfer) {
  struct Case {
    Json args;
    // Looked up in the answer's JSON text, where quotes inside a message are escaped, hence the
    // backslashes.
    std::string want;
  } cases[] = {
      {{{"projectId", "../p1"}, {"filename", "a.jpg"}}, "Invalid name: \\\"../p1\\\""},
      {{{"projectId", "p1"}, {"filename", "a/b"}}, "Invalid name: \\\"a/b\\\""},
      // No sync session in this process.
      {{{"projectId", "p1"}, {"filename", "a.jpg"}},
       "Not connected \u2014 downloading originals needs team sync set up in Settings."},
  };
  for (auto& c : cases) {
    c.args["expectedAccountGeneration"] = kGeneration;
    c.args["expectedOrgId"] = "o1";
    auto a = harness_.call("hydrate_asset_cmd", c.args);
    ASSERT_FALSE(a.ok) << c.args.dump();
    EXPECT_NE(a.text.find(c.want), std::string::npos) << a.text;
  }
}

}  // namespace
}  // namespace zorv::app
