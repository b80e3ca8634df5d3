// Plan envelopes read into drafts, and the records a draft becomes.

#include "tasks/task_plan.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/time.hpp"
#include "json/json.hpp"

namespace zorv::tasks {
namespace {

// "title|step title/action/params/blocking;..." of a draft, or "none".
std::string shape(const std::optional<TaskPlanDraft>& d) {
  // An empty optional reads as "none", and that can't be mistaken for a draft, because a draft's
  // text has at least the bar after its title.
  if (!d) return "none";
  std::string out = d->title + "|";
  // A step without params and a step with params null both come out as null here, so the table
  // can't tell the two apart. Blocking is shown as b or a dash: a step titled A with action x,
  // params {"b":2} and blocking true becomes A/x/{"b":2}/b followed by a semicolon.
  for (const TaskStepDraft& s : d->steps)
    out += s.title + "/" + s.action + "/" + json::dump_compact(s.params.value()) + "/" +
           (s.blocking ? "b" : "-") + ";";
  return out;
}

// Builds a steps array titled S1, S2 and so on. The element numbered without_action_at has a title
// only, which makes it unusable; the default -1 matches none, since counting starts at 1.
std::string steps_json(int count, int without_action_at = -1) {
  std::string out = "[";
  for (int i = 1; i <= count; ++i) {
    if (i > 1) out += ",";
    out += R"({"title":"S)" + std::to_string(i) + R"(")";
    // The comma belongs to the optional part, so an element without an action is still valid JSON,
    // such as {"title":"S5"}. The parser then has to drop it as a step rather than refuse the
    // whole text.
    if (i != without_action_at) out += R"(,"action":"a")";
    out += "}";
  }
  return out + "]";
}

// The expected shape of twelve kept steps, starting at S followed by first and passing over skip.
// With (1, 5) it gives S1 to S4 and S6 to S13. The matching input, steps_json(14, 5), has 13
// usable elements, so S14 falls away: the limit counts usable steps and not array elements.
std::string twelve_from(int first, int skip = -1) {
  std::string out = "T|";
  // The loop ends on the number kept and not on i, so a skipped number is made up for by one more
  // at the end.
  for (int i = first, kept = 0; kept < 12; ++i) {
    if (i == skip) continue;
    out += "S" + std::to_string(i) + "/a/null/-;";
    ++kept;
  }
  return out;
}

// A fault in the envelope refuses the whole plan, while a fault in one step drops only that step;
// a plan left with no step at all is refused too. Cases differ in one respect each, so a new rule
// should get its own row.
TEST(ParseTaskPlan, EnvelopeRulesAndStepFilters) {
  const struct {
    const char* what;
    std::string text, want;
  } cases[] = {
      {"prose around, blank title, one bare step",
       "Sure.\n<task>{\"title\":\"  \",\"steps\":[{\"title\":\"A\",\"action\":\"add_note\"}]}</task>\nDone.",
       "Untitled task|A/add_note/null/-;"},
      {"titles and actions trimmed, params copied, blocking only when true",
       R"(<task>{"title":" Plan ","steps":[{"title":" A ","action":" x ","params":{"b":2,"a":[1]},"blocking":true},)"
       R"({"title":"B","action":"y","blocking":"yes"},{"title":"C","action":"z","params":null,"blocking":1}]}</task>)",
       R"(Plan|A/x/{"a":[1],"b":2}/b;B/y/null/-;C/z/null/-;)"},
      {"unusable elements skipped",
       R"(<task>{"title":"T","steps":[1,"x",null,{"title":"","action":"a"},{"title":"A"},{"action":"a"},)"
       R"({"title":2,"action":"a"},{"title":"K","action":" "},{"title":"K","action":"k","extra":1}]}</task>)",
       "T|K/k/null/-;"},
      {"15 valid steps keep the first 12", "<task>{\"title\":\"T\",\"steps\":" + steps_json(15) + "}</task>", twelve_from(1)},
      {"13 elements with one unusable keep the 12 valid",
       "<task>{\"title\":\"T\",\"steps\":" + steps_json(14, 5) + "}</task>", twelve_from(1, 5)},
      {"JSON white space after <task>", "<task> \t\r\n{\"steps\":[{\"title\":\"A\",\"action\":\"a\"}]}</task>",
       "Untitled task|A/a/null/-;"},
      {"Unicode white space before </task>",
       "<task>{\"steps\":[{\"title\":\"A\",\"action\":\"a\"}]}\xC2\xA0\n\xE2\x80\x83</task>", "Untitled task|A/a/null/-;"},
      {"Unicode white space after <task> refused",
       "<task>\xC2\xA0{\"steps\":[{\"title\":\"A\",\"action\":\"a\"}]}</task>", "none"},
      {"braces inside strings", R"(<task>{"title":"a } b { \" ]","steps":[{"title":"}","action":"{"}]}</task>)",
       R"(a } b { " ]|}/{/null/-;)"},
      {"second envelope ignored",
       "<task>{\"title\":\"One\",\"steps\":[{\"title\":\"A\",\"action\":\"a\"}]}</task> <task>{\"title\":\"Two\",\"steps\":[{\"title\":\"B\",\"action\":\"b\"}]}</task>",
       "One|A/a/null/-;"},
      {"a broken first envelope is not rescued by a second",
       "<task>{\"steps\":[}</task><task>{\"steps\":[{\"title\":\"B\",\"action\":\"b\"}]}</task>", "none"},
      {"text between the object and </task>", "<task>{\"steps\":[{\"title\":\"A\",\"action\":\"a\"}]} x</task>", "none"},
      {"no </task>", "<task>{\"steps\":[{\"title\":\"A\",\"action\":\"a\"}]}", "none"},
      {"unterminated object", "<task>{\"steps\":[{\"title\":\"A\",\"action\":\"a\"}]</task>", "none"},
      {"syntax error inside", "<task>{\"steps\":[{\"title\":\"A\" \"action\":\"a\"}]}</task>", "none"},
      {"not an object", "<task>[{\"title\":\"A\",\"action\":\"a\"}]</task>", "none"},
      {"steps not an array", "<task>{\"steps\":{\"title\":\"A\",\"action\":\"a\"}}</task>", "none"},
      {"no usable step", "<task>{\"title\":\"T\",\"steps\":[]}</task>", "none"},
      {"no envelope", "{\"steps\":[{\"title\":\"A\",\"action\":\"a\"}]}", "none"},
      {"empty text", "", "none"},
  };
  // The label is streamed into the failure text, and EXPECT rather than ASSERT lets the rows after
  // a failing one still run.
  for (const auto& c : cases) EXPECT_EQ(shape(parse_task_plan(c.text)), c.want) << c.what;
}

TEST(MintTaskRecord, NewTaskAndInvalidPlanRecords) {
  const TaskOwner owner{"p1", "2026-01-01T00:00:00Z", "o1"};
  auto draft = parse_task_plan(
      R"(<task>{"title":"T","steps":[{"title":"A","action":"a"},{"title":"B","action":"b","blocking":true},{"title":"C","action":"c"}]}</task>)");
  // Must be an ASSERT, because the next line dereferences the draft.
  ASSERT_TRUE(draft);
  const TaskRecord t = mint_task_record(owner, *draft, "m1", std::nullopt, "");
  // In the 8-4-4-4-12 form, index 14 is the first digit of the third group (8 + 1 + 4 + 1), which
  // holds the UUID version; '4' means a random one. The length pins the form with hyphens.
  EXPECT_TRUE(ids::is_uuid(t.id) && t.id.size() == 36 && t.id[14] == '4') << t.id;
  EXPECT_EQ(t.status, "running");
  EXPECT_EQ(t.created_at, t.updated_at);
  EXPECT_TRUE(t.created_at.ends_with("+00:00") && timefmt::parse_rfc3339(t.created_at)) << t.created_at;
  EXPECT_TRUE(owner.owns(t));
  EXPECT_EQ(t.source_message_id, "m1");
  // With the terms joined by "or", a single one that is present or true fails the check.
  EXPECT_FALSE(t.source_thread_id || t.summary || t.cancel_requested || t.dismissed || t.invalid_plan);
  ASSERT_EQ(t.steps.size(), 3u);
  for (std::size_t i = 0; i < t.steps.size(); ++i) {
    const TaskStepRecord& s = t.steps[i];
    // Step numbers start at 1 and follow the order of the draft, while the index starts at 0.
    EXPECT_EQ(s.n, i + 1);
    EXPECT_EQ(s.status, "pending");
    EXPECT_FALSE(s.detail || s.started_at || s.finished_at || s.undo_spec);
    EXPECT_NE(s.id, t.id);
  }
  EXPECT_NE(t.steps[0].id, t.steps[1].id);
  EXPECT_TRUE(t.steps[1].blocking);
  // A record without a driver has no such key at all, unlike the optional texts, which are written
  // as null.
  EXPECT_EQ(json::to_compact(t).find("\"driver\""), std::string::npos);

  // A plan without usable steps still leaves a record, settled and dismissed from the start, so
  // its source turn can be looked up later and be seen to have had an invalid plan.
  const TaskRecord invalid = invalid_plan_record(TaskOwner{"p3", "c", std::nullopt}, "m2", "th");
  EXPECT_EQ(invalid.title, "Invalid task plan");
  EXPECT_EQ(invalid.status, "error");
  EXPECT_EQ(invalid.summary, "The task plan contained no usable steps.");
  EXPECT_TRUE(invalid.dismissed && invalid.invalid_plan && !invalid.cancel_requested);
  EXPECT_TRUE(invalid.steps.empty());
  EXPECT_FALSE(invalid.org_id);
  EXPECT_EQ(invalid.source_thread_id, "th");
  EXPECT_EQ(invalid.created_at, invalid.updated_at);
}

}  // namespace
}  // namespace zorv::tasks
