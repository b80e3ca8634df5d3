#pragma once
// The six collection functions of the sandbox's `zorv` object (sum, avg, clamp, sortBy, groupBy,
// uniq) in their engine-free parts: the numbers of an array, the order of two sort keys and the
// messages thrown into scripts. The engine natives are in internal/host_natives.hpp; they work on
// JSON copies of their arguments and return fresh values, the same on every run.
//
// Threads: pure functions; any thread.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::exec_sandbox {

inline constexpr std::string_view kClampNeedsNumbers = "zorv.clamp(n, lo, hi) takes three numbers";

// The elements of `array` that are JSON numbers, in order, as doubles; texts (also numeric ones)
// and every other value are skipped.
std::vector<double> numbers(const nlohmann::json& array);
// Negative, zero or positive as key `a` sorts before, with or after key `b`: numbers, then texts,
// then everything else by compact JSON text.
int cmp_keys(const nlohmann::json& a, const nlohmann::json& b);
// The compact JSON text of a value with its members sorted, the text keys are compared by.
std::string compact_text(const nlohmann::json& v);

// clamp's arithmetic on three script numbers; NaN when there is no finite answer.
double clamp_number(double n, double lo, double hi);

}  // namespace zorv::exec_sandbox
