/*
 * Checks the settings record as a whole: its defaults, its writers, and reading it from text,
 * bytes or a parsed JSON value. A golden file holds the default record in written order and serves
 * as the base for several expected results, including the 84-element array form. Reading goes
 * through `settings_from_text`, `settings_from_bytes` or `settings_from_value`, which must agree
 * on the record and, apart from positions and array lengths, on the errors. Two tokens are the
 * exception to round trips: they are read in, but only one in-process writer gives them back.
 */
#include "types/settings.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv::types {
namespace {

using Json = nlohmann::json;

// The path is built from the location of this source file, so the source tree must be present when
// the tests run. Binary mode keeps the bytes as they are, which the byte-for-byte comparison
// needs. If the file cannot be opened, the check records a failure and the returned text is empty.
std::string golden_default() {
  auto path = std::filesystem::path(__FILE__).parent_path() / "golden" / "settings_default.json";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses a check that does not stop the test, since a fatal GoogleTest assertion cannot be used in a
// function that returns a value. On bad text the caller goes on with a null value.
Json parsed(std::string_view text) {
  auto v = zorv::json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// The error text of reading `text` as a Settings record, "OK" when it reads.
std::string read_error(std::string_view text) {
  auto r = settings_from_text(text);
  return r ? "OK" : r.error().text;
}

// Counterpart of `read_error` for parsed values, so one table can run the same document through
// both readers.
std::string read_value_error(const Json& v) {
  auto r = settings_from_value(v);
  return r ? "OK" : r.error().text;
}

// For documents that must read. On failure it records the text and the message with its position,
// then returns a default record so that the caller can go on; later mismatches in that test may
// just follow from this.
Settings read_ok(std::string_view text) {
  auto r = settings_from_text(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().message());
  return r ? *r : Settings{};
}

// The three keys without which an object does not read.
constexpr std::string_view kRequired = R"("auto_route":true,"enable_planning":true,"temperature":0.5)";

// `more` is a list of members without a leading comma. Do not pass one of the three required keys
// in it: the key would then appear twice and the read would fail as a duplicate.
std::string with_required(std::string_view more = {}) {
  std::string s = "{" + std::string(kRequired);
  if (!more.empty()) s += "," + std::string(more);
  return s + "}";
}

// The JSON values of the default record in key order, as a JSON array (the array form).
Json default_elements() {
  Json elements = Json::array();
  // Walk the file's key order (a json object would sort the keys).
  auto in_file_order = nlohmann::ordered_json::parse(golden_default());
  for (const auto& item : in_file_order.items()) {
    // Writing and parsing again turns the ordered value into the sorted type that the array holds.
    // Nested objects lose their order by this, which is harmless because their members are found
    // by key.
    elements.push_back(Json::parse(item.value().dump()));
  }
  return elements;
}

// ---------------------------------------------------------------------------------------------
// Default record and writers

TEST(SettingsDefault, PrettyFormMatchesGoldenFileByteForByte) {
  // The settings writer and the general pretty writer must both produce the golden bytes. Adding a
  // field, moving one or changing a default therefore needs the golden file updated in the same
  // change.
  EXPECT_EQ(settings_file_text(default_settings()), golden_default());
  EXPECT_EQ(zorv::json::to_pretty(Settings{}), golden_default());
}

// Covers the default record through three routes: the file, the compact text and the value form. A
// default that could be written but not read back would show here.
TEST(SettingsDefault, ReadsBackAsTheDefaultRecord) {
  EXPECT_EQ(read_ok(golden_default()), default_settings());
  EXPECT_EQ(read_ok(settings_public_text(default_settings())), default_settings());
  EXPECT_EQ(settings_from_value(settings_public_value(default_settings())).value(),
            default_settings());
}

TEST(SettingsDefault, DefaultRoutines) {
  EXPECT_EQ(default_accent(), "#0a0a0a");
  EXPECT_EQ(default_theme(), "light");
  EXPECT_EQ(default_render_backend(), "cloud");
  EXPECT_EQ(default_ai_provider(), "fireworks");
  Settings d = default_settings();
  EXPECT_EQ(d.accent_color, default_accent());
  EXPECT_EQ(d.theme, default_theme());
  EXPECT_EQ(d.render_backend, default_render_backend());
  EXPECT_EQ(d.ai_provider, default_ai_provider());
  // A new record has a workspace cap of 25.0, but a document without `budgets` reads with no cap
  // at all, as `missing_key_record` lists. The two sets of defaults are separate and must not be
  // merged.
  EXPECT_EQ(d.budgets, (BudgetCaps{25.0, std::nullopt}));
}

TEST(SettingsWriters, CompactFormIsThePrettyFormWithoutWhiteSpace) {
  std::string pretty = golden_default();
  std::string squeezed;
  for (char c : pretty) {
    if (c != ' ' && c != '\n') squeezed.push_back(c);  // no default text holds a blank
  }
  EXPECT_EQ(settings_public_text(default_settings()), squeezed);
  EXPECT_EQ(zorv::json::to_compact(Settings{}), squeezed);
}

// The count is fixed so that a new key cannot slip in unnoticed; the array tests depend on the
// same 84. Keys come out sorted here, while the text writers keep the record's order.
TEST(SettingsWriters, ValueFormHasEveryKeyInAscendingOrder) {
  Json v = settings_public_value(default_settings());
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), 84u);
  EXPECT_TRUE(zorv::json::json_equal(v, parsed(golden_default())));
  EXPECT_EQ(v.begin().key(), "accent_color");
  // The number kinds matter because this value is read again by `settings_from_value`. A day count
  // stored as a float would be refused there, since integer keys do not take numbers such as
  // 1024.0.
  EXPECT_TRUE(v["temperature"].is_number_float());
  EXPECT_TRUE(v["font_size"].is_number_float());
  EXPECT_TRUE(v["auto_cleanup_days"].is_number_unsigned());
}

// ---------------------------------------------------------------------------------------------
// Secrets

TEST(SettingsSecrets, TokensAreReadFromOlderFilesButNeverWrittenOut) {
  Settings s = read_ok(with_required(R"("sync_token":"tok-1","sync_session_token":"sess-2")"));
  EXPECT_EQ(s.sync_token, "tok-1");
  EXPECT_EQ(s.sync_session_token, "sess-2");

  // Covers each way out: file text, public text and public value. Searching for the token values
  // instead of the key names also catches a token written under some other key.
  const std::string outputs[] = {settings_file_text(s), settings_public_text(s),
                                 zorv::json::dump_compact(settings_public_value(s))};
  for (const auto& out : outputs) {
    EXPECT_EQ(out.find("tok-1"), std::string::npos) << out;
    EXPECT_EQ(out.find("sess-2"), std::string::npos) << out;
    Settings back = read_ok(out);
    EXPECT_FALSE(back.sync_token.has_value());
    EXPECT_FALSE(back.sync_session_token.has_value());
  }
  // The record itself keeps them; only the outputs drop them.
  EXPECT_EQ(s.sync_token, "tok-1");
  // Both sides are stripped before comparing, because `s` still holds its tokens and the record
  // read back does not. What remains must be equal, so dropping the tokens costs no other field.
  EXPECT_EQ(without_secrets(s), without_secrets(read_ok(settings_file_text(s))));
}

// The one writer here that keeps the tokens, so a record passed along as a value loses nothing.
// Its output must not be used where the public value is meant. `expect_record` also uses it, to
// compare the record as it is.
TEST(SettingsSecrets, InProcessValueKeepsTokens) {
  Settings s;
  s.sync_token = "tok";
  s.sync_session_token = "sess";
  auto back = settings_from_value(settings_value_with_secrets(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

// ---------------------------------------------------------------------------------------------
// Missing keys and the array form

// What each key reads as when absent, in the written form: the default record's value except
// for the keys listed here.
Json missing_key_record() {
  Json v = parsed(golden_default());
  const std::pair<const char*, Json> differ[] = {
      {"default_model", nullptr},
      {"notify_complete", false},
      {"notify_approval", false},
      {"telemetry_analytics_opt_out", false},
      {"reasoning_effort", nullptr},
      {"auto_cleanup_days", nullptr},
      {"render_engine", nullptr},
      {"budgets", Json{{"workspace_usd_30d", nullptr}, {"project_usd_30d", nullptr}}},
  };
  // Each of these keys is already in the default record, so the assignment replaces a value and
  // the size stays the same. A misspelled key would add an entry and fail the size check in
  // `expect_record`.
  for (const auto& [k, val] : differ) v[k] = val;
  return v;
}

// Compares key by key, so a failure names the key and shows both values instead of two whole
// records. The size check stops this helper early but not the test that called it.
void expect_record(const Settings& s, const Json& expected) {
  Json got = settings_value_with_secrets(s);
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& [k, want] : expected.items()) {
    EXPECT_TRUE(zorv::json::json_equal(got[k], want))
        << k << ": got " << got[k].dump() << ", want " << want.dump();
  }
}

// The document holds just the three required keys, and their values are not among the listed
// differences. The comparison therefore works only while `kRequired` has the same values as the
// golden file; change them together.
TEST(SettingsMissingKeys, EveryAbsentKeyTakesItsMissingKeyValue) {
  expect_record(read_ok(with_required()), missing_key_record());
}

// The first missing key in the record's order is reported, whatever the order in the document.
// With `temperature` and `auto_route` given, the message names `enable_planning`. Both readers
// must pick the same key.
TEST(SettingsMissingKeys, RequiredKeysFailInTableOrder) {
  const struct {
    const char* doc;
    const char* error;
  } cases[] = {
      {"{}", "missing field `auto_route`"},
      {R"({"temperature":0.5})", "missing field `auto_route`"},
      {R"({"auto_route":true})", "missing field `enable_planning`"},
      {R"({"temperature":0.5,"auto_route":true})", "missing field `enable_planning`"},
      {R"({"auto_route":true,"enable_planning":true})", "missing field `temperature`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.doc), c.error) << c.doc;
    EXPECT_EQ(read_value_error(parsed(c.doc)), c.error) << c.doc;
  }
}

// Five is the shortest array that reads, because `temperature`, the last required key, is the
// fifth. The first and fourth elements are optional and so may be null. From the sixth on, values
// are filled as for missing keys in an object.
TEST(SettingsArrayForm, FiveElementsReadWithMissingKeyValues) {
  expect_record(read_ok(R"([null,true,true,null,0.5])"), missing_key_record());
  expect_record(settings_from_value(Json::parse("[null,true,true,null,0.5]")).value(),
                missing_key_record());
}

// The array may stop at any point after the fifth element. Here the sixth sets `notify_complete`,
// while `notify_approval` and the later keys take their missing-key values. Moving a field changes
// what existing arrays mean.
TEST(SettingsArrayForm, SixthElementIsReadWhenPresent) {
  Settings s = read_ok(R"(["m",false,true,"/x",0.25,true])");
  EXPECT_EQ(s.default_model, "m");
  EXPECT_FALSE(s.auto_route);
  EXPECT_EQ(s.export_directory, "/x");
  EXPECT_EQ(s.temperature, 0.25f);
  EXPECT_TRUE(s.notify_complete);
  EXPECT_FALSE(s.notify_approval);  // missing from here on
  EXPECT_EQ(s.theme, "light");
}

// Depends on the golden file's key order matching the order in which the array form is read. Two
// swapped fields of the same type with different defaults would fail this test.
TEST(SettingsArrayForm, AllEightyFourElementsReadAsTheDefaultRecord) {
  Json elements = default_elements();
  ASSERT_EQ(elements.size(), 84u);
  EXPECT_EQ(read_ok(elements.dump()), default_settings());
  EXPECT_EQ(settings_from_value(elements).value(), default_settings());
}

// Too few elements give the same message from both readers. For 85 elements they differ: the text
// reader has filled its 84 fields and finds something left over, while the value reader knows the
// full length.
TEST(SettingsArrayForm, LengthsOutsideFiveToEightyFourFail) {
  Json elements = default_elements();
  Json four = Json::array({nullptr, true, true, nullptr});
  Json too_long = elements;
  too_long.push_back(1);

  const char* expected_len = ", expected struct Settings with 84 elements";
  EXPECT_EQ(read_error("[]"), std::string("invalid length 0") + expected_len);
  EXPECT_EQ(read_error(four.dump()), std::string("invalid length 4") + expected_len);
  EXPECT_EQ(read_value_error(four), std::string("invalid length 4") + expected_len);
  EXPECT_EQ(read_error(too_long.dump()), "trailing characters");
  EXPECT_EQ(read_value_error(too_long), "invalid length 85, expected fewer elements in array");

  // Puts a comma just before the closing bracket. Only the failure is checked and not its wording,
  // so the parser is free to describe it in its own way.
  std::string trailing_comma = elements.dump();
  trailing_comma.insert(trailing_comma.size() - 1, ",");
  EXPECT_NE(read_error(trailing_comma), "OK");
}

TEST(SettingsArrayForm, NullOnlyWhereOptional) {
  EXPECT_FALSE(read_ok("[null,true,true,null,0.5]").default_model.has_value());
  EXPECT_EQ(read_error("[null,null,true,null,0.5]"), "invalid type: null, expected a boolean");

  Json elements = default_elements();
  elements[34] = nullptr;  // position 35: theme
  EXPECT_EQ(read_error(elements.dump()), "invalid type: null, expected a string");
  // Starts again from the defaults, because the null left at position 35 would be reported before
  // the reader reached position 79.
  elements = default_elements();
  elements[78] = "4";  // position 79: explore_grid_density
  EXPECT_EQ(read_error(elements.dump()), R"(invalid type: string "4", expected u8)");
  // One above the largest value of a u8, so the type is right and only the range fails. The text
  // `"4"` before it fails on type instead.
  elements[78] = 256;
  EXPECT_EQ(read_error(elements.dump()), "invalid value: integer `256`, expected u8");
}

// ---------------------------------------------------------------------------------------------
// Values: null, types, ranges

TEST(SettingsValues, NullIsAbsentForOptionalKeysAndFailsForTheRest) {
  // Optional keys treat null as if they were not there. Keys with a fixed default may be missing
  // but never null, so null does not mean that the default should be used. Each message names the
  // type expected, which also pins the type of the key.
  const struct {
    const char* key;
    const char* error;  // nullptr: reads, as absent
  } cases[] = {
      {"default_model", nullptr},
      {"per_task_models", nullptr},
      {"auto_cleanup_days", nullptr},
      {"provider_key_sources", nullptr},
      {"render_cfg", nullptr},
      {"render_cost_per_image", nullptr},
      {"theme", "invalid type: null, expected a string"},
      {"accent_color", "invalid type: null, expected a string"},
      {"comfyui_url", "invalid type: null, expected a string"},
      {"web_search", "invalid type: null, expected a boolean"},
      {"font_size", "invalid type: null, expected f32"},
      {"explore_grid_density", "invalid type: null, expected u8"},
      {"budgets", "invalid type: null, expected struct BudgetCaps"},
      {"workspace_avatars", "invalid type: null, expected a map"},
      {"surface_tours", "invalid type: null, expected a map"},
      {"mcp_servers", "invalid type: null, expected a sequence"},
      {"disabled_plugins", "invalid type: null, expected a sequence"},
      {"workflows", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    std::string doc = with_required("\"" + std::string(c.key) + "\":null");
    EXPECT_EQ(read_error(doc), c.error ? c.error : "OK") << c.key;
    EXPECT_EQ(read_value_error(parsed(doc)), c.error ? c.error : "OK") << c.key;
  }
  // `per_task_models` can hold free JSON, yet null at its top reads as absent and not as a stored
  // null. Nulls deeper inside are kept, as FreeJsonKeepsAnyValue shows.
  Settings s = read_ok(with_required(R"("default_model":null,"per_task_models":null)"));
  EXPECT_FALSE(s.default_model.has_value());
  EXPECT_FALSE(s.per_task_models.has_value());
}

// Integer keys refuse anything written as a float, even `4.0`; the message shows `1e3` as 1000.0.
// Float keys do take whole numbers. Limits come from the width of each key: 255 fits a u8 and 256
// does not, while `render_seed` goes up to the largest u64.
TEST(SettingsValues, NumbersByTheirTypes) {
  const struct {
    const char* member;
    const char* error;
  } cases[] = {
      {R"("explore_grid_density":255)", nullptr},
      {R"("explore_grid_density":256)", "invalid value: integer `256`, expected u8"},
      {R"("explore_grid_density":4.0)", "invalid type: floating point `4.0`, expected u8"},
      {R"("auto_cleanup_days":-1)", "invalid value: integer `-1`, expected u32"},
      {R"("auto_cleanup_days":4294967295)", nullptr},
      {R"("render_width":1024.0)", "invalid type: floating point `1024.0`, expected u32"},
      {R"("render_width":1e3)", "invalid type: floating point `1000.0`, expected u32"},
      {R"("render_seed":18446744073709551615)", nullptr},
      {R"("render_seed":-5)", "invalid value: integer `-5`, expected u64"},
      {R"("render_cost_per_image":"0.04")", R"(invalid type: string "0.04", expected f64)"},
      {R"("font_size":"14")", R"(invalid type: string "14", expected f32)"},
      {R"("web_search":1)", "invalid type: integer `1`, expected a boolean"},
      {R"("theme":5)", "invalid type: integer `5`, expected a string"},
      {R"("mcp_disabled_tools":{"s":"t"})", R"(invalid type: string "t", expected a sequence)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(with_required(c.member)), c.error ? c.error : "OK") << c.member;
  }
  // Written out in full, because `temperature` is already in the required members and adding it
  // through `with_required` would make a duplicate.
  Settings s = read_ok(R"({"auto_route":false,"enable_planning":false,"temperature":1})");
  EXPECT_EQ(s.temperature, 1.0f);
  EXPECT_FALSE(s.auto_route);
}

// A 32-bit float must be written with the shortest text for its own width. Widened to a double
// first, 0.7f would be printed as 0.699999988079071, and a settings file would change just by
// being saved.
TEST(SettingsValues, ThirtyTwoBitFloatsAreWrittenAsRead) {
  Settings s = read_ok(with_required(R"("font_size":13.3,"render_cfg":7.1)"));
  s.temperature = 0.7f;
  std::string text = settings_public_text(s);
  EXPECT_NE(text.find(R"("temperature":0.7,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("font_size":13.3,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("render_cfg":7.1,)"), std::string::npos) << text;
  EXPECT_EQ(read_ok(text), s);
  EXPECT_NE(settings_public_text(read_ok(with_required(R"("font_size":14)"))).find(
                R"("font_size":14.0,)"),
            std::string::npos);
}

// The largest finite f32 is about 3.4028235e38, so 1e39 fits a double but not the field. It is
// refused instead of becoming infinity, which JSON has no way to write. The message shows the
// number with all its digits and not as an exponent.
TEST(SettingsValues, FloatsBeyondTheF32RangeAreRefused) {
  const std::string overflow = "1000000000000000000000000000000000000000.0";
  EXPECT_EQ(read_error(R"({"auto_route":true,"enable_planning":true,"temperature":1e39})"),
            "invalid value: floating point `" + overflow + "`, expected a finite f32");
  EXPECT_EQ(read_error(with_required(R"("font_size":-1e39)")),
            "invalid value: floating point `-" + overflow + "`, expected a finite f32");
  EXPECT_EQ(read_error(with_required(R"("render_cfg":1e39)")),
            "invalid value: floating point `" + overflow + "`, expected a finite f32");
  EXPECT_EQ(read_value_error(parsed(with_required(R"("font_size":1e39)"))),
            "invalid value: floating point `" + overflow + "`, expected a finite f32");
  // Infinity cannot be written in JSON text, so it is put directly into a parsed value. This
  // covers callers that build values in memory and pass them to `settings_from_value`.
  Json infinite = parsed(with_required());
  infinite["temperature"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(read_value_error(infinite),
            "invalid value: floating point `inf`, expected a finite f32");
  // The largest f32 still reads, and what is read writes back readably.
  Settings big = read_ok(with_required(R"("font_size":3.4028235e38)"));
  EXPECT_EQ(read_ok(settings_file_text(big)), big);
}

TEST(SettingsValues, FreeJsonKeepsAnyValue) {
  Settings s = read_ok(with_required(R"("per_task_models":{"b":[1,2.5,"x"],"a":{"z":null}})"));
  ASSERT_TRUE(s.per_task_models.has_value());
  EXPECT_EQ(zorv::json::dump_compact(s.per_task_models->value()),
            R"({"a":{"z":null},"b":[1,2.5,"x"]})");
  Settings other = read_ok(with_required(R"("per_task_models":{"a":{"z":null},"b":[1.0,2.5,"x"]})"));
  // The comparison is stricter than nlohmann's own `==`, for which 1 and 1.0 are equal. The
  // reordered keys are not what makes these records differ, since objects are stored sorted.
  EXPECT_NE(s, other);  // 1 and 1.0 differ
  EXPECT_EQ(read_ok(settings_public_text(s)), s);
}

// ---------------------------------------------------------------------------------------------
// Keys: duplicates, unknown keys, maps

TEST(SettingsKeys, RepeatedRecordKeyFailsEvenWithAnEqualValue) {
  // Equal values do not excuse the repeat. The first document is written out in full so that
  // `auto_route` appears exactly twice.
  EXPECT_EQ(read_error(R"({"auto_route":true,"auto_route":true,"enable_planning":true,"temperature":0.5})"),
            "duplicate field `auto_route`");
  EXPECT_EQ(read_error(with_required(R"("theme":"dark","theme":"dark")")),
            "duplicate field `theme`");
}

// Map keys are data, not fields, so a repeat is allowed and the later entry replaces the earlier
// one completely. The second `o1` has no palette and the result has an empty one: the entries are
// not merged.
TEST(SettingsKeys, RepeatedMapKeyKeepsTheLastValue) {
  Settings s = read_ok(with_required(
      R"("workspace_avatars":{"o1":{"shape":"round","palette":"dither-ink"},"o1":{"shape":"sun"}},)"
      R"("surface_tours":{"board":{"step":1},"board":{"step":2}},)"
      R"("mcp_disabled_tools":{"s":["a"],"s":["b"]})"));
  ASSERT_EQ(s.workspace_avatars.size(), 1u);
  EXPECT_EQ(s.workspace_avatars.at("o1"), (WorkspaceAvatar{"sun", ""}));
  EXPECT_EQ(s.surface_tours.at("board").step, 2u);
  EXPECT_EQ(s.mcp_disabled_tools.at("s"), std::vector<std::string>{"b"});
}

// Names match by exact case, so `Zorv_server_url` is an unknown key and not a repeat of the real
// one. Unknown members are skipped with all they contain and are gone after the next save.
TEST(SettingsKeys, UnknownKeysAreSkippedAndDropped) {
  Settings s = read_ok(with_required(
      R"("Zorv_server_url":"https://x","extra":{"deep":[1,{"a":null}]},"zorv_server_url":"https://z")"));
  EXPECT_EQ(s.zorv_server_url, "https://z");
  std::string out = settings_file_text(s);
  EXPECT_EQ(out.find("Zorv_server_url"), std::string::npos);
  EXPECT_EQ(out.find("extra"), std::string::npos);
}

// Covers maps of records as well as the order of top-level keys, so comparing two records can tell
// whether anything really changed.
TEST(SettingsKeys, MapEntryOrderDoesNotMatter) {
  Settings a = read_ok(with_required(
      R"("workspace_powers":{"w1":{},"w2":{"disabled_plugins":["p"]}},"surface_tours":{"home":{},"chat":{}})"));
  Settings b = read_ok(with_required(
      R"("surface_tours":{"chat":{},"home":{}},"workspace_powers":{"w2":{"disabled_plugins":["p"]},"w1":{}})"));
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------------------------------------
// Sources and the outer step

// A record with every kind of value filled in.
constexpr std::string_view kRich = R"({
  "default_model": "m/x", "auto_route": false, "enable_planning": true, "export_directory": "/tmp/é",
  "temperature": 0.7, "notify_question": true, "user_name": "Ana", "user_id": "u-1",
  "workspace_avatars": {"o1": {"shape": "round", "palette": "dither-ink"}},
  "mcp_servers": [{"id": "fs", "name": "F", "url": "http://127.0.0.1:9", "enabled": true,
                   "transport": {"type": "stdio", "command": "node", "args": ["a"], "env": [{"key": "K"}]}}],
  "mcp_disabled_tools": {"fs": ["rm"]},
  "installed_skills": [{"id": "s", "version": "1", "enabled": true, "installed_at": "t"}],
  "custom_skills": [{"id": "custom.a", "name": "A", "systemPrompt": "p", "created_at": "c"}],
  "disabled_plugins": ["p1"], "consented_plugins": ["p2"],
  "workspace_powers": {"o1": {"disabled_plugins": ["p3"]}},
  "per_task_models": {"chat": "m"}, "auto_cleanup_days": 7,
  "provider_base_urls": {"openai": "http://127.0.0.1:1"},
  "provider_key_sources": {"personal": {"openai": "local"}},
  "subscription_providers": {"p": {"x": true}}, "subscription_models": {"m": {"y": false}},
  "byok_providers": {"openai": true}, "workflows": [{"name": "Portrait", "path": "/w.json"}],
  "render_cost_per_image": 0.04, "render_seed": 18446744073709551615, "render_width": 1024,
  "render_cfg": 7.5, "explore_grid_density": 6,
  "budgets": {"workspace_usd_30d": 10, "project_usd_30d": 2.5},
  "surface_tours": {"tip:board-marquee": {"status": "done", "step": 0, "version": 1,
                                          "first_seen_at": "2024-01-02T03:04:05.006Z"}}
})";

// The same document goes in as text, as bytes and as a parsed value. Among its values are a
// non-ASCII path and the largest u64, which would lose digits if it passed through a double. The
// whole number 10 given as a budget must become 10.0 by each route.
TEST(SettingsSources, TextBytesAndValueReadTheSameRecord) {
  Settings from_text = read_ok(kRich);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(kRich.data()),
                                      kRich.size());
  auto from_bytes = settings_from_bytes(bytes);
  auto from_value = settings_from_value(parsed(kRich));
  ASSERT_TRUE(from_bytes.has_value());
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(*from_bytes, from_text);
  EXPECT_EQ(*from_value, from_text);
  EXPECT_EQ(from_text.budgets, (BudgetCaps{10.0, 2.5}));
  EXPECT_EQ(from_text.render_seed, 18446744073709551615u);

  // Forty characters end right after the key `"auto_route"`, before its colon, so the JSON breaks
  // in the middle of a member. Text and bytes must then report equal errors.
  std::string broken = std::string(kRich.substr(0, 40));
  std::span<const std::uint8_t> broken_bytes(reinterpret_cast<const std::uint8_t*>(broken.data()),
                                             broken.size());
  EXPECT_EQ(settings_from_text(broken).error(), settings_from_bytes(broken_bytes).error());
}

// Holds for the public writers too, because this document has no tokens to drop. The last check
// shows that saving is stable: reading a saved file and saving it again gives the same bytes.
TEST(SettingsSources, EveryWriterRoundTrips) {
  Settings s = read_ok(kRich);
  EXPECT_EQ(read_ok(settings_file_text(s)), s);
  EXPECT_EQ(read_ok(settings_public_text(s)), s);
  EXPECT_EQ(settings_from_value(settings_public_value(s)).value(), s);
  EXPECT_EQ(settings_file_text(read_ok(settings_file_text(s))), settings_file_text(s));
}

// Covers what surrounds the record. A value that is neither object nor array is refused by its
// type, and blank text counts as no value at all. White space after the record is fine, but
// anything else there fails even though the record itself was complete.
TEST(SettingsSources, OuterStep) {
  const struct {
    const char* doc;
    const char* error;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected struct Settings"},
      {"null", "invalid type: null, expected struct Settings"},
      {R"("x")", R"(invalid type: string "x", expected struct Settings)"},
      {"", "EOF while parsing a value"},
      {"  \n ", "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.error) << c.doc;
  EXPECT_EQ(read_error(with_required() + " \n\t"), "OK");
  EXPECT_EQ(read_error(with_required() + " x"), "trailing characters");
  EXPECT_EQ(read_error("[null,true,true,null,0.5] 1"), "trailing characters");
}

// The column is that of the last character read: two blanks, twelve characters of key, a colon and
// a blank put `null` in columns 17 to 20. A parsed value has no source text, so its message ends
// without a position.
TEST(SettingsSources, TextErrorsCarryAPositionValueErrorsDoNot) {
  auto from_text = settings_from_text("{\n  \"auto_route\": null\n}");
  ASSERT_FALSE(from_text.has_value());
  EXPECT_EQ(from_text.error().message(),
            "invalid type: null, expected a boolean at line 2 column 20");
  auto from_value = settings_from_value(Json{{"auto_route", nullptr}});
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().message(), "invalid type: null, expected a boolean");
}

// An error deep inside a list or map is passed up unchanged, and no partly read settings are
// returned. The last row repeats a field of a record held in a map, which fails, although
// repeating the map's own key would not.
TEST(SettingsSources, FailureInsideAHeldRecordFailsTheWholeRead) {
  const struct {
    const char* member;
    const char* error;
  } cases[] = {
      {R"("mcp_servers":[{"id":"a","name":"A","url":"u"}])", "missing field `enabled`"},
      {R"("surface_tours":{"board":{"step":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"("budgets":{"workspace_usd_30d":true})", "invalid type: boolean `true`, expected f64"},
      {R"("workflows":[{"name":"n"}])", "missing field `path`"},
      {R"("workspace_powers":{"w":{"mcp_servers":[],"mcp_servers":[]}})",
       "duplicate field `mcp_servers`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(with_required(c.member)), c.error) << c.member;
    if (std::string_view(c.error).starts_with("duplicate")) continue;  // a value has no repeats
    EXPECT_EQ(read_value_error(parsed(with_required(c.member))), c.error) << c.member;
  }
}

}  // namespace
}  // namespace zorv::types
