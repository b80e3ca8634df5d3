// Bad input: the readers answer every input with a value or their error text, never a crash, a
// hang or an exception of another kind (run under ASan/UBSan in the test build).

#include "json/json.hpp"

#include <cmath>
#include <optional>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json_test_fixtures.hpp"
#include "support/deep_json.hpp"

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

// Outside text reads by nlohmann's rules, but nothing deeper than the readers' limit is built.
TEST(JsonRobust, OutsideTextHoldsTheNestingLimit) {
  const std::string limit = "recursion limit exceeded: more than 127 nested arrays and objects";
  struct Shape {
    const char* name;
    std::string (*make)(std::size_t);
    std::size_t column_of_128th;  // where the bracket past the limit sits
  };
  const Shape shapes[] = {{"arrays", zorv::test::nested_arrays, 128},
                          {"objects", zorv::test::nested_objects, 127 * 5 + 1}};
  for (const Shape& shape : shapes) {
    for (std::size_t levels : zorv::test::kDeepLevels) {
      SCOPED_TRACE(std::string(shape.name) + " " + std::to_string(levels));
      const std::string text = shape.make(levels);
      const std::string where = " at line 1 column " + std::to_string(shape.column_of_128th);
      EXPECT_EQ(zj::nesting_error(text).value().message(), limit + where);
      EXPECT_EQ(zj::parse_outside(text).error().message(), limit + where);
      EXPECT_EQ(zj::parse_outside_ordered(text).error().message(), limit + where);
      EXPECT_TRUE(zj::parse_outside_or_discarded(text).is_discarded());
      EXPECT_TRUE(zj::parse_outside_ordered_or_discarded(text).is_discarded());
      EXPECT_EQ(zj::parse_value(text).error().text, "recursion limit exceeded");
    }
    // 127 levels are the most that reads, as with the other readers.
    EXPECT_TRUE(zj::parse_outside(shape.make(127))) << shape.name;
    EXPECT_TRUE(zj::parse_value(shape.make(127))) << shape.name;
    EXPECT_EQ(zj::parse_outside(shape.make(128)).error().message(),
              limit + " at line 1 column " + std::to_string(shape.column_of_128th));
  }
  // Brackets inside strings do not count; stray closers buy no room for a deeper tail; a line
  // break moves the position.
  const std::string quoted = "[\"" + zorv::test::nested_arrays(500) + "\\\"[\"]";
  EXPECT_EQ(zj::parse_outside(quoted).value().size(), 1u);
  EXPECT_EQ(zj::nesting_error(std::string(200, ']') + std::string(128, '[')).value().column, 328u);
  EXPECT_EQ(zj::nesting_error("[\n" + std::string(127, '[')).value().message(),
            limit + " at line 2 column 127");
  // Within the limit the value is nlohmann's own: key order kept by the ordered form, numbers
  // as nlohmann reads them, syntax errors in nlohmann's words.
  EXPECT_EQ(zj::parse_outside_ordered(R"({"b":1,"a":2})").value().dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(zj::parse_outside("18446744073709551616").value(), Json::parse("18446744073709551616"));
  EXPECT_EQ(zj::parse_outside("[1,").error().line, 0u);
  EXPECT_NE(zj::parse_outside("[1,").error().text.find("parse error"), std::string::npos);
}

// The nesting check byte by byte, as the rules say: brackets outside strings, a backslash in a
// string escaping the next byte, closers never below zero; the line and column of the bracket
// past the limit.
std::optional<zj::JsonError> nesting_by_the_rules(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') ++line, line_start = i + 1;
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= 128) return zj::JsonError{zj::nesting_limit_text(), line, i + 1 - line_start};
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// The scan takes many bytes at a time; random texts of brackets, quotes, escapes and line breaks
// around the limit find what the rules find, in the same place.
TEST(JsonRobust, TheNestingScanFindsWhatTheRulesFind) {
  const std::string pieces[] = {"[", "{", "]", "}", "\"", "\\", "\\\"", "a", "\n", "[[[[", "]]]]",
                                "{\"k\":", std::string(20, ' '), "\"[[[[\"", "\\\\\""};
  std::mt19937 rng(20270101);
  std::size_t refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Every other text mostly opens, so that many come near the limit and some past it; the
    // others stay shallow but hold more opening brackets than the limit, with strings across
    // the blocks the scan takes at once.
    const bool climbing = round % 2 == 0;
    const std::size_t target = climbing ? 100 + rng() % 700 : 1000 + rng() % 2000;
    while (text.size() < target) {
      text += !climbing || rng() % 3 == 0 ? pieces[rng() % std::size(pieces)]
                                          : std::string(1 + rng() % 3, '[');
    }
    const auto expected = nesting_by_the_rules(text);
    const auto found = zj::nesting_error(text);
    ASSERT_EQ(found.has_value(), expected.has_value()) << text;
    if (expected) {
      ++refused;
      ASSERT_EQ(*found, *expected) << text;
    }
  }
  EXPECT_GT(refused, 1000u);
  EXPECT_LT(refused, 19000u);
}

// The same value, node for node: kinds of numbers included (nlohmann's == takes 1 for 1.0).
bool same_value(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_value(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

// The strict reader's form for event streams gives what nlohmann's parser gives behind the
// nesting check, for every text: the same value, or a failure for both.
TEST(JsonRobust, OutsideEventsReadAsNlohmannReadsThem) {
  const std::string event =
      R"({"id":"c1","choices":[{"index":0,"delta":{"content":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"},)"
      R"("finish_reason":null}],"usage":{"prompt_tokens":12,"completion_tokens":-3,"cost":1.5e-3}})";
  const std::string texts[] = {
      event, "-0", "[-0, 0, -0.0, 0.0, -0e5]", "\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB{}", "\xEF\xBB\xBF",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1e400", "-1e400", "1e-400", "4.9e-324", "2.2250738585072011e-308",
      "1.7976931348623157e308", "123456789012345678901234567890", "0.1", "1E2", "1e+2", "01", "1.",
      ".5", "+1", "-", "[1,]", "{\"a\":1,}", "{\"a\":1,\"a\":2}", R"("\ud800")", R"("\udc00")",
      R"("\ud800\u0041")", "\"a\x01\"", "\"\xFF\"", " \t\n\r[]\n", "[] x", "nul", "true", "",
      zorv::test::nested_arrays(127), zorv::test::nested_arrays(128), "[\"" + std::string(200, '[') + "\"]",
      std::string("{}\0x", 4), std::string("\"a\0\"", 4), std::string("\0{}", 3),
  };
  for (const std::string& t : texts) {
    const Json fast = zj::parse_outside_event_or_discarded(t);
    const Json reference = zj::parse_outside_or_discarded(t);
    ASSERT_EQ(fast.is_discarded(), reference.is_discarded()) << t;
    if (!fast.is_discarded()) {
      EXPECT_TRUE(same_value(fast, reference)) << t << ": " << fast.dump() << " against " << reference.dump();
    }
  }
  const std::string pieces[] = {"{", "}", "[", "]", ":", ",", "\"", "\\", " ", "0", "-", ".", "e",
                                "-0", "1e400", "1e-320", "null", "\\u", "\\ud800", "\xFF", "\xC3",
                                "\xEF\xBB\xBF", std::string(1, '\0'), "\x01", "18446744073709551616"};
  std::mt19937 rng(20251103);
  for (int round = 0; round < 5000; ++round) {
    std::string s = event;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      const std::size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 1: s.insert(at, pieces[rng() % std::size(pieces)]); break;
        default:
          if (at < s.size()) s[at] = static_cast<char>(rng() % 256);
      }
    }
    const Json fast = zj::parse_outside_event_or_discarded(s);
    const Json reference = zj::parse_outside_or_discarded(s);
    ASSERT_EQ(fast.is_discarded(), reference.is_discarded()) << s;
    if (!fast.is_discarded()) ASSERT_TRUE(same_value(fast, reference)) << s;
  }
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
