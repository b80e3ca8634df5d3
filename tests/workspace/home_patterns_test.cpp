/*
 * Checks the cache of home pattern lines, a JSON file that holds the lines and the time they were
 * written. Reading gives the lines back only while that time is recent enough; a stale, malformed
 * or missing file gives an empty optional. The file's place depends on the active organisation.
 * The fixture installs a fake clock, so the tests set the age of a cache by moving the time.
 */
#include "workspace/home_patterns.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "workspace_test_util.hpp"

namespace zorv::workspace {
namespace {

using test::get;
using test::put;
using namespace std::chrono_literals;

class HomePatternsTest : public test::WorkspaceTest {
 protected:
  HomePatternsTest()
      : clock_(std::make_shared<FakeClock>(*timefmt::parse_rfc3339("2025-06-01T12:00:00Z"))),
        previous_(set_clock(clock_)) {}
  // The clock is shared by the whole process, so the earlier one must return before another test
  // runs.
  ~HomePatternsTest() override { set_clock(previous_); }

  // The path while no organisation is active; with one active, the file lies one folder deeper,
  // under its id.
  fs::path file() const { return root() / "home" / "patterns-cache.json"; }

  // Keep clock_ above previous_: members are initialised in this order, and set_clock needs the
  // clock to exist already.
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_;
};

TEST_F(HomePatternsTest, WrittenForm) {
  ASSERT_TRUE(write_home_patterns({"Bold type", "Bold type", ""}));
  // Order, duplicates and empty lines are kept as given, and the file ends without a newline.
  EXPECT_EQ(get(file()),
            "{\n  \"generated_at\": \"2025-06-01T12:00:00+00:00\",\n  \"lines\": [\n    \"Bold type\",\n"
            "    \"Bold type\",\n    \"\"\n  ]\n}");
  EXPECT_EQ(read_fresh_home_patterns(), (std::vector<std::string>{"Bold type", "Bold type", ""}));
}

TEST_F(HomePatternsTest, FreshnessWindow) {
  ASSERT_TRUE(write_home_patterns({"p"}));
  // The limit is 43200 seconds, twelve hours, and it is inclusive. Age counts in whole seconds:
  // 43200.9 is cut to 43200 and is still fresh, 43201 is not. A time one hour in the future also
  // counts as fresh.
  const std::pair<std::chrono::nanoseconds, bool> ages[] = {
      {0s, true}, {43200s, true}, {43200s + 900ms, true}, {43201s, false}, {-1h, true},
  };
  const auto written = clock_->now_utc();
  for (const auto& [age, fresh] : ages) {
    // Set from the written time on each pass, so the ages do not add up.
    clock_->set(written + age);
    EXPECT_EQ(read_fresh_home_patterns().has_value(), fresh) << age.count();
  }
}

TEST_F(HomePatternsTest, FileForms) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> lines;
  };
  // Keys may come in any order and unknown ones are ignored; an array holds the time and the lines
  // by position. 13:00+02:00 is 11:00 UTC, one hour before the fake clock, so it is fresh. An
  // empty list is a valid result and differs from no result. A date without a time, a repeated key
  // or a missing field voids the file.
  const Case cases[] = {
      {R"({"lines":["a"],"generated_at":"2025-06-01T11:00:00Z","extra":1})", std::vector<std::string>{"a"}},
      {R"(["2025-06-01T13:00:00+02:00",["b"]])", std::vector<std::string>{"b"}},
      {R"({"generated_at":"2025-06-01T11:00:00Z","lines":[]})", std::vector<std::string>{}},
      {R"({"generated_at":"2025-06-01","lines":["a"]})", std::nullopt},
      {R"({"generated_at":"2025-06-01T11:00:00Z"})", std::nullopt},
      {R"({"generated_at":"2025-06-01T11:00:00Z","lines":"a"})", std::nullopt},
      {R"({"generated_at":"x","generated_at":"2025-06-01T11:00:00Z","lines":[]})", std::nullopt},
      {R"(["2025-06-01T11:00:00Z"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(file(), c.text);
    EXPECT_EQ(read_fresh_home_patterns(), c.lines);
  }
  fs::remove(file());
  EXPECT_EQ(read_fresh_home_patterns(), std::nullopt);
}

TEST_F(HomePatternsTest, EachOrganisationHasItsOwnCache) {
  ASSERT_TRUE(write_home_patterns({"installation"}));
  set_active_org("o1");
  // There is no falling back to the lines stored without an organisation: o1 starts empty.
  EXPECT_EQ(read_fresh_home_patterns(), std::nullopt);
  ASSERT_TRUE(write_home_patterns({"o1"}));
  EXPECT_TRUE(fs::exists(root() / "home" / "o1" / "patterns-cache.json"));
  set_active_org("o2");
  ASSERT_TRUE(write_home_patterns({"o2"}));
  set_active_org("o1");
  // The write made for o2 in between has not touched the lines of o1.
  EXPECT_EQ(read_fresh_home_patterns(), std::vector<std::string>{"o1"});
}

TEST_F(HomePatternsTest, WriteFailureIsReported) {
  ASSERT_TRUE(write_home_patterns({"old"}));
  // The old file must go first, because create_directories cannot put a folder where a file is.
  fs::remove(file());
  fs::create_directories(file());  // a folder where the file goes: the rename cannot replace it
  EXPECT_FALSE(write_home_patterns({"new"}));
  EXPECT_EQ(read_fresh_home_patterns(), std::nullopt);
}

}  // namespace
}  // namespace zorv::workspace
