#pragma once
// zorv::types::FiniteF32: a 32-bit float record field that is always finite once read.
//
// JSON numbers beyond the f32 range (1e39) would otherwise read as infinity, which the writers
// can only write as null, and a null in a required float field makes the file unreadable. The
// reader refuses such a number with "invalid value: floating point `…`, expected a finite f32";
// otherwise it reads and writes exactly as a float field (integers accepted, shortest f32 text).
// Converts to and from float implicitly, so it is used like one.

#include "json/json.hpp"

namespace zorv::types {

struct FiniteF32 {
  float value = 0;
  constexpr FiniteF32() = default;
  constexpr FiniteF32(float v) : value(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator float() const { return value; }  // NOLINT(google-explicit-constructor)
};

}  // namespace zorv::types

template <> struct zorv::json::Describe<zorv::types::FiniteF32> {
  static void read_json(Reader& r, zorv::types::FiniteF32& out);
  static void write_json(Writer& w, const zorv::types::FiniteF32& v) { w.write_f32(v.value); }
};
