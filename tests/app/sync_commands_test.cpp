// The sync commands through the dispatcher and through the zorv executable.
#include "app/sync_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "sync/session.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class SyncCommandsTest : public test::TempRootTest {
 protected:
  SyncCommandsTest() { register_sync_commands(harness_.dispatcher()); }
  Json paused() {
    const test::CommandAnswer a = harness_.call("sync_paused_workspaces_cmd", Json::object());
    EXPECT_TRUE(a.ok) << a.text;
    return a.value;
  }
  test::CommandHarness harness_;
};

TEST_F(SyncCommandsTest, PausedWorkspacesListTheMarkersSortedAndNeverFail) {
  EXPECT_EQ(paused(), Json::array());
  sync::pause_workspace_because("w2", sync::kNotAMemberReason);
  sync::pause_workspace_because("W1", sync::kWritesRefusedReason);
  test::spit(root() / "activity" / "w3.cursor", "1");
  EXPECT_EQ(paused(), Json::array({"W1", "w2"}));

  // A sync folder that cannot be listed holds no pause.
  const fs::path activity = root() / "activity";
  if (::geteuid() != 0) {
    ::chmod(activity.c_str(), 0);
    EXPECT_EQ(paused(), Json::array());
    ::chmod(activity.c_str(), 0700);
  }
  fs::remove_all(activity);
  test::spit(activity, "not a folder");
  EXPECT_EQ(paused(), Json::array());
}

class SyncExecutableTest : public test::ExecutableTest {};

TEST_F(SyncExecutableTest, PausedWorkspacesAnswerInProcessAndThroughTheInstance) {
  const fs::path activity = root_ / "activity";
  fs::create_directories(activity);
  test::spit(activity / "b.sync-paused", "paused");
  test::spit(activity / "a.sync-paused", "paused");
  for (const bool through_instance : {false, true}) {
    SCOPED_TRACE(through_instance ? "through the instance" : "in process");
    if (through_instance) start_instance();
    const auto r = zorv({"invoke", "sync_paused_workspaces_cmd", "{}"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[\"a\",\"b\"]\n");
  }
  fs::remove(activity / "a.sync-paused");
  const auto r = zorv({"invoke", "sync_paused_workspaces_cmd"});
  EXPECT_EQ(r.out, "[\"b\"]\n");
}

}  // namespace
}  // namespace zorv::app
