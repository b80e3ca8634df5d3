/*
 * Holds the value rules behind the collection functions: which elements count as numbers, how two
 * sort keys compare and how a number is clamped. cmp_keys ranks keys by kind first and compares
 * values only within one kind.
 */
#include "exec_sandbox/host_collections.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::exec_sandbox {

std::vector<double> numbers(const nlohmann::json& array) {
  std::vector<double> out;
  if (!array.is_array()) return out;
  for (const auto& v : array) {
    if (v.is_number()) out.push_back(v.get<double>());
  }
  return out;
}

std::string compact_text(const nlohmann::json& v) { return json::dump_compact(v); }

namespace {

// Class 2 takes in null, booleans, arrays and objects.
int key_class(const nlohmann::json& k) {
  if (k.is_number()) return 0;
  if (k.is_string()) return 1;
  return 2;
}

int compare_bytes(std::string_view a, std::string_view b) {
  // Byte order, not numeric order: the text "10" sorts before "9".
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int cmp_keys(const nlohmann::json& a, const nlohmann::json& b) {
  const int ca = key_class(a), cb = key_class(b);
  if (ca != cb) return ca < cb ? -1 : 1;
  if (ca == 0) {
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (ca == 1) return compare_bytes(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
  // Mixed kinds are ordered by their text: [1] before null before true.
  return compare_bytes(compact_text(a), compact_text(b));
}

// A NaN bound takes the value of the other, so (5, NaN, 3) gives 3. Swapped bounds are put in
// order, so (5, 10, 0) gives 5.
double clamp_number(double n, double lo, double hi) {
  if (std::isnan(lo) && std::isnan(hi)) return NAN;
  if (std::isnan(lo)) lo = hi;
  if (std::isnan(hi)) hi = lo;
  const double lower = std::min(lo, hi), upper = std::max(lo, hi);
  if (std::isnan(n)) return n;
  if (n < lower) return lower;
  if (n > upper) return upper;
  return n;
}

}  // namespace zorv::exec_sandbox
