// Documents stored as the front end sent them, through the executable: a checkpoint and a Looks
// graph saved by `zorv invoke` in process and through a running instance keep the key order of
// the command's text in their files.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class SentOrderEndToEnd : public test::ExecutableTest {
 protected:
  std::string invoke(const std::string& name, const std::string& args) {
    const auto r = zorv({"invoke", name, args});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    return r.out;
  }
  std::string file_text(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // An organisation made active and one of its projects; answers the project's folder.
  fs::path arrange() {
    const std::string org = Json::parse(invoke("create_org", R"({"name":"Studio"})")).at("id");
    const std::string project =
        Json::parse(invoke("create_project", Json{{"title", "Chairs"}, {"orgId", org}}.dump())).at("id");
    Json settings = Json::parse(invoke("get_settings", "{}"));
    settings["active_org_id"] = org;
    std::ofstream(root_ / "settings.json", std::ios::trunc) << settings.dump(2);
    project_ = project;
    return root_ / "projects" / project;
  }
  // The arguments text with the project id in it; the keys after it in the order written.
  std::string with_project(const std::string& rest) const {
    return R"({"projectId":")" + project_ + "\"," + rest + "}";
  }

  std::string project_;
};

TEST_F(SentOrderEndToEnd, ACheckpointAndAGraphKeepTheKeyOrderOfTheCommandText) {
  const fs::path dir = arrange();
  const struct {
    const char* checkpoint;
    const char* graph;
  } rounds[] = {
      {R"({"runId":"r1","zeta":{"b":1,"a":2},"alpha":[{"y":1,"x":2}]})",
       R"({"nodes":[{"type":"look","id":"n1"}],"edges":[]})"},
      {R"({"zeta":0,"runId":"r1","beta":{"d":1,"c":2}})",
       R"({"viewport":{"zoom":1,"x":0},"nodes":[]})"},
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "in process" : "through the running instance");
    if (i == 1) start_instance();
    const auto& r = rounds[i];
    EXPECT_EQ(invoke("gen_run_checkpoint_save_cmd", with_project(std::string(R"("checkpoint":)") + r.checkpoint)),
              "true\n");
    EXPECT_EQ(invoke("looks_graph_save_cmd", with_project(std::string(R"("graph":)") + r.graph)), "null\n");
    EXPECT_EQ(file_text(dir / "gen_run_checkpoint.json"),
              nlohmann::ordered_json::parse(r.checkpoint).dump(2));
    EXPECT_EQ(file_text(dir / "looks_graph.json"), nlohmann::ordered_json::parse(r.graph).dump(2));
  }
}

}  // namespace
}  // namespace zorv::app
