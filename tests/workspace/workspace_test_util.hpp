#pragma once
// Fixture for the workspace tests: a private data root, a private per-user data folder (for
// the legacy image roots), a fake image tool installed for the whole test, and helpers that
// write the settings and registry documents the path rules read.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "support/fake_image_tool.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"
#include "types/settings.hpp"
#include "workspace/images.hpp"

namespace zorv::test {

namespace fs = std::filesystem;

inline void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << p;
}

inline std::string get(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline types::Client client(std::string id) {
  types::Client c;
  c.id = std::move(id);
  c.name = "Client " + c.id;
  return c;
}

inline types::Talent talent(std::string id) {
  types::Talent t;
  t.id = std::move(id);
  t.name = "Talent " + t.id;
  return t;
}

inline types::Project project(std::string id) {
  types::Project p;
  p.id = std::move(id);
  p.title = "Project " + p.id;
  p.status = "Active";
  return p;
}

inline types::Org org(std::string id) {
  types::Org o;
  o.id = std::move(id);
  o.name = "Org " + o.id;
  return o;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

class WorkspaceTest : public zorv::test::TempRootTest {
 protected:
  WorkspaceTest()
      : xdg_("XDG_DATA_HOME", user_data_.path().string()),
        tool_(std::make_shared<zorv::testing::FakeImageTool>()) {
    previous_tool_ = workspace::set_image_tool(tool_);
    workspace::set_upload_spawner({});
  }
  ~WorkspaceTest() override {
    tool_->release();
    workspace::set_image_tool(previous_tool_);
    workspace::set_upload_spawner({});
  }

  void write_registry(const types::Registry& r) {
    put(root() / "registry.json", json::to_pretty(r));
  }
  void set_active_org(const std::string& id) {
    types::Settings s;
    s.active_org_id = id;
    put(root() / "settings.json", json::to_pretty(s));
  }
  // The per-user data folder, where the data folders of earlier versions live.
  const fs::path& user_data() const { return user_data_.path(); }
  zorv::testing::FakeImageTool& tool() { return *tool_; }

 private:
  zorv::testing::TempDir user_data_;
  ScopedEnv xdg_;
  std::shared_ptr<zorv::testing::FakeImageTool> tool_;
  std::shared_ptr<image_tool::ImageTool> previous_tool_;
};

// A settings document: the three keys every document needs, and `extra`.
inline nlohmann::json settings_doc(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json d = {{"auto_route", true}, {"enable_planning", true}, {"temperature", 0.5}};
  d.update(extra);
  return d;
}

}  // namespace zorv::test
