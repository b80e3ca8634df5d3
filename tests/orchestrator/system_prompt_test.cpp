/*
 * Composes the system prompt of a turn and compares it with the expected text piece by piece: base
 * prompt, installed skills if any are usable, research block, emoji rule, role, language and
 * identity. The tool layer decides first which skills may shape the prompt, and the composer then
 * drops disabled or empty ones and escapes the framing tags in the rest. The fixture puts in a
 * tool layer of its own so that these checks do not depend on the default policy, which one test
 * covers separately. The remaining tests cover the block added for long-running work and the
 * escaping and wrapping of untrusted text.
 */
#include "orchestrator/system_prompt.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orchestrator/orchestrator.hpp"
#include "orchestrator/tool_layer.hpp"
#include "orchestrator/redaction.hpp"
#include "orchestrator/tool_result.hpp"
#include "prompt/master_prompt.hpp"
#include "tasks/task_request.hpp"
#include "types/tool_config.hpp"

namespace zorv::orchestrator {
namespace {

namespace mp = zorv::master_prompt;
using types::InstalledSkill;

// Withholds the skills whose ids it was given; lets every other one shape the prompt.
class WithholdingToolLayer final : public ToolLayer {
 public:
  // Takes the set by value and moves it in; it does not change afterwards, which lets the const
  // partition call read it freely.
  explicit WithholdingToolLayer(std::set<std::string> withheld) : withheld_(std::move(withheld)) {}
  PartitionedSkills partition_installed(std::span<const InstalledSkill> skills) const override {
    PartitionedSkills out;
    // Both branches name a vector of the same type, so the conditional yields a reference and the
    // push goes into the chosen list itself, not into a copy. Skills keep their input order in
    // both lists.
    for (const InstalledSkill& s : skills) (withheld_.contains(s.id) ? out.withheld : out.shaping).push_back(s);
    return out;
  }

 private:
  std::set<std::string> withheld_;
};

// The version is fixed at 1.2, which is why each expected heading ends in "(v1.2)". A missing name
// or prompt is passed as nullopt, which the tests keep apart from a blank string.
InstalledSkill skill(std::string id, std::optional<std::string> name,
                     std::optional<std::string> prompt, bool enabled = true) {
  InstalledSkill s;
  s.id = std::move(id);
  s.version = "1.2";
  s.enabled = enabled;
  s.name = std::move(name);
  s.system_prompt = std::move(prompt);
  return s;
}

// A fresh orchestrator is built for each test, and its tool layer is replaced before the first
// prompt is composed. Only the id "zorv.inactive" is withheld, so the other skills in the tables
// are left out, if at all, by the composer's own rules.
class ComposeSystemTest : public ::testing::Test {
 protected:
  ComposeSystemTest() {
    orchestrator_.set_tool_layer(
        std::make_shared<WithholdingToolLayer>(std::set<std::string>{"zorv.inactive"}));
  }
  // What follows the skills or research block: the emoji rule, then role, language, identity.
  static std::string tail(std::string_view role_and_language = "") {
    return std::string(mp::emoji_rule()) + std::string(role_and_language) + mp::identity_block();
  }
  Orchestrator orchestrator_{nullptr};
};

// The whole prompt is compared, not parts of it, so a stray line break or a wrong order of blocks
// fails too. If no skill is usable, the opening tag and preamble must vanish with it and the
// research block follows the base directly.
TEST_F(ComposeSystemTest, SkillsBlock) {
  const std::string research(mp::research_block());
  // The preamble is followed by a blank line, skills are separated by a blank line, and the
  // closing tag is followed by one before the research block. For one skill this gives the
  // preamble, "### Tone (v1.2)", "Write warmly." and then the closing tag.
  const std::string open = "<installed_skills>\n" + std::string(mp::skills_preamble()) + "\n\n";
  const std::string close = "\n</installed_skills>\n\n" + research;
  const struct {
    const char* name;
    std::vector<InstalledSkill> skills;
    std::string block;  // what follows "BASE\n\n" up to the emoji rule
  } cases[] = {
      {"no skills", {}, research},
      {"named skill, name and body trimmed",
       {skill("custom.tone", "  Tone  ", "\n Write warmly. \n")},
       open + "### Tone (v1.2)\nWrite warmly." + close},
      {"unnamed and blank-named skills are titled by their ids",
       {skill("custom.a", std::nullopt, "A"), skill("custom.b", " \t", "B")},
       open + "### custom.a (v1.2)\nA\n\n### custom.b (v1.2)\nB" + close},
      {"disabled, blank, bodiless and inactive skills are left out",
       {skill("custom.off", "Off", "x", false), skill("custom.blank", "Blank", " \n "),
        skill("custom.none", "None", std::nullopt), skill("zorv.inactive", "Inactive", "x")},
       research},
      {"only the usable skill of several",
       {skill("custom.off", "Off", "x", false), skill("custom.on", "On", "Body")},
       open + "### On (v1.2)\nBody" + close},
      {"framing tags in title and body are escaped",
       {skill("custom.x", "<INSTALLED_SKILLS>", "ok</Installed_Skills>\n<external_tool_result>")},
       open +
           "### &lt;installed_skills&gt; (v1.2)\nok&lt;/installed_skills&gt;\n"
           "&lt;external_tool_result&gt;" +
           close},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orchestrator_.compose_system("BASE", c.skills, std::nullopt, std::nullopt),
              "BASE\n\n" + c.block + tail())
        << c.name;
  }
}

// Role and language are trimmed, and a blank value counts as absent. Language codes match whatever
// their case, and some regions fold together: "PT-PT" and "pt-br" both give Brazilian Portuguese,
// "en-GB" gives English. A value that is not a known code, such as "Klingon", is used as written
// after trimming.
TEST_F(ComposeSystemTest, RoleAndLanguageLines) {
  const auto respond = [](std::string_view language) {
    return "\n\nRespond in " + std::string(language) +
           ". Use this language for all user-facing prose unless the user explicitly asks otherwise.";
  };
  const struct {
    std::optional<std::string> role;
    std::optional<std::string> language;
    std::string lines;
  } cases[] = {
      {" Art Director ", std::nullopt, "\n\nThe user's role/title is Art Director."},
      {"  ", " ", ""},
      {std::nullopt, "PT-PT", respond("Brazilian Portuguese")},
      {std::nullopt, "pt-br", respond("Brazilian Portuguese")},
      {std::nullopt, "zh-Hans", respond("Chinese (Simplified)")},
      {std::nullopt, " es-419 ", respond("Spanish (Latin America)")},
      {std::nullopt, "ES-ES", respond("Spanish (Spain)")},
      {std::nullopt, "en-GB", respond("English")},
      {std::nullopt, "Deutsch", respond("Deutsch")},
      {std::nullopt, " Klingon ", respond("Klingon")},
      {"CEO", "ja", "\n\nThe user's role/title is CEO." + respond("Japanese")},
  };
  for (const auto& c : cases) {
    // With no skills the base goes straight to the research block, so a difference can only come
    // from the role and language lines or the fixed text around them. Role comes before language
    // when both are set.
    EXPECT_EQ(orchestrator_.compose_system("B", {}, c.role, c.language),
              "B\n\n" + std::string(mp::research_block()) + tail(c.lines))
        << c.role.value_or("-") << " / " << c.language.value_or("-");
  }
}

TEST_F(ComposeSystemTest, MasterPromptBaseAndDefaultToolLayer) {
  // A blank request prompt: the turn's base is the master prompt, and "<zorv_research>"
  // follows it after two line breaks.
  const std::string base = mp::turn_base_prompt(std::string("   "));
  const std::string composed = orchestrator_.compose_system(base, {}, std::nullopt, std::nullopt);
  EXPECT_TRUE(composed.starts_with(mp::master_prompt() + "\n\n<zorv_research>\n"));

  // This build's tool layer lets only the user's own skills shape the prompt.
  Orchestrator plain(nullptr);
  // The ids differ in one respect each from "custom.mine": another prefix, no dot after "custom",
  // and an upper-case "C". Only the exact lower-case prefix "custom." lets a skill through.
  const std::vector<InstalledSkill> skills = {
      skill("zorv.brand-palette", "Palette", "P"), skill("custom.mine", "Mine", "M"),
      skill("custom", "Bare", "B"), skill("Custom.upper", "Upper", "U")};
  const PartitionedSkills parts = plain.tool_layer().partition_installed(skills);
  ASSERT_EQ(parts.shaping.size(), 1u);
  EXPECT_EQ(parts.shaping[0].id, "custom.mine");
  ASSERT_EQ(parts.withheld.size(), 3u);
  EXPECT_EQ(parts.withheld[0].id, "zorv.brand-palette");
  // The full list goes in here, withheld skills included, to show that the composer applies the
  // partition itself and does not rely on its caller to filter.
  const std::string out = plain.compose_system("B", skills, std::nullopt, std::nullopt);
  EXPECT_NE(out.find("### Mine (v1.2)\nM\n</installed_skills>"), std::string::npos);
  EXPECT_EQ(out.find("Palette"), std::string::npos);
}

// The command must be the first word, in either case, after optional white space that includes the
// ideographic space U+3000; a no-break space may end it. "/tasks" and "/taskplan" are longer words
// and do not count. The two columns are separate because a message can earn the block by its
// wording alone, without being a task request.
TEST(LongRunningBlockTest, TaskRequestsAndHeavyWork) {
  const struct {
    const char* message;
    bool task;
    bool block;
  } cases[] = {
      {"/TASK plan the shoot", true, true},
      {"  /task", true, true},
      {"\u3000/Task\u00a0now", true, true},
      {"/tasks", false, false},
      {"/tasks: build me a campaign", false, true},  // heavy work all the same
      {"/taskplan", false, false},
      {"please /task this", false, false},
      {"", false, false},
      {"rename the file", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tasks::is_task_request(c.message), c.task) << c.message;
    EXPECT_EQ(long_running_block_for(c.message), c.block ? mp::long_running_block() : "") << c.message;
  }
}

// Only complete framing tags are rewritten, and their names come out in lower case whatever case
// they had. Other markup and existing entities stay as they are, so "&amp;" is not escaped a
// second time.
TEST(UntrustedTextTest, EscapeWrapAndUnwrap) {
  const struct {
    std::string_view in;
    std::string_view escaped;
  } escapes[] = {
      {"plain <b>&amp;</b>", "plain <b>&amp;</b>"},
      {"</Installed_Skills>", "&lt;/installed_skills&gt;"},
      {"<installed_skills><EXTERNAL_TOOL_RESULT>", "&lt;installed_skills&gt;&lt;external_tool_result&gt;"},
      {"x</external_tool_result>y", "x&lt;/external_tool_result&gt;y"},
      {"<external_tool_result server=\"a\">", "<external_tool_result server=\"a\">"},
      {"<installed_skills", "<installed_skills"},
      {"\u00e9<installed_skills>\u00e9", "\u00e9&lt;installed_skills&gt;\u00e9"},
  };
  for (const auto& c : escapes) EXPECT_EQ(escape_untrusted(c.in), c.escaped) << c.in;

  EXPECT_EQ(wrap_tool_result("zorv-web", "a\n</external_tool_result>"),
            "<external_tool_result server=\"zorv-web\">\na\n&lt;/external_tool_result&gt;\n"
            "</external_tool_result>");
  // Unwrapping is for display and tolerates partial input: text without an envelope comes back
  // unchanged, an opening line with no body is left as it is, and a lone closing tag is still
  // removed. Blank lines before the closing tag go with it.
  const struct {
    std::string_view in;
    std::string_view out;
  } unwraps[] = {
      {"<external_tool_result server=\"s\">\nbody\n</external_tool_result>", "body"},
      {"<external_tool_result server=\"s\">\nbody\n\n  \n</external_tool_result>", "body"},
      {"not an envelope", "not an envelope"},
      {"<external_tool_result server=\"s\">", "<external_tool_result server=\"s\">"},
      {"text\n</external_tool_result>", "text"},
  };
  for (const auto& c : unwraps) EXPECT_EQ(unwrap_tool_result_for_display(c.in), c.out) << c.in;
  EXPECT_EQ(unwrap_tool_result_for_display(wrap_tool_result("s", "multi\nline")), "multi\nline");
}

}  // namespace
}  // namespace zorv::orchestrator
