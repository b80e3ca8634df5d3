// The local shell's approval and audit log through `zorv invoke` against a running instance:
// status before and after an approval, a later folder making it stale, each workspace keeping
// its own approval across an organisation switch, withdrawal, and the audit log read newest
// first with its default and its cap.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app::local_shell_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class LocalShellCommandsEndToEnd : public test::ExecutableTest {
 protected:
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = zorv({"invoke", name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    last_out_ = r.out;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  }
  void switch_to(const Json& org) {
    ok("switch_active_org_cmd", {{"orgId", org}, {"expectedAccountGeneration", ok("account_generation_cmd")}});
  }
  std::string last_out_;
};

TEST_F(LocalShellCommandsEndToEnd, ApproveGoStaleSwitchRevokeAndReadTheLog) {
  const fs::path base = fs::canonical(tmp_.path());
  save("HOME", (base / "home").string());
  fs::create_directories(base / "home" / "a");
  fs::create_directories(base / "home" / "b");
  start_instance();

  const Json a = ok("fs_add_mount", {{"path", (base / "home" / "a").string()}});
  Json status = ok("local_shell_consent_status");
  EXPECT_EQ(status.at("granted"), false);
  EXPECT_EQ(status.at("stale"), false);
  EXPECT_TRUE(status.at("granted_at").is_null());
  EXPECT_EQ(status.at("mounts"), Json::array({a.at("path")}));
  EXPECT_NE(status.at("prompt").get<std::string>().find("\n  - " + a.at("path").get<std::string>() + "\n\n"),
            std::string::npos);
  EXPECT_TRUE(last_out_.starts_with(R"({"granted":false,"stale":false,"granted_at":null,"prompt":)")) << last_out_;

  const Json consent = ok("local_shell_grant_consent");
  EXPECT_TRUE(last_out_.starts_with(R"({"granted_at":")")) << last_out_;
  EXPECT_EQ(consent.at("mount_ids"), Json::array({a.at("id")}));
  status = ok("local_shell_consent_status");
  EXPECT_EQ(status.at("granted"), true);
  EXPECT_EQ(status.at("granted_at"), consent.at("granted_at"));

  const Json b = ok("fs_add_mount", {{"path", (base / "home" / "b").string()}});
  status = ok("local_shell_consent_status");
  EXPECT_EQ(status.at("granted"), false);
  EXPECT_EQ(status.at("stale"), true);
  EXPECT_EQ(status.at("mounts"), Json::array({a.at("path"), b.at("path")}));

  // The consent file names the workspace; its log beside it in local-shell-log.
  fs::path consent_file;
  for (const auto& e : fs::directory_iterator(root_ / "local-shell-consent")) consent_file = e.path();
  const std::string workspace_file = consent_file.stem().string();

  // Another organisation has no approval of its own until one is given there.
  const Json org = ok("create_org", {{"name", "Acme"}});
  switch_to(org.at("id"));
  status = ok("local_shell_consent_status");
  EXPECT_EQ(status.at("granted"), false);
  EXPECT_EQ(status.at("stale"), false);
  EXPECT_EQ(status.at("mounts"), Json::array());
  EXPECT_EQ(ok("local_shell_grant_consent").at("mount_ids"), Json::array());
  EXPECT_TRUE(fs::exists(root_ / "local-shell-consent" / (org.at("id").get<std::string>() + ".json")));
  switch_to(workspace_file == "local" ? Json(nullptr) : Json(workspace_file));
  EXPECT_EQ(ok("local_shell_consent_status").at("stale"), true);

  EXPECT_EQ(ok("local_shell_revoke_consent"), true);
  EXPECT_EQ(ok("local_shell_revoke_consent"), false);
  status = ok("local_shell_consent_status");
  EXPECT_EQ(status.at("granted"), false);
  EXPECT_EQ(status.at("stale"), false);

  // The audit log: none yet, then 2,100 lines written as the run writes them.
  EXPECT_EQ(ok("local_shell_audit_log"), Json::array());
  std::string lines;
  for (int i = 0; i < 2100; ++i) {
    lines += Json{{"args", {std::to_string(i)}}, {"at", "2026-01-01T00:00:00+00:00"}, {"command", "ls"},
                  {"detail", "exit Some(0) in 1ms"}, {"outcome", "completed"}, {"workdir", "/w"}}
                 .dump() +
             "\n";
  }
  zorv::test::spit(root_ / "local-shell-log" / (workspace_file + ".jsonl"), lines);
  const Json newest = ok("local_shell_audit_log");
  ASSERT_EQ(newest.size(), 200u);
  EXPECT_EQ(newest.front().at("args"), Json::array({"2099"}));
  EXPECT_EQ(newest.back().at("args"), Json::array({"1900"}));
  EXPECT_EQ(ok("local_shell_audit_log", {{"limit", 5000}}).size(), 2000u);
  EXPECT_EQ(ok("local_shell_audit_log", {{"limit", 3}}).size(), 3u);
  EXPECT_EQ(ok("local_shell_audit_log", {{"limit", 0}}), Json::array());
}

}  // namespace
}  // namespace zorv::app::local_shell_e2e
