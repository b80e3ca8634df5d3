// The one JSON form of task records: what a read takes for missing, null and unknown keys, which
// values fail the whole task file, and what a write puts back (compact for replies, two-space
// pretty for the file).

#include "tasks/task_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace zorv::tasks {
namespace {

// Holds just the five keys a step can't do without; the loop over step keys in the read test
// erases them one at a time.
const std::string kStep = R"({"id":"s","n":1,"title":"S","action":"a","status":"pending"})";
// What a write makes of kStep: the optional values appear with their defaults, but undoSpec is
// left out when absent instead of being written as null.
const std::string kStepOut =
    R"({"id":"s","n":1,"title":"S","action":"a","params":null,"blocking":false,"status":"pending",)"
    R"("detail":null,"startedAt":null,"finishedAt":null})";

// A record with the required keys, `extra` members and one step.
std::string record(const std::string& extra, const std::string& step = kStep) {
  // The extra members are spliced in front of "steps", so a non-empty extra has to end with a
  // comma, as in "driver":"swarm", with the comma included.
  return R"({"id":"t","projectId":"p","title":"T","status":"running","createdAt":"c",)"
         R"("updatedAt":"u",)" + extra + R"("steps":[)" + step + "]}";
}
std::string written(const std::string& head, const std::string& step_out = kStepOut,
                    const std::string& tail = "") {
  // Fixes the key order of a write, because the comparison is on the exact text. The head covers
  // orgId to sourceThreadId, and the tail, which follows the steps, has to start with its own
  // comma.
  return R"({"id":"t","projectId":"p",)" + head + R"("status":"running",)" +
         R"("summary":null,"createdAt":"c","updatedAt":"u","steps":[)" + step_out + "]" + tail +
         R"(,"cancelRequested":false,"dismissed":false,"invalidPlan":false})";
}
// The optional keys before status when the input lacks them: null for the string-or-null ones, but
// an empty text for projectCreatedAt, for which an explicit null is an error.
const std::string kDefaultHead =
    R"("orgId":null,"projectCreatedAt":"","title":"T","sourceMessageId":null,"sourceThreadId":null,)";

// The compact text of a one-record task file read back, or "error".
std::string read_back(const std::string& record_text) {
  // The record is wrapped in an array because a task file is a list. Any failed read gives
  // "error", without saying which value caused it.
  auto tasks = json::from_text<std::vector<TaskRecord>>("[" + record_text + "]");
  if (!tasks) return "error";
  EXPECT_EQ(tasks->size(), 1u);
  return json::to_compact(tasks->front());
}

// Each row goes through a read and a write, so the expected text shows both the defaults taken and
// the key order put back. The step number is bounded as an unsigned 32-bit value: 4294967295 is
// 2^32 - 1 and passes, one more is refused, and so are a negative number and a fraction. Unknown
// keys are dropped, but a known key given twice is an error.
TEST(TaskRecordsRead, MissingNullUnknownAndBadValues) {
  const std::string error = "error";
  const struct {
    const char* what;
    std::string input, want;
  } cases[] = {
      {"defaults of the optional keys", record(""), written(kDefaultHead)},
      {"null in string-or-null fields",
       record(R"("orgId":null,"sourceMessageId":null,"sourceThreadId":null,"summary":null,)"),
       written(kDefaultHead)},
      {"unknown keys dropped", record(R"("colour":"red",)",
                                      R"({"id":"s","n":1,"title":"S","action":"a","status":"pending","x":[1]})"),
       written(kDefaultHead)},
      {"undoSpec null reads as absent", record("", R"({"id":"s","n":1,"title":"S","action":"a","status":"pending","undoSpec":null})"),
       written(kDefaultHead)},
      {"params keys come back in ascending order",
       record("", R"({"id":"s","n":1,"title":"S","action":"a","status":"pending","params":{"b":1,"a":{"z":0,"y":[]}}})"),
       written(kDefaultHead,
               R"({"id":"s","n":1,"title":"S","action":"a","params":{"a":{"y":[],"z":0},"b":1},)"
               R"("blocking":false,"status":"pending","detail":null,"startedAt":null,"finishedAt":null})")},
      {"driver swarm written after steps", record(R"("driver":"swarm",)"), written(kDefaultHead, kStepOut, R"(,"driver":"swarm")")},
      {"any status text", record("", R"({"id":"s","n":1,"title":"S","action":"a","status":"later"})"),
       written(kDefaultHead, R"({"id":"s","n":1,"title":"S","action":"a","params":null,"blocking":false,"status":"later","detail":null,"startedAt":null,"finishedAt":null})")},
      {"n = 4294967295 fits", record("", R"({"id":"s","n":4294967295,"title":"S","action":"a","status":"pending"})"),
       written(kDefaultHead, R"({"id":"s","n":4294967295,"title":"S","action":"a","params":null,"blocking":false,"status":"pending","detail":null,"startedAt":null,"finishedAt":null})")},
      {"n = -1", record("", R"({"id":"s","n":-1,"title":"S","action":"a","status":"pending"})"), error},
      {"n = 1.5", record("", R"({"id":"s","n":1.5,"title":"S","action":"a","status":"pending"})"), error},
      {"n = 4294967296", record("", R"({"id":"s","n":4294967296,"title":"S","action":"a","status":"pending"})"), error},
      {"a key twice in the record", record(R"("title":"again",)"), error},
      {"a key twice in a step", record("", R"({"id":"s","id":"s2","n":1,"title":"S","action":"a","status":"pending"})"), error},
      {"null in a text field", record(R"("projectCreatedAt":null,)"), error},
      {"null in driver", record(R"("driver":null,)"), error},
      {"a number in a text field", record(R"("summary":3,)"), error},
      {"a flag that is not a boolean", record(R"("dismissed":"true",)"), error},
      {"blocking not a boolean", record("", R"({"id":"s","n":1,"title":"S","action":"a","status":"pending","blocking":1})"), error},
      {"undoSpec without undone", record("", R"({"id":"s","n":1,"title":"S","action":"a","status":"done","undoSpec":{"action":"x","payload":null}})"), error},
  };
  for (const auto& c : cases) EXPECT_EQ(read_back(c.input), c.want) << c.what;

  // Each required key missing fails the whole file.
  const std::string full = record("");
  // The record used here reads well while complete, as the first row of the table shows, so an
  // error in this loop can only come from the erased key.
  for (const char* key : {"id", "projectId", "title", "status", "createdAt", "updatedAt", "steps"}) {
    // Parsed afresh in each round, so that exactly one key is missing at a time and the erasures
    // don't add up.
    auto v = json::parse_value(full);
    ASSERT_TRUE(v);
    v->erase(key);
    EXPECT_EQ(read_back(json::dump_compact(*v)), error) << key;
  }
  // Only the required step keys are listed; params, blocking, detail, startedAt and finishedAt may
  // be missing, which kStep itself relies on.
  for (const char* key : {"id", "n", "title", "action", "status"}) {
    auto step = json::parse_value(kStep);
    ASSERT_TRUE(step);
    step->erase(key);
    EXPECT_EQ(read_back(record("", json::dump_compact(*step))), error) << "step " << key;
  }
  // One bad record among good ones fails the whole file.
  EXPECT_FALSE(json::from_text<std::vector<TaskRecord>>("[" + record("") + "," + record(R"("orgId":1,)") + "]"));
}

// One base record is changed a little in each row, and the compact text is searched for a piece
// that must be there and a piece that must not. The base then also serves for the pretty form.
TEST(TaskRecordsWrite, AbsentValuesCompactAndPrettyForms) {
  TaskRecord t;
  t.id = "t";
  t.project_id = "p";
  t.title = "T";
  t.status = "done";
  t.created_at = t.updated_at = "2026-01-01T00:00:00+00:00";
  TaskStepRecord s;
  s.id = "s";
  s.n = 1;
  s.title = "S";
  s.action = "a";
  s.status = "done";
  // Set to an empty text and not left absent: the write has to keep "" apart from null.
  s.detail = "";
  t.steps.push_back(s);

  const struct {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; a change that needs
    // a capture would not convert to it.
    void (*change)(TaskRecord&);
    const char* must_hold;
    const char* must_lack;
  } cases[] = {
      {"absent optionals are null", [](TaskRecord&) {}, R"("orgId":null,"projectCreatedAt":"",)", R"("driver")"},
      {"an empty detail stays present", [](TaskRecord&) {}, R"("detail":"",)", R"("undoSpec")"},
      {"an undo spec is written last in its step",
       [](TaskRecord& r) { r.steps[0].undo_spec = types::ActionUndoSpec{"delete", types::FreeJson(), "gone"}; },
       R"("finishedAt":null,"undoSpec":{"action":"delete","payload":null,"undone":"gone"}})", "\"driver\""},
      {"present optionals keep their text",
       [](TaskRecord& r) { r.org_id = "o1"; r.source_message_id = "m"; r.summary = "ok"; },
       R"("orgId":"o1",)", R"("sourceMessageId":null)"},
  };
  for (const auto& c : cases) {
    // Works on a copy, so that a change made in one row doesn't show up in the next.
    TaskRecord r = t;
    c.change(r);
    const std::string compact = json::to_compact(r);
    // In the undo spec row the piece ends in two closing braces, one for the spec and one for the
    // step, which proves that nothing follows undoSpec in the step.
    EXPECT_NE(compact.find(c.must_hold), std::string::npos) << c.what << ": " << compact;
    EXPECT_EQ(compact.find(c.must_lack), std::string::npos) << c.what << ": " << compact;
    // This holds only while no text value in the table contains a space or a line break; a row
    // with a summary of two words would fail here though the form is compact.
    EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos) << c.what;
  }
  // The file form: two-space indent; its compact form is the reply form.
  const std::string pretty = json::to_pretty(std::vector<TaskRecord>{t});
  EXPECT_TRUE(pretty.starts_with("[\n  {\n    \"id\": \"t\",\n")) << pretty;
  // Ties the two forms together: removing the layout from the file text must give the reply text
  // byte for byte, so key order and number forms can't drift apart.
  EXPECT_EQ(json::compact_of_pretty(pretty), "[" + json::to_compact(t) + "]");
  // An empty list has no line break inside the brackets.
  EXPECT_EQ(json::to_pretty(std::vector<TaskRecord>{}), "[]");
}

}  // namespace
}  // namespace zorv::tasks
