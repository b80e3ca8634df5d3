// A start on the default data root beside an installation of an earlier build: a disk error at
// any step of the copy or of putting it in place ends that start, and the next start on a healthy
// disk recovers and lists every organisation and project of the earlier installation.
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/services.hpp"
#include "app/startup.hpp"
#include "explore_vault/repairs.hpp"
#include "registry/orgs.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_keychain.hpp"
#include "support/file_bytes.hpp"
#include "support/scoped_var.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

using Rows = std::vector<std::pair<std::string, std::string>>;  // id, display name

Rows org_rows(const types::Registry& r) {
  Rows out;
  for (const auto& o : r.orgs) out.emplace_back(o.id, o.name);
  return out;
}

Rows project_rows(const types::Registry& r) {
  Rows out;
  for (const auto& p : r.projects) out.emplace_back(p.id, p.title);
  return out;
}

class StartupMigrationTest : public test::TempRootTest {
 public:
  fs::path base() const { return root() / "home" / "share"; }
  fs::path current() const { return base() / fsutil::kBundleIdentifier; }
  fs::path legacy() const { return base() / "ZORV"; }

  std::map<std::string, std::string> legacy_tree() const { return test::file_tree(legacy()); }

  test::ScopedVar home_{"HOME", (root() / "home").string()};
  test::ScopedVar xdg_{"XDG_DATA_HOME", (root() / "home" / "share").string()};
  test::ScopedKeychain keychain_;
};

TEST_F(StartupMigrationTest, ADiskErrorInTheCopyEndsTheStartAndTheNextShowsEveryProject) {
  install_services();
  const StartupHooks hooks = default_startup_hooks();
  ASSERT_TRUE(hooks.migrate_identity);
  // The earlier installation, made by this build's own stores on a data root of its own: two
  // organisations, three projects, the registry's backups beside it.
  Rows orgs, projects;
  {
    test::ScopedVar at_legacy("ZORV_DATA_ROOT", legacy().string());
    ASSERT_TRUE(hooks.migrate_orgs());
    const types::Org studio = registry::create_org("Studio");
    (void)registry::create_project_inner("Brief", std::nullopt, false);
    (void)registry::create_project_inner("Launch", studio.id, false);
    (void)registry::create_project_inner("Archive", studio.id, false);
    const types::Registry r = registry::load_registry_current();
    orgs = org_rows(r);
    projects = project_rows(r);
  }
  ASSERT_EQ(orgs.size(), 2u);
  ASSERT_EQ(projects.size(), 3u);
  ASSERT_FALSE(fsutil::newest_backups(legacy() / "registry.json").empty());
  const auto legacy_before = legacy_tree();
  test::ScopedVar canonical("ZORV_DATA_ROOT", std::nullopt);

  // The next start, on a healthy disk: every recovery passes and the earlier data is listed.
  const auto next_start = [&] {
    // The colour measurement the recoveries start ends with this start, as a running instance
    // ends it: left running, it would write into the next round's data root.
    struct EndBackfill {
      ~EndBackfill() { explore::shutdown_color_backfill(); }
    } end_backfill;
    ASSERT_TRUE(hooks.migrate_identity());
    auto lock = fsutil::acquire_data_root_lock();
    ASSERT_TRUE(lock.has_value());
    const std::optional<Fatal> fatal = run_recoveries(hooks);
    ASSERT_FALSE(fatal) << fatal->message;
    ASSERT_TRUE(hooks.migrate_old_workspaces());
    ASSERT_TRUE(hooks.migrate_orgs());
    const types::Registry r = registry::load_registry_current();
    EXPECT_EQ(org_rows(r), orgs);
    EXPECT_EQ(project_rows(r), projects);
    for (const auto& [id, title] : projects) EXPECT_TRUE(fs::is_directory(current() / "projects" / id)) << title;
  };

  test::FaultSweep sweep;
  sweep.setup = [&] {
    for (const auto& e : fs::directory_iterator(base()))
      if (e.path() != legacy()) fs::remove_all(e.path());
    // What the start made before its migration: the empty default folder.
    (void)fsutil::data_root();
  };
  sweep.operation = [&] {
    if (auto done = hooks.migrate_identity(); !done) throw done.error();
  };
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    SCOPED_TRACE("errno " + std::to_string(at.error) + " at step " + std::to_string(at.step));
    EXPECT_EQ(legacy_tree(), legacy_before);
    // Nothing of the copy stays beside the legacy folder: no second installation on a full disk.
    for (const auto& e : fs::directory_iterator(base())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "ZORV" || name == fsutil::kBundleIdentifier || name.ends_with(".migrating.lock")) << name;
    }
    if (failure) EXPECT_TRUE(fs::is_empty(current())) << "a failed start left part of the copy";
    next_start();
    EXPECT_EQ(legacy_tree(), legacy_before);
  };
  EXPECT_GT(test::run_fault_sweep(sweep), 20u);
}

}  // namespace
}  // namespace zorv::app
