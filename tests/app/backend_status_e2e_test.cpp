// The settings page's agent list through the running application: `zorv` started with a folder
// of fake coding-agent tools on PATH and an empty home folder; `zorv invoke backends_list_cmd`
// answers the five records in table order with the installed ones' paths and versions, and
// `backend_status_cmd` the same record for one of them.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"

namespace zorv::app::backend_status_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class BackendStatusEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    if (IsSkipped()) return;
    const fs::path bin = tmp_.path() / "bin";
    fs::create_directories(bin);
    fs::create_directories(tmp_.path() / "home");
    tool(bin / "claude", "echo '2.0.1 (Claude Code)'");
    tool(bin / "pi", "printf '\\n  pi 0.5.0\\n' >&2; exit 1");
    bin_dir_ = bin.native();
    save("PATH", bin_dir_ + ":/usr/bin:/bin");
    save("HOME", (tmp_.path() / "home").native());
    start_instance();
  }
  static void tool(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string bin_dir_;
};

TEST_F(BackendStatusEndToEnd, TheListAndOneStatusAnswerThroughTheRunningApplication) {
  const auto list = zorv({"invoke", "backends_list_cmd"});
  ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
  const Json rows = Json::parse(list.out);
  ASSERT_TRUE(rows.is_array());
  std::vector<std::string> ids;
  for (const Json& r : rows) ids.push_back(r.value("id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "cursor", "pi"}));
  EXPECT_EQ(rows[0]["binary_path"], bin_dir_ + "/claude");
  EXPECT_EQ(rows[0]["version_first_line"], "2.0.1 (Claude Code)");
  EXPECT_EQ(rows[0]["auth_validity"], "none");
  EXPECT_EQ(rows[4]["binary_path"], bin_dir_ + "/pi");
  EXPECT_EQ(rows[4]["version_first_line"], "pi 0.5.0");
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(rows[i]["installed"], false) << rows[i].dump();
    EXPECT_TRUE(rows[i]["version_first_line"].is_null());
  }

  const auto one = zorv({"invoke", "backend_status_cmd", R"({"backendId":" claude "})"});
  ASSERT_EQ(one.exit_code, 0) << one.out << one.err;
  EXPECT_EQ(Json::parse(one.out), rows[0]);

  const auto unknown = zorv({"invoke", "backend_status_cmd", R"({"backendId":"Claude"})"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.out.find("Unknown backend 'Claude'. Known backends: claude, codex, gemini, cursor, pi."),
            std::string::npos)
      << unknown.out;
}

}  // namespace
}  // namespace zorv::app::backend_status_e2e
