#pragma once
// JSON text nested to any depth, built as text: a value this deep must never be built as a
// nlohmann value in a test, since copying or printing it recurses once per level.

#include <cstddef>
#include <string>

namespace zorv::test {

// "[[...]]" with n arrays.
inline std::string nested_arrays(std::size_t n) {
  return std::string(n, '[') + std::string(n, ']');
}

// {"a":{"a":...{}...}} with n objects.
inline std::string nested_objects(std::size_t n) {
  std::string out;
  out.reserve(n * 6);
  for (std::size_t i = 1; i < n; ++i) out += R"({"a":)";
  out += "{}";
  out.append(n - 1, '}');
  return out;
}

// The depths every outside entry is tried with: past the limit by one and far past it.
inline constexpr std::size_t kDeepLevels[] = {129, 100'000, 1'000'000};

}  // namespace zorv::test
