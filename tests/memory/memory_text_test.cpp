/*
 * Checks the text helpers that turn memory text into kinds, signals, token sets, bodies with
 * markers, shortened strings and fact texts. Table rows run in a loop under a trace, so a failing
 * row can be told apart. Expected tokens and kinds for non-ASCII text come from a Python script
 * fed the same strings, because full lower-casing is easy to get wrong by hand. The last test
 * swaps the registry that decides whether an id is a talent or a client.
 */
#include "memory/memory_text.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/neighbour_services_fake.hpp"
#include "support/python_oracle.hpp"

namespace zorv::memory {
namespace {

using Json = nlohmann::json;

// An ordered set is the type of the expected values, and it prints in a fixed order when a
// comparison fails.
std::set<std::string> sorted(const std::unordered_set<std::string>& tokens) {
  return {tokens.begin(), tokens.end()};
}

// Runs of characters that are neither letters nor digits collapse to one underscore, and
// underscores at the ends go: in "Do's & Don'ts" the three characters of " & " give a single one.
// Input with nothing left is nullopt, not an empty kind.
TEST(MemoryText, NormalizeKind) {
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {" Brand Note! ", "brand_note"},
      {"Do's & Don'ts", "do_s_don_ts"},
      {"---", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"___", std::nullopt},
      {"!!", std::nullopt},
      {"Ünïcode Kind", "ünïcode_kind"},
      {std::string(60, 'a'), std::string(40, 'a')},
      // The cut keeps 40 characters ending in "_", which then goes: 39 letters remain.
      {std::string(39, 'b') + "-x", std::string(39, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_kind(c.in), c.out);
  }
}

// The rows fit a base per kind plus a length bonus that stops at 0.2: notes gains 0.05 at 10
// bytes, and mystery at 500 bytes is the 0.3 of an unlisted kind plus 0.2. Lookup is
// case-sensitive, so "Identity" drops to 0.3, and the sum is not held to 1: identity reaches 1.19.
TEST(MemoryText, SignalOfKindAndLength) {
  const struct {
    std::string_view kind;
    std::size_t bytes;
    float signal;
  } cases[] = {
      {"identity", 0, 0.99F},        {"identity", 400, 0.99F + 0.2F}, {"Identity", 0, 0.3F},
      {"lighting", 40, 1.0F},        {"tone", 20, 0.6F},              {"mystery", 500, 0.5F},
      {"audience", 0, 0.3F},         {"", 0, 0.3F},                   {"do", 0, 0.95F},
      {"client_fit", 0, 0.95F},      {"brand_note", 0, 0.9F},         {"measurements", 0, 0.85F},
      {"composition", 0, 0.7F},      {"expression", 0, 0.6F},         {"preference", 0, 0.55F},
      {"material", 0, 0.5F},         {"notes", 10, 0.4F + 0.05F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.bytes));
    EXPECT_FLOAT_EQ(signal_of(c.kind, c.bytes), c.signal);
  }
}

// A token needs more than three bytes and must not be a stop word: "key" and "at" are too short,
// "please" is a stop word. Underscore, hyphen and slash all split words.
TEST(MemoryText, SigTokens) {
  const struct {
    std::string in;
    std::set<std::string> tokens;
  } cases[] = {
      {"Warm, soft key-light at 3200K please", {"warm", "soft", "light", "3200k"}},
      // Stop words go, longer words that begin with them stay.
      {"make shot image render look makeup looks", {"makeup", "looks"}},
      // Bytes, not characters: "über" has five.
      {"über abc Über", {"über"}},
      {"snake_case_words and/or", {"snake", "case", "words"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sorted(sig_tokens(c.in)), c.tokens);
  }
}

// Python's own lower-casing (whole texts, with the final sigma rule) and character classes as
// the oracle of the tokens, and its per-character lower-casing for the kinds.
constexpr const char* kTextOracle = R"(
import json, sys
STOP = {"with", "this", "that", "from", "have", "will", "your", "them", "then", "than", "they",
        "when", "what", "were", "been", "into", "onto", "over", "some", "more", "like", "just",
        "very", "should", "would", "could", "please", "make", "shot", "image", "render", "look"}
def pieces(t):
    out, cur = [], ""
    for ch in t:
        if ch.isalnum():
            cur += ch
        else:
            out.append(cur)
            cur = ""
    out.append(cur)
    return out
def tokens(t):
    return sorted({p for p in pieces(t.lower()) if len(p.encode()) > 3 and p not in STOP})
def kind(t):
    out = ""
    for ch in t.strip():
        if ch.isalnum():
            out += ch.lower()
        elif out and not out.endswith("_"):
            out += "_"
    out = out.strip("_")[:40].rstrip("_")
    return out or None
print(json.dumps([{"tokens": tokens(t), "kind": kind(t)} for t in json.load(sys.stdin)]))
)";

// The order of steps matters in the script. Tokens are lower-cased as a whole text before
// splitting, so the combining dot from "İ" breaks a word; for kinds each character is tested
// before it is lowered, so the dot stays in. A closing sigma is "ς" in a token but "σ" in a kind.
TEST(MemoryText, LowerCasingMatchesPython) {
  const std::vector<std::string> texts = {
      "STRASSE Straße GROẞE Fußball",          // sharp s: lower "ß" stays, capital "ẞ" becomes it
      "İSTANBUL İzmir DİYARBAKIR",             // dotted capital I: "i" and a combining dot
      "ΟΔΥΣΣΕΥΣ ΚΑΛΟΣ ΣΟΦΟΣ-ΑΣ",               // final sigma at the end of each word
      "Ⅻ ½ ٣٤٥٦ ΣΑΣ_ΣΑΣ Ǆemal",
      "  Çelik Öğretmen: ÇİÇEK  ",
  };
  const Json expected = Json::parse(test::python_oracle(kTextOracle, Json(texts).dump()));
  // Stops here on a short answer, because the loop below indexes `expected` by the position of
  // each text.
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const auto want = expected[i]["tokens"].get<std::vector<std::string>>();
    EXPECT_EQ(sorted(sig_tokens(texts[i])), std::set<std::string>(want.begin(), want.end()));
    const std::optional<std::string> kind = normalize_kind(texts[i]);
    if (expected[i]["kind"].is_null()) {
      EXPECT_EQ(kind, std::nullopt);
    } else {
      EXPECT_EQ(kind, expected[i]["kind"].get<std::string>());
    }
  }
}

// Only groups at the end of the text count, and they come back in reading order. Both functions
// run on each input because they must agree on where the body ends: "(a) keep (b)" keeps "(a)" and
// gives up only "(b)".
TEST(MemoryText, MarkersAndBodies) {
  const struct {
    std::string in;
    std::string body;
    std::vector<std::string> markers;
  } cases[] = {
      {"soft light (from chat) (2025-03-14)", "soft light", {"(from chat)", "(2025-03-14)"}},
      {"soft light (from chat)(merged)  ", "soft light", {"(from chat)", "(merged)"}},
      // A nested group is cut at its innermost "(".
      {"a (b (c))", "a (b", {"(c))"}},
      // Nothing before a group: no body, and the group is no marker.
      {"(only a marker)", "", {}},
      {"(a) keep (b)", "(a) keep", {"(b)"}},
      {"text ) more", "text ) more", {}},
      {"a (b", "a (b", {}},
      {"no groups \t", "no groups", {}},
      {"  leading kept (x)", "  leading kept", {"(x)"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(body_without_markers(c.in), c.body);
    EXPECT_EQ(provenance_markers(c.in), c.markers);
  }
}

// Combines marker removal, lower-casing and collapsing of white space, where the em space U+2003
// counts like a tab or a newline.
TEST(MemoryText, NormalizeBody) {
  EXPECT_EQ(normalize_body("  Soft   TOP light (merged) "), "soft top light");
  EXPECT_EQ(normalize_body("Warm\u2003\tKEY\nlight"), "warm key light");
  EXPECT_EQ(normalize_body("ÉCLAIRAGE doux (x) (y)"), "éclairage doux");
  EXPECT_EQ(normalize_body("(only)"), "");
}

// The limit is 140 characters, not bytes: `u140` is 280 bytes long and passes unchanged. The
// ellipsis is added on top of the kept 140, and trimming happens only on a cut, so "short  " keeps
// its spaces.
TEST(MemoryText, TruncateChars) {
  const std::string ell = "\xE2\x80\xA6";
  const std::string e140(140, 'e');
  const std::string u140 = [] {
    std::string s;
    for (int i = 0; i < 140; ++i) s += "\xC3\xA9";  // "é", two bytes
    return s;
  }();
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {e140, e140},
      {e140 + "f", e140 + ell},
      {u140, u140},
      {u140 + "x", u140 + ell},
      // The cut part loses its trailing white space before the "…".
      {std::string(137, 'a') + "   bcd", std::string(137, 'a') + ell},
      {"short  ", "short  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(truncate_chars(c.in), c.out);
  }
}

// A string value is given bare, without quotes; other values become compact JSON. Object keys come
// out sorted because nlohmann::json stores objects in an ordered map, hence "a" before "z".
TEST(MemoryText, FactText) {
  const struct {
    Json value;
    std::string text;
  } cases[] = {
      {"x", "x"},
      {3, "3"},
      {2.5, "2.5"},
      {true, "true"},
      {nullptr, "null"},
      {Json::parse(R"([1, "a", {"b": [true, null]}])"), R"([1,"a",{"b":[true,null]}])"},
      {Json::parse(R"({"z": 1, "a": "é"})"), R"({"a":"é","z":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    types::ProfileFact fact = types::ProfileFact::create("k", c.value, "team", false, "t");
    EXPECT_EQ(fact_text(fact), c.text);
  }
}

// An id found among the talents is a talent even when a client shares it. Everything else falls
// back to client, including "T1", since ids are compared with their case.
TEST(MemoryText, EntityKindOfGoesByTheTalentList) {
  types::Registry registry;
  registry.clients.push_back(types::Client{.id = "both"});
  registry.clients.push_back(types::Client{.id = "c1"});
  registry.talents.push_back(types::Talent{.id = "both"});
  registry.talents.push_back(types::Talent{.id = "t1"});
  {
    // Installed for this block only; the lookup after the closing brace runs without it.
    test::ScopedNeighbourServices services(workspace::NeighbourServices{
        .load_registry = [&]() -> workspace::Fallible<types::Registry> { return registry; }});
    EXPECT_EQ(entity_kind_of("t1"), EntityKind::Talent);
    EXPECT_EQ(entity_kind_of("both"), EntityKind::Talent);
    EXPECT_EQ(entity_kind_of("c1"), EntityKind::Client);
    EXPECT_EQ(entity_kind_of("T1"), EntityKind::Client);
    EXPECT_EQ(entity_kind_of("nobody"), EntityKind::Client);
  }
  // No registry (nothing installed, or a failing read): client.
  EXPECT_EQ(entity_kind_of("t1"), EntityKind::Client);
  test::ScopedNeighbourServices failing(workspace::NeighbourServices{
      .load_registry = []() -> workspace::Fallible<types::Registry> {
        return std::unexpected(AppError::io(IoKind::InvalidData, "registry unreadable"));
      }});
  EXPECT_EQ(entity_kind_of("t1"), EntityKind::Client);
}

}  // namespace
}  // namespace zorv::memory
