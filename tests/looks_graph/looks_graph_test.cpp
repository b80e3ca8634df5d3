// The Looks page document: values stored whole, recovery from backups, a damaged document kept
// in quarantine and answered as an error, and the size cap.
#include "looks_graph/looks_graph.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "support/temp_root.hpp"

namespace zorv::looks_graph {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Gives each test the folder of p1 without a document in it, and the means to damage the document
// behind the back of save.
class LooksGraphTest : public zorv::test::TempRootTest {
 protected:
  void SetUp() override { fs::create_directories(registry::project_dir_path("p1")); }
  // Replaces the file's bytes directly, without the backup that save makes. The temporary stream
  // closes at the end of the statement, so the bytes are written before load runs.
  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  static AppError load_error() {
    try {
      (void)load("p1");
    } catch (const AppError& e) {
      return e;
    }
    // Reached only when load threw nothing; the error returned is just there to let the caller go
    // on.
    ADD_FAILURE() << "load succeeded";
    return AppError::config("none");
  }
};

TEST_F(LooksGraphTest, ValuesComeBackAsSaved) {
  EXPECT_TRUE(load("p1").is_null());
  for (const Json& value : {Json::object(), Json(nullptr), Json{{"nodes", Json::array()}}}) {
    save("p1", value);
    // load keeps the order of keys, so its result goes through text to be compared as plain Json.
    EXPECT_EQ(Json::parse(load("p1").dump()), value);
  }
}

TEST_F(LooksGraphTest, CutOffFileLoadsFromItsNewestGoodBackup) {
  save("p1", Json{{"v", 1}});
  save("p1", Json{{"v", 2}});  // backs up v1
  write(path("p1"), "{\"v\": ");
  EXPECT_EQ(load("p1"), (Ordered{{"v", 1}}));
}

TEST_F(LooksGraphTest, DamagedFileWithoutBackupIsAnErrorAndKeptInQuarantine) {
  write(path("p1"), "{\"nodes\": [oops");
  EXPECT_EQ(load_error().to_json()["kind"], "io");
  std::size_t kept = 0;
  const fs::path quarantine = fsutil::data_root() / fsutil::kQuarantineDir;
  // Iterating over a missing folder would throw and hide the count check below.
  if (fs::exists(quarantine)) {
    for (const auto& e : fs::recursive_directory_iterator(quarantine))
      if (e.path().filename().string().starts_with("looks_graph.json") &&
          e.path().extension() != ".txt")
        ++kept;
  }
  EXPECT_GE(kept, 1u);
  // A quarantined document does not block the next save.
  save("p1", Json{{"v", 3}});
  EXPECT_EQ(load("p1"), (Ordered{{"v", 3}}));
}

TEST_F(LooksGraphTest, OversizedGraphWritesNothing) {
  save("p1", Json{{"v", 1}});
  try {
    // The text alone fills the cap; the key and braces push the document over it.
    save("p1", Json{{"blob", std::string(kMaxGraphBytes, 'x')}});
    FAIL() << "an oversized graph was stored";
  } catch (const AppError& e) {
    EXPECT_EQ(e.to_json()["kind"], "client");
  }
  EXPECT_EQ(load("p1"), (Ordered{{"v", 1}}));
}

}  // namespace
}  // namespace zorv::looks_graph
