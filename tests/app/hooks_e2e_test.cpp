// The hooks settings commands through `zorv invoke` against a running instance: a list holding a
// catch-all event and action is saved and listed as written back, an argument that does not read
// or names an event this program does not know is refused with the file unchanged, and firing
// rows come back newest first.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app::hooks_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class HooksEndToEnd : public test::ExecutableTest {};

TEST_F(HooksEndToEnd, SaveListAndRecentFirings) {
  start_instance();
  const Json list = {{"hooks",
                      {{{"event", "turn.completed"}, {"action", {{"type", "count"}}}, {"scope", "p-7"}},
                       {{"event", "Unknown"}, {"action", {{"type", "unknown"}, {"cmd", "rm"}}}}}}};
  auto r = zorv({"invoke", "hooks_save_cmd", list.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = zorv({"invoke", "hooks_list_cmd"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Json::parse(r.out),
            Json::parse(R"({"hooks":[{"event":"turn.completed","action":{"type":"count"},"enabled":true,"scope":"p-7","filter":null},)"
                        R"({"event":"Unknown","action":{"type":"unknown"},"enabled":true,"scope":null,"filter":null}],)"
                        R"("warning":null,"counts":{}})"));

  const fs::path file = root_ / "hooks.json";
  const std::string before = test::slurp(file);
  r = zorv({"invoke", "hooks_save_cmd", R"({"hooks":[{"event":"turn.started","action":{"type":"webhook"}}]})"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("missing field `url`"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(test::slurp(file), before);
  r = zorv({"invoke", "hooks_save_cmd", R"({"hooks":[{"event":"turn.exploded","action":{"type":"log"}}]})"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("turn.exploded"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("turn.started, turn.completed"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(test::slurp(file), before);

  fs::create_directories(root_ / "hooks");
  test::spit(root_ / "hooks" / "hooks.log.jsonl",
             R"({"ts":"2026-12-28T10:00:00+00:00","event":"turn.completed","action":"count","status":"ok"})"
             "\n\nnot json\n"
             R"({"ts":"2026-12-28T10:00:01.500+00:00","event":"tool.before","action":"log","status":"skipped"})"
             "\n");
  r = zorv({"invoke", "hooks_recent_cmd", R"({"limit":5})"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json rows = Json::parse(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0]["event"], "tool.before");
  EXPECT_EQ(rows[1]["event"], "turn.completed");
}

}  // namespace
}  // namespace zorv::app::hooks_e2e
