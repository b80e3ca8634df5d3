// The registry intent journal: its file, its checks, and the JSON form and owner of registry rows.
#include "sync/registry_intent.hpp"

#include <exception>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/json.hpp"
#include "registry/project_store.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace zorv::sync_registry_intent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The name is built from c.id because id has been moved from by then. Expected journal rows rely
// on it: client("c3", "w1") shows up as "w1 client c3 Client c3".
types::Client client(std::string id, std::optional<std::string> org) {
  types::Client c;
  c.id = std::move(id);
  c.name = "Client " + c.id;
  c.org_id = std::move(org);
  return c;
}

// Title is a parameter so that two projects can share an id and still differ, as "Film" and "Twin"
// do under p1.
types::Project project(std::string id, std::optional<std::string> org, std::string title) {
  types::Project p;
  p.id = std::move(id);
  p.title = std::move(title);
  p.status = "Active";
  p.org_id = std::move(org);
  return p;
}

// A workspace row has no separate owner argument: its own id is the owner, so intents built from
// it pass the same id for both. The fixed name "Studio" is what expected journal rows print.
types::Org workspace(std::string id) {
  return types::Org{std::move(id), "Studio", "2026-01-01T00:00:00+00:00", std::nullopt};
}

// entity_id and raw both come from the same row, so they agree by construction. The owner is
// passed separately because a workspace is owned by its own id while the other rows carry an
// org_id.
template <class Row> Intent intent_of(std::string kind, const Row& row, std::string org) {
  return Intent{std::move(org), std::move(kind), row.id, json::to_value(row)};
}

std::string text_of(const std::vector<Intent>& intents) { return json::to_compact(intents); }

// Gives the tests raw access to the journal file: put plants text of any shape, including text
// that write_intents would not produce, and read_error brings back the message of the refusal it
// causes.
class RegistryIntentJournal : public test::TempRootTest {
 protected:
  void put(std::string_view text) { test::spit(journal_path(), text); }
  std::string read_error() {
    return test::message_of([&] { (void)read_intents_at(journal_path()); });
  }
};

// Drives read_intents_at through a table of journal texts. Malformed JSON and wrong shapes are
// refused with a "json:" message, while well-formed intents that break a journal rule are refused
// with "io:". Each case overwrites the file, so no case depends on the one before it.
TEST_F(RegistryIntentJournal, ReadChecksEveryIntentAndTheSlots) {
  // Three versions of one client that differ in name alone. Their intents share the triple w1,
  // client, c1, which is what the slot limit counts: two different raws may stand side by side, a
  // third is refused.
  const types::Client c1 = client("c1", "w1");
  types::Client c1_renamed = c1;
  c1_renamed.name = "Renamed";
  types::Client c1_again = c1;
  c1_again.name = "Again";
  const Intent a = intent_of("client", c1, "w1");
  const Intent b = intent_of("client", c1_renamed, "w1");
  const Intent p = intent_of("project", project("c1", "w1", "Film"), "w1");  // another triple
  const Intent ws = intent_of("workspace", workspace("w1"), "w1");
  // The same raw with its keys in reverse order.
  std::string reversed = "{";
  // The text is assembled by hand because nlohmann::json keeps object keys sorted, so a Json value
  // could not hold the reversed order. The string starts as "{", hence a size above 1 means that a
  // member is already there and a comma is due.
  std::vector<std::pair<std::string, Json>> members;
  for (const auto& [key, value] : a.raw.items()) members.emplace_back(key, value);
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (reversed.size() > 1) reversed += ",";
    reversed += Json(it->first).dump() + ":" + it->second.dump();
  }
  reversed += "}";
  // A bare intent object without array brackets. The case that uses it cuts the closing "]" off a
  // one-intent array and appends a comma, this object and a new "]", giving two intents that are
  // equal in value but not in text.
  const std::string a_reversed =
      R"({"org_id":"w1","kind":"client","entity_id":"c1","raw":)" + reversed + "}";

  // The defaults match intent a, so a case changes just the part it is about and a refusal can be
  // traced to that part.
  auto with_raw = [&](Json raw, std::string kind = "client", std::string org = "w1",
                      std::string id = "c1") {
    return text_of({Intent{std::move(org), std::move(kind), std::move(id), std::move(raw)}});
  };
  // The variants below each change one member of a valid client raw. Missing and null owners are
  // separate cases because the record type accepts a client without an owner, yet an intent must
  // name the same owner in its raw as in its org_id.
  Json extra_key = a.raw;
  extra_key["nickname"] = "x";
  Json no_owner = a.raw;
  no_owner.erase("org_id");
  Json null_owner = a.raw;
  null_owner["org_id"] = nullptr;
  Json other_owner = a.raw;
  other_owner["org_id"] = "w2";
  Json number_id = a.raw;
  number_id["id"] = 1;
  // The slash makes this owner an unsafe name, so the refusal is "Invalid name" and not the
  // retargeting message that the merely different owner w2 gets.
  Json slash_owner = a.raw;
  slash_owner["org_id"] = "w/1";
  Json missing_name = a.raw;
  missing_name.erase("name");

  struct Case {
    std::string name;
    std::string text;
    std::size_t read;   // intents read when `error` is empty
    std::string error;  // else the start of the refusal's message
  };
  // Several cases pin the order of checks. Kind "org" with owner "../w1" breaks two rules and is
  // refused for the name, so names are checked before the kind. In the unknown key case, column 64
  // is the closing quote of "note", counted from 1 at the opening bracket.
  const std::vector<Case> cases = {
      {"one intent", text_of({a}), 1, ""},
      {"two slots of one triple", text_of({a, b}), 2, ""},
      {"same raw under another kind", text_of({a, p, b, ws}), 4, ""},
      {"white space around the array", " \n" + text_of({a}) + "\n\t", 1, ""},
      {"an empty array", "[]", 0, ""},
      {"an empty file", "", 0, "json: EOF while parsing a value at line 1 column 0"},
      {"trailing text", text_of({a}) + "x", 0, "json: trailing characters"},
      {"not an array", text_of({a}).substr(1, text_of({a}).size() - 2), 0,
       "json: invalid type: map, expected a sequence"},
      {"a third slot", text_of({a, b, intent_of("client", c1_again, "w1")}), 0,
       "io: invalid registry intent slots"},
      {"an equal raw twice", text_of({a, a}), 0, "io: invalid registry intent slots"},
      {"an equal raw in another key order", text_of({a}).substr(0, text_of({a}).size() - 1) +
                                                 "," + a_reversed + "]",
       0, "io: invalid registry intent slots"},
      {"an unknown key",
       R"([{"org_id":"w1","kind":"client","entity_id":"c1","raw":{},"note":1}])", 0,
       "json: unknown field `note`, expected one of `org_id`, `kind`, `entity_id`, `raw` at line 1 "
       "column 64"},
      {"a missing raw", R"([{"org_id":"w1","kind":"client","entity_id":"c1"}])", 0,
       "json: missing field `raw`"},
      {"a repeated key", R"([{"org_id":"w1","org_id":"w1"}])", 0, "json: duplicate field `org_id`"},
      {"kind in other case", with_raw(a.raw, "Client"), 0, "io: invalid registry intent kind"},
      {"kind org", with_raw(a.raw, "org"), 0, "io: invalid registry intent kind"},
      {"unsafe org id before the kind", with_raw(a.raw, "org", "../w1"), 0, "io: Invalid name"},
      {"unsafe entity id", with_raw(a.raw, "client", "w1", "c/1"), 0, "io: Invalid name"},
      {"raw not the record", with_raw(Json("text")), 0, "json: invalid type: string"},
      {"raw missing a required key", with_raw(missing_name), 0, "json: missing field `name`"},
      {"raw with a key the record drops", with_raw(extra_key), 0, "io: retargeted registry intent"},
      {"raw of another id", with_raw(a.raw, "client", "w1", "c2"), 0,
       "io: retargeted registry intent"},
      {"raw with a number id", with_raw(number_id), 0, "json: invalid type: integer `1`"},
      {"raw without owner", with_raw(no_owner), 0, "io: retargeted registry intent"},
      {"raw with a null owner", with_raw(null_owner), 0, "io: retargeted registry intent"},
      {"raw of another owner", with_raw(other_owner), 0, "io: retargeted registry intent"},
      {"raw with an unsafe owner", with_raw(slash_owner), 0, "io: Invalid name"},
      {"a workspace of another id", with_raw(ws.raw, "workspace", "w1", "w2"), 0,
       "io: retargeted registry intent"},
      {"a workspace owned elsewhere", with_raw(ws.raw, "workspace", "w2", "w1"), 0,
       "io: retargeted registry intent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    // An empty error marks a text that must be read, and then the count matters. In refused cases
    // the count is a filler 0 and is not looked at.
    if (c.error.empty()) {
      std::vector<Intent> got;
      // The ASSERT form leaves the whole test at the first unexpected refusal, because got would
      // hold nothing worth counting.
      ASSERT_NO_THROW(got = read_intents_at(journal_path()));
      EXPECT_EQ(got.size(), c.read);
      continue;
    }
    const std::string message = read_error();
    // Just the start of the message is compared, as long as the expected text. Cases that leave
    // out the line and column therefore do not break when the position shifts, and the full
    // message is printed on failure.
    EXPECT_EQ(message.substr(0, c.error.size()), c.error) << message;
  }
  // A missing file means no intents, unlike the empty file above, which is refused as broken JSON.
  // A reader can thus tell a journal that was removed from one that was cut to nothing.
  fs::remove(journal_path());
  EXPECT_TRUE(read_intents_at(journal_path()).empty());
  EXPECT_TRUE(read_intents_at(root() / "elsewhere.json").empty());
}

// Writes two intents, checks the exact form on disk and reads them back, then follows the
// journal's removal. An empty list leaves no file at all, not a file holding "[]", so the file's
// presence alone says whether there is something to recover.
TEST_F(RegistryIntentJournal, WritesOneCompactLineAndRemovesAnEmptyJournal) {
  EXPECT_FALSE(has_recovery_evidence());
  types::Client c = client("c1", "w1");
  // Puts a non-empty array into the raw, so the round trip covers a nested value too.
  c.project_ids = {"p1"};
  const std::vector<Intent> intents = {intent_of("client", c, "w1"),
                                       intent_of("workspace", workspace("w1"), "w1")};
  write_intents(intents);  // the activity folder does not exist yet
  const std::string text = test::slurp(journal_path());
  // The needles are a line break, a space after a key's colon and a space before the next key.
  // They include the quote sign so that spaces and colons inside values, as in "Client c1" or a
  // timestamp, do not count.
  for (const char* spaced : {"\n", "\": ", ", \""}) EXPECT_EQ(text.find(spaced), std::string::npos) << text;
  // rfind with position 0 can match at the start alone, so this is a starts-with test. It fixes
  // the intent's keys in the order org_id, kind, entity_id, raw, which is not alphabetical, while
  // the raw begins with color.
  EXPECT_EQ(text.rfind(R"([{"org_id":"w1","kind":"client","entity_id":"c1","raw":{"color":"",)", 0),
            0u)
      << text;
  EXPECT_TRUE(has_recovery_evidence());
  const std::vector<Intent> back = read_intents_at(journal_path());
  // Must stop the test on a wrong count, since the loop below indexes both entries.
  ASSERT_EQ(back.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back[i].org_id, intents[i].org_id);
    EXPECT_EQ(back[i].kind, intents[i].kind);
    EXPECT_EQ(back[i].entity_id, intents[i].entity_id);
    EXPECT_TRUE(json::json_equal(back[i].raw, intents[i].raw));
  }
  write_intents({});
  EXPECT_FALSE(fs::exists(journal_path()));
  EXPECT_FALSE(has_recovery_evidence());
  EXPECT_NO_THROW(write_intents({}));  // already gone
  // With the parent folder gone too, removing the journal must still count as done rather than
  // fail on a path that cannot be reached.
  fs::remove_all(journal_path().parent_path());
  EXPECT_NO_THROW(write_intents({}));  // no folder either
}

TEST_F(RegistryIntentJournal, RecoveryEvidenceIsTheJournalItselfNotWhereALinkPoints) {
  fs::create_directories(journal_path().parent_path());
  // The target is never created, so fs::exists, which follows links, would answer false here.
  // Evidence has to come from the directory entry itself, or a dangling link would pass for a
  // clean state.
  fs::create_symlink(root() / "nowhere.json", journal_path());
  EXPECT_TRUE(has_recovery_evidence());
  // Removes the link and not its target, which frees the path for the folder made next.
  fs::remove(journal_path());
  fs::create_directories(journal_path());  // a folder in its place is evidence as well
  EXPECT_TRUE(has_recovery_evidence());
}

// owner has three outcomes: a name, no owner, or a refusal. An absent or null org_id means no
// owner for a client, but a workspace without a string id is refused, because a workspace must own
// itself.
TEST(RegistryIntentOwner, OfEveryJsonType) {
  struct Case {
    std::string kind;
    Json value;
    std::optional<std::string> owner;
    std::string error;
  };
  // The first case holds both id w1 and org_id w2 and answers w1, so a workspace's org_id is
  // ignored. A number, boolean, array or object as org_id is refused rather than taken as no
  // owner, which would hide a damaged row.
  const std::vector<Case> cases = {
      {"workspace", Json{{"id", "w1"}, {"org_id", "w2"}}, "w1", ""},
      {"workspace", Json{{"name", "x"}}, std::nullopt, "io: invalid registry intent owner"},
      {"workspace", Json{{"id", nullptr}}, std::nullopt, "io: invalid registry intent owner"},
      {"workspace", Json::array({"w1"}), std::nullopt, "io: invalid registry intent owner"},
      {"client", Json{{"id", "c1"}, {"org_id", "w1"}}, "w1", ""},
      {"client", Json{{"id", "c1"}}, std::nullopt, ""},
      {"client", Json{{"org_id", nullptr}}, std::nullopt, ""},
      {"client", Json("w1"), std::nullopt, ""},  // not an object: no owner
      {"talent", Json{{"org_id", 7}}, std::nullopt, "io: invalid registry intent owner"},
      {"project", Json{{"org_id", 7.5}}, std::nullopt, "io: invalid registry intent owner"},
      {"client", Json{{"org_id", true}}, std::nullopt, "io: invalid registry intent owner"},
      {"client", Json{{"org_id", Json::array({"w1"})}}, std::nullopt,
       "io: invalid registry intent owner"},
      {"client", Json{{"org_id", Json{{"id", "w1"}}}}, std::nullopt,
       "io: invalid registry intent owner"},
      {"client", Json{{"org_id", "w/1"}}, std::nullopt, "io: Invalid name"},
      {"Workspace", Json{{"org_id", "w1"}}, "w1", ""},  // only "workspace" reads the id
  };
  for (const Case& c : cases) {
    // Many cases share the kind client, so the value is added to the trace to tell them apart.
    SCOPED_TRACE(c.kind + " " + c.value.dump());
    if (!c.error.empty()) {
      const std::string message = test::message_of([&] { (void)owner(c.kind, c.value); });
      EXPECT_EQ(message.substr(0, c.error.size()), c.error) << message;
      continue;
    }
    // Compares optionals, so no owner and an owner with an empty name would not pass for each
    // other.
    EXPECT_EQ(owner(c.kind, c.value), c.owner);
  }
}

// committed compares each intent's raw with the row the given registry holds now. Equal means the
// save took place and the intent stays; a missing or different row means it is dropped. A row that
// has moved to another workspace makes the whole call fail.
TEST(RegistryIntentCommitted, KeepsTheIntentsWhoseRowTheRegistryHolds) {
  types::Registry r;
  r.orgs.push_back(workspace("w1"));
  // c2 belongs to w2 and c3 to nobody. Intents claiming both for w1 are tried below: the unowned
  // one is dropped quietly, the one owned elsewhere is refused.
  r.clients = {client("c1", "w1"), client("c2", "w2"), client("c3", std::nullopt)};
  r.projects = {project("p1", "w1", "Film")};
  const Intent c1 = intent_of("client", r.clients[0], "w1");
  types::Client c1_old = r.clients[0];
  c1_old.name = "Old";
  const Intent stale = intent_of("client", c1_old, "w1");
  const Intent gone = intent_of("client", client("c9", "w1"), "w1");
  const Intent ws = intent_of("workspace", r.orgs[0], "w1");
  const Intent p1 = intent_of("project", r.projects[0], "w1");
  Intent reordered = p1;
  reordered.raw = Json::parse(p1.raw.dump());  // same value, parsed afresh
  const Intent c3 = intent_of("client", client("c3", "w1"), "w1");  // its owner went to null

  struct Case {
    std::string name;
    std::vector<Intent> in;
    std::vector<std::string> kept;  // entity ids of the intents kept, in order
    std::string error;
  };
  // In the second case p1, stale, c1, ws becomes p1, c1, w1: the stale name "Old" falls out and
  // the rest keep their input order. In the last case c1 alone would be kept, yet the c2 intent
  // beside it turns the whole answer into an error.
  const std::vector<Case> cases = {
      {"none", {}, {}, ""},
      {"equal rows kept in order", {p1, stale, c1, ws}, {"p1", "c1", "w1"}, ""},
      {"a row gone or changed is dropped", {gone, stale}, {}, ""},
      {"an equal value parsed afresh", {reordered}, {"p1"}, ""},
      {"a row whose owner became null", {c3}, {}, ""},
      {"a row now of another workspace", {c1, intent_of("client", client("c2", "w1"), "w1")}, {},
       "io: registry intent owner changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error.empty()) {
      const std::string message = test::message_of([&] { (void)committed(c.in, r); });
      EXPECT_EQ(message.substr(0, c.error.size()), c.error) << message;
      continue;
    }
    std::vector<std::string> kept;
    for (const Intent& in : committed(c.in, r)) kept.push_back(in.entity_id);
    EXPECT_EQ(kept, c.kept);
  }
}

// has_pending_at takes no registry, so the tests save one first. It answers true when the journal
// has an intent for the triple and the saved registry holds that same value, which tells a
// finished save from one that was merely prepared.
TEST_F(RegistryIntentJournal, PendingOnlyOnceTheSaveHappened) {
  types::Registry r;
  r.orgs.push_back(workspace("w1"));
  r.clients = {client("c1", "w1")};
  registry::save_registry_unchecked(r);
  EXPECT_FALSE(has_pending_at(journal_path(), "w1", "client", "c1"));  // no journal

  types::Client renamed = r.clients[0];
  renamed.name = "Renamed";
  // The journal now says "Renamed" while the saved row still says "Client c1", so the intent does
  // not count. Saving the renamed row below turns the same journal into a pending one.
  write_intents({intent_of("client", renamed, "w1")});  // prepared; the save never came
  EXPECT_FALSE(has_pending_at(journal_path(), "w1", "client", "c1"));
  r.clients[0] = renamed;
  registry::save_registry_unchecked(r);
  EXPECT_TRUE(has_pending_at(journal_path(), "w1", "client", "c1"));
  // Only the exact triple counts.
  EXPECT_FALSE(has_pending_at(journal_path(), "w2", "client", "c1"));
  EXPECT_FALSE(has_pending_at(journal_path(), "w1", "talent", "c1"));
  EXPECT_FALSE(has_pending_at(journal_path(), "w1", "client", "c2"));
  // Kind "x" is unknown as well, but the answer is about the name, so the owner is checked first.
  // 16 is the length of "io: Invalid name".
  EXPECT_EQ(test::message_of([&] { (void)has_pending_at(journal_path(), "w/1", "x", "c1"); })
                .substr(0, 16),
            "io: Invalid name");
  EXPECT_EQ(test::message_of([&] { (void)has_pending_at(journal_path(), "w1", "x", ".."); })
                .substr(0, 16),
            "io: Invalid name");
  // An array that is opened and not closed. A broken journal must raise an error, because
  // answering false would claim that nothing is pending.
  put("[");
  EXPECT_EQ(test::message_of([&] { (void)has_pending_at(journal_path(), "w1", "client", "c1"); })
                .substr(0, 6),
            "json: ");
}

// entity_value looks a row up by kind and id and returns its JSON value, or nothing when there is
// no such row. Two rows with one id are refused even when they are equal, as no single row could
// be meant.
TEST(RegistryIntentEntityValue, FirstRowOfTheKindOrARefusal) {
  types::Registry r;
  r.orgs.push_back(types::Org{"o1", "One", "2026-01-01T00:00:00+00:00", std::nullopt});
  r.projects.push_back(types::Project{});
  r.projects.back().id = "p1";
  r.projects.back().title = "Film";
  // c1 is listed twice and c2 once, so the doubled id is refused when asked for while its
  // neighbour in the same list is still found.
  r.clients.push_back(types::Client{});
  r.clients.back().id = "c1";
  r.clients.push_back(types::Client{});
  r.clients.back().id = "c1";
  r.clients.push_back(types::Client{});
  r.clients.back().id = "c2";
  r.talents.push_back(types::Talent{});
  r.talents.back().id = "o1";  // ids are per kind

  struct Case {
    const char* kind;
    const char* id;
    std::optional<nlohmann::json> value;  // nothing: no row
    const char* error;                    // else the refusal
  };
  const Case cases[] = {
      {"workspace", "o1", json::to_value(r.orgs[0]), nullptr},
      {"project", "p1", json::to_value(r.projects[0]), nullptr},
      {"client", "c2", json::to_value(r.clients[2]), nullptr},
      {"talent", "o1", json::to_value(r.talents[0]), nullptr},
      {"project", "o1", std::nullopt, nullptr},
      {"workspace", "P1", std::nullopt, nullptr},
      {"client", "c1", std::nullopt, "duplicate registry entity identity"},
      {"Client", "c2", std::nullopt, "invalid registry intent kind"},
      {"org", "o1", std::nullopt, "invalid registry intent kind"},
      // The id is checked before the kind.
      {"org", "../o1", std::nullopt, "Invalid name"},
      {"project", "", std::nullopt, "Invalid name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.id);
    if (c.error) {
      try {
        (void)entity_value(r, c.kind, c.id);
        // Reached when the call returns although a refusal was expected; without it such a case
        // would pass unnoticed.
        ADD_FAILURE() << "answered";
      } catch (const AppError& e) {
        EXPECT_TRUE(e.is<app_error::Io>()) << e.what();
        // Searches anywhere in the text because the table gives the messages without a prefix.
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    const std::optional<nlohmann::json> got = entity_value(r, c.kind, c.id);
    // Has to stop the test on a mismatch, since the next line dereferences the expected value
    // whenever a row was found.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (got) EXPECT_TRUE(json::json_equal(*got, *c.value)) << got->dump();
  }
}

}  // namespace
}  // namespace zorv::sync_registry_intent

namespace zorv::sync_registry_intent {
namespace {

// The journal as (org_id, kind, entity_id, raw's name or title) per intent, in order.
std::vector<std::string> journal_rows() {
  std::vector<std::string> out;
  for (const Intent& in : read_intents_at(journal_path())) {
    // A project is labelled by title and the other kinds by name. The check must come first:
    // in.raw is const here, and reading an absent key of a const Json is not allowed. Both arms
    // are references, so label copies nothing.
    const Json& label = in.raw.contains("title") ? in.raw["title"] : in.raw["name"];
    out.push_back(in.org_id + " " + in.kind + " " + in.entity_id + " " + label.get<std::string>());
  }
  return out;
}

// prepare compares the current registry with the next one and journals the rows that are new or
// changed and have an owner in the next one. Deleted rows and rows without an owner leave no
// intent. The registry itself is never saved in this test: what counts as committed is judged
// against base.
TEST_F(RegistryIntentJournal, PrepareRecordsEachOwnedRowThatASaveAddsOrChanges) {
  types::Registry base;
  base.orgs.push_back(workspace("w1"));
  // c2 and t1 start without an owner, so cases can give them one and see the row enter the journal
  // for the first time.
  base.clients = {client("c1", "w1"), client("c2", std::nullopt)};
  base.projects = {project("p1", "w1", "Film")};
  types::Talent t1;
  t1.id = "t1";
  t1.name = "Ines";
  base.talents = {t1};

  using Edit = std::function<void(types::Registry&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::vector<std::string> journal;  // after the save, when `error` is empty
    std::string error;
  };
  // The third group of edits touches talent, project, client and workspace in that order, and the
  // journal lists them the other way round, so the order comes from the kinds and not from the
  // edits. The unsafe talent id is refused although an unowned row would not be recorded: names
  // are checked before that choice.
  const std::vector<Case> cases = {
      {"nothing changed", [](types::Registry&) {}, {}, ""},
      {"a new owned client", [](types::Registry& r) { r.clients.push_back(client("c3", "w1")); },
       {"w1 client c3 Client c3"}, ""},
      {"a new client without owner",
       [](types::Registry& r) { r.clients.push_back(client("c3", std::nullopt)); }, {}, ""},
      {"a new workspace", [](types::Registry& r) { r.orgs.push_back(workspace("w2")); },
       {"w2 workspace w2 Studio"}, ""},
      {"rows in kind order, then list order",
       [](types::Registry& r) {
         r.talents[0].org_id = "w1";
         r.projects[0].title = "Short";
         r.clients[0].name = "Renamed";
         r.orgs[0].name = "Atelier";
       },
       {"w1 workspace w1 Atelier", "w1 client c1 Renamed", "w1 project p1 Short",
        "w1 talent t1 Ines"},
       ""},
      {"an owner given to an unowned row", [](types::Registry& r) { r.clients[1].org_id = "w2"; },
       {"w2 client c2 Client c2"}, ""},
      {"an owner taken away", [](types::Registry& r) { r.clients[0].org_id.reset(); }, {}, ""},
      {"an owned row given to another workspace",
       [](types::Registry& r) { r.clients[0].org_id = "w2"; }, {},
       "io: registry intent cannot retarget an owned entity"},
      {"a deleted row", [](types::Registry& r) { r.projects.clear(); }, {}, ""},
      {"two projects with one id",
       [](types::Registry& r) { r.projects.push_back(project("p1", "w1", "Twin")); }, {},
       "io: duplicate registry entity identity"},
      {"a workspace and a client with one id",
       [](types::Registry& r) { r.clients.push_back(client("w1", "w1")); },
       {"w1 client w1 Client w1"}, ""},
      {"an unsafe id without owner",
       [](types::Registry& r) {
         types::Talent t;
         t.id = "a/b";
         r.talents.push_back(t);
       },
       {}, "io: Invalid name"},
      {"an unsafe owner", [](types::Registry& r) { r.clients.push_back(client("c3", "..")); }, {},
       "io: Invalid name"},
  };
  // Equal to p1 in base, so prepare treats it as committed and keeps it. When an edit renames p1
  // to "Short", the journal holds both values: "Film" in front and "Short" among the new rows.
  const std::vector<Intent> earlier = {intent_of("project", base.projects[0], "w1")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one edit from leaking into the next.
    types::Registry next = base;
    c.edit(next);
    // A committed intent of an earlier save is kept first; none at all leaves no journal.
    for (const bool with_earlier : {false, true}) {
      SCOPED_TRACE(with_earlier ? "with an earlier intent" : "without a journal");
      // Writing an empty list removes whatever the previous round left, so the first round starts
      // without a journal.
      write_intents(with_earlier ? earlier : std::vector<Intent>{});
      const std::string before = with_earlier ? test::slurp(journal_path()) : "";
      if (!c.error.empty()) {
        const std::string message = test::message_of([&] { prepare(base, next); });
        EXPECT_EQ(message.substr(0, c.error.size()), c.error) << message;
        // A refusal must leave the journal as it was: still absent, or the same bytes. A partial
        // update would record intents for a save that will not happen.
        EXPECT_EQ(fs::exists(journal_path()), with_earlier);
        if (with_earlier) EXPECT_EQ(test::slurp(journal_path()), before);
        continue;
      }
      ASSERT_NO_THROW(prepare(base, next));
      std::vector<std::string> want = c.journal;
      // The kept intent comes before the new ones. With the deleted project the result is just "w1
      // project p1 Film", since base still holds that row at the time of the call.
      if (with_earlier) want.insert(want.begin(), "w1 project p1 Film");
      EXPECT_EQ(journal_rows(), want);
      EXPECT_EQ(fs::exists(journal_path()), !want.empty());
    }
  }
}

TEST_F(RegistryIntentJournal, PrepareAnswersAsAScanOfTheCurrentRegistry) {
  types::Registry current;
  current.clients = {client("c1", "w1"), client("c1", "w1"), client("c2", "w1")};
  types::Registry next = current;
  // Drops both c1 rows from the next registry and leaves c2 as its single client, which is then at
  // index 0.
  next.clients.erase(next.clients.begin(), next.clients.begin() + 2);
  next.clients[0].name = "Renamed";
  // The doubled id is not in the next registry: only the changed row counts.
  ASSERT_NO_THROW(prepare(current, next));
  EXPECT_EQ(journal_rows(), std::vector<std::string>{"w1 client c2 Renamed"});
  // c1 is back in the next registry, so its row must be looked up in the current one, where two
  // match. The call is refused and the c2 intent written before stays.
  next.clients.push_back(client("c1", "w1"));
  EXPECT_EQ(test::message_of([&] { prepare(current, next); }),
            "io: duplicate registry entity identity");
  EXPECT_EQ(journal_rows(), std::vector<std::string>{"w1 client c2 Renamed"});
  // An unreadable journal refuses every save, and the warning says which file to mend.
  test::spit(journal_path(), "{");
  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
  // The two registries are the same and there is nothing to record, yet the journal is still read.
  // The save is refused instead of going ahead beside a journal nobody can interpret.
  EXPECT_EQ(test::message_of([&] { prepare(current, current); }).substr(0, 6), "json: ");
  EXPECT_EQ(test::slurp(journal_path()), "{");
  EXPECT_NE(log.text().find("registry save refused by the intent journal " +
                            journal_path().string() + ": json: "),
            std::string::npos)
      << log.text();
}

// Each prepare first drops the intents that the current registry does not hold, then adds the new
// value. That keeps one triple within the two slots the reader allows, however many saves follow.
TEST_F(RegistryIntentJournal, ThreeSavesKeepTheLastTwoAndALostSaveLeavesNoIntent) {
  types::Registry a;
  a.clients = {client("c1", "w1")};
  types::Registry empty;
  // Takes a registry with at least one client and returns a copy with the first one renamed; the
  // source stays as it was, so the later versions differ from a in that name alone.
  auto named = [](const types::Registry& r, std::string name) {
    types::Registry out = r;
    out.clients[0].name = std::move(name);
    return out;
  };
  const types::Registry b = named(a, "B"), c = named(a, "C"), d = named(a, "D");
  prepare(empty, a);
  EXPECT_EQ(journal_rows(), std::vector<std::string>{"w1 client c1 Client c1"});
  prepare(a, b);
  EXPECT_EQ(journal_rows(), (std::vector<std::string>{"w1 client c1 Client c1", "w1 client c1 B"}));
  // The current registry now holds B, so the first value is dropped, B is kept and C is added.
  // Without the drop this would be a third slot, and the next read would refuse the journal.
  prepare(b, c);
  EXPECT_EQ(journal_rows(), (std::vector<std::string>{"w1 client c1 B", "w1 client c1 C"}));
  // The journal was written for D, then the process stopped before the registry held it.
  prepare(c, d);
  // The journal held C and D. The current registry is still c, so D matches no row and goes, while
  // C stays.
  prepare(c, c);
  EXPECT_EQ(journal_rows(), std::vector<std::string>{"w1 client c1 C"});
  // A pulled change wrote the registry without an intent: the old intent goes at the next save.
  prepare(b, b);
  EXPECT_FALSE(fs::exists(journal_path()));
}

// published takes out the intent whose triple and value both match what was published. Matching
// the triple alone would also remove a newer or older value that has not been published yet.
TEST_F(RegistryIntentJournal, PublishedRemovesTheOneEqualIntent) {
  const types::Client c1 = client("c1", "w1");
  types::Client c1_new = c1;
  c1_new.name = "New";
  const Intent old_one = intent_of("client", c1, "w1");
  const Intent new_one = intent_of("client", c1_new, "w1");
  const Intent other = intent_of("project", project("p1", "w1", "Film"), "w1");

  published("w1", "client", "c1", old_one.raw);  // no journal: none is made
  EXPECT_FALSE(fs::exists(journal_path()));

  write_intents({old_one, other, new_one});
  // The value is parsed afresh, so the match has to be by content. The older intent with the same
  // triple survives, and the order of the rest is unchanged.
  published("w1", "client", "c1", Json::parse(new_one.raw.dump()));
  EXPECT_EQ(journal_rows(), (std::vector<std::string>{"w1 client c1 Client c1",
                                                      "w1 project p1 Film"}));
  published("w1", "client", "c1", new_one.raw);  // already gone: unchanged
  EXPECT_EQ(journal_rows().size(), 2u);
  // A value that is no valid intent changes nothing.
  EXPECT_EQ(test::message_of([&] { published("w2", "client", "c1", old_one.raw); }),
            "io: retargeted registry intent");
  EXPECT_EQ(test::message_of([&] { published("w1", "Client", "c1", old_one.raw); }),
            "io: invalid registry intent kind");
  EXPECT_EQ(journal_rows().size(), 2u);
  published("w1", "client", "c1", old_one.raw);
  // Takes out the last intent, which must remove the file rather than leave an empty array.
  published("w1", "project", "p1", other.raw);
  EXPECT_FALSE(fs::exists(journal_path()));
}

TEST_F(RegistryIntentJournal, PrepareRacingPublishedAndPendingKeepsTheJournalWhole) {
  // One thread saves a client row again and again; others publish what it saved and ask
  // whether it is pending. Every read must find a whole, valid journal, and no write may lose
  // the intent of the last save.
  constexpr int kSaves = 60;
  // One more than the number of saves, because index 0 is the starting state. The client is named
  // v0 to v60, and c2 stays the same throughout and so adds no intent. The vector is filled before
  // the threads start and only read afterwards, so it needs no lock.
  std::vector<types::Registry> saves(kSaves + 1);
  for (int i = 0; i <= kSaves; ++i) {
    saves[i].clients = {client("c1", "w1"), client("c2", "w1")};
    saves[i].clients[0].name = "v" + std::to_string(i);
  }
  registry::save_registry_unchecked(saves[0]);
  std::atomic<int> saved{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // An exception that left a thread function would end the whole process, so it is recorded here
  // instead. The failure count also stops the loops of all three threads.
  auto guarded = [&](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      ++failures;
    }
  };
  std::thread saver([&] {
    for (int i = 1; i <= kSaves && failures == 0; ++i) {
      guarded([&] {
        // The intent is journalled before the registry is saved. In the other order, a stop
        // between the two steps would leave a changed row with no trace that it still has to be
        // published.
        prepare(saves[i - 1], saves[i]);
        registry::save_registry_unchecked(saves[i]);
      });
      // Raised after the registry save, so the publisher picks values that were really saved.
      saved = i;
    }
    // Set after the loop and not inside it, so the other two threads also end when a failure cuts
    // the saves short.
    done = true;
  });
  std::thread publisher([&] {
    while (!done && failures == 0) {
      // Never the last save: its intent must outlive every other writer.
      const int i = std::min(saved.load(), kSaves - 1);
      // Often publishes a value whose intent is already gone, or v0, which never had one. Both
      // must be harmless.
      guarded([&] { published("w1", "client", "c1", json::to_value(saves[i].clients[0])); });
    }
  });
  std::thread asker([&] {
    while (!done && failures == 0) {
      guarded([&] { (void)has_pending_at(journal_path(), "w1", "client", "c1"); });
    }
  });
  saver.join();
  publisher.join();
  asker.join();
  ASSERT_EQ(failures.load(), 0);
  // The publisher stops at index 59, so the intent for v60 must still be there whatever the
  // timing. If it is missing, one writer has overwritten another's journal.
  EXPECT_TRUE(has_pending_at(journal_path(), "w1", "client", "c1"));
  published("w1", "client", "c1", json::to_value(saves[kSaves].clients[0]));
  EXPECT_FALSE(has_pending_at(journal_path(), "w1", "client", "c1"));
  // The publisher may not have got to v59 before the end, so that older intent can still be in the
  // file although nothing is pending. This call drops it against the final registry, and the file
  // can then be expected to be gone.
  prepare(saves[kSaves], saves[kSaves]);
  EXPECT_FALSE(fs::exists(journal_path()));
}

}  // namespace
}  // namespace zorv::sync_registry_intent
