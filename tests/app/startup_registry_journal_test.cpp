// Start-up's registry journal step: a journal that cannot be finished ends the start, and every
// such journal is named at error level.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "sync/registry_journal.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

class StartupRegistryJournal : public test::TempRootTest {};

TEST_F(StartupRegistryJournal, EveryFailingJournalIsNamedAndTheFirstEndsTheStart) {
  const fs::path dir = sync::pending_registry_delete_dir_in(root());
  // The journal belongs to workspace w1, but its one graph entry, client c9, names w2. The text
  // itself is well formed, so it is this mismatch that makes the step fail.
  sync::RegistryDeleteJournal foreign{"w1", "project", "p1", "t", "delete", "Deleted project A",
                                      {{"client", "c9", "t", "w2"}}};
  test::spit(dir / "1.json", sync::registry_delete_journal_text(foreign));
  // Fails in another way, as text that is not JSON. Both kinds must be logged, so one bad journal
  // may not stop the pass from trying the next.
  test::spit(dir / "2.json", "not json");
  StartupHooks hooks;
  hooks.reconcile_pending_registry_deletes =
      default_startup_hooks().reconcile_pending_registry_deletes;
  ASSERT_TRUE(hooks.reconcile_pending_registry_deletes);

  test::LogCapture log("zorv_lib::sync", spdlog::level::err);
  const std::optional<Fatal> fatal = run_recoveries(hooks);
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->status, 1);
  // Both journals fail, yet only the message of 1.json ends the start; 2.json shows up in the log
  // alone.
  EXPECT_EQ(fatal->message,
            "registry lifecycle recovery failed: pending registry graph upsert client c9 belongs "
            "to workspace w2, not w1");
  const std::string text = log.text();
  EXPECT_NE(text.find("pending registry delete " + (dir / "1.json").string() + " failed"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("pending registry delete " + (dir / "2.json").string() + " failed"),
            std::string::npos)
      << text;
  // A failed journal stays on disk, so the next start meets it again instead of losing the pending
  // delete.
  EXPECT_TRUE(fs::exists(dir / "1.json"));
  EXPECT_TRUE(fs::exists(dir / "2.json"));

  // Mended (here: removed), the start goes on.
  fs::remove_all(dir);
  EXPECT_FALSE(run_recoveries(hooks));
}

}  // namespace
}  // namespace zorv::app
