// The watchers as the application wires them: the settings store's own-write hook installed with
// the other services, and the set-up step's slot filled.
#include <string>

#include <gtest/gtest.h>

#include "app/services.hpp"
#include "app/startup.hpp"
#include "core/hash.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "watchers/watchers.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

class WatcherServices : public test::TempRootTest {};

TEST_F(WatcherServices, OwnSavesAreKnownBeforeTheThreadsStart) {
  install_services();
  watchers::reset_settings_watch_state_for_testing();
  types::Settings s;
  s.active_org_id = "org-w";
  ASSERT_TRUE(workspace::save_settings(s));
  const std::string bytes = test::slurp(root() / "settings.json");
  {
    auto state = watchers::settings_watch_state();
    EXPECT_EQ(state->last_digest, hash::sha256_hex(bytes));
    EXPECT_EQ(state->own_org_id, "org-w");
  }
  watchers::reset_settings_watch_state_for_testing();

  StartupHooks hooks;
  add_area_hooks(hooks);
  EXPECT_TRUE(hooks.spawn_watchers);
}

}  // namespace
}  // namespace zorv::app
