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

// [{"a":[{"a":...}]}] with n arrays and objects in turn, an array outermost.
inline std::string nested_mixed(std::size_t n) {
  std::string out;
  out.reserve(n * 4);
  for (std::size_t i = 0; i < n; ++i) out += i % 2 == 0 ? "[" : i + 1 < n ? R"({"a":)" : "{";
  for (std::size_t i = n; i-- > 0;) out += i % 2 == 0 ? ']' : '}';
  return out;
}

enum class Nesting { Arrays, Objects, Mixed };

inline const char* nesting_name(Nesting kind) {
  return kind == Nesting::Arrays ? "arrays" : kind == Nesting::Objects ? "objects" : "mixed";
}

// A value of n levels (n >= 1) of the given kind.
inline std::string nested(Nesting kind, std::size_t n) {
  switch (kind) {
    case Nesting::Arrays: return nested_arrays(n);
    case Nesting::Objects: return nested_objects(n);
    case Nesting::Mixed: return nested_mixed(n);
  }
  return {};
}

inline constexpr Nesting kNestings[] = {Nesting::Arrays, Nesting::Objects, Nesting::Mixed};

// The depths every outside entry is tried with: past the limit by one and far past it.
inline constexpr std::size_t kDeepLevels[] = {129, 100'000, 1'000'000};

// Whole outside texts (the envelope's levels included) of these depths: the first two read,
// the last two are refused with the nesting limit's text.
inline constexpr std::size_t kDepthTable[] = {100, 127, 128, 100'000};
inline constexpr std::size_t kDeepestRead = 127;

}  // namespace zorv::test
