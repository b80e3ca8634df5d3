// The coding-agent dispatch consumes the admissions of the local shell once start-up has
// installed the consumer: a call admitted in coding-agent mode passes once, a spent, unadmitted
// or local-shell admission is refused.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/design_session_admission.hpp"
#include "dispatch_agent/dispatch_agent.hpp"
#include "local_shell/admission.hpp"
#include "store/account_boundary.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

class CodingAgentAdmission : public test::TempRootTest {
 protected:
  CodingAgentAdmission() {
    local_shell::clear_grants_for_testing();
    install_coding_agent_dispatch();
  }
  ~CodingAgentAdmission() override {
    dispatch_agent::set_admission_consumer({});
    local_shell::clear_grants_for_testing();
  }
  std::string dispatch(const Json& args) {
    auto r = dispatch_agent::dispatch_coding_agent(args, account_boundary::generation());
    return r ? "dispatched" : r.error().message();
  }
};

TEST_F(CodingAgentAdmission, AnAdmittedCallIsConsumedExactlyOnce) {
  const std::string refused = "request rejected (403): " + std::string(dispatch_agent::kAdmissionRefusal);
  const std::string no_brief =
      "request rejected (400): dispatch_coding_agent requires `brief` \u2014 the whole job for the coding CLI.";
  Json args{{"agent", "codex"}};
  EXPECT_EQ(dispatch(args), refused);  // not admitted
  ASSERT_TRUE(local_shell::admit_execution_call(args, "fix the repo", account_boundary::generation(), true));
  // Past the admission: the dispatch's own checks answer.
  EXPECT_EQ(dispatch(args), no_brief);
  EXPECT_EQ(dispatch(args), refused);  // spent

  // A local-shell admission does not admit a dispatch.
  Json shell{{"command", "ls"}, {"workdir", "/tmp"}};
  ASSERT_TRUE(local_shell::admit_execution_call(shell, "run ls in the terminal", account_boundary::generation(),
                                                false));
  EXPECT_EQ(dispatch(shell), refused);
}

}  // namespace
}  // namespace zorv::app
