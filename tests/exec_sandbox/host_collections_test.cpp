// The six collection functions of `zorv` inside one run: their arithmetic, orders and groups, and
// their argument checks with the messages thrown into the script.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exec_sandbox/host_collections.hpp"
#include "exec_sandbox/job.hpp"
#include "exec_sandbox/worker.hpp"
#include "json/json.hpp"

namespace zorv::exec_sandbox {
namespace {

using nlohmann::json;

// The job has no board, looks or time, which the collection functions do not need. The budget and
// the hooks are parameters for the deadline test, which needs a spent budget and no watchdog.
json run_collection_script(const std::string& script, std::uint64_t budget_ms = 2000,
                const EvalHooks& hooks = {}) {
  Job job;
  job.script = script;
  job.project_id = "p9";
  job.planner_posts = json::array();
  job.budget_ms = budget_ms;
  return json::parse(zorv::json::dump_compact(result_object(eval_job(job, hooks))));
}

// The empty logs belong to the comparison, so these cases also check that the functions log
// nothing.
json ok_value(json value) { return json{{"logs", json::array()}, {"ok", true}, {"result", std::move(value)}}; }

struct CollectionCase {
  const char* name;
  std::string script;
  json expected;
};

void run_collection_cases(const std::vector<CollectionCase>& cases) {
  // A failing row does not end the loop, and its name and script are printed with the difference.
  for (const CollectionCase& c : cases) EXPECT_EQ(run_collection_script(c.script), c.expected) << c.name << ": " << c.script;
}

TEST(HostCollectionsTest, SumAvgAndClamp) {
  // The sum starts at -0, which Object.is has to detect inside the script because JSON drops the
  // sign. An element -0 arrives as 0 for the same reason. Adding runs in array order: 1e16 + 1
  // rounds back to 1e16, so the result is 0 and not 2. The average divides by the count of
  // numbers, (2 + 6) / 2 = 4. Clamp accepts its limits in either order, and a NaN limit gives way
  // to the other, so clamp(1, NaN, 5) is 5. Infinity and NaN become null in the JSON result.
  run_collection_cases({
      {"empty sum is negative zero", "Object.is(zorv.sum([]), -0)", ok_value(true)},
      {"texts are not added", "Object.is(zorv.sum(['1', '2']), -0)", ok_value(true)},
      {"not an array", "[Object.is(zorv.sum(), -0), Object.is(zorv.sum(null), -0), Object.is(zorv.sum({a: 1}), -0)]",
       ok_value(json::array({true, true, true}))},
      {"mixed", "zorv.sum([1, '2', 2.5, null, true, [3], {n: 4}])", ok_value(3.5)},
      {"array order in doubles", "zorv.sum([1e16, 1, 1, -1e16])", ok_value(0)},
      {"overflow", "zorv.sum([1.7976931348623157e308, 1.7976931348623157e308])", ok_value(nullptr)},
      {"an element -0 is 0 in JSON", "Object.is(zorv.sum([-0]), 0)", ok_value(true)},
      {"average skips texts", "zorv.avg([2, '4', 6])", ok_value(4)},
      {"empty average", "[zorv.avg([]), zorv.avg(['1']), zorv.avg(), zorv.avg('x')]",
       ok_value(json::array({nullptr, nullptr, nullptr, nullptr}))},
      {"average overflow", "zorv.avg([1.7976931348623157e308, 1.7976931348623157e308])", ok_value(nullptr)},
      {"clamp", "[zorv.clamp(15, 0, 10), zorv.clamp(15, 10, 0), zorv.clamp(-3, 0, 10), zorv.clamp(4, 0, 10)]",
       ok_value(json::array({10, 10, 0, 4}))},
      {"clamp with NaN", "[zorv.clamp(NaN, 0, 1), zorv.clamp(9, NaN, 5), zorv.clamp(1, NaN, 5),"
                         " zorv.clamp(9, 5, NaN), zorv.clamp(1, NaN, NaN)]",
       ok_value(json::array({nullptr, 5, 5, 5, nullptr}))},
      {"clamp to infinity", "[zorv.clamp(Infinity, 0, Infinity), zorv.clamp(-Infinity, -Infinity, 0)]",
       ok_value(json::array({nullptr, nullptr}))},
  });
  // Nothing is converted to a number: texts, null, booleans, BigInts and missing arguments all get
  // the same message.
  for (const char* bad : {"zorv.clamp('5', 0, 10)", "zorv.clamp(5, 0)", "zorv.clamp(5, null, 10)",
                          "zorv.clamp(5, 0, true)", "zorv.clamp()", "zorv.clamp(5n, 0, 1)"}) {
    EXPECT_EQ(run_collection_script(bad), (json{{"kind", "script_error"},
                                     {"message", "Error: zorv.clamp(n, lo, hi) takes three numbers"},
                                     {"ok", false}}))
        << bad;
  }
}

TEST(HostCollectionsTest, SortByOrdersNumbersThenTextsThenTheRest) {
  // Numbers come first, then texts, then everything else by its compact JSON text, where '[' sorts
  // before letters and '{' after them. Equal keys keep their input order. An element without the
  // key, or one that is no object, goes to the last class, so 3 and 'x' follow {k: 1} unchanged.
  // The key is trimmed and is one property name, not a path.
  run_collection_cases({
      {"the classes", "zorv.sortBy([{k: 2, i: 0}, {k: 'a', i: 1}, {k: null, i: 2}, {k: 1, i: 3}, {i: 4}], 'k').map(e => e.i)",
       ok_value(json::array({3, 0, 1, 2, 4}))},
      {"stable on equal keys", "zorv.sortBy([{k: 1, i: 0}, {k: 1.0, i: 1}, {k: 1, i: 2}], 'k').map(e => e.i)",
       ok_value(json::array({0, 1, 2}))},
      {"numbers by value", "zorv.sortBy([{k: 1.5, i: 0}, {k: 1, i: 1}, {k: -2, i: 2}], 'k').map(e => e.i)",
       ok_value(json::array({2, 1, 0}))},
      {"texts by code point, prefixes first",
       "zorv.sortBy([{k: 'b'}, {k: 'ab'}, {k: 'a'}, {k: 'B'}, {k: 'é'}], 'k').map(e => e.k)",
       ok_value(json::array({"B", "a", "ab", "b", "é"}))},
      {"the rest by compact text",
       "zorv.sortBy([{k: {a: 1}}, {k: true}, {k: null}, {k: false}, {k: [2]}], 'k').map(e => JSON.stringify(e.k))",
       ok_value(json::array({"[2]", "false", "null", "true", "{\"a\":1}"}))},
      {"not objects have no key", "zorv.sortBy([3, {k: 1}, 'x'], 'k')", ok_value(json::array({json{{"k", 1}}, 3, "x"}))},
      {"padded key", "zorv.sortBy([{n: 3}, {n: 1}, {}], ' n ')",
       ok_value(json::array({json{{"n", 1}}, json{{"n", 3}}, json::object()}))},
      {"a dot is part of the name", "zorv.sortBy([{'a.b': 2, a: {b: 1}}, {'a.b': 1, a: {b: 2}}], 'a.b').map(e => e['a.b'])",
       ok_value(json::array({1, 2}))},
      {"a copy", "const a = [{n: 2}, {n: 1}]; const s = zorv.sortBy(a, 'n'); s[0].n = 9; [a[0].n, a[1].n]",
       ok_value(json::array({2, 1}))},
  });
  // The messages pin the order of the checks: a missing or null array first, then the key, then
  // whether the first argument is an array. That is why sortBy('x') complains about the key, and
  // sortBy({}, 'k') about the type.
  for (const auto& [script, message] : std::vector<std::pair<std::string, std::string>>{
           {"zorv.sortBy()", "zorv.sortBy(array, key) requires an array"},
           {"zorv.sortBy(null, 'k')", "zorv.sortBy(array, key) requires an array"},
           {"zorv.sortBy('x')", "zorv.sortBy(array, key) requires a key"},
           {"zorv.sortBy([], ' ')", "zorv.sortBy(array, key) requires a key"},
           {"zorv.sortBy([], 3)", "zorv.sortBy(array, key) requires a key"},
           {"zorv.sortBy({}, 'k')", "zorv.sortBy(array, key): first argument must be an array"},
           {"zorv.sortBy([1n], 'k')", "argument must be JSON-serializable: TypeError: BigInt value can't be serialized in JSON"},
           {"zorv.groupBy(undefined, 'k')", "zorv.groupBy(array, key) requires an array"},
           {"zorv.groupBy(5)", "zorv.groupBy(array, key) requires a key"},
           {"zorv.groupBy('s', 'k')", "zorv.groupBy(array, key): first argument must be an array"},
           {"zorv.uniq()", "zorv.uniq(array) requires an array"},
           {"zorv.uniq(null)", "zorv.uniq(array) requires an array"},
           {"zorv.uniq({})", "zorv.uniq(array): first argument must be an array"},
       }) {
    // If the call does not throw, the script's value is the text 'no error', which cannot equal
    // the expected pair, so a check that lets the call through fails visibly.
    EXPECT_EQ(run_collection_script("try { " + script + "; 'no error' } catch (e) { [e.constructor === Error, e.message] }"),
              ok_value(json::array({true, message})))
        << script;
  }
}

TEST(HostCollectionsTest, GroupByAndUniq) {
  // A group is named by the key's text, so '3' and 3 share one, while a missing key or a
  // non-object goes to "undefined". The result's keys are sorted, but JavaScript lists
  // integer-like names first in numeric order: 2, 10, a, b. uniq compares whole values, ignoring
  // the order of object keys, and keeps 1 and '1' apart.
  run_collection_cases({
      {"group names", "Object.keys(zorv.groupBy([{k: 'a'}, {k: null}, {k: 1}, {}, 5], 'k'))",
       ok_value(json::array({"1", "a", "null", "undefined"}))},
      {"integer-like names first as the script sees them",
       "Object.keys(zorv.groupBy([{k: 'b'}, {k: 10}, {k: 'a'}, {k: 2}], 'k'))",
       ok_value(json::array({"2", "10", "a", "b"}))},
      {"a text and a number with the same digits", "zorv.groupBy([{k: '3', i: 0}, {k: 3, i: 1}], 'k')",
       ok_value(json{{"3", json::array({json{{"i", 0}, {"k", "3"}}, json{{"i", 1}, {"k", 3}}})}})},
      {"other values by their text", "Object.keys(zorv.groupBy([{k: true}, {k: {b: 1, a: 2}}, {k: [1]}, {k: 1.5}], 'k'))",
       ok_value(json::array({"1.5", "[1]", "true", "{\"a\":2,\"b\":1}"}))},
      {"input order inside a group", "zorv.groupBy([{k: 'x', i: 2}, {k: 'y'}, {k: 'x', i: 1}], 'k').x.map(e => e.i)",
       ok_value(json::array({2, 1}))},
      {"uniq", "zorv.uniq([1, 1, 2, '1'])", ok_value(json::array({1, 2, "1"}))},
      {"reordered objects are one", "zorv.uniq([{a: 1, b: 2}, {b: 2, a: 1}, {a: 1}])",
       ok_value(json::array({json{{"a", 1}, {"b", 2}}, json{{"a", 1}}}))},
      {"empty", "[zorv.uniq([]), zorv.groupBy([], 'k')]", ok_value(json::array({json::array(), json::object()}))},
  });
}

TEST(HostCollectionsTest, EveryFunctionChecksTheDeadlineFirst) {
  const EvalHooks no_watchdog{.stop_at_deadline = false};
  const std::string timeout = "ZORV_SANDBOX_TIMEOUT: script exceeded the 2s sandbox budget";
  std::string script = "const m = [];";
  // sortBy() and uniq() are called without arguments on purpose: they would fail their own checks,
  // so getting the timeout text shows that the deadline is looked at earlier.
  for (const char* call : {"zorv.sum([1])", "zorv.avg([1])", "zorv.clamp(1, 0, 2)", "zorv.sortBy()",
                           "zorv.groupBy([], 'k')", "zorv.uniq()"}) {
    // Every call has its own try, so one script can collect all six messages.
    script += std::string("try { ") + call + "; } catch (e) { m.push(e.message); }";
  }
  script += "m";
  EXPECT_EQ(run_collection_script(script, 0, no_watchdog), ok_value(json::array({timeout, timeout, timeout, timeout, timeout, timeout})));
}

TEST(HostCollectionsTest, KeysAndNumbers) {
  // Values that are not numbers are skipped without conversion, and the remaining ones keep their
  // order.
  EXPECT_EQ(numbers(json::parse(R"([1, "2", 2.5, null, -3, true])")), (std::vector<double>{1, 2.5, -3}));
  // Anything but an array yields an empty list, not an error.
  EXPECT_TRUE(numbers(json::object()).empty());
  // Just the sign of the result matters. The class decides before the content, so "z" comes before
  // null, and inside the last class the texts are compared: "[]" comes before "false".
  EXPECT_LT(cmp_keys(json(5), json("a")), 0);
  EXPECT_LT(cmp_keys(json("z"), json(nullptr)), 0);
  EXPECT_EQ(cmp_keys(json(1), json(1.0)), 0);
  EXPECT_LT(cmp_keys(json::array(), json(false)), 0);
}

}  // namespace
}  // namespace zorv::exec_sandbox
