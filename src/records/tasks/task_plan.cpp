/*
 * Turns the text of a reply into a plan draft, and a draft or a failed plan into a task record.
 * The parser finds the envelope, cuts out the object by bracket depth, lets the JSON reader judge
 * it and keeps the usable steps. A caller passes the resulting draft to mint_task_record, or takes
 * invalid_plan_record when there is none; both start from the same owner fields and timestamps.
 */
#include "tasks/task_plan.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace zorv::tasks {

namespace {

constexpr std::string_view kOpen = "<task>";
constexpr std::string_view kClose = "</task>";

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the object that starts at `at` (one past its closing brace), found by bracket depth
// outside strings; none when the text ends first. The JSON reader judges the bytes afterwards,
// so a mismatched bracket only makes a shorter candidate that then fails to parse.
std::optional<std::size_t> object_end(std::string_view text, std::size_t at) {
  // The text at `at` is an opening brace, so depth is at least 1 before any closing bracket lowers
  // it. For {"a":[1]} it goes 1, 2, 1, 0 and the result is 9.
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Brackets inside a string must not count. A backslash skips the character after it, so \"
      // does not end the string, and the loop stops on the closing quote.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (i >= text.size()) return std::nullopt;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

// The trimmed text of a string member that is not blank.
std::optional<std::string> nonblank_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Takes the drafts by value so that their texts and params can be moved into the records.
std::vector<TaskStepRecord> pending_steps(std::vector<TaskStepDraft> drafts) {
  std::vector<TaskStepRecord> steps;
  steps.reserve(drafts.size());
  for (TaskStepDraft& d : drafts) {
    TaskStepRecord s;
    s.id = ids::uuid_v4();
    // The size before the push makes the numbers start at 1 and follow plan order without gaps, as
    // unusable steps were dropped while parsing.
    s.n = static_cast<std::uint32_t>(steps.size() + 1);
    s.title = std::move(d.title);
    s.action = std::move(d.action);
    s.params = std::move(d.params);
    s.blocking = d.blocking;
    s.status = "pending";
    steps.push_back(std::move(s));
  }
  return steps;
}

TaskRecord owned_record(const TaskOwner& owner) {
  TaskRecord t;
  t.id = ids::uuid_v4();
  t.project_id = owner.project_id;
  t.org_id = owner.org_id;
  t.project_created_at = owner.project_created_at;
  t.created_at = now();
  // Copied instead of read from the clock again, so a new record has equal creation and update
  // times.
  t.updated_at = t.created_at;
  return t;
}

}  // namespace

std::optional<TaskPlanDraft> parse_task_plan(std::string_view text) {
  // Only the first "<task>" is tried: if what follows it is malformed, a later envelope in the
  // same text is not looked for.
  const std::size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t at = open + kOpen.size();
  while (at < text.size() && json_space(text[at])) ++at;
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  const std::optional<std::size_t> end = object_end(text, at);
  if (!end) return std::nullopt;
  // Checked after the object's end, so a "</task>" inside one of its strings cannot close the
  // envelope early.
  if (!text::trim_start(text.substr(*end)).starts_with(kClose)) return std::nullopt;
  auto plan = json::parse_outside(text.substr(at, *end - at));
  if (!plan || !plan->is_object()) return std::nullopt;

  TaskPlanDraft draft;
  draft.title = nonblank_text(*plan, "title").value_or(std::string(kUntitledTask));
  auto steps = plan->find("steps");
  if (steps == plan->end() || !steps->is_array()) return std::nullopt;
  for (nlohmann::json& element : *steps) {
    // The cap counts accepted steps, not array elements: three unusable elements followed by
    // twelve usable ones still give twelve steps.
    if (draft.steps.size() == kMaxPlanSteps) break;
    if (!element.is_object()) continue;
    std::optional<std::string> title = nonblank_text(element, "title");
    std::optional<std::string> action = nonblank_text(element, "action");
    if (!title || !action) continue;
    TaskStepDraft step{std::move(*title), std::move(*action), {}, false};
    if (auto params = element.find("params"); params != element.end())
      step.params = types::FreeJson(std::move(*params));
    if (auto blocking = element.find("blocking");
        blocking != element.end() && blocking->is_boolean())
      step.blocking = blocking->get<bool>();
    draft.steps.push_back(std::move(step));
  }
  if (draft.steps.empty()) return std::nullopt;
  return draft;
}

// The task is "running" from the start while its steps are all "pending"; advance later picks the
// first of them.
TaskRecord mint_task_record(const TaskOwner& owner, TaskPlanDraft draft,
                            std::optional<std::string> source_message_id,
                            std::optional<std::string> source_thread_id, std::string driver) {
  TaskRecord t = owned_record(owner);
  t.title = std::move(draft.title);
  t.source_message_id = std::move(source_message_id);
  t.source_thread_id = std::move(source_thread_id);
  t.status = "running";
  t.steps = pending_steps(std::move(draft.steps));
  t.driver = std::move(driver);
  return t;
}

// Being dismissed keeps this record out of what prune_terminal_tasks may drop, and invalid_plan
// makes execution_for_source report the plan as not valid for the source message.
TaskRecord invalid_plan_record(const TaskOwner& owner, std::optional<std::string> source_message_id,
                               std::optional<std::string> source_thread_id) {
  TaskRecord t = owned_record(owner);
  t.title = std::string(kInvalidPlanTitle);
  t.source_message_id = std::move(source_message_id);
  t.source_thread_id = std::move(source_thread_id);
  t.status = "error";
  t.summary = std::string(kInvalidPlanSummary);
  t.dismissed = true;
  t.invalid_plan = true;
  return t;
}

}  // namespace zorv::tasks
