// Granted folders through `zorv invoke` against a running instance: a grant answers the new
// mount, the list shows it, a removal answers true once; the mounts of another organisation are
// another list.

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"

namespace zorv::app::fs_mounts_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class FsMountsEndToEnd : public test::ExecutableTest {
 protected:
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = zorv({"invoke", name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  }
};

TEST_F(FsMountsEndToEnd, GrantListRemoveAndAnotherOrganisation) {
  const fs::path base = fs::canonical(tmp_.path());
  save("HOME", (base / "home").string());
  fs::create_directories(base / "home" / "Projects" / "acme");
  fs::create_directories(base / "other");
  start_instance();

  const Json mount = ok("fs_add_mount", {{"path", "~/Projects/acme"}});
  EXPECT_EQ(mount.at("path"), (base / "home" / "Projects" / "acme").string());
  EXPECT_EQ(ok("fs_list_mounts"), Json::array({mount}));
  const auto files = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "fs-mounts")) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> first = files();
  EXPECT_EQ(first.size(), 1u);

  // The data root's own folder and the folder that holds it are never granted.
  auto r = zorv({"invoke", "fs_add_mount", Json{{"path", root_.string()}}.dump()});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("that folder is Zorv's own app data"), std::string::npos) << r.out << r.err;
  r = zorv({"invoke", "fs_add_mount", Json{{"path", (base / "data").string()}}.dump()});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("contains Zorv's own app data"), std::string::npos) << r.out << r.err;

  const Json org = ok("create_org", {{"name", "Acme"}});
  const std::uint64_t generation = ok("account_generation_cmd").get<std::uint64_t>();
  ok("switch_active_org_cmd", {{"orgId", org.at("id")}, {"expectedAccountGeneration", generation}});
  EXPECT_EQ(ok("fs_list_mounts"), Json::array());
  const Json other = ok("fs_add_mount", {{"path", (base / "other").string()}});
  EXPECT_EQ(ok("fs_list_mounts"), Json::array({other}));
  std::set<std::string> both = first;
  both.insert(org.at("id").get<std::string>() + ".json");
  EXPECT_EQ(files(), both);
  EXPECT_EQ(ok("fs_remove_mount", {{"id", mount.at("id")}}), false);  // not in this list
  EXPECT_EQ(ok("fs_remove_mount", {{"id", other.at("id")}}), true);
  EXPECT_EQ(ok("fs_list_mounts"), Json::array());

  // Back to the first list (the organisation that was active at start, or none).
  const std::string first_file = *first.begin();
  const Json back = first_file == "local.json" ? Json(nullptr) : Json(first_file.substr(0, first_file.size() - 5));
  ok("switch_active_org_cmd", {{"orgId", back}, {"expectedAccountGeneration", ok("account_generation_cmd")}});
  EXPECT_EQ(ok("fs_list_mounts"), Json::array({mount}));
}

}  // namespace
}  // namespace zorv::app::fs_mounts_e2e
