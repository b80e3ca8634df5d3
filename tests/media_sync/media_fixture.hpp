/*
 * Sets up each test's world in a fixed order: the sample registry is saved, w1 becomes the active
 * organisation, then a Services is installed whose config callback reads the fixture's members at
 * each call. A test can therefore sign out, move the base URL or pin a generation midway without
 * installing anything again. Installing returns the services that were there before, and TearDown
 * puts them back, so the callback's captured fixture pointer does not stay in the slot after the
 * test.
 */
#pragma once
// A data root with two organisations (w1 active, w2 listed), a project, a client and a talent of
// w1, and media sync's services slot holding a session whose presence the test switches.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "media_sync/services.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::media_sync::test_support {

namespace fs = std::filesystem;

inline types::Registry sample_registry() {
  types::Registry r;
  r.orgs = {types::Org{.id = "w1", .name = "One", .created_at = "c-w1"},
            types::Org{.id = "w2", .name = "Two", .created_at = "c-w2"}};
  types::Project p;
  p.id = "p1";
  p.created_at = "c-p1";
  p.org_id = "w1";
  types::Project p2;
  p2.id = "p2";
  p2.created_at = "c-p2";
  p2.org_id = "w2";
  r.projects = {p, p2};
  types::Client c;
  c.id = "c1";
  c.created_at = "c-c1";
  c.org_id = "w1";
  r.clients = {c};
  types::Talent t;
  t.id = "t1";
  t.created_at = "c-t1";
  t.org_id = "w1";
  r.talents = {t};
  return r;
}

inline void set_active_org(std::optional<std::string> id) {
  workspace::install_settings_services();
  auto saved = workspace::update_settings([&](types::Settings& s) { s.active_org_id = id; });
  ASSERT_TRUE(saved) << saved.error().message();
}

// Creates missing parent folders and replaces existing content. The stream is a temporary, so the
// bytes are flushed and the file closed before this returns.
inline void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A missing file reads as an empty string; check that it exists where the difference matters.
inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MediaSyncTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    registry::save_registry_unchecked(sample_registry());
    set_active_org("w1");
    Services s;
    s.config = [this]() -> std::optional<SyncConfig> {
      if (!signed_in) return std::nullopt;
      return SyncConfig{base_url, "tok", config_generation ? *config_generation
                                                           : account_boundary::generation()};
    };
    previous_ = install_services(std::move(s));
  }
  void TearDown() override { (void)install_services(std::move(previous_)); }

  fs::path activity() const { return root() / "activity"; }

  std::atomic<bool> signed_in{true};
  std::string base_url = "http://127.0.0.1:9/";
  // Unset, the config reports the account boundary's generation current at each call; set, it
  // keeps reporting that fixed number.
  std::optional<std::uint64_t> config_generation;

 private:
  Services previous_;
};

}  // namespace zorv::media_sync::test_support
