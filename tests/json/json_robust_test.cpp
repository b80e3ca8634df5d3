// Bad input: the readers answer every input with a value or their error text, never a crash, a
// hang or an exception of another kind (run under ASan/UBSan in the test build).

#include "json/json.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json_test_fixtures.hpp"

namespace zorv::json_test {
namespace {

namespace zj = zorv::json;
using Json = nlohmann::json;

const std::string kPrefsDoc = R"({
  "default_model": "m", "auto_route": true, "temperature": 0.7, "notify": false,
  "theme": "dark", "density": 4, "cleanup_days": null,
  "avatars": {"o1": {"shape": "nub", "palette": "dither-red"}}, "plugins": ["a", "b\u00e9"],
  "budgets": {"workspace": 25.0, "project": null}, "mode": {"stdio": null},
  "per_task": {"a": [1.0, -2, 3e5, "\ud83d\ude00"], "b": {"c": [true, false, null]}},
  "skipped": [{"x": [1, 2, {"y": "z"}]}, -0.5e-3], "note": "n"
})";
const std::string kDoc =
    R"({"shapes":[{"type":"circle","r":1},{"w":1,"type":"rect","h":2},["rect",3,4]],)"
    R"("colors":["red","blue"],"sources":["none",{"path":"/a"}]})";

// Reads `in` every way; a record that reads must survive its own round trip.
void read_everything(const std::string& in) {
  if (auto p = zj::from_text<Prefs>(in)) {
    // An f32 beyond its range reads as infinity, which is written as null and cannot come back.
    if (std::isfinite(p->temperature)) {
      EXPECT_EQ(zj::from_text<Prefs>(zj::to_compact(*p)).value(), *p) << in;
    }
  } else {
    EXPECT_FALSE(p.error().text.empty());
    EXPECT_GE(p.error().line, 1u);
  }
  if (auto d = zj::from_text<Doc>(in)) {
    EXPECT_EQ(zj::from_text<Doc>(zj::to_pretty(*d)).value(), *d) << in;
  }
  if (auto v = zj::parse_value(in)) {
    EXPECT_TRUE(zj::json_equal(zj::parse_value(zj::dump_compact(*v)).value(), *v)) << in;
    (void)zj::from_value<Prefs>(*v);
    (void)zj::from_value<Doc>(*v);
  }
}

TEST(JsonRobust, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  constexpr std::size_t kDeep = 100000;
  const std::string arrays(kDeep, '[');
  EXPECT_EQ(zj::parse_value(arrays).error().message(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (std::size_t i = 0; i < kDeep; ++i) objects += R"({"a":)";
  EXPECT_EQ(zj::parse_value(objects).error().message(),
            "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
  // In a record: a skipped value and a free value count from the record's own level.
  EXPECT_EQ(zj::from_text<Prefs>(R"({"x":)" + arrays).error().message(),
            "recursion limit exceeded at line 1 column 132");
  EXPECT_EQ(zj::from_text<Prefs>(R"({"per_task":)" + arrays).error().message(),
            "recursion limit exceeded at line 1 column 139");
  EXPECT_EQ(zj::from_text<Prefs>(arrays).error().message(),
            "invalid type: sequence, expected a string at line 1 column 1");
  EXPECT_EQ(zj::from_text<Doc>(R"({"shapes":[{"type":"circle","r":1,"x":)" + arrays).error().message(),
            "recursion limit exceeded at line 1 column 163");
  // 127 levels are fine, also below a record.
  std::string ok = R"({"auto_route":true,"temperature":1,"per_task":)" + std::string(126, '[') +
                   std::string(126, ']') + "}";
  EXPECT_TRUE(zj::from_text<Prefs>(ok));
  // A parsed value nested too deeply for a record is refused too (no position).
  Json deep = Json::array();
  Json* cur = &deep;
  for (int i = 0; i < 1000; ++i) cur = &cur->emplace_back(Json::array());
  Json holder = {{"auto_route", true}, {"temperature", 1}, {"per_task", deep}};
  EXPECT_EQ(zj::from_value<Prefs>(holder).error().message(), "recursion limit exceeded");
}

TEST(JsonRobust, EveryTruncationFailsCleanly) {
  for (const std::string* doc : {&kPrefsDoc, &kDoc}) {
    for (std::size_t n = 0; n < doc->size(); ++n) {
      std::string cut = doc->substr(0, n);
      // Cutting before the closing brace leaves no complete document.
      EXPECT_FALSE(zj::from_text<Prefs>(cut)) << cut;
      EXPECT_FALSE(zj::parse_value(cut)) << cut;
      read_everything(cut);
    }
    read_everything(*doc);
  }
  EXPECT_TRUE(zj::from_text<Prefs>(kPrefsDoc));
  EXPECT_TRUE(zj::from_text<Doc>(kDoc));
}

TEST(JsonRobust, MutatedDocumentsNeverCrash) {
  const std::string pieces[] = {"{", "}", "[", "]", ":", ",", "\"", "\\", " ", "\n", "0", "-",
                                ".", "e", "1e400", "null", "true", "\\u", "\\ud800", "\xFF",
                                "\xC3", std::string(1, '\0'), "\x01", "1.5", "-1", "256"};
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string s = (round % 2) ? kPrefsDoc : kDoc;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      std::size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 1: s.insert(at, pieces[rng() % std::size(pieces)]); break;
        default:
          if (at < s.size()) s[at] = static_cast<char>(rng() % 256);
      }
    }
    read_everything(s);
  }
}

TEST(JsonRobust, HugeNumbers) {
  const std::string forty = "1234567890123456789012345678901234567890";
  EXPECT_EQ(zj::from_text<std::uint64_t>(forty).error().message(),
            "invalid type: floating point `1234567890123456800000000000000000000000.0`, expected u64 "
            "at line 1 column 40");
  EXPECT_DOUBLE_EQ(zj::from_text<double>(forty).value(), 1.2345678901234568e39);
  EXPECT_EQ(zj::from_text<double>("1e400").error().message(), "number out of range at line 1 column 5");
  EXPECT_EQ(zj::from_text<double>("-" + forty + "e300").error().message(),
            "number out of range at line 1 column 45");
  EXPECT_EQ(zj::from_text<double>("1e-400").value(), 0.0);
  EXPECT_EQ(zj::from_text<double>("0e99999999999").value(), 0.0);
  EXPECT_EQ(zj::from_text<double>("1e99999999999").error().message(),
            "number out of range at line 1 column 12");
  EXPECT_EQ(zj::from_text<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(zj::from_text<std::int64_t>("9223372036854775808").error().message(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(zj::from_text<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  std::string long_digits(100000, '7');
  EXPECT_TRUE(zj::parse_value(long_digits).error().message().starts_with("number out of range"));
}

TEST(JsonRobust, NulBytes) {
  using namespace std::string_literals;
  EXPECT_EQ(zj::parse_value("\0"s).error().message(), "expected value at line 1 column 1");
  EXPECT_EQ(zj::parse_value("{}\0"s).error().message(), "trailing characters at line 1 column 3");
  EXPECT_EQ(zj::parse_value("\"a\0\""s).error().message(),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3");
  EXPECT_EQ(zj::parse_value("{\0}"s).error().message(), "key must be a string at line 1 column 2");
  EXPECT_EQ(zj::parse_value("[1,\0]"s).error().message(), "expected value at line 1 column 4");
  // An escaped NUL is content like any other character.
  EXPECT_EQ(zj::from_text<std::string>(R"("a\u0000b")").value(), "a\0b"s);
  EXPECT_EQ(zj::to_compact("a\0b"s), R"("a\u0000b")");
}

}  // namespace
}  // namespace zorv::json_test
