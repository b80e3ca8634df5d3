#pragma once
// The JSON form of a fixed-length list of 32-bit floats (a view box, a pixel size, bounds): an
// array of exactly N numbers, each read as the nearest f32 and written in its shortest f32 form.
//
// A shorter array fails with "invalid length K, expected an array of length N"; a longer one
// fails as every surplus array element does ("trailing characters" from text, "invalid length
// K, expected fewer elements in array" from a parsed value).

#include <array>
#include <cstddef>
#include <string>

#include "json/json.hpp"

template <std::size_t N> struct zorv::json::Describe<std::array<float, N>> {
  static void read_json(Reader& r, std::array<float, N>& out) {
    static const std::string expected = "an array of length " + std::to_string(N);
    r.read_seq(expected, [&](Seq& s) {
      std::size_t i = 0;
      for (; i < N && s.next(); ++i) out[i] = s.reader().read_f32();
      if (i < N) fail(msg::invalid_length(i, expected));
    });
  }
  static void write_json(Writer& w, const std::array<float, N>& v) {
    w.begin_array();
    for (float f : v) w.write_f32(f);
    w.end_array();
  }
};
