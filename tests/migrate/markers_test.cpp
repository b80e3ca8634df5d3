// Marker files: one line of the clock's time and the outcome; the data-root writer creates no
// folder, the identity writer creates the missing ones; neither reports a failure.
#include "migrate/markers.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/temp_root.hpp"

namespace zorv::migrate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MarkersTest : public test::TempRootTest {
 protected:
  test::InstalledFakeClock clock_;
};

TEST_F(MarkersTest, OneLineOfTheTimeAndTheOutcomeReplacingEarlierContent) {
  const struct {
    std::chrono::nanoseconds past_second;
    const char* time;
  } cases[] = {{0ns, "2023-11-14T22:13:20+00:00"},
               {250ms, "2023-11-14T22:13:20.250+00:00"},
               {1500us, "2023-11-14T22:13:20.001500+00:00"},
               {7ns, "2023-11-14T22:13:20.000000007+00:00"}};
  const fs::path marker = root() / ".migrated-chat-timestamps-v1";
  test::spit(marker, "an older and much longer text\n");
  for (const auto& c : cases) {
    clock_.fake->set(SystemTime(std::chrono::seconds(1'700'000'000)) + c.past_second);
    migrations::write_marker(marker, "migrated");
    EXPECT_EQ(test::slurp(marker), std::string(c.time) + " migrated\n");
  }
  write_marker(marker, "home-per-org org=o1 moved=3");
  EXPECT_EQ(test::slurp(marker), "2023-11-14T22:13:20.000000007+00:00 home-per-org org=o1 moved=3\n");
}

TEST_F(MarkersTest, OnlyTheIdentityWriterCreatesTheFolders) {
  const fs::path nested = root() / "new" / "data" / ".migrated-identity-v1";
  migrations::write_marker(nested, "migrated");
  EXPECT_FALSE(fs::exists(nested.parent_path()));
  write_marker(nested, "migrated");
  EXPECT_EQ(test::slurp(nested), "2023-11-14T22:13:20+00:00 migrated\n");

  // A marker that cannot be written is no error: its repair runs again.
  fs::create_directories(root() / "taken" / ".migrated-x");
  write_marker(root() / "taken" / ".migrated-x", "migrated");
  migrations::write_marker(root() / "taken" / ".migrated-x", "migrated");
  EXPECT_TRUE(fs::is_directory(root() / "taken" / ".migrated-x"));
}

}  // namespace
}  // namespace zorv::migrate
