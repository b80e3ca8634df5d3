// libFuzzer target for the JSON layer: every input must come back as a value or an error text,
// and whatever reads must survive its own round trip. Not part of the normal build or the tests.
// Needs clang 16 with its fuzzer runtime (Debian: clang-16 libclang-rt-16-dev); clang 16 lacks the
// concepts level that libstdc++ 12's <expected> checks for, hence the macro, and cannot compile
// error.cpp, which g++ builds instead. From the repository root:
//   g++ -std=c++23 -O1 -g -c -Isrc/ground src/ground/core/error.cpp -o build/fuzz_error.o
//   clang++-16 -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L \
//     -Wno-builtin-macro-redefined -g -O1 -fsanitize=fuzzer,address,undefined -Isrc/ground -Itests \
//     fuzz/json_fuzz.cpp src/ground/json/json_*.cpp build/fuzz_error.o -lfmt -o build/json_fuzz
//   mkdir -p build/json_corpus && build/json_fuzz build/json_corpus -max_len=4096

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "json/json_test_fixtures.hpp"

namespace {

namespace zj = zorv::json;
namespace jt = zorv::json_test;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T> void round_trip(std::string_view in) {
  auto r = zj::from_text<T>(in);
  if (!r) {
    check(!r.error().text.empty() && r.error().line >= 1);
    return;
  }
  auto again = zj::from_text<T>(zj::to_pretty(*r));
  check(again.has_value());
  auto from_value = zj::from_value<T>(zj::to_value(*r));
  check(from_value.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = zj::parse_value(in)) {
    auto back = zj::parse_value(zj::dump_compact(*v));
    check(back && zj::json_equal(*back, *v));
    (void)zj::from_value<jt::Prefs>(*v);
    (void)zj::from_value<jt::Doc>(*v);
  }
  if (auto p = zj::from_text<jt::Prefs>(in); p && std::isfinite(p->temperature)) {
    check(zj::from_text<jt::Prefs>(zj::to_compact(*p)).value() == *p);
  }
  round_trip<jt::Doc>(in);
  round_trip<jt::Split>(in);
  return 0;
}
