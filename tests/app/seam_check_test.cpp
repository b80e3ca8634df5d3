// The start-up seam check: in process, each seam that install_services fills reads as installed,
// and one slot put back to its default is named (and logged as the start-up line); through the
// running executable, an instance and an in-process `zorv invoke` both find every seam installed.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_stream.hpp"
#include "agent/turn_memory_hooks.hpp"
#include "app/brain_context.hpp"
#include "app/builtin_handlers.hpp"
#include "app/command_table.hpp"
#include "app/executable_fixture.hpp"
#include "app/seam_check.hpp"
#include "app/services.hpp"
#include "chat/general_history.hpp"
#include "design/design_sessions.hpp"
#include "llm/hosted.hpp"
#include "llm/stream.hpp"
#include "memory/brain_events.hpp"
#include "memory/client_outcomes.hpp"
#include "memory/learning_context.hpp"
#include "orchestrator/chat_sinks.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "tasks/task_store.hpp"
#include "usage/neighbours.hpp"
#include "workspace/neighbour_services.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

bool names(const std::vector<std::string>& missing, const std::string& seam) {
  return std::find(missing.begin(), missing.end(), seam) != missing.end();
}

std::size_t command_entries(const std::vector<std::string>& missing) {
  return static_cast<std::size_t>(std::count_if(missing.begin(), missing.end(), [](const std::string& m) {
    return m.starts_with("command handler ");
  }));
}

class SeamCheckTest : public test::TempRootTest {};

TEST_F(SeamCheckTest, InstalledSeamsAreNotNamedAndAnEmptiedOneIs) {
  install_services();
  test::CommandHarness harness;
  register_builtin_handlers(harness.dispatcher());
  register_command_families(harness.dispatcher());
  // Every table command has its handler once the families are registered.
  EXPECT_EQ(command_entries(seams_without_implementation(harness.dispatcher())), 0u);

  // Each seam of install_services, put back to its default; install_services installs it again.
  const struct {
    const char* seam;
    std::function<void()> empty;
  } cases[] = {
      {"tasks::task_store", [] { tasks::task_store::set_store(nullptr); }},
      {"design::design_sessions", [] { design::design_sessions::reset_design_session_seams(); }},
      {"usage::neighbours", [] { usage::set_neighbours(usage::default_neighbours()); }},
      {"agent::turn_memory_hooks",
       [] { agent::set_turn_memory_hooks(agent::default_turn_memory_hooks()); }},
      {"app::brain_context_sources", [] { set_brain_context_sources({}); }},
      {"llm::hosted_chat_turn", [] { llm::set_hosted_chat_turn_slot({}); }},
      {"llm::sync_config_slot", [] { llm::set_sync_config_slot({}); }},
      {"chat::general_history_reader", [] { chat::set_general_history_reader({}); }},
      {"orchestrator::chat_action_feed", [] { orchestrator::set_chat_action_feed({}); }},
      {"agent::agent_stream::call_classifier", [] { agent::agent_stream::set_call_classifier({}); }},
      {"memory::brain_event_emitter", [] { memory::set_brain_event_emitter({}); }},
      {"client_outcomes::hook", [] { client_outcomes::install(nullptr); }},
      {"workspace::note_own_settings_write", [] { workspace::set_note_own_settings_write({}); }},
      {"account_boundary::generation_published_hook",
       [] { account_boundary::set_generation_published_hook(nullptr); }},
      {"workspace::neighbour_services", [] { workspace::reset_neighbour_services(); }},
      {"memory::learning_services", [] { memory::set_learning_services({}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seam);
    EXPECT_FALSE(names(seams_without_implementation(harness.dispatcher()), c.seam));
    c.empty();
    EXPECT_TRUE(names(seams_without_implementation(harness.dispatcher()), c.seam));
    install_services();
    EXPECT_FALSE(names(seams_without_implementation(harness.dispatcher()), c.seam));
  }

  // The start-up line of an emptied slot. (The tool handlers and the seams of the managed state
  // are installed with the shell's application, which this process has none of: they are named
  // too.)
  tasks::task_store::set_store(nullptr);
  {
    test::LogCapture log("zorv_lib", spdlog::level::err);
    const std::size_t named = report_seams_without_implementation(harness.dispatcher());
    EXPECT_EQ(named, seams_without_implementation(harness.dispatcher()).size());
    EXPECT_NE(log.text().find("start-up: the seam tasks::task_store has no implementation installed"),
              std::string::npos)
        << log.text();
  }
  install_services();

  // A dispatcher without handlers: every table command is named.
  test::CommandHarness bare;
  const std::vector<std::string> missing = seams_without_implementation(bare.dispatcher());
  EXPECT_EQ(command_entries(missing), command_table().size());
  EXPECT_TRUE(names(missing, "command handler " + std::string(command_table().front().name)));
}

class SeamCheckEndToEnd : public test::ExecutableTest {};

constexpr const char* kAllInstalled = "start-up: every seam has its implementation installed";

TEST_F(SeamCheckEndToEnd, NeitherAnInstanceNorAnInvokeInProcessNamesASeam) {
  save("ZORV_LOG", "info");  // the check's own line says that it ran
  // No instance serves the data root: the command runs in process after the start-up sequence.
  const auto alone = zorv({"invoke", "list_orgs"});
  EXPECT_EQ(alone.exit_code, 0) << alone.out << alone.err;
  EXPECT_EQ(alone.err.find("start-up: the seam"), std::string::npos) << alone.err;
  EXPECT_NE(alone.err.find(kAllInstalled), std::string::npos) << alone.err;

  start_instance();
  invoke_ok("list_orgs");
  zorv({"invoke", "plugin:process|exit"});
  instance_.join();
  EXPECT_EQ(instance_result_.exit_code, 0) << instance_result_.err;
  EXPECT_EQ(instance_result_.err.find("start-up: the seam"), std::string::npos)
      << instance_result_.err;
  EXPECT_NE(instance_result_.err.find(kAllInstalled), std::string::npos) << instance_result_.err;
}

}  // namespace
}  // namespace zorv::app
