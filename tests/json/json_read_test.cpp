/*
 * Checks the JSON readers against exact results: the record they build, or the error text with its
 * line and column. Most checks go through two helpers, one reading a record straight from text and
 * one parsing to a free value first, because the two paths word some errors differently and the
 * second has no positions. The records declared at the top cover tables kept outside Describe,
 * fields read by a function, and refusal of unknown keys; the remaining types come from the
 * fixtures header. Expected columns count bytes of the input, so editing an input or a shared
 * prefix shifts the numbers beside it.
 */
#include "json/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json_test_fixtures.hpp"

// A record whose table lives outside its Describe (read_table / write_table), with fields read by
// a function of their own (ReadWith) before and after other policies.
namespace zorv::json_test {
// The initialiser of `small` is 0 while its table default is 3, so a reader that merely left the
// member alone on a missing key would be caught.
struct Checked {
  std::string id;
  std::optional<std::uint32_t> even;  // ReadWith first, then its other policies
  std::uint32_t small = 0;            // other policies first, then ReadWith
  bool operator==(const Checked&) const = default;
};
}  // namespace zorv::json_test

// Only declares the two functions. They are defined further down, once the table they name is
// complete.
template <> struct zorv::json::Describe<zorv::json_test::Checked> {
  static void read_json(Reader& r, zorv::json_test::Checked& out);
  static void write_json(Writer& w, const zorv::json_test::Checked& v);
};

namespace zorv::json_test {
namespace {
// Receives the whole optional, so null has to be handled here before a number is read. The parity
// check runs after the read, which puts the error just past the number: in {"id":"a","even":3} the
// 3 is byte 18, and column 18 is reported.
void read_even_number(zorv::json::Reader& r, std::optional<std::uint32_t>& out) {
  if (r.read_null()) return out.reset();
  zorv::json::read(r, out.emplace());
  if (*out % 2) r.fail_here("odd number");
}
// Accepts 0 to 9. The value is fully read before it is checked, so {"id":"a","small":10} fails at
// column 20, the last digit of 10, not at its first.
void read_small_number(zorv::json::Reader& r, std::uint32_t& out) {
  zorv::json::read(r, out);
  if (out > 9) r.fail_here("too large");
}
// ReadWith comes before the other policies on one field and after them on the other, so both
// argument orders must work. `small` has a default for a missing key but none for a short array:
// {"id":"a"} gives 3, whereas ["a",2] is an invalid length.
struct CheckedTable {
  using T = Checked;
  static constexpr std::string_view name = "Checked";
  static constexpr auto fields = ::zorv::json::field_table(
      zorv::json::field("id", &T::id),
      zorv::json::field("even", &T::even, zorv::json::ReadWith(read_even_number),
                        zorv::json::Default(), zorv::json::OmitWhenAbsent()),
      zorv::json::field("small", &T::small, zorv::json::KeyDefault(3u),
                        zorv::json::ReadWith(read_small_number)));
};
}  // namespace
}  // namespace zorv::json_test

// Records that refuse keys their table does not name: one by its Describe, one by a table kept
// out of the header, and a nested record that still skips them.
namespace zorv::json_test {
// Plain two-field record; the equality operator lets a whole result be compared with a literal
// such as Pair{"a", 2}.
struct Pair {
  std::string id;
  std::uint32_t size = 0;
  bool operator==(const Pair&) const = default;
};
// Puts a refusing record and a skipping one side by side inside a refusing one, so a policy that
// leaked from parent to child, or back, would change a result.
struct Triple {
  std::string org_id;
  Pair pair;
  Prefs prefs;  // skips unknown keys inside
};
}  // namespace zorv::json_test

// Unknown keys are an error here. `size` has a default and `id` has none, so {"size":1} fails
// while {"id":"p"} reads with size 0.
template <> struct zorv::json::Describe<zorv::json_test::Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &zorv::json_test::Pair::id),
      field("size", &zorv::json_test::Pair::size, Default()));
};
// Read-only: no write_json is declared, as the tests never write a Triple.
template <> struct zorv::json::Describe<zorv::json_test::Triple> {
  static void read_json(Reader& r, zorv::json_test::Triple& out);
};

namespace zorv::json_test {
namespace {
// Carries its own refusal flag, since the Describe that forwards to it holds neither fields nor
// policies.
struct TripleTable {
  using T = Triple;
  static constexpr std::string_view name = "Triple";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = ::zorv::json::field_table(
      zorv::json::field("org_id", &T::org_id), zorv::json::field("pair", &T::pair),
      zorv::json::field("prefs", &T::prefs));
};
}  // namespace
}  // namespace zorv::json_test

// Stands after TripleTable because instantiating read_table needs the finished table, which is
// local to this source.
void zorv::json::Describe<zorv::json_test::Triple>::read_json(Reader& r,
                                                              zorv::json_test::Triple& out) {
  read_table<zorv::json_test::TripleTable>(r, out);
}

void zorv::json::Describe<zorv::json_test::Checked>::read_json(Reader& r,
                                                               zorv::json_test::Checked& out) {
  read_table<zorv::json_test::CheckedTable>(r, out);
}
void zorv::json::Describe<zorv::json_test::Checked>::write_json(
    Writer& w, const zorv::json_test::Checked& v) {
  write_table<zorv::json_test::CheckedTable>(w, v);
}

namespace zorv::json_test {
namespace {

namespace zj = zorv::json;
using Json = nlohmann::json;

// `message` is the complete text, including the "at line … column …" part wherever the path under
// test reports a position.
struct ErrorCase {
  std::string input;
  std::string message;
};

// Returns "OK" on success, so an input that is wrongly accepted shows up as a plain string
// mismatch against the expected error.
template <class T> std::string text_error(std::string_view in) {
  auto r = zj::from_text<T>(in);
  return r ? "OK" : r.error().message();
}

// Parses to a free value, then converts it. The "parse: " prefix keeps a syntax error from passing
// for a conversion error with the same words.
template <class T> std::string value_error(std::string_view in) {
  auto v = zj::parse_value(in);
  if (!v) return "parse: " + v.error().message();
  auto r = zj::from_value<T>(*v);
  if (!r) {
    EXPECT_EQ(r.error().line, 0u);
    return r.error().message();
  }
  return "OK";
}

// Prefs' two required fields with the object left open: callers append more members and the
// closing brace. It is 36 bytes long, so an appended ,"density":256 ends at column 50.
const std::string kMin = R"({"auto_route":true,"temperature":0.5)";
// One element for each of the 13 fields of Prefs, with the bracket left open. It is 61 bytes long,
// which is why the missing bracket is reported at column 61 and an extra element after a comma at
// column 63.
const std::string kFull13 = R"([null,true,0.5,false,"dark",2,null,{},[],{},"stdio",null,null)";

// Supplies just the two required keys, so the other values checked below must come from the
// table's policies.
TEST(JsonRead, MissingKeysTakeTheirDefaultsNotTheMemberInitialisers) {
  auto r = zj::from_text<Prefs>(kMin + "}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->default_model);
  EXPECT_TRUE(r->auto_route);
  EXPECT_EQ(r->temperature, 0.5f);
  EXPECT_FALSE(r->notify);
  EXPECT_EQ(r->theme, "light");
  EXPECT_EQ(r->density, 4);
  EXPECT_FALSE(r->cleanup_days);
  EXPECT_TRUE(r->avatars.empty());
  EXPECT_TRUE(r->plugins.empty());
  EXPECT_EQ(r->budgets, Caps{});
  EXPECT_EQ(r->mode, Mode::Http);
  EXPECT_FALSE(r->per_task);
  EXPECT_FALSE(r->note);
}

TEST(JsonRead, ObjectFormInAnyOrderSkipsUnknownKeys) {
  // Mixes the cases that must not fail: keys out of order, an unknown key given twice, an escaped
  // spelling of a known key, an integer for a float field, an enum as a one-key object, and the
  // largest u32.
  const char* doc = R"({
    "plugins": ["a", "b"],
    "unknown": {"deep": [1, {"x": null}], "s": "\u00e9"},
    "mode": {"stdio": null},
    "avatars": {"o1": {"palette": "dither-red"}, "o2": {"shape": "x"}, "o1": {"shape": "nub"}},
    "temperature": 1,
    "\u0061uto_route": false,
    "per_task": {"b": 1, "a": [1.0, -2]},
    "budgets": [12.5],
    "cleanup_days": 4294967295,
    "default_model": "m",
    "note": null,
    "unknown": 3
  })";
  auto r = zj::from_text<Prefs>(doc);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->plugins, (std::vector<std::string>{"a", "b"}));
  // A repeated map key replaces the whole value and does not merge into it: the first "o1" had a
  // palette, and the result has shape "nub" with an empty palette.
  EXPECT_EQ(r->mode, Mode::Stdio);
  // A map keeps the last value of a repeated key.
  EXPECT_EQ(r->avatars, (std::map<std::string, Avatar>{{"o1", {"nub", ""}}, {"o2", {"x", ""}}}));
  EXPECT_EQ(r->temperature, 1.0f);
  EXPECT_FALSE(r->auto_route);  // key spelled with an escape
  // The text gives "b" before "a" and the reference the other way round, so the comparison must
  // not depend on key order.
  EXPECT_TRUE(zj::json_equal(*r->per_task, Json::parse(R"({"a":[1.0,-2],"b":1})")));
  EXPECT_EQ(r->budgets, (Caps{12.5, std::nullopt}));  // nested record in its array form
  EXPECT_EQ(r->cleanup_days, 4294967295u);
  EXPECT_EQ(r->default_model, "m");
  EXPECT_FALSE(r->note);
}

TEST(JsonRead, ArrayFormAtShortestAndLongest) {
  // Three elements is the minimum because `temperature`, the third field, has no default; the ten
  // after it are filled in.
  auto shortest = zj::from_text<Prefs>("[null,true,0.5]");
  ASSERT_TRUE(shortest) << shortest.error().message();
  EXPECT_EQ(shortest->theme, "light");
  EXPECT_EQ(shortest->density, 4);
  EXPECT_EQ(shortest->mode, Mode::Http);

  auto longest = zj::from_text<Prefs>(kFull13 + "]");
  ASSERT_TRUE(longest) << longest.error().message();
  EXPECT_EQ(longest->theme, "dark");
  EXPECT_EQ(longest->density, 2);
  EXPECT_EQ(longest->mode, Mode::Stdio);

  // Too short is found at the closing bracket, so the column is that of the bracket. Too long is
  // found at the first byte of the extra element, before its value matters.
  const ErrorCase cases[] = {
      {"[null,true]", "invalid length 2, expected struct Prefs with 13 elements at line 1 column 11"},
      {"[]", "invalid length 0, expected struct Prefs with 13 elements at line 1 column 2"},
      {kFull13 + ",1]", "trailing characters at line 1 column 63"},
      {kFull13 + ",]", "trailing comma at line 1 column 63"},
      {kFull13, "EOF while parsing a list at line 1 column 61"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Prefs>(c.input), c.message) << c.input;
  // A parsed array already knows its size, so the error can give the length 14; the text reader
  // has met only the start of a 14th element and says "trailing characters".
  EXPECT_EQ(value_error<Prefs>(kFull13 + ",1]"), "invalid length 14, expected fewer elements in array");
  EXPECT_EQ(value_error<Prefs>("[null,true]"),
            "invalid length 2, expected struct Prefs with 13 elements");
}

TEST(JsonRead, KeyAndTailPoliciesAreSeparate) {
  // The middle field falls back to 7 for a missing key, and the last one to 9 for a short array.
  // Neither default serves the other form, so {"id":"x"} and ["x"] both fail.
  EXPECT_EQ(zj::from_text<Split>(R"({"id":"x","b":2})").value(), (Split{"x", 7, 2}));
  EXPECT_EQ(zj::from_text<Split>(R"(["x",1])").value(), (Split{"x", 1, 9}));
  EXPECT_EQ(text_error<Split>(R"({"id":"x"})"), "missing field `b` at line 1 column 10");
  EXPECT_EQ(text_error<Split>(R"(["x"])"),
            "invalid length 1, expected struct Split with 3 elements at line 1 column 5");
}

// Texts and positions, word for word and byte for byte.
TEST(JsonRead, ErrorTextsWithPositions) {
  // Scalars are read before they are judged, so the column is their last byte. A wrong map or
  // sequence is reported before its bracket is taken: in {"plugins":{}} the colon is byte 11, and
  // 11 is the column. Columns restart after a newline.
  const ErrorCase cases[] = {
      {"{}", "missing field `auto_route` at line 1 column 2"},
      {R"({"auto_route":true})", "missing field `temperature` at line 1 column 19"},
      {R"({"auto_route":true,"auto_route":true})",
       "duplicate field `auto_route` at line 1 column 31"},
      // The position of a repeated key includes the white space after it.
      {R"({"auto_route":true , "auto_route"  :1})",
       "duplicate field `auto_route` at line 1 column 35"},
      {R"({"auto_route":null})", "invalid type: null, expected a boolean at line 1 column 18"},
      {kMin + R"(,"density":256})", "invalid value: integer `256`, expected u8 at line 1 column 50"},
      {kMin + R"(,"density":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 49"},
      {kMin + R"(,"density":1.5})",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 50"},
      {kMin + R"(,"density":1.0})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 50"},
      {kMin + R"(,"density":1e2})",
       "invalid type: floating point `100.0`, expected u8 at line 1 column 50"},
      {R"({"cleanup_days":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 19"},
      {R"({"theme":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"plugins":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"avatars":[]})", "invalid type: sequence, expected a map at line 1 column 11"},
      // null fails for every non-optional field, defaulted ones included.
      {R"({"theme":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"plugins":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {kMin + R"(,"budgets":null})", "invalid type: null, expected struct Caps at line 1 column 51"},
      {kMin + R"(,"budgets":[1,2,3]})", "trailing characters at line 1 column 53"},
      {R"({"budgets":{"workspace":"a"}})",
       "invalid type: string \"a\", expected f64 at line 1 column 27"},
      {kMin + R"(,"mode":"HTTP"})",
       "unknown variant `HTTP`, expected `http` or `stdio` at line 1 column 50"},
      {R"({"mode":5})", "expected value at line 1 column 9"},
      {kMin + R"(,"mode":{}})", "expected value at line 1 column 46"},
      {kMin + R"(,"mode":{"http":null,"stdio":null}})", "expected value at line 1 column 56"},
      {kMin + "} x", "trailing characters at line 1 column 39"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct Prefs at line 1 column 3"},
      {"{\n  \"auto_route\": 1\n}", "invalid type: integer `1`, expected a boolean at line 2 column 17"},
      {kMin + R"(,"theme":"\ud800"})", "unexpected end of hex escape at line 1 column 53"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Prefs>(c.input), c.message) << c.input;
}

// Much the same mistakes as in the text cases, but some messages differ as well as losing the
// position: a number for an enum is an invalid type here and "expected value" in text, and three
// budgets are an invalid length.
TEST(JsonRead, ParsedValueErrorsHaveNoPosition) {
  const ErrorCase cases[] = {
      {"{}", "missing field `auto_route`"},
      {kMin + R"(,"density":256})", "invalid value: integer `256`, expected u8"},
      {R"({"auto_route":null})", "invalid type: null, expected a boolean"},
      {kMin + R"(,"budgets":[1,2,3]})", "invalid length 3, expected fewer elements in array"},
      {kMin + R"(,"mode":"HTTP"})", "unknown variant `HTTP`, expected `http` or `stdio`"},
      {R"({"mode":5})", "invalid type: integer `5`, expected string or map"},
      {kMin + R"(,"mode":{}})", "invalid value: map, expected map with a single key"},
      {kMin + R"(,"mode":{"stdio":1}})", "invalid type: integer `1`, expected unit"},
      {R"("x")", "invalid type: string \"x\", expected struct Prefs"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Prefs>(c.input), c.message) << c.input;
}

TEST(JsonRead, SyntaxErrors) {
  // An input that ends too early reports its own length as the column, and 0 on empty input is
  // possible for the same reason. The case with a NUL is built with an explicit size of 3, since a
  // plain literal would end at the NUL and become valid.
  const ErrorCase cases[] = {
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12x4")", "invalid escape at line 1 column 7"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {" ", "EOF while parsing a value at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = zj::parse_value(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
  }
  // The deepest nesting accepted is 127 arrays; the 128th opening bracket, in the last case above,
  // is what fails.
  EXPECT_TRUE(zj::parse_value(std::string(127, '[') + std::string(127, ']')));
  // The order-keeping reader has the same rules and limit.
  for (const auto& c : cases) {
    auto r = zj::parse_ordered_value(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
  }
  // The limit has to act on the way down: with 100,000 unclosed brackets the reader stops at the
  // 128th and never gets to the missing ends.
  EXPECT_EQ(zj::parse_ordered_value(std::string(100'000, '[')).error().message(),
            "recursion limit exceeded at line 1 column 128");
}

TEST(JsonRead, OrderedFreeValuesKeepTheKeyOrderOfTheText) {
  auto v = zj::parse_ordered_value(R"({"z":1,"a":[{"y":-2,"b":1.5}],"m":null,"z":"last"})");
  ASSERT_TRUE(v);
  // A repeated key keeps its first place but takes its last value, so "z" stays in front and
  // becomes "last".
  EXPECT_EQ(v->dump(), R"({"z":"last","a":[{"y":-2,"b":1.5}],"m":null})");
  EXPECT_TRUE((*v)["a"][0]["y"].is_number_integer());

  // A wide object follows the same rule.
  std::string text = "{", want = "{";
  // Keys run from k40 down to k1, an order that sorting would destroy. The expected text already
  // holds "last" at k20, while the input still has 20 there.
  for (int i = 40; i > 0; --i) {
    const std::string member = "\"k" + std::to_string(i) + "\":";
    text += member + std::to_string(i) + ",";
    want += member + (i == 20 ? std::string("\"last\"") : std::to_string(i)) + (i > 1 ? "," : "}");
  }
  // Every member written by the loop ended in a comma, so this one closes the object properly. It
  // repeats k20, whose new value must land in the middle, not at the end.
  text += R"("k20":"last"})";
  auto wide = zj::parse_ordered_value(text);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->dump(), want);
}

TEST(JsonRead, IntegersAndFloatsStayApart) {
  struct Case {
    std::string density;
    std::string result;
  };
  // Whether a number is an integer depends on its spelling: 4.0 and 4e0 are floats even though
  // they equal 4. -0 is a float too, as an integer would lose the sign, and 18446744073709551616
  // is one more than a u64 holds.
  const Case cases[] = {
      {"0", "OK"},
      {"255", "OK"},
      {"256", "invalid value: integer `256`, expected u8"},
      {"-0", "invalid type: floating point `-0.0`, expected u8"},
      {"4.0", "invalid type: floating point `4.0`, expected u8"},
      {"4e0", "invalid type: floating point `4.0`, expected u8"},
      {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u8"},
      {"\"4\"", "invalid type: string \"4\", expected u8"},
      {"true", "invalid type: boolean `true`, expected u8"},
      {"[]", "invalid type: sequence, expected u8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error<Prefs>(kMin + R"(,"density":)" + c.density + "}"), c.result) << c.density;
  }
  // Float fields take integers; 32-bit ones round to the nearest f32.
  struct FloatCase {
    std::string text;
    float expected;
  };
  // 16777217 is 2^24 + 1, halfway between two f32 values, and rounds to the even one, 16777216.
  // 1e39 is beyond the f32 range but fits a double, so it becomes infinity without an error; 1e-50
  // becomes 0.
  const FloatCase floats[] = {
      {"1", 1.0f},
      {"0.7", 0.7f},
      {"-3", -3.0f},
      {"16777217", 16777216.0f},
      {"1e39", std::numeric_limits<float>::infinity()},
      {"1e-50", 0.0f},
  };
  for (const auto& c : floats) {
    auto r = zj::from_text<Prefs>(R"({"auto_route":true,"temperature":)" + c.text + "}");
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->temperature, c.expected) << c.text;
  }
  // A quoted number is not converted. The string "1" takes bytes 34 to 36, and the error is at its
  // closing quote.
  EXPECT_EQ(text_error<Prefs>(R"({"auto_route":true,"temperature":"1"})"),
            "invalid type: string \"1\", expected f32 at line 1 column 36");
}

TEST(JsonRead, DenyUnknownKeysRefusesThemInTheObjectFormOnly) {
  EXPECT_EQ(zj::from_text<Pair>(R"({"size":2,"id":"a"})").value(), (Pair{"a", 2}));
  EXPECT_EQ(zj::from_text<Pair>(R"(["a",2])").value(), (Pair{"a", 2}));
  // The refusal is the table's own: a nested record without the policy still skips.
  const std::string prefs = kMin + R"(,"extra":[1,{"x":2}]})";
  // `extra` sits inside `prefs`, which skips it, even though the enclosing Triple refuses unknown
  // keys. `size` is left out and takes its default 0.
  auto t = zj::from_text<Triple>(R"({"org_id":"o","pair":{"id":"p"},"prefs":)" + prefs + "}");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->pair, (Pair{"p", 0}));
  EXPECT_TRUE(t->prefs.auto_route);

  // In {"Id":"a"} the unknown key is reported and not the missing `id`, and {"x": fails on the key
  // although the text stops before a value. Key matching is case-sensitive.
  const ErrorCase texts[] = {
      {R"({"id":"a","x":1})", "unknown field `x`, expected `id` or `size` at line 1 column 13"},
      // Refused as soon as it is read, before its value and before a missing field is seen.
      {R"({"Id":"a"})", "unknown field `Id`, expected `id` or `size` at line 1 column 5"},
      {R"({"x":)", "unknown field `x`, expected `id` or `size` at line 1 column 4"},
      // The position takes in the white space after the key, as for a repeated key.
      {"{\"id\":\"a\",\n  \"x\"  :1}",
       "unknown field `x`, expected `id` or `size` at line 2 column 7"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"size":1})", "missing field `id` at line 1 column 10"},
      {R"(["a",2,3])", "trailing characters at line 1 column 8"},
  };
  for (const auto& c : texts) EXPECT_EQ(text_error<Pair>(c.input), c.message) << c.input;
  EXPECT_EQ(value_error<Pair>(R"({"id":"a","x":1})"), "unknown field `x`, expected `id` or `size`");

  // The first case fails in the outer record: 40 bytes up to the value of `prefs`, 57 for that
  // value, then ,"raw" brings the column to 103. The second fails in the nested Pair, whose own
  // field names are listed.
  const ErrorCase triples[] = {
      {R"({"org_id":"o","pair":{"id":"p"},"prefs":)" + prefs + R"(,"raw":1})",
       "unknown field `raw`, expected one of `org_id`, `pair`, `prefs` at line 1 column 103"},
      {R"({"org_id":"o","pair":{"id":"p","org":1}})",
       "unknown field `org`, expected `id` or `size` at line 1 column 36"},
  };
  for (const auto& c : triples) EXPECT_EQ(text_error<Triple>(c.input), c.message) << c.input;
  EXPECT_EQ(value_error<Triple>(triples[1].input), "unknown field `org`, expected `id` or `size`");
}

// The wording depends on how many names are known: none, one, two joined by "or" (seen in the
// cases above), or a list after "one of".
TEST(JsonRead, UnknownNameTexts) {
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(zj::msg::unknown_field("k", {}), "unknown field `k`, there are no fields");
  EXPECT_EQ(zj::msg::unknown_field("k", one), "unknown field `k`, expected `a`");
  EXPECT_EQ(zj::msg::unknown_field("k", three), "unknown field `k`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(zj::msg::unknown_variant("k", three),
            "unknown variant `k`, expected one of `a`, `b`, `c`");
}

TEST(JsonRead, RepeatedKeysFailInARecordOnly) {
  // The second key fails even though its value is the same. The 36-byte prefix plus 12 bytes for
  // the first member and 8 for the comma and key give column 56.
  EXPECT_EQ(text_error<Prefs>(kMin + R"(,"theme":"a","theme":"a"})"),
            "duplicate field `theme` at line 1 column 56");
  EXPECT_EQ(value_error<Prefs>(kMin + R"(,"theme":"a","theme":"b"})"), "OK");  // the parser kept one
  // Map keys are data, not fields, so a repeat is allowed and the later "3" wins.
  auto map = zj::from_text<std::map<std::string, std::string>>(R"({"a":"1","b":"2","a":"3"})");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  auto free = zj::parse_value(R"({"a":1,"a":[2]})");
  ASSERT_TRUE(free);
  EXPECT_TRUE(zj::json_equal(*free, Json::parse(R"({"a":[2]})")));
}

TEST(JsonRead, StringEnums) {
  // A variant can be a bare string or an object whose single key is the variant with null as its
  // value.
  EXPECT_EQ(zj::from_text<Mode>(R"("stdio")").value(), Mode::Stdio);
  EXPECT_EQ(zj::from_text<Mode>(R"({"http": null})").value(), Mode::Http);
  EXPECT_EQ(text_error<Mode>(R"("HTTP")"),
            "unknown variant `HTTP`, expected `http` or `stdio` at line 1 column 6");
  EXPECT_EQ(text_error<Color>(R"("purple")"),
            "unknown variant `purple`, expected one of `red`, `green`, `blue` at line 1 column 8");
  EXPECT_EQ(text_error<Mode>("null"), "expected value at line 1 column 1");
  EXPECT_EQ(value_error<Mode>("null"), "invalid type: null, expected string or map");
}

TEST(JsonRead, HandWrittenTaggedAndOneKeyRecords) {
  // The tag comes second here, so `w` is read before the reader knows which shape it belongs to.
  // In the array form the tag is the first element.
  EXPECT_EQ(zj::from_text<Shape>(R"({"w":1,"type":"rect","h":2})").value(), (Shape{Rect{1, 2}}));
  EXPECT_EQ(zj::from_text<Shape>(R"(["circle",2.5])").value(), (Shape{Circle{2.5}}));
  // A missing, repeated, unknown or mistyped tag is found while the text is being read and so has
  // a position.
  const ErrorCase shapes[] = {
      {R"({"r":1})", "missing field `type` at line 1 column 7"},
      {R"({"type":"tri"})", "unknown variant `tri`, expected `circle` or `rect` at line 1 column 13"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"circle","r":1,"type":"circle"})", "duplicate field `type` at line 1 column 29"},
      // Errors inside buffered content carry no position of their own...
      {R"({"type":"circle"})", "missing field `r`"},
  };
  for (const auto& c : shapes) EXPECT_EQ(text_error<Shape>(c.input), c.message) << c.input;
  // The white space after a comma counts too: in the second case the circle ends at byte 28, the
  // comma is byte 30 and the space after it gives column 31. An error that already has a position,
  // as in the last case, keeps it.
  const ErrorCase docs[] = {
      // ...and take the position of the enclosing array, after its closing bracket or comma.
      {R"({"shapes":[{"type":"circle"}],"colors":[],"sources":[]})",
       "missing field `r` at line 1 column 29"},
      {R"({"shapes":[{"type":"circle"} , {"type":"rect","w":1,"h":2}],"colors":[],"sources":[]})",
       "missing field `r` at line 1 column 31"},
      {R"({"shapes":[],"colors":[],"sources":["path"]})",
       "invalid type: unit variant, expected newtype variant at line 1 column 43"},
      {R"({"shapes":[],"colors":[],"sources":[{"path":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 45"},
  };
  for (const auto& c : docs) EXPECT_EQ(text_error<Doc>(c.input), c.message) << c.input;
  auto doc = zj::from_text<Doc>(R"({"shapes":[],"colors":["blue"],"sources":["none",{"path":"/a"}]})");
  ASSERT_TRUE(doc) << doc.error().message();
  // The string "none" gives a default Source, and the one-key object fills in the path.
  EXPECT_EQ(doc->sources, (std::vector<Source>{Source{}, Source{"/a"}}));
}

TEST(JsonRead, HandWrittenReaderNextToTheTable) {
  // A missing `rank` becomes 100. The array form takes exactly one element, the name, so a second
  // one is an error although the table has more fields.
  EXPECT_EQ(zj::from_text<Named>(R"({"name":"a","tags":["x"]})").value(), (Named{"a", 100, {"x"}}));
  EXPECT_EQ(zj::from_text<Named>(R"(["a"])").value(), (Named{"a", 100, {}}));
  EXPECT_EQ(text_error<Named>("[]"), "invalid length 0, expected a one-element array at line 1 column 2");
  EXPECT_EQ(text_error<Named>(R"(["a","b"])"), "trailing characters at line 1 column 6");
  EXPECT_EQ(value_error<Named>(R"(["a","b"])"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(text_error<Named>(R"({"rank":1})"), "missing field `name` at line 1 column 10");
  // The table still writes it; the predicate leaves empty tags out.
  EXPECT_EQ(zj::to_compact(Named{"a", 1, {}}), R"({"name":"a","rank":1})");
  EXPECT_EQ(zj::to_compact(Named{"a", 1, {"x"}}), R"({"name":"a","rank":1,"tags":["x"]})");
}

TEST(JsonRead, TableOutsideDescribeAndFieldsReadByAFunction) {
  EXPECT_EQ(zj::from_text<Checked>(R"({"id":"a"})").value(), (Checked{"a", std::nullopt, 3}));
  EXPECT_EQ(zj::from_text<Checked>(R"({"id":"a","even":4,"small":9})").value(),
            (Checked{"a", 4, 9}));
  // null inside an array reaches read_even_number as well and leaves the optional empty, while
  // still counting as an element.
  EXPECT_EQ(zj::from_text<Checked>(R"(["a",null,1])").value(), (Checked{"a", std::nullopt, 1}));
  EXPECT_EQ(text_error<Checked>(R"({"id":"a","even":3})"), "odd number at line 1 column 18");
  EXPECT_EQ(text_error<Checked>(R"({"id":"a","small":10})"), "too large at line 1 column 20");
  EXPECT_EQ(value_error<Checked>(R"({"id":"a","small":10})"), "too large");
  // `even` is present but `small` is not, and `small` has no default for a short array, so two
  // elements are too few.
  EXPECT_EQ(text_error<Checked>(R"(["a",2])"),
            "invalid length 2, expected struct Checked with 3 elements at line 1 column 7");
  // An absent `even` is left out of the output altogether and is not written as null.
  EXPECT_EQ(zj::to_compact(Checked{"a", std::nullopt, 1}), R"({"id":"a","small":1})");
  EXPECT_EQ(zj::to_compact(Checked{"a", 2, 1}), R"({"id":"a","even":2,"small":1})");
}

TEST(JsonRead, TextBytesAndValueGiveTheSameRecord) {
  // 0.25 is exact in binary, so rounding cannot make the three results differ. `per_task` holds a
  // positive integer, a negative one and a float to carry all three number kinds through.
  const std::string doc =
      R"({"default_model":"m","auto_route":true,"temperature":0.25,"avatars":{"o":{"shape":"s"}},)"
      R"("plugins":["p"],"budgets":{"workspace":3},"mode":"stdio","per_task":{"k":[1,-1,1.5]}})";
  auto text = zj::from_text<Prefs>(doc);
  std::vector<std::uint8_t> bytes(doc.begin(), doc.end());
  auto from_bytes = zj::from_bytes<Prefs>(bytes);
  auto value = zj::from_value<Prefs>(Json::parse(doc));
  ASSERT_TRUE(text && from_bytes && value);
  EXPECT_EQ(*text, *from_bytes);
  EXPECT_EQ(*text, *value);
  EXPECT_TRUE(zj::json_equal(*text->per_task, *value->per_task));
}

TEST(JsonRead, ThrowingFormRaisesTheJsonAppError) {
  // The exception's message is the reader's message with "json: " in front; FAIL reports the case
  // where nothing is thrown.
  try {
    (void)zj::from_text_or_throw<Prefs>("{}");
    FAIL() << "no throw";
  } catch (const AppError& e) {
    EXPECT_STREQ(e.kind(), "json");
    EXPECT_EQ(e.message(), "json: missing field `auto_route` at line 1 column 2");
  }
  auto r = zj::from_text<Prefs>("{}");
  ASSERT_FALSE(r);
  // `text` leaves out the position, which is held in `line` and `column`; message() joins them,
  // and the converted error carries that joined form.
  EXPECT_EQ(r.error().text, "missing field `auto_route`");
  EXPECT_EQ(r.error().line, 1u);
  EXPECT_EQ(r.error().column, 2u);
  EXPECT_EQ(r.error().to_app_error().get<app_error::Json>()->text, r.error().message());
  EXPECT_EQ(zj::from_value_or_throw<Mode>(Json("http")), Mode::Http);
}

TEST(JsonRead, InputMustBeUtf8) {
  // The error is placed at the closing quote of the bad string, not at the bad byte: in the first
  // case 0xFF is byte 3 and the column is 5. That literal is split in two because the b after \xFF
  // would otherwise be read as another hex digit.
  const ErrorCase cases[] = {
      {"\"a\xFF" "b\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},  // encoded surrogate
      {"{\"\xC0\xAF\":1}", "invalid unicode code point at line 1 column 5"},   // overlong
      // Also inside values that are skipped.
      {"{\"skip\":[\"\xFF\"]}", "invalid unicode code point at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = zj::parse_value(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Prefs has no `skip` field, so this value is never stored, yet its bytes are still checked.
  EXPECT_EQ(text_error<Prefs>(kMin + ",\"skip\":\"\xFF\"}"),
            "invalid unicode code point at line 1 column 47");
  auto ok = zj::parse_value(R"(["é😀", "\u00e9\ud83d\ude00"])");
  ASSERT_TRUE(ok);
  // Raw UTF-8 and escapes, including a surrogate pair for the emoji, must decode to the same
  // bytes.
  EXPECT_EQ((*ok)[0], (*ok)[1]);
}

}  // namespace
}  // namespace zorv::json_test
