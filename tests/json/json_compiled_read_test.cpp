// The compiled reader against the strict one: on every document it takes, the same record; on
// every other one the strict reader's own result or error (read_text_over_compiled falls back).
// Tables of documents at the edges of what it takes, then random registries and their damaged
// copies.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/json_compiled_read.hpp"
#include "types/registry.hpp"

namespace zorv::json_test {

struct Leaf {
  std::string name;
  std::optional<std::string> tag;
  bool operator==(const Leaf&) const = default;
};

// One field of each kind the compiled reader reads, with each missing-key policy, and two it
// leaves to the strict reader (a float and a field read by its own function).
struct Mixed {
  std::string id;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  bool on = false;
  std::uint8_t small = 0;
  std::int64_t offset = 0;
  std::uint32_t count = 0;
  std::vector<Leaf> leaves;
  std::optional<Leaf> main;
  std::string kind;
  std::optional<double> weight;
  std::string checked;
  // Member initialisers differ from the reading defaults: a reader must not keep them.
  Mixed() : count(7), kind("preset") {}
  bool operator==(const Mixed&) const = default;
};

void read_checked(json::Reader& r, std::string& out) {
  r.read_string(out);
  if (out == "bad") r.fail_here("not a checked value");
}

}  // namespace zorv::json_test

template <> struct zorv::json::Describe<zorv::json_test::Leaf> {
  using T = zorv::json_test::Leaf;
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields =
      field_table(field("name", &T::name), field("tag", &T::tag, Default()));
};

template <> struct zorv::json::Describe<zorv::json_test::Mixed> {
  using T = zorv::json_test::Mixed;
  static constexpr std::string_view name = "Mixed";
  static constexpr auto fields = field_table(
      field("id", &T::id), field("note", &T::note, OmitWhenAbsent()),
      field("tags", &T::tags, KeyDefault()), field("on", &T::on, Default(true)),
      field("small", &T::small, Default()), field("offset", &T::offset, Default()),
      field("count", &T::count, TailDefault(3u)), field("leaves", &T::leaves, Default()),
      field("main", &T::main),
      field("kind", &T::kind, Default([] { return std::string("plain"); })),
      field("weight", &T::weight, Default()),
      field("checked", &T::checked, Default(), ReadWith(&zorv::json_test::read_checked)));
};

namespace zorv::json_test {
namespace {

// Both readers on `text`: the same record or the same error. `taken` tells whether the compiled
// reader is expected to take the document itself.
template <class T> void same_as_strict(const std::string& text, std::optional<bool> taken = {}) {
  SCOPED_TRACE(text);
  const auto strict = json::from_text<T>(text);
  T over;
  const std::optional<json::JsonError> err = json::read_text_over_compiled(text, over);
  if (strict) {
    ASSERT_FALSE(err) << err->message();
    EXPECT_TRUE(over == *strict);
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, strict.error());
  }
  if (taken) {
    T fresh;
    EXPECT_EQ(json::read_text_compiled(text, fresh), *taken);
  }
}

TEST(CompiledRead, TakesPlainDocumentsAsTheStrictReaderReadsThem) {
  const std::vector<std::string> taken = {
      R"({"id":"a","count":1})",
      R"({"id":"a","count":1,"main":null})",
      // Every field, written as the writers write them, and in another order.
      R"({"id":"x","note":"n","tags":["a","b"],"on":false,"small":255,)"
      R"("offset":-9223372036854775808,)"
      R"("count":4294967295,"leaves":[{"name":"l","tag":null},{"name":"m","tag":"t"}],)"
      R"("main":{"name":"q"},"kind":"k"})",
      R"({"kind":"k","main":{"tag":"t","name":"q"},"count":0,"id":"x",)"
      R"("offset":9223372036854775807})",
      "{\n  \"id\": \"a\",\n  \"tags\": [\n    \"t\"\n  ],\n  \"count\": 2,\n  \"main\": null\n}\n",
      " \t\r\n{\"id\" : \"a\" , \"count\" :1 ,\"main\":null}  \n",
      // Escapes and UTF-8.
      R"({"id":"a\"b\\c\/d\b\f\n\r\t","count":1,"main":null})",
      R"({"id":"\u00e9\u20ac\ud83d\ude00 caf\u00E9","count":1,"main":null})",
      "{\"id\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\",\"count\":1,\"main\":null}",
      R"({"id":"","tags":[],"leaves":[],"count":0,"main":null})",
      // A key with an escape is decoded before it is looked up.
      R"({"i\u0064":"a","count":1,"main":null})",
  };
  for (const std::string& text : taken) same_as_strict<Mixed>(text, true);
}

TEST(CompiledRead, LeavesEverythingElseToTheStrictReader) {
  const std::vector<std::string> given_up = {
      // Valid, but outside what the compiled reader takes.
      R"({"id":"a","count":1,"main":null,"unknown":{"deep":[1,2,3]}})",
      R"({"id":"a","count":1,"main":null,"weight":1.5})",
      R"({"id":"a","count":1,"main":null,"checked":"fine"})",
      R"(["a",null,[],true,1,2,3])",
      R"({"id":"a","count":1,"main":["q",null]})",
      // Errors, each with the strict reader's text and position.
      R"({"id":"a","count":1,"main":null,"checked":"bad"})",
      R"({"id":"a","id":"b","count":1,"main":null})",
      R"({"count":1,"main":null})",
      R"({"id":"a","main":null})",
      R"({"id":"a","count":-1,"main":null})",
      R"({"id":"a","count":01,"main":null})",
      R"({"id":"a","count":1.0,"main":null})",
      R"({"id":"a","count":1e2,"main":null})",
      R"({"id":"a","count":4294967296,"main":null})",
      R"({"id":"a","count":18446744073709551616,"main":null})",
      R"({"id":"a","offset":-0,"count":1,"main":null})",
      R"({"id":"a","offset":-9223372036854775809,"count":1,"main":null})",
      R"({"id":"a","small":256,"count":1,"main":null})",
      R"({"id":"a","count":1,"main":nul})",
      R"({"id":"a","on":tru,"count":1,"main":null})",
      R"({"id":"a","count":1,"main":null,})",
      R"({"id":"a","tags":["x",],"count":1,"main":null})",
      R"({"id":"a","count":1,"main":null}x)",
      R"({"id":"a","count":1,"main":null})" "\n{}",
      "\xEF\xBB\xBF{\"id\":\"a\",\"count\":1,\"main\":null}",
      R"({"id":"a\u","count":1,"main":null})",
      R"({"id":"a\ud800","count":1,"main":null})",
      R"({"id":"a\udc00","count":1,"main":null})",
      R"({"id":"a\ud800\u0041","count":1,"main":null})",
      R"({"id":"a\x","count":1,"main":null})",
      "{\"id\":\"a\x01\",\"count\":1,\"main\":null}",
      "{\"id\":\"a\xC3\",\"count\":1,\"main\":null}",
      "{\"id\":\"a\xED\xA0\x80\",\"count\":1,\"main\":null}",
      "{\"id\":\"a\xF5\x80\x80\x80\",\"count\":1,\"main\":null}",
      R"({"id":"a","count":1,"main":null)",
      R"({"id":"a","count":1,"main":{"name":"q","name":"r"}})",
      R"({"id":null,"count":1,"main":null})",
      R"({"id":1,"count":1,"main":null})",
      "",
      "   ",
      "null",
  };
  for (const std::string& text : given_up) same_as_strict<Mixed>(text, false);
}

TEST(CompiledRead, ReadingOverAnEarlierRecordLeavesNothingOfIt) {
  Mixed stale;
  const std::string full =
      R"({"id":"x","note":"n","tags":["a","b"],"on":false,"small":5,"offset":-1,"count":4,)"
      R"("leaves":[{"name":"l","tag":"t"}],"main":{"name":"q","tag":"u"},"kind":"k"})";
  ASSERT_FALSE(json::read_text_over_compiled(full, stale));
  const std::string sparse = R"({"id":"y","count":1,"main":null})";
  ASSERT_FALSE(json::read_text_over_compiled(sparse, stale));
  EXPECT_TRUE(stale == *json::from_text<Mixed>(sparse));
  // A document given up half way is read again whole by the strict reader.
  ASSERT_FALSE(json::read_text_over_compiled(full, stale));
  const std::string late = R"({"id":"z","count":2,"main":null,"weight":2.5})";
  ASSERT_FALSE(json::read_text_over_compiled(late, stale));
  EXPECT_TRUE(stale == *json::from_text<Mixed>(late));
}

// ---- random registries ----

std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "a", "Campaign", " ", "0", "-", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\xC3\xA9",
      "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xFF", "\xED\xA0\x80", "\x7f", "{", "]", ":"};
  std::uniform_int_distribution<int> len(0, 6);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string s;
  for (int n = len(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

std::optional<std::string> maybe_text(std::mt19937& rng) {
  if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) return std::nullopt;
  return random_text(rng);
}

types::Registry random_registry(std::mt19937& rng) {
  std::uniform_int_distribution<int> few(0, 4);
  types::Registry r;
  r.version = std::uniform_int_distribution<std::uint32_t>(0, 5)(rng);
  for (int i = few(rng); i > 0; --i) {
    types::Project p;
    p.linear_issue_id = maybe_text(rng);
    p.id = random_text(rng);
    p.title = random_text(rng);
    p.client_id = maybe_text(rng);
    for (int k = few(rng); k > 0; --k) p.talent_ids.push_back(random_text(rng));
    p.needs_default_rename = few(rng) == 0;
    p.cover = maybe_text(rng);
    p.status = random_text(rng);
    p.created_at = random_text(rng);
    p.updated_at = random_text(rng);
    p.org_id = maybe_text(rng);
    r.projects.push_back(std::move(p));
  }
  for (int i = few(rng); i > 0; --i) {
    types::Client c;
    c.id = random_text(rng);
    c.name = random_text(rng);
    for (int k = few(rng); k > 0; --k) c.project_ids.push_back(random_text(rng));
    c.picture = maybe_text(rng);
    c.instagram = maybe_text(rng);
    r.clients.push_back(std::move(c));
  }
  for (int i = few(rng); i > 0; --i) {
    types::Org o;
    o.id = random_text(rng);
    o.name = random_text(rng);
    if (few(rng) == 0) o.avatar = types::WorkspaceAvatar{random_text(rng), random_text(rng)};
    r.orgs.push_back(std::move(o));
  }
  for (int i = few(rng); i > 0; --i) {
    types::Talent t;
    t.id = random_text(rng);
    t.talent_types = {random_text(rng)};
    if (few(rng) == 0) t.availability.push_back({random_text(rng), random_text(rng), "x"});
    if (few(rng) == 0) t.holds.push_back({random_text(rng), "a", "b", random_text(rng)});
    t.rate_note = maybe_text(rng);
    r.talents.push_back(std::move(t));
  }
  return r;
}

// A damaged copy: a byte dropped, doubled or replaced, or a piece of the text repeated.
std::string damaged(std::string text, std::mt19937& rng) {
  if (text.empty()) return text;
  std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
  static const std::string bytes = "{}[],:\" \\nul0-1e.\xC3\x80";
  const std::size_t i = at(rng);
  switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
    case 0: text.erase(i, 1); break;
    case 1: text.insert(i, 1, text[i]); break;
    case 2:
      text[i] = bytes[std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng)];
      break;
    default: text.insert(i, text.substr(at(rng) % text.size(), 12)); break;
  }
  return text;
}

TEST(CompiledRead, RandomRegistriesAndTheirDamagedCopiesReadAsTheStrictReaderReadsThem) {
  std::mt19937 rng(96);
  int taken = 0;
  for (int round = 0; round < 400; ++round) {
    const types::Registry r = random_registry(rng);
    for (const std::string& text : {json::to_pretty(r), json::to_compact(r)}) {
      types::Registry fresh;
      if (json::read_text_compiled(text, fresh)) {
        ++taken;
        EXPECT_TRUE(fresh == *json::from_text<types::Registry>(text)) << text;
      }
      same_as_strict<types::Registry>(text);
      for (int d = 0; d < 5; ++d) same_as_strict<types::Registry>(damaged(text, rng));
    }
  }
  // The writers' documents are what the compiled reader is for (text with invalid UTF-8 is
  // written with U+FFFD, so it too is taken).
  EXPECT_EQ(taken, 800);
}

}  // namespace
}  // namespace zorv::json_test
