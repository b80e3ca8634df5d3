/*
 * Checks how the registry and the records it holds (orgs, projects, clients, talents, calendar
 * rows) are read from JSON and written back, and how project status and monograms are worked out.
 * Inputs are short JSON texts; the `round` helper reads and rewrites them, and `error_of` gives
 * the failure text. A tagged wrapper sends the same registry through buffered content, to show
 * that the reading rules stay the same there. Expected texts fix the key order, so reordering a
 * field table or changing a default breaks them.
 */
#include "types/registry.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

// The shape in which the sync journal carries a registry: a record tagged by "kind" whose other
// entries are buffered before they are read.
namespace registry_test {
struct RegistryEntry {
  zorv::types::Registry registry;
};
struct TaggedRegistry {
  zorv::types::Registry registry;
};
}  // namespace registry_test

// Describes the buffered remainder of the tagged object, once `kind` has been taken out. The one
// entry left is `registry`, so a table with that single field is enough to read it.
template <> struct zorv::json::Describe<registry_test::RegistryEntry> {
  static constexpr std::string_view name = "RegistryEntry";
  static constexpr auto fields = ::zorv::json::field_table(field("registry", &registry_test::RegistryEntry::registry));
};

// Written by hand because the tag is not a field of the struct. Reading takes two steps: find the
// tag while holding back the other entries, then read those entries as a `RegistryEntry`.
template <> struct zorv::json::Describe<registry_test::TaggedRegistry> {
  static void read_json(Reader& r, registry_test::TaggedRegistry& out) {
    // The position in this list is what `t.variant` is compared with, so `Registry` has to stay
    // first. A document of kind `Chat` gives 1, is a known tag, and still fails at the next check.
    static constexpr std::string_view kinds[] = {"Registry", "Chat"};
    Tagged t = read_tagged(r, "kind", kinds, "internally tagged enum StampCommitTarget");
    if (t.variant != 0) fail("not a registry");
    registry_test::RegistryEntry entry;
    read_buffered(t.content, entry);
    // The registry is moved into `out` only after the whole entry has been read, so a failure
    // inside the buffered content leaves `out.registry` as it was.
    out.registry = std::move(entry.registry);
  }
  // Puts the tag at the same level as `registry`, which is the shape `read_json` expects. The two
  // must be changed together or the round trip in SameRulesInsideBufferedContent fails.
  static void write_json(Writer& w, const registry_test::TaggedRegistry& v) {
    w.begin_object();
    w.key("kind");
    w.write_string("Registry");
    w.key("registry");
    ::zorv::json::write(w, v.registry);
    w.end_object();
  }
};

namespace zorv::types {
namespace {

using Json = nlohmann::json;

// Reads `text` as a T and writes it compactly, so a test can compare the full key order and the
// filled-in defaults as one string. A failed read throws, which ends the calling test as a
// failure.
template <class T> std::string round(std::string_view text) {
  return zorv::json::to_compact(zorv::json::from_text_or_throw<T>(text));
}
// A successful read gives `<read>`, which matches no expected error prefix, so a document that
// should have failed shows up in the test output instead of passing.
template <class T> std::string error_of(std::string_view text) {
  auto r = zorv::json::from_text<T>(text);
  return r ? std::string("<read>") : r.error().text;
}

// The input names `version` first, yet the output starts with `projects`: writing follows the
// record's own order, not the order of the document. The two lists that may be missing are still
// written, as empty arrays.
TEST(RegistryDocument, MinimalDocumentGainsEmptyListsInOrder) {
  EXPECT_EQ(round<Registry>(R"({"version":1,"clients":[],"projects":[]})"),
            R"({"projects":[],"clients":[],"version":1,"orgs":[],"talents":[]})");
  // The array form with the three required values is the same registry.
  EXPECT_EQ(zorv::json::from_text_or_throw<Registry>("[[],[],1]"), Registry{});
  // The array comparison above holds only while a fresh registry has version 1, since the array
  // gives 1 as its third value.
  EXPECT_EQ(Registry{}.version, 1u);
}

// `projects`, `clients` and `version` are required; `orgs` and `talents` may be absent but not
// null. The array form needs at least three elements and takes at most five, so two give a length
// error and a sixth is left over as trailing characters.
TEST(RegistryDocument, ReadingFailures) {
  struct Case {
    const char* text;
    const char* error;  // start of the reader's text
  } cases[] = {
      {R"({"projects":[],"clients":[]})", "missing field `version`"},
      {R"({"projects":[],"version":1})", "missing field `clients`"},
      {R"({"projects":[],"clients":[],"version":-1})", "invalid value: integer `-1`"},
      {R"({"projects":[],"clients":[],"version":1.5})", "invalid type: floating point `1.5`"},
      {R"({"projects":[],"clients":[],"version":4294967296})", "invalid value: integer `4294967296`"},
      {R"({"projects":[],"clients":[],"version":1,"orgs":null})", "invalid type: null"},
      {R"({"projects":[],"clients":[],"version":1,"talents":null})", "invalid type: null"},
      {R"({"projects":[],"clients":[{"id":"c"}],"version":1})", "missing field `name`"},
      {"[[],[]]", "invalid length 2"},
      {"[[],[],1,[],[],[]]", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the start is compared, because the reader may follow it with what it expected instead.
    EXPECT_TRUE(error_of<Registry>(c.text).starts_with(c.error)) << error_of<Registry>(c.text);
  }
  // These two reads mark the ends of the accepted range, 0 and 4294967295. The table above holds
  // the values just outside it, -1 and 4294967296.
  EXPECT_EQ(zorv::json::from_text_or_throw<Registry>(R"({"projects":[],"clients":[],"version":0})").version,
            0u);
  EXPECT_EQ(zorv::json::from_text_or_throw<Registry>(
                R"({"projects":[],"clients":[],"version":4294967295})").version,
            4294967295u);
}

// The text must end with the closing brace, so code that wants a final newline in a file has to
// add it. Reading the same bytes back must give an equal registry.
TEST(RegistryDocument, ReadsFromBytesAndPrettyTextHasNoFinalNewline) {
  Registry r;
  r.orgs.push_back(Org{"o1", "Studio", "2026-01-01T00:00:00+00:00", std::nullopt});
  const std::string pretty = zorv::json::to_pretty(r);
  EXPECT_EQ(pretty.back(), '}');
  // Pins the indent at two spaces per level by looking at three nested levels: the key, the array
  // element and the element's first member.
  EXPECT_NE(pretty.find("\n  \"orgs\": [\n    {\n      \"id\": \"o1\""), std::string::npos) << pretty;
  auto back = zorv::json::from_bytes<Registry>(
      std::span(reinterpret_cast<const std::uint8_t*>(pretty.data()), pretty.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(RegistryDocument, SameRulesInsideBufferedContent) {
  Registry r;
  r.orgs.push_back(Org{"o1", "Studio", "c", WorkspaceAvatar{"sun", "dither-teal"}});
  // The hold is given in array form with two of its four values, so the missing `to` and `state`
  // become empty strings before the registry is written. Having an org with an avatar and a talent
  // with a hold sends nested records through the buffer too.
  r.talents.push_back(zorv::json::from_text_or_throw<Talent>(
      R"({"id":"t","name":"n","monogram":"N","color":"#fff","project_ids":[],"created_at":"c",)"
      R"("holds":[["p","2026-01-01"]]})"));
  const std::string text = zorv::json::to_compact(registry_test::TaggedRegistry{r});
  auto back = zorv::json::from_text<registry_test::TaggedRegistry>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->registry, r);
  // A repeated key deep inside, a null list and a missing version all fail there too.
  const char* bad[] = {
      R"({"kind":"Registry","registry":{"projects":[],"clients":[],"version":1,"orgs":[{"id":"o","id":"o","name":"n","created_at":"c"}]}})",
      R"({"kind":"Registry","registry":{"projects":[],"clients":[],"version":1,"talents":null}})",
      R"({"registry":{"projects":[],"clients":[]},"kind":"Registry"})",
  };
  // In the last text `kind` comes after `registry`, so the content has to be held until the tag is
  // known. The repeated `id` in the first must still be noticed, which a buffer that quietly kept
  // one value per key would miss.
  for (const char* b : bad) EXPECT_FALSE(zorv::json::from_text<registry_test::TaggedRegistry>(b)) << b;
}

TEST(RegistryDocument, StatusNormalisation) {
  // White space is trimmed first, then an empty text or exactly `Draft` becomes `Active`, and
  // other text is returned trimmed. The match is on the whole text and its case, so `draft` and
  // `Draft 2` stay. The literal with U+00A0 is split in two because the D of `Draft` would
  // otherwise be read as part of the hex escape.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "Active"},           {"   ", "Active"},      {"Draft", "Active"},
      {" Draft\t", "Active"},   {"\xC2\xA0" "Draft", "Active"},  // U+00A0 is white space
      {"draft", "draft"},       {"DRAFT", "DRAFT"},     {" Archived ", "Archived"},
      {"Active", "Active"},     {"Draft 2", "Draft 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_project_status(c.in), c.out) << c.in;

  // Normalising a registry changes its projects in place and applies the same rule to each status.
  // The second project shows that a status outside the rule is left alone.
  Registry r;
  r.projects.resize(2);
  r.projects[0].status = " Draft ";
  r.projects[1].status = "Archived";
  normalize_registry(r);
  EXPECT_EQ(r.projects[0].status, "Active");
  EXPECT_EQ(r.projects[1].status, "Archived");
}

// An absent avatar is left out when writing, so null on input does not come back. The record
// writer keeps field order, while the value form sorts keys at both levels because a plain
// nlohmann object stores them sorted.
TEST(OrgRecord, AvatarNullOmittedAndValueFormSorted) {
  EXPECT_EQ(round<Org>(R"({"id":"o","name":"n","created_at":"whenever","avatar":null})"),
            R"({"id":"o","name":"n","created_at":"whenever"})");
  const Org o{"o", "n", "c", WorkspaceAvatar{"sun", "dither-teal"}};
  EXPECT_EQ(zorv::json::to_compact(o),
            R"({"id":"o","name":"n","created_at":"c","avatar":{"shape":"sun","palette":"dither-teal"}})");
  EXPECT_EQ(zorv::json::dump_compact(zorv::json::to_value(o)),
            R"({"avatar":{"palette":"dither-teal","shape":"sun"},"created_at":"c","id":"o","name":"n"})");
  EXPECT_TRUE(error_of<Org>(R"({"id":"o","name":null,"created_at":"c"})").starts_with("invalid type: null"));
  // The avatar as a whole may be null, but a text inside it may not. A missing `palette` is not
  // the problem here, as it would read as an empty string.
  EXPECT_TRUE(error_of<Org>(R"({"id":"o","name":"n","created_at":"c","avatar":{"shape":null}})")
                  .starts_with("invalid type: null"));
  EXPECT_FALSE(zorv::json::from_value<Org>(Json("text")));
}

// The five keys in the first input are the required ones, given in reverse to show that input
// order does not matter. Other keys come back as null, false or an empty list, except the linear
// keys, which are omitted when absent.
TEST(ProjectRecord, MinimalObjectGainsDefaultKeys) {
  EXPECT_EQ(round<Project>(R"({"updated_at":"u","created_at":"c","status":"s","title":"t","id":"p"})"),
            R"({"id":"p","title":"t","client_id":null,"talent_ids":[],"needs_default_rename":false,)"
            R"("cover":null,"status":"s","created_at":"c","updated_at":"u","org_id":null})");
  // A null linear key reads as absent and is gone; a null client_id is kept as null.
  EXPECT_EQ(round<Project>(R"({"linear_issue_url":null,"id":"p","title":"t","client_id":null,)"
                           R"("status":"s","created_at":"c","updated_at":"u"})"),
            R"({"id":"p","title":"t","client_id":null,"talent_ids":[],"needs_default_rename":false,)"
            R"("cover":null,"status":"s","created_at":"c","updated_at":"u","org_id":null})");
  // Has no braces, so each case can append one more member and close the object itself.
  const std::string base = R"("id":"p","title":"t","status":"s","created_at":"c","updated_at":"u")";
  EXPECT_TRUE(error_of<Project>("{" + base + R"(,"talent_ids":null})").starts_with("invalid type: null"));
  EXPECT_TRUE(error_of<Project>("{" + base + R"(,"needs_default_rename":null})").starts_with("invalid type: null"));
  EXPECT_TRUE(error_of<Project>("{" + base + R"(,"talent_ids":[1]})").starts_with("invalid type: integer"));
  EXPECT_TRUE(error_of<Project>(R"({"id":"p","title":"t","created_at":"c","updated_at":"u"})")
                  .starts_with("missing field `status`"));
}

// In array form three optional values stand before `id`, so the id is the fourth element. `org_id`
// comes last, after `updated_at`; stopping at twelve elements leaves it absent rather than
// failing.
TEST(ProjectRecord, ArrayOfTwelveHasNoOrg) {
  const Project p = zorv::json::from_text_or_throw<Project>(
      R"([null,null,null,"p","t","c1",["t1"],true,"cover.png","Active","c","u"])");
  EXPECT_EQ(p.client_id, "c1");
  EXPECT_EQ(p.talent_ids, std::vector<std::string>{"t1"});
  EXPECT_TRUE(p.needs_default_rename);
  EXPECT_EQ(p.cover, "cover.png");
  EXPECT_FALSE(p.org_id);
  EXPECT_FALSE(p.linear_issue_id);
}

TEST(ClientRecord, MinimalAndOmissions) {
  const std::string req = R"("id":"c","name":"n","monogram":"N","color":"#6366f1","project_ids":[],"created_at":"t")";
  EXPECT_EQ(round<Client>("{" + req + "}"), "{" + req + R"(,"picture":null,"org_id":null})");
  // Null and empty text are different here: a null `instagram` disappears, while an empty `tiktok`
  // is kept and written. `picture` is written even when null, so the omission rule is set per key.
  EXPECT_EQ(round<Client>("{" + req + R"(,"instagram":null,"tiktok":"","picture":null})"),
            "{" + req + R"(,"picture":null,"org_id":null,"tiktok":""})");
  EXPECT_TRUE(error_of<Client>(R"({"id":"c","name":"n","monogram":"N","color":"x","created_at":"t"})")
                  .starts_with("missing field `project_ids`"));
  EXPECT_TRUE(error_of<Client>(R"({"id":"c","name":"n","monogram":"N","color":"x","project_ids":null,"created_at":"t"})")
                  .starts_with("invalid type: null"));
  EXPECT_TRUE(error_of<Client>(R"({"id":"c","name":"n","monogram":"N","color":"x","project_ids":[],"created_at":5})")
                  .starts_with("invalid type: integer `5`"));
  // Nine elements reach exactly to `created_at`, the last required value. `picture` and `youtube`
  // lie after it and so read as absent.
  const Client c = zorv::json::from_text_or_throw<Client>(R"([null,null,null,"c","n","N","#f",[],"t"])");
  EXPECT_FALSE(c.picture);
  EXPECT_FALSE(c.youtube);
}

// The three booking lists may be missing and then come back as empty arrays, but null is refused
// for the list, for an element and for a text inside a hold. An empty `rate_note` is a present
// value, not an absent one.
TEST(TalentRecord, MinimalAndBookingLists) {
  const std::string req = R"("id":"t","name":"n","monogram":"N","color":"#6366f1","project_ids":[],"created_at":"c")";
  EXPECT_EQ(round<Talent>("{" + req + "}"),
            "{" + req +
                R"(,"picture":null,"org_id":null,"talent_types":[],"availability":[],"holds":[],"rate_note":null})");
  EXPECT_TRUE(error_of<Talent>("{" + req + R"(,"holds":null})").starts_with("invalid type: null"));
  EXPECT_TRUE(error_of<Talent>("{" + req + R"(,"availability":null})").starts_with("invalid type: null"));
  EXPECT_TRUE(error_of<Talent>("{" + req + R"(,"talent_types":[null]})").starts_with("invalid type: null"));
  EXPECT_TRUE(error_of<Talent>("{" + req + R"(,"holds":[{"project_id":null}]})").starts_with("invalid type: null"));
  const Talent t = zorv::json::from_text_or_throw<Talent>("{" + req + R"(,"rate_note":""})");
  EXPECT_EQ(t.rate_note, "");
}

// Dates and kinds are plain text to the reader: a window whose `from` is later than its `to` and a
// kind of `odd` both read. Code using these rows cannot count on ordered or valid dates.
TEST(TalentCalendar, WindowsAndHoldsKeepAnyText) {
  EXPECT_EQ(round<AvailabilityWindow>("{}"), R"({"from":"","to":"","kind":""})");
  EXPECT_EQ(round<AvailabilityWindow>(R"({"kind":"odd","to":"2026-01-01","from":"2026-02-01","x":1})"),
            R"({"from":"2026-02-01","to":"2026-01-01","kind":"odd"})");
  EXPECT_EQ(round<AvailabilityWindow>(R"(["2026-01-01"])"), R"({"from":"2026-01-01","to":"","kind":""})");
  EXPECT_TRUE(error_of<AvailabilityWindow>(R"({"from":null})").starts_with("invalid type: null"));
  EXPECT_TRUE(error_of<AvailabilityWindow>(R"({"to":3})").starts_with("invalid type: integer `3`"));

  EXPECT_EQ(round<TalentHold>("{}"), R"({"project_id":"","from":"","to":"","state":""})");
  EXPECT_EQ(round<TalentHold>(R"(["p","2026-01-01"])"),
            R"({"project_id":"p","from":"2026-01-01","to":"","state":""})");
  const TalentHold h{"p", "a", "b", "confirmed"};
  EXPECT_EQ(zorv::json::dump_compact(zorv::json::to_value(h)),
            R"({"from":"a","project_id":"p","state":"confirmed","to":"b"})");
}

TEST(Monogram, FirstCharacterUpperCasedWhole) {
  // The result is one whole UTF-8 character, not one byte. Cutting after the first byte of the é
  // row would leave 0xC3 alone, which is not valid UTF-8. The 中 literal is split before `e`
  // because that letter is also a hex digit.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"acme", "A"},
      {"9 lives", "9"},
      {"\xC3\xA9lan", "\xC3\x89"},                // é -> É, two bytes kept together
      {"\xCE\xB1lpha", "\xCE\x91"},               // α -> Α
      {"\xF0\x9F\x98\x80 smile", "\xF0\x9F\x98\x80"},  // emoji has no case: kept whole
      {"\xE4\xB8\xAD" "e", "\xE4\xB8\xAD"},          // 中
  };
  for (const Case& c : cases) EXPECT_EQ(monogram_from(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zorv::types
