// One sandbox run inside this process: the value a script gives, the host objects and their
// attributes, the host data functions with their errors, the log, the generator and the time
// budget, and the host context's slot around a run.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exec_sandbox/host_context.hpp"
#include "exec_sandbox/host_data.hpp"
#include "exec_sandbox/job.hpp"
#include "exec_sandbox/worker.hpp"
#include "json/json.hpp"
#include "tools/registry_search.hpp"

namespace zorv::exec_sandbox {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Every test below starts from this complete job and then removes or replaces one part, so a
// difference in the outcome can be traced to that part. The expected values repeat these fixtures,
// so changing one here means changing them too.
Job base_job(std::string script) {
  Job job;
  job.script = std::move(script);
  job.project_id = "p9";
  // The three items are chosen for the id lookups: one complete item, one whose id is the number
  // 7, and one whose id differs from a looked-up 'n2' by case alone.
  job.board = json::parse(R"({"fileId":"p9","items":[{"id":"n1","kind":"note","x":1},
      {"id":7},{"id":"N2","kind":"image"}],"edges":[],"groups":{"g":"G"},"version":3,
      "updatedAt":"2026-03-02T08:00:00+00:00"})");
  // These looks cover the summary rules: l1 has every field, l2 has nothing but its id, and l3 has
  // fields that are present but null or of the wrong type.
  job.looks = json::parse(R"([{"id":"l1","name":"Warm","created_at":"2026-01-01","mode":"photo",
      "renders":[1,2],"overrides":{"a":1},"template_ref":"t"},{"id":"l2"},
      {"id":"l3","overrides":null,"template_ref":null,"renders":"x"}])");
  job.planner_posts = json::parse(R"([{"id":"post1"},{"id":"post2"}])");
  job.now = "2026-03-02T08:00:00+00:00";
  job.budget_ms = 2000;
  return job;
}

// The outcome in the result object's form, which names every difference.
json outcome_of(const Job& job, const EvalHooks& hooks = {}) {
  // The result is written out by the project's own serializer and parsed again, so a comparison
  // covers what a reader of the text would get, and neither key order nor number spelling matters.
  return json::parse(zorv::json::dump_compact(result_object(eval_job(job, hooks))));
}

// The embedded registry is read on its first use, which can take longer than a run's budget on a
// loaded machine under the sanitizers: read it before the runs that ask for artifacts.
void warm_registry() { (void)first_party_mcp::registry_artifact_by_id("warm-up"); }

// The logs are part of the expected object even when empty, so a case that lists none also checks
// that the run logged nothing.
json success(json value, std::vector<std::string> logs = {}) {
  return json{{"logs", logs}, {"ok", true}, {"result", std::move(value)}};
}
// A failed run carries no logs key. The comparison is of whole objects, so logs left in a failure
// make the case fail.
json script_error(std::string message) {
  return json{{"kind", "script_error"}, {"message", std::move(message)}, {"ok", false}};
}
// A timeout has neither a message nor logs, even where the script's error text held more than the
// marker.
const json kTimeout = json{{"kind", "timeout"}, {"ok", false}};

// One row of a table: the name and script are printed when the row fails, and expected is the
// complete result object.
struct Case {
  const char* name;
  std::string script;
  json expected;
};

// Each row gets a job of its own from make, so nothing a script changes can reach the next row. A
// mismatch does not stop the table, and the remaining rows still run.
void run_cases(const std::vector<Case>& cases, Job (*make)(std::string) = base_job) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_of(make(c.script)), c.expected) << c.name << ": " << c.script;
    // Checked after each row, so a context left installed is reported against the script that left
    // it there.
    EXPECT_FALSE(host_installed()) << c.name;
  }
}

TEST(EvalJobTest, TheValueIsTheCompletionValueOrWhatRunReturns) {
  // run is called when the script's completion value is undefined and the global object has a
  // function of that name: a trailing 7 wins over a run that would throw, and a let binding is not
  // found. The timeout marker counts anywhere in the message of an uncaught error, but not in a
  // returned value. The cap applies to the JSON text with its quotes: 65534 letters make 65536 and
  // pass, while 70000 make the reported 70002.
  run_cases({
      {"expression", "1 + 1", success(2)},
      {"declaration only", "var x = 3;", success(nullptr)},
      {"function run", "function run() { return 5; }", success(5)},
      {"run then an expression", "function run() { throw new Error('called'); } 7", success(7)},
      {"run declared as a number", "var run = 4;", success(nullptr)},
      {"run assigned", "run = 4", success(4)},
      {"lexical run is no global property", "let run = () => 6;", success(nullptr)},
      {"run gets undefined this", "function run() { 'use strict'; return this === undefined; }",
       success(true)},
      {"undefined", "undefined", success(nullptr)},
      {"a function has no JSON form", "(function () {})", success(nullptr)},
      {"object keys come out sorted", "({b: [1, 2.5, 'x'], a: {d: null, c: true}})",
       success(json::parse(R"({"a":{"c":true,"d":null},"b":[1,2.5,"x"]})"))},
      {"toJSON is used", "({toJSON() { return 'mine'; }})", success("mine")},
      {"thrown error", "throw new Error('boom')", script_error("Error: boom")},
      {"thrown string", "throw 'plain'", script_error("plain")},
      {"error out of run", "function run() { throw new TypeError('bad'); }",
       script_error("TypeError: bad")},
      {"no JSON form fails", "10n", script_error("TypeError: BigInt value can't be serialized in JSON")},
      {"cycle", "const o = {}; o.o = o; o",
       script_error("TypeError: cyclic object value")},
      {"deep recursion", "function f(n) { return f(n + 1) + 1; } f(0)",
       script_error("InternalError: too much recursion")},
      {"marker thrown by the script", "throw new Error('x ZORV_SANDBOX_TIMEOUT y')", kTimeout},
      {"marker caught and rethrown",
       "try { throw new Error('ZORV_SANDBOX_TIMEOUT: a'); } catch (e) { throw new RangeError(e.message); }",
       kTimeout},
      {"marker in a plain value is a value", "'ZORV_SANDBOX_TIMEOUT'", success("ZORV_SANDBOX_TIMEOUT")},
      {"result of exactly the cap", "'a'.repeat(65534)", success(std::string(65534, 'a'))},
      {"result over the cap, logs dropped", "console.log('x'); 'a'.repeat(70000)",
       json{{"kind", "output_too_large"}, {"ok", false}, {"size", 70002}}},
  });
  // The rest of a syntax error's wording belongs to the script engine, so this case sits outside
  // the table and pins the kind and the prefix.
  const json syntax = outcome_of(base_job("let ("));
  EXPECT_EQ(syntax["kind"], "script_error");
  // rfind with position 0 can match nowhere but at the start, so a result of 0 means that the
  // message begins with this prefix.
  EXPECT_EQ(syntax["message"].get<std::string>().rfind("SyntaxError: ", 0), 0u) << syntax;
}

TEST(EvalJobTest, TheTwoGlobalsAndTheirFunctions) {
  // zorv is fixed in place: a plain assignment is silently ignored, strict code gets a TypeError,
  // and delete returns false. console can be replaced, and like a built-in it is not enumerable.
  // Property names come back in creation order, so the list pins the order in which the members
  // are defined. A length is the declared parameter count, which is 0 for the console functions
  // although they take any number of arguments.
  run_cases({
      {"assigning zorv does nothing", "zorv = 1; typeof zorv.board", success("function")},
      {"assigning zorv throws in strict code", "'use strict'; zorv = 1",
       script_error("TypeError: \"zorv\" is read-only")},
      {"deleting zorv fails", "delete globalThis.zorv", success(false)},
      {"console can be replaced",
       "const seen = []; console = {log: (m) => seen.push(m)}; console.log('x'); seen",
       success(json::array({"x"}))},
      {"zorv's attributes",
       "const d = Object.getOwnPropertyDescriptor(globalThis, 'zorv');"
       "[d.writable, d.enumerable, d.configurable]",
       success(json::array({false, false, false}))},
      {"console's attributes",
       "const d = Object.getOwnPropertyDescriptor(globalThis, 'console');"
       "[d.writable, d.enumerable, d.configurable]",
       success(json::array({true, false, true}))},
      {"nothing enumerable is added", "Object.keys(globalThis)", success(json::array())},
      {"members in order", "Object.getOwnPropertyNames(zorv).concat(Object.getOwnPropertyNames(console))",
       success(json::array({"board", "node", "looks", "look", "planner", "registryItem", "now",
                            "random", "sum", "avg", "groupBy", "sortBy", "uniq", "clamp", "log",
                            "info", "warn", "error"}))},
      {"declared lengths",
       "[zorv.board, zorv.node, zorv.looks, zorv.look, zorv.planner, zorv.registryItem, zorv.now,"
       " zorv.random, zorv.sum, zorv.avg, zorv.groupBy, zorv.sortBy, zorv.uniq, zorv.clamp,"
       " console.log, console.info, console.warn, console.error].map(f => f.length)",
       success(json::array({0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 2, 2, 1, 3, 0, 0, 0, 0}))},
      {"host errors are plain Error objects",
       "try { zorv.node(); } catch (e) { [e.constructor === Error, e.name, e.message] }",
       success(json::array({true, "Error", "zorv.node(id) requires an id"}))},
  });
}

TEST(EvalJobTest, BoardNodeAndTheirIds) {
  // Ids are trimmed and then compared exactly, so ' n1 ' finds the item while 'n2' does not find
  // N2. Text is not matched against a numeric id, so '7' gives null instead of the item whose id
  // is 7.
  run_cases({
      {"board", "zorv.board()", success(*base_job("").board)},
      {"padded id", "zorv.node(' n1 ')", success(json::parse(R"({"id":"n1","kind":"note","x":1})"))},
      {"ids are case-sensitive", "zorv.node('n2')", success(nullptr)},
      {"no such item", "zorv.node('zz')", success(nullptr)},
      {"a numeric id is skipped", "zorv.node('7')", success(nullptr)},
  });
  // An id must be text with something left after trimming, and the ideographic space U+3000 counts
  // as blank. Numbers and null are refused, not converted, which is why 7 throws here while '7'
  // above merely finds nothing.
  for (const char* bad : {"zorv.node()", "zorv.node('')", "zorv.node(' \\t\\u3000')", "zorv.node(7)",
                          "zorv.node(null)"}) {
    EXPECT_EQ(outcome_of(base_job(bad)), script_error("Error: zorv.node(id) requires an id")) << bad;
  }

  // Without a snapshot both read functions throw its load error, or the fixed text.
  const auto without_board = [](std::string script) {
    Job job = base_job(std::move(script));
    job.board.reset();
    // This text is plain data for the run. The script has to receive it unchanged as the message
    // of the thrown error.
    job.board_error = "io: board.json: No such file or directory";
    return job;
  };
  // Here the job has neither a board nor a load error, which leads to the fixed text.
  const auto without_either = [](std::string script) {
    Job job = base_job(std::move(script));
    job.board.reset();
    return job;
  };
  // Each function is called inside its own try, so a throw from the first does not hide what the
  // second one does, and the script returns both messages in call order.
  const std::string catch_both =
      "const m = []; for (const f of [() => zorv.board(), () => zorv.node('n1')]) {"
      " try { f(); } catch (e) { m.push(e.message); } } m";
  EXPECT_EQ(outcome_of(without_board(catch_both)),
            success(json::array({"io: board.json: No such file or directory",
                                 "io: board.json: No such file or directory"})));
  EXPECT_EQ(outcome_of(without_either(catch_both)),
            success(json::array({"board snapshot missing from the job",
                                 "board snapshot missing from the job"})));
  // The id is checked before the snapshot, and a run without a board runs to its end.
  EXPECT_EQ(outcome_of(without_board("try { zorv.node(' ') } catch (e) { e.message }")),
            success("zorv.node(id) requires an id"));
  EXPECT_EQ(outcome_of(without_board("zorv.now()")), success("2026-03-02T08:00:00+00:00"));
}

TEST(EvalJobTest, LooksPlannerAndRegistryItems) {
  warm_registry();
  // A summary renames created_at to createdAt and reduces the large fields: renders becomes the
  // array's length, 2 for l1, and 0 when it is missing or is a text like l3's "x". A null
  // overrides or template_ref counts as absent, and a missing name, mode or date becomes null.
  const json summaries = json::parse(R"({"count":3,"fileId":"p9","looks":[
      {"createdAt":"2026-01-01","fromTemplate":true,"hasOverrides":true,"id":"l1","mode":"photo",
       "name":"Warm","renders":2},
      {"createdAt":null,"fromTemplate":false,"hasOverrides":false,"id":"l2","mode":null,
       "name":null,"renders":0},
      {"createdAt":null,"fromTemplate":false,"hasOverrides":false,"id":"l3","mode":null,
       "name":null,"renders":0}]})");
  // Unlike the summaries, zorv.look returns the stored entry whole, with its original field names.
  // An unknown id gives null for looks and registry items alike, whereas a blank or non-text id,
  // tested next, is an error.
  run_cases({
      {"summaries", "zorv.looks()", success(summaries)},
      {"a full look", "zorv.look(' l1 ')", success((*base_job("").looks)[0])},
      {"no such look", "zorv.look('L1')", success(nullptr)},
      {"planner", "zorv.planner()",
       success(json{{"count", 2}, {"fileId", "p9"}, {"posts", base_job("").planner_posts}})},
      {"unknown registry id", "zorv.registryItem('no-such-artifact')", success(nullptr)},
  });
  for (const auto& [script, message] :
       std::vector<std::pair<std::string, std::string>>{
           {"zorv.look('  ')", "Error: zorv.look(id) requires a look id"},
           {"zorv.look(1)", "Error: zorv.look(id) requires a look id"},
           {"zorv.registryItem()", "Error: zorv.registryItem(id) requires an id"},
           {"zorv.registryItem('\\n')", "Error: zorv.registryItem(id) requires an id"}}) {
    EXPECT_EQ(outcome_of(base_job(script)), script_error(message)) << script;
  }

  Job empty = base_job("zorv.looks()");
  empty.looks = json::array();
  EXPECT_EQ(outcome_of(empty), success(json{{"count", 0}, {"fileId", "p9"}, {"looks", json::array()}}));
  Job other = base_job("zorv.looks()");
  // A single object stands where the list should be. It is listed as no looks at all, with the
  // same answer as an empty array and without an error.
  other.looks = json{{"id", "l1"}};
  EXPECT_EQ(outcome_of(other), success(json{{"count", 0}, {"fileId", "p9"}, {"looks", json::array()}}));

  // Missing looks: zorv.looks throws the listing error, zorv.look answers null.
  Job missing = base_job("const r = [zorv.look('l1')]; try { zorv.looks(); } catch (e) { r.push(e.message); } r");
  missing.looks.reset();
  missing.looks_error = "json: expected value at line 1 column 1";
  EXPECT_EQ(outcome_of(missing), success(json::array({nullptr, "json: expected value at line 1 column 1"})));
  // With the listing error gone as well, zorv.looks falls back to its fixed text, while the answer
  // of zorv.look stays null.
  missing.looks_error.reset();
  EXPECT_EQ(outcome_of(missing), success(json::array({nullptr, "looks snapshot missing from the job"})));

  Job null_posts = base_job("zorv.planner()");
  // Posts that are null are handed through as null with a count of 0. They are not turned into an
  // empty array.
  null_posts.planner_posts = nullptr;
  EXPECT_EQ(outcome_of(null_posts), success(json{{"count", 0}, {"fileId", "p9"}, {"posts", nullptr}}));

  // A live artifact of the embedded registry, by its padded id.
  std::optional<json> artifact;
  // The search stops at the first listed artifact that has a text id and that the lookup by id
  // also returns. The assignment inside the condition keeps that lookup's answer, and an entry
  // that fails it leaves the optional empty for the next round.
  for (const json& a : first_party_mcp::customer_visible_artifacts()) {
    if (a.contains("id") && a["id"].is_string() &&
        (artifact = first_party_mcp::registry_artifact_by_id(a["id"].get<std::string>()))) {
      break;
    }
  }
  // ASSERT ends the test at this point, because the next statement dereferences the optional.
  ASSERT_TRUE(artifact) << "the embedded registry has a live artifact";
  EXPECT_EQ(outcome_of(base_job("zorv.registryItem(' " + (*artifact)["id"].get<std::string>() + " ')")),
            success(*artifact));
}

TEST(EvalJobTest, EveryReadHandsOutAFreshCopy) {
  // Each script changes what it was given and reads again, nested values included, so a shallow
  // copy would fail as well. In the looks row the popped array belongs to the first read, and the
  // second still has count 3 and length 3, which add up to 6.
  run_cases({
      {"board", "const b = zorv.board(); b.version = 99; b.items.length = 0; b.groups.g = 'x';"
                "const c = zorv.board(); [c.version, c.items.length, c.groups.g]",
       success(json::array({3, 3, "G"}))},
      {"node", "zorv.node('n1').x = 5; zorv.node('n1').x", success(1)},
      {"looks", "zorv.looks().looks.pop(); zorv.looks().count + zorv.looks().looks.length", success(6)},
      {"look", "zorv.look('l1').renders.push(3); zorv.look('l1').renders.length", success(2)},
      {"planner", "zorv.planner().posts[0].id = 'x'; zorv.planner().posts[0].id", success("post1")},
      {"two reads are different objects", "zorv.board() === zorv.board()", success(false)},
  });
}

TEST(EvalJobTest, NowRandomAndDateNow) {
  // These are the first three numbers drawn from the starting seed. They are compared exactly, so
  // any change to the seed, to the arithmetic or to the way doubles are written shows up here.
  const json first3 = json::array({0.052790873358508184, 0.33112028100185353, 0.6573173557412489});
  // Mixing zorv.random and Math.random yields the same three numbers in the same order, which
  // shows that both advance one state. Date.now is replaced by a constant 0, but new Date still
  // reads a real clock.
  run_cases({
      {"now", "zorv.now()", success("2026-03-02T08:00:00+00:00")},
      {"the sequence", "[zorv.random(), zorv.random(), zorv.random()]", success(first3)},
      {"Math.random shares it", "[zorv.random(), Math.random(), Math.random()]", success(first3)},
      {"Date.now is 0", "Date.now()", success(0)},
      {"new Date is left alone", "new Date().getTime() > 0", success(true)},
  });
  Job no_now = base_job("zorv.now()");
  no_now.now.reset();
  EXPECT_EQ(outcome_of(no_now), success(nullptr));
  // Every run starts at the seed.
  EXPECT_EQ(outcome_of(base_job("Math.random()")), success(0.052790873358508184));

  // The same numbers are drawn straight from the C++ generator, which advances state through its
  // argument. This ties the values seen by scripts to next_random and kRngSeed.
  std::uint64_t state = kRngSeed;
  for (const json& v : first3) EXPECT_EQ(next_random(state), v.get<double>());
}

TEST(EvalJobTest, ConsoleLines) {
  const std::string five_hundred(500, 'y');
  // Arguments are turned into text as String would do it and joined with spaces, so [1, [2, 3]]
  // becomes 1,2,3. The limit of 500 counts characters, not bytes, and includes the level: "[warn]
  // " takes 7, which leaves 493 of the y's before the ellipsis. Converting an argument can run
  // script code that calls zorv again, so such calls must work in the middle of a console call. If
  // a conversion throws, the line is dropped, including arguments already converted.
  run_cases({
      {"four levels and their texts",
       "console.log(); console.info(); console.warn('a', 1, [1, [2, 3]], {}, null, undefined);"
       "console.error('x'); console.log('é', true)",
       success(nullptr, {"", "[info] ", "[warn] a 1 1,2,3 [object Object] null undefined",
                         "[error] x", "é true"})},
      {"a console call gives undefined", "console.log('a')", success(nullptr, {"a"})},
      {"500 characters are kept", "console.log('" + five_hundred + "')",
       success(nullptr, {five_hundred})},
      {"longer lines are cut", "console.log('é'.repeat(600))",
       success(nullptr, {[] {
                 std::string s;
                 // é takes two bytes in UTF-8, so the expected line is built by appending the text
                 // 500 times and is 1000 bytes long before the ellipsis.
                 for (int i = 0; i < 500; ++i) s += "é";
                 return s + "…";
               }()})},
      {"the level counts toward the cut", "console.warn('" + five_hundred + "')",
       success(nullptr, {"[warn] " + std::string(493, 'y') + "…"})},
      {"lone surrogates are escaped", "console.log('a\\ud800b')", success(nullptr, {"a\\ud800b"})},
      {"a host call inside toString",
       "console.log({toString() { return 'at ' + zorv.now(); }}, {toString: () => String(zorv.random())})",
       success(nullptr, {"at 2026-03-02T08:00:00+00:00 0.052790873358508184"})},
      {"a throwing toString logs nothing",
       "let m; try { console.info('a', {toString() { throw new RangeError('no'); }}); }"
       " catch (e) { m = e.name + ' ' + e.message; } m",
       success("RangeError no")},
      {"a symbol logs nothing",
       "let m; try { console.log(Symbol('s')); } catch (e) { m = e instanceof TypeError; } m",
       success(true)},
      {"logs of a failed run are dropped", "console.log('a'); throw new Error('b')",
       script_error("Error: b")},
  });

  std::vector<std::string> capped;
  for (int i = 0; i < 100; ++i) capped.push_back(std::to_string(i));
  // The marker is an extra entry after the hundred lines and appears once, although five calls
  // come after the cap.
  capped.push_back("… log cap (100) reached, further output dropped");
  // r.length is 105, so calls past the cap still return normally and the script does not notice
  // that 100 to 104 were dropped.
  run_cases({{"a hundred lines and the marker",
              "const r = []; for (let i = 0; i < 105; i++) r.push(console.log(i)); r.length",
              success(105, capped)}});
}

TEST(EvalJobTest, TheBudgetIsAtMostTwoSeconds) {
  // One fixed instant serves as the start and as the point subtracted from the deadline, so the
  // differences are exact and do not depend on how fast the test runs.
  const auto t = std::chrono::steady_clock::now();
  // A budget above 2000 is lowered to it, a smaller one is kept to the millisecond, and 0 puts the
  // deadline at the start itself.
  for (const auto& [budget, expected] : std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>>{
           {10000, 2000ms}, {2000, 2000ms}, {1999, 1999ms}, {0, 0ms}}) {
    Job job = base_job("");
    job.budget_ms = budget;
    EXPECT_EQ(host_ctx_from_job(job, t).deadline - t, expected) << budget;
  }

  // With no budget the first host call throws, console calls too, and nothing is logged.
  // The watchdog stays off here: it would stop the run before the host functions are reached.
  Job spent = base_job(
      "const m = [];"
      "try { zorv.now(); } catch (e) { m.push(e.message); }"
      "try { console.log('x'); } catch (e) { m.push(e.message); }"
      "try { zorv.random(); } catch (e) { m.push(e.message); }"
      "m");
  spent.budget_ms = 0;
  // The text says 2s even though this job's budget is 0, because the message does not depend on
  // the budget.
  const std::string timeout = "ZORV_SANDBOX_TIMEOUT: script exceeded the 2s sandbox budget";
  const EvalHooks no_watchdog{.stop_at_deadline = false};
  // The script catches all three errors and returns their texts as a value, so the run counts as a
  // success. The same error left uncaught, as in the next script, turns the outcome into a
  // timeout.
  EXPECT_EQ(outcome_of(spent, no_watchdog), success(json::array({timeout, timeout, timeout})));
  spent.script = "zorv.board()";
  EXPECT_EQ(outcome_of(spent, no_watchdog), kTimeout);
  EXPECT_EQ(outcome_of(spent), kTimeout);
  spent.script = "try { zorv.now(); } catch (e) { throw new Error('seen: ' + e.message); }";
  EXPECT_EQ(outcome_of(spent, no_watchdog), kTimeout) << "the marker survives a rethrow";
  spent.script = "1 + 1";
  EXPECT_EQ(outcome_of(spent, no_watchdog), success(2))
      << "a run that calls no host function is not timed out by the host functions";
}

TEST(EvalJobTest, RunawayComputationEndsAtTheDeadline) {
  // Each script keeps the engine busy in a different place: a bare loop, a loop that swallows the
  // host functions' timeout error, a backtracking regular expression, the call of run, the
  // conversion of the result to JSON, and the conversion of a thrown value to text. The second one
  // shows that a script's catch cannot hold off the stop.
  for (const char* script : {"for (;;) {}", "while (true) { try { zorv.now(); } catch (e) {} }",
                             "/^(a+)+$/.test('a'.repeat(40) + 'b')",
                             "function run() { for (;;) {} }",
                             "({toJSON() { for (;;) {} }})",
                             "throw {toString() { for (;;) {} }}"}) {
    Job job = base_job(script);
    job.budget_ms = 150;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome_of(job), kTimeout) << script;
    // The bound equals the largest possible budget, so a run stopped at 2000 ms instead of at its
    // own 150 ms would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << script;
    EXPECT_FALSE(host_installed());
  }
}

TEST(EvalJobTest, TheSlotIsEmptyOutsideARun) {
  EXPECT_FALSE(host_installed());
  try {
    // Using the context while none is installed is a programming error and throws. It does not
    // fall back to a default context.
    with_host([](HostCtx&) { return 0; });
    ADD_FAILURE() << "with_host without a context";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "sandbox host context is set during eval");
  }
  {
    // The guard must have a name: it empties the slot when it is destroyed, and an unnamed one
    // would be gone at the end of this statement, before the checks below.
    const Reset reset = install_host(host_ctx_from_job(base_job(""), std::chrono::steady_clock::now()));
    EXPECT_EQ(with_host([](HostCtx& h) { return h.project_id; }), "p9");
    // The context is lent to one caller at a time, so a with_host inside another throws. The outer
    // call is left by that exception, and the next line checks that the loan ended with it.
    EXPECT_THROW(with_host([](HostCtx&) { return with_host([](HostCtx&) { return 0; }); }),
                 std::logic_error);
    EXPECT_EQ(with_host([](HostCtx& h) { return h.rng_state; }), kRngSeed) << "released after a throw";
  }
  EXPECT_FALSE(host_installed());
  // Success, a script error, an error out of a host function: each leaves the slot empty.
  run_cases({{"success", "1", success(1)},
             {"script error", "null.x", script_error("TypeError: null has no properties")},
             {"host error", "zorv.look()", script_error("Error: zorv.look(id) requires a look id")}});
}

}  // namespace
}  // namespace zorv::exec_sandbox
