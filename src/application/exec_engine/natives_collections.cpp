/*
 * Gives scripts the sum, average, clamp, sort, group and duplicate-removal functions. A native
 * here first checks the run's deadline, then takes a JSON copy of its first argument through
 * arg_json (zorv_clamp reads plain numbers instead), works on the copy with the engine-free
 * helpers and writes a fresh value to args.rval(). The moves below therefore take elements from
 * the copy and leave the script's array as it was. A false return means that an exception is
 * pending or the run is being stopped, so it must be passed on at once.
 */
#include "exec_engine/host_natives.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "exec_sandbox/host_collections.hpp"
#include "json/json.hpp"

namespace zorv::exec_sandbox::host {

namespace {

// Infinity and NaN reach the script as null: 1e308 + 1e308 overflows to infinity, so the sum of
// those two is null.
void set_number(const JS::CallArgs& args, double v) {
  if (std::isfinite(v)) args.rval().setDouble(v);
  else args.rval().setNull();
}

double sum_of(const std::vector<double>& xs) {
  // Negative zero is the neutral start: -0.0 + x is x even when x is -0.0, which a start of 0.0
  // would turn into 0.0.
  double sum = -0.0;
  for (double x : xs) sum += x;
  return sum;
}

// The member `key` of an element, when it is an object that has one.
const nlohmann::json* member(const nlohmann::json& element, const std::string& key) {
  // A member that is present but null gives a pointer to that null, not nullptr; zorv_group_by
  // names the two cases "null" and "undefined".
  if (!element.is_object()) return nullptr;
  auto it = element.find(key);
  return it == element.end() ? nullptr : &*it;
}

// The first argument as an array and the key, checked in this order: the array is there, the key
// is usable, the array is one. False with the error thrown.
bool array_and_key(JSContext* cx, const JS::CallArgs& args, std::string_view name,
                   nlohmann::json& array, std::string& key) {
  std::optional<nlohmann::json> first;
  if (!arg_json(cx, args, first)) return false;
  const std::string fn(name);
  if (!first) return js_engine::throw_error(cx, fn + "(array, key) requires an array");
  std::optional<std::string> k = arg_string(cx, args, 1);
  if (!k) {
    // An empty key result is either an unusable argument or a failed conversion; the failure has
    // its own exception, which a second throw would replace.
    if (JS_IsExceptionPending(cx)) return false;
    return js_engine::throw_error(cx, fn + "(array, key) requires a key");
  }
  if (!first->is_array()) {
    return js_engine::throw_error(cx, fn + "(array, key): first argument must be an array");
  }
  array = std::move(*first);
  key = std::move(*k);
  return true;
}

}  // namespace

bool zorv_sum(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  std::optional<nlohmann::json> array;
  if (!arg_json(cx, args, array)) return false;
  set_number(args, array ? sum_of(numbers(*array)) : -0.0);
  return true;
}

bool zorv_avg(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  std::optional<nlohmann::json> array;
  if (!arg_json(cx, args, array)) return false;
  const std::vector<double> xs = array ? numbers(*array) : std::vector<double>{};
  // Without this the division would be 0 / 0. Texts count in neither part: [1, "2", 3] averages to
  // 4 / 2 = 2.
  if (xs.empty()) {
    args.rval().setNull();
    return true;
  }
  set_number(args, sum_of(xs) / static_cast<double>(xs.size()));
  return true;
}

bool zorv_clamp(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  double v[3];
  for (unsigned i = 0; i < 3; ++i) {
    // Nothing is coerced: "5" or a missing argument throws. NaN passes as a number and is left to
    // clamp_number.
    if (i >= args.length() || !args[i].isNumber()) {
      return js_engine::throw_error(cx, kClampNeedsNumbers);
    }
    v[i] = args[i].toNumber();
  }
  set_number(args, clamp_number(v[0], v[1], v[2]));
  return true;
}

bool zorv_sort_by(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  nlohmann::json array;
  std::string key;
  if (!array_and_key(cx, args, "zorv.sortBy", array, key)) return false;
  // Stands in for a missing member, so such an element ranks with those whose key is null. It must
  // outlive the comparator's references to it.
  static const nlohmann::json kNull(nullptr);
  std::vector<nlohmann::json> items(array.begin(), array.end());
  // The sort is stable, so elements whose keys tie in both cmp_keys and text keep their input
  // order. The keys come from JSON text, which has no NaN, so the order stays consistent as
  // std::stable_sort requires.
  std::stable_sort(items.begin(), items.end(), [&](const nlohmann::json& a, const nlohmann::json& b) {
    const nlohmann::json* ka = member(a, key);
    const nlohmann::json* kb = member(b, key);
    const nlohmann::json& x = ka ? *ka : kNull;
    const nlohmann::json& y = kb ? *kb : kNull;
    const int c = cmp_keys(x, y);
    if (c != 0) return c < 0;
    return compact_text(x) < compact_text(y);
  });
  nlohmann::json out = nlohmann::json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return to_js(cx, out, args.rval());
}

bool zorv_group_by(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  nlohmann::json array;
  std::string key;
  if (!array_and_key(cx, args, "zorv.groupBy", array, key)) return false;
  nlohmann::json out = nlohmann::json::object();
  for (auto& element : array) {
    const nlohmann::json* m = member(element, key);
    // A text key is used without quotes, so the number 1 and the text "1" fall into the same group
    // "1". The name is a copy, made before the element it came from is moved.
    std::string name = !m ? std::string("undefined")
                          : (m->is_string() ? m->get<std::string>() : compact_text(*m));
    nlohmann::json& group = out[name];
    // Indexing with a new name inserts null, which becomes the group's empty array here.
    if (group.is_null()) group = nlohmann::json::array();
    group.push_back(std::move(element));
  }
  return to_js(cx, out, args.rval());
}

bool zorv_uniq(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  std::optional<nlohmann::json> array;
  if (!arg_json(cx, args, array)) return false;
  if (!array) return js_engine::throw_error(cx, "zorv.uniq(array) requires an array");
  if (!array->is_array()) {
    return js_engine::throw_error(cx, "zorv.uniq(array): first argument must be an array");
  }
  std::set<std::string> seen;
  nlohmann::json out = nlohmann::json::array();
  for (auto& element : *array) {
    // Equality is equality of compact text: 1 and "1" differ by the quotes, while objects that
    // differ only in member order are the same. The first of equal elements is kept, and its text
    // is taken before the move.
    if (seen.insert(compact_text(element)).second) out.push_back(std::move(element));
  }
  return to_js(cx, out, args.rval());
}

}  // namespace zorv::exec_sandbox::host
