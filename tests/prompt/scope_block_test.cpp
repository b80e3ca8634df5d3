/*
 * Checks the prompt block that tells the model which scope it is answering in and what that scope
 * permits. The scopes are saved under a temporary root first, and the block is then built from the
 * id alone, so the test covers reading the stored overlays as well as wording them. The shortened
 * list of tool names is tested on its own and appears again inside the block.
 */
#include "prompt/scope_block.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"
#include "workspace/scope_overlay.hpp"

namespace zorv::prompt {
namespace {

// Numbers start at 1, so the last name equals the count and the cut in an expected text is easy to
// see.
std::vector<std::string> tool_names(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("t" + std::to_string(i));
  return out;
}

// Ten names are written out and the rest are counted: twelve give ten names and \"+2 more"\, while
// exactly ten give no suffix. An empty list gives an empty string.
TEST(FormatToolListTest, CapsAtTenNames) {
  const struct {
    int count;
    std::string text;
  } cases[] = {
      {0, ""},
      {1, "t1"},
      {10, "t1, t2, t3, t4, t5, t6, t7, t8, t9, t10"},
      {11, "t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, +1 more"},
      {12, "t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, +2 more"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_tool_list(tool_names(c.count)), c.text) << c.count;
}

class ScopeBlockTest : public test::TempRootTest {
 protected:
  // A failed save ends this helper, not the test, which would then go on and report a block that
  // does not match.
  void save(std::string id, scopes::ScopeKind kind, scopes::ScopeOverlays overlays) {
    scopes::Scope scope;
    scope.kind = kind;
    scope.id = std::move(id);
    scope.overlays = std::move(overlays);
    ASSERT_TRUE(scopes::save_scope_in(root(), scope).has_value());
  }
};

TEST_F(ScopeBlockTest, OverlayLines) {
  using scopes::ScopeKind;
  // The scope's own id is saved last among the namespaces, yet the expected line has it first and
  // once.
  scopes::ScopeOverlays locked;
  locked.permissions.read_only = true;
  locked.permissions.allowed_tools = tool_names(12);
  locked.memory_shared = false;
  locked.keychain_namespaces = {"workspace", "brand", "client:42"};
  save("client:42", ScopeKind::client, locked);

  scopes::ScopeOverlays nothing_allowed;
  nothing_allowed.permissions.allowed_tools = std::vector<std::string>{};
  nothing_allowed.permissions.disabled_tools = {"ignored"};
  save("p1", ScopeKind::project, nothing_allowed);

  // Without an allow list, the disabled tools get a line of their own, in the order they were
  // saved.
  scopes::ScopeOverlays denied;
  denied.permissions.disabled_tools = {"web_search", "read_page"};
  save("talent:t9", ScopeKind::talent, denied);

  // Starts with a blank line, so the block can follow other prompt text directly.
  const std::string head = "\n\n## Active scope: ";
  const std::string one = "\nYou are answering inside this one scope.";
  // No scope is saved for \"home"\, so its case shows the defaults: tools permitted, memory shared
  // and one namespace.
  const struct {
    const char* scope_id;
    std::string block;
  } cases[] = {
      {"home",
       head + "workspace \"home\"" + one +
           "\n- All tools are permitted.\n- Memory is shared with the workspace."
           "\n- Readable secret namespaces: workspace."},
      {"client:42",
       head + "client \"client:42\"" + one +
           "\n- This scope is READ-ONLY: write tools are refused. Suggest changes instead of "
           "applying them."
           "\n- Tools are allow-listed here: only these are available: t1, t2, t3, t4, t5, t6, t7, "
           "t8, t9, t10, +2 more."
           "\n- Memory is PRIVATE to this scope: never recall it or carry it into other scopes."
           "\n- Readable secret namespaces: client:42, workspace, brand."},
      {"p1",
       head + "project \"p1\"" + one +
           "\n- Tools are allow-listed here: only these are available: ."
           "\n- Memory is shared with the workspace."
           "\n- Readable secret namespaces: p1, workspace."},
      {"talent:t9",
       head + "talent \"talent:t9\"" + one +
           "\n- These tools are disabled here: web_search, read_page."
           "\n- Memory is shared with the workspace."
           "\n- Readable secret namespaces: talent:t9, workspace."},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_block(c.scope_id), c.block) << c.scope_id;
}

}  // namespace
}  // namespace zorv::prompt
