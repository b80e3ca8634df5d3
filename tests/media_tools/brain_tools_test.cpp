// The brain tools over a roster the test makes: resolve_entity's order (exact id, exact name with
// A-Z folded, a unique part), the listings, set_fact and add_memory with their checks in order
// and their byte bounds, the identity paths, search_brain's limit, query and order rules, eight
// writers beside a reader, and the five tools through the dispatcher.
#include "media_tools/brain_tools.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "media_tools/install.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
#include "registry/clients.hpp"
#include "registry/entity_resolution.hpp"
#include "registry/talent.hpp"
#include "store/account_boundary.hpp"
#include "registry/project_store.hpp"
#include "support/brain_fakes.hpp"
#include "support/neighbour_services_fake.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"

namespace zorv::first_party_mcp::brain_tools_test {
namespace {

using Json = nlohmann::json;

// Turns a refusal into its text so that tables of cases can compare messages. The "(no error)"
// result makes an accepted call fail the comparison visibly.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.message();
  }
  return "(no error)";
}

// The three UTF-8 bytes of an em dash, which several of the expected messages contain.
const std::string kDash = "\xE2\x80\x94";

// The expected text quotes the needle exactly as the caller sent it, so a lookup that put its
// folded form into the message would fail these comparisons.
std::string ambiguous(const std::string& needle) {
  return "request rejected (400): ambiguous_entity: \"" + needle +
         "\" matches more than one Client or Talent " + kDash + " pass the id from list_clients / list_talents.";
}
std::string unknown(const std::string& needle) {
  return "request rejected (400): unknown_entity: no Client or Talent named \"" + needle +
         "\". Call list_clients or list_talents.";
}

class MediaToolsBrain : public test::TempRootTest {
 protected:
  std::string client(const std::string& name) {
    return registry::clients::create_client(name, "", "", std::nullopt).id;
  }
  // The single type "Model" is what the talent listing is later expected to report.
  std::string talent(const std::string& name) {
    return registry::talent::create_talent(name, "", "", {"Model"}, std::nullopt).id;
  }
  // The brain stores check the entity against the registry through the workspace's seam.
  static workspace::Fallible<types::Registry> current_registry() {
    // The seam returns errors as values while the registry throws, so an AppError is converted
    // here instead of passing through callers that expect a Fallible.
    try {
      return registry::load_registry_current();
    } catch (const AppError& e) {
      return std::unexpected(e);
    }
  }
  // Records the names of the operations that pass through it; the add_memory test reads them back
  // to count its writes.
  test::InstalledBrainOps ops_;
  // Both loaders point to the same function, so a store sees the same current registry whichever
  // of the two it asks for.
  test::ScopedNeighbourServices services_{workspace::NeighbourServices{
      .load_registry = &current_registry, .load_registry_current = &current_registry}};
};

TEST_F(MediaToolsBrain, ResolvesByIdThenNameThenPart) {
  // The roster sets up one conflict per rule: "Nova" is also part of "Nova Studio", "Lumen" exists
  // as a talent and, in lower case, as a client, and one more client bears another client's id as
  // its name.
  const std::string acme = client("ACME");
  const std::string nova = client("Nova");
  const std::string nova_studio = client("Nova Studio");
  const std::string cafe = client("Caf\xC3\xA9");
  const std::string lumen = talent("Lumen");
  const std::string lumen_c = client("lumen");
  // A client named after another's id.
  const std::string named_id = client(acme);

  struct Case {
    std::string needle;
    std::string id;     // empty: refused
    std::string error;
  };
  // An earlier rule ends the search: "nova" equals one whole name, so "Nova Studio" does not make
  // it ambiguous, while "nov" is merely part of both and is refused. Matching capitals earn no
  // preference, so "Lumen" stays ambiguous. "É" (C3 89) does not fold to "é" (C3 A9), so that
  // spelling finds nothing.
  const std::vector<Case> cases = {
      {acme, acme, ""},  // the exact id wins over a name equal to it
      {"acme", acme, ""},
      {"cme", acme, ""},
      {"nova", nova, ""},
      {"nov", "", ambiguous("nov")},
      {"Lumen", "", ambiguous("Lumen")},  // a client and a talent differing only in case
      {"caf\xC3\xA9", cafe, ""},
      {"CAF\xC3\x89", "", unknown("CAF\xC3\x89")},  // only A-Z fold
      {"Nobody", "", unknown("Nobody")},
  };
  for (const Case& c : cases) {
    // An empty id marks a case that must be refused; only then is the error column compared.
    if (c.id.empty()) {
      EXPECT_EQ(error_of([&] { (void)registry::resolve_entity(c.needle); }), c.error) << c.needle;
    } else {
      EXPECT_EQ(registry::resolve_entity(c.needle).id, c.id) << c.needle;
    }
  }
  // The ids still reach both entities that the name "Lumen" could not tell apart, which is the way
  // out that the ambiguity message offers.
  EXPECT_EQ(registry::resolve_entity(lumen).kind, "talent");
  EXPECT_EQ(registry::resolve_entity(lumen_c).kind, "client");
  EXPECT_EQ(registry::resolve_entity(nova_studio).name, "Nova Studio");
  (void)named_id;
}


TEST_F(MediaToolsBrain, OnlyTheActiveOrganisationsBrainsWithoutOneEvery) {
  // With o1 active, c2 is unknown even by its exact id: the organisation filter applies before the
  // id rule, and the refusal does not reveal that the client exists elsewhere.
  test::arrange_orgs_with_clients("o1");
  EXPECT_EQ(registry::resolve_entity("client c1").id, "c1");
  EXPECT_EQ(error_of([&] { (void)registry::resolve_entity("c2"); }), unknown("c2"));
  EXPECT_EQ(h_list_clients(Json::object())["count"], 1);
  // Without an active organisation both clients are visible, so c2 resolves, and "Client c", part
  // of both names, becomes ambiguous.
  test::arrange_orgs_with_clients(std::nullopt);
  EXPECT_EQ(registry::resolve_entity("c2").name, "Client c2");
  EXPECT_EQ(error_of([&] { (void)registry::resolve_entity("Client c"); }), ambiguous("Client c"));
  EXPECT_EQ(h_list_clients(Json::object())["count"], 2);
}

TEST_F(MediaToolsBrain, ListsTheRosterAndIgnoresArguments) {
  // An argument the tool does not know changes nothing and is not refused; an empty roster still
  // gives an array, a count and the note.
  const Json empty = h_list_clients(Json{{"anything", 1}});
  EXPECT_EQ(empty, (Json{{"clients", Json::array()}, {"count", 0},
                         {"note", "This is the Clients roster. search_brain / add_memory take an id from this list."}}));
  const std::string a = client("Acme");
  const std::string t = talent("Lumen");
  const Json clients = h_list_clients(Json::object());
  ASSERT_EQ(clients["count"], 1);
  // The monogram is copied from the answer, so its value is left open while the other fields are
  // fixed. A new client already counts one project, though it has no memories or facts.
  EXPECT_EQ(clients["clients"][0], (Json{{"id", a}, {"name", "Acme"}, {"monogram", clients["clients"][0]["monogram"]},
                                         {"kind", "client"}, {"projectCount", 1}, {"memoryCount", 0},
                                         {"factCount", 0}}));
  const Json talents = h_list_talents(Json::object());
  ASSERT_EQ(talents["count"], 1);
  EXPECT_EQ(talents["talents"][0]["id"], t);
  EXPECT_EQ(talents["talents"][0]["kind"], "talent");
  EXPECT_EQ(talents["talents"][0]["types"], Json{"Model"});
  EXPECT_EQ(talents["note"], "This is the Talent roster. search_brain / add_memory take an id from this list.");
}

TEST_F(MediaToolsBrain, SetFactChecksInOrderAndWritesThroughTheStore) {
  const std::string a = client("Acme");
  struct Case {
    Json args;
    std::string error;
  };
  // The cases walk through the checks in turn: entity given, key given, key length, value given,
  // entity found, and last the identity text. "Nobody" without a value therefore reports the
  // missing value and not the unknown entity. Length is counted in bytes: 30 euro signs of 3 bytes
  // make 90, over the limit of 80.
  const std::vector<Case> cases = {
      {{{"key", "k"}, {"value", 1}}, "request rejected (400): missing_entity: pass \"entity\" (id or unique name)."},
      {{{"entity", " "}, {"value", 1}}, "request rejected (400): missing_entity: pass \"entity\" (id or unique name)."},
      {{{"entity", "Acme"}, {"value", 1}}, "request rejected (400): missing_key: pass \"key\" " + kDash + " the essential's name."},
      {{{"entity", "Acme"}, {"key", std::string(81, 'k')}, {"value", 1}},
       "request rejected (400): key_too_long: keep an essential name under 80 characters."},
      {{{"entity", "Acme"}, {"key", [] { std::string s; for (int i = 0; i < 30; ++i) s += "\xE2\x82\xAC"; return s; }()}, {"value", 1}},
       "request rejected (400): key_too_long: keep an essential name under 80 characters."},
      {{{"entity", "Nobody"}, {"key", "palette"}}, "request rejected (400): missing_value: pass \"value\" " + kDash + " what the essential is."},
      {{{"entity", "Nobody"}, {"key", "palette"}, {"value", 1}}, unknown("Nobody")},
      {{{"entity", "Acme"}, {"key", "identity"}, {"value", "   "}}, "request rejected (400): Identity text is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { h_set_fact(c.args); }), c.error) << c.args.dump();
  // Read once after the refusals, so a fact written by any one of them would show.
  EXPECT_TRUE(memory::load_profile(a).value().facts.empty());

  // The entity is found by its folded name, the key is trimmed, and an object is stored as JSON
  // rather than turned into text.
  const Json out = h_set_fact({{"entity", "acme"}, {"key", " palette "}, {"value", {{"warm", true}}}});
  EXPECT_EQ(out, (Json{{"status", "saved"}, {"entityId", a}, {"entityName", "Acme"}, {"kind", "client"},
                       {"key", "palette"}, {"value", {{"warm", true}}},
                       {"note", "Essential is on the Brain page. Do not claim it was saved unless you see this status."}}));
  (void)h_set_fact({{"entity", a}, {"key", std::string(80, 'k')}, {"value", nullptr}});
  (void)h_set_fact({{"entity", a}, {"key", "who"}, {"value", "Not identity"}});
  // The identity key is recognised after trimming and folding and is reported in lower case.
  // Identity is text, so the number 42 becomes "42".
  const Json id = h_set_fact({{"entity", a}, {"key", " IDENTITY "}, {"value", 42}});
  EXPECT_EQ(id["key"], "identity");
  EXPECT_EQ(id["value"], "42");
  // The answer repeats the text with its padding, while the profile and the feed, read below, hold
  // it trimmed.
  const Json padded = h_set_fact({{"entity", a}, {"key", "identity"}, {"value", "  Maker of kites  "}});
  EXPECT_EQ(padded["value"], "  Maker of kites  ");

  const auto facts = memory::load_profile(a).value().facts;
  // Gives the string "(none)" for an absent key, because null is itself a value a fact can hold
  // and the two must stay distinguishable.
  auto value_of = [&](const std::string& key) {
    for (const auto& f : facts) {
      if (f.key == key) return f.value;
    }
    return Json("(none)");
  };
  EXPECT_EQ(value_of("palette"), (Json{{"warm", true}}));
  // A key of exactly 80 bytes is accepted, and an explicit null counts as a value given, unlike
  // leaving value out.
  EXPECT_EQ(value_of(std::string(80, 'k')), nullptr);
  EXPECT_EQ(value_of("who"), "Not identity");
  EXPECT_EQ(value_of("identity"), "Maker of kites");
  const auto feed = memory::read_memory_feed(a).value();
  // Identity was written twice, yet one feed entry remains, with the later text. The other facts,
  // including "who" with its similar wording, added nothing to the feed.
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].kind, "identity");
  EXPECT_EQ(feed[0].text, "Maker of kites");
}

TEST_F(MediaToolsBrain, AddMemoryChecksItsBoundsAndAppendsEveryItem) {
  const std::string t = talent("Lumen");
  EXPECT_EQ(error_of([&] { h_add_memory({{"text", "x"}}); }),
            "request rejected (400): missing_entity: pass \"entity\" (id or unique name).");
  // A number is not accepted as text and counts as missing. As with set_fact, this check comes
  // before the lookup, so "Nobody" is not what gets reported.
  EXPECT_EQ(error_of([&] { h_add_memory({{"entity", "Nobody"}, {"text", 3}}); }),
            "request rejected (400): missing_text: pass \"text\" " + kDash + " what to remember.");
  EXPECT_EQ(error_of([&] { h_add_memory({{"entity", "Nobody"}, {"text", std::string(4001, 'x')}}); }),
            "request rejected (400): text_too_long: keep a memory under 4000 characters.");
  EXPECT_TRUE(memory::read_memory_feed(t).value().empty());

  // Empties the record so that the list compared further down begins with the first memory added
  // here.
  ops_->clear_calls();
  // Text and kind are both trimmed, but the kind keeps its capital: "Do" stays "Do".
  const Json first = h_add_memory({{"entity", "lumen"}, {"text", " Prefers warm light. "}, {"kind", " Do "}});
  // Equals the first memory after trimming and must still become an item with its own id; ordinary
  // memories are not merged.
  const Json second = h_add_memory({{"entity", t}, {"text", "Prefers warm light."}, {"kind", "Do"}});
  // 4000 bytes is the longest text accepted, against the 4001 refused above. No kind is given, so
  // it falls back to "note".
  const Json big = h_add_memory({{"entity", t}, {"text", std::string(4000, 'y')}});
  EXPECT_EQ(first["status"], "saved");
  EXPECT_EQ(first["kind"], "talent");
  EXPECT_EQ(first["memoryKind"], "Do");
  EXPECT_EQ(first["text"], "Prefers warm light.");
  EXPECT_EQ(first["note"], "Memory is on the Brain page. Do not claim it was saved unless you see this status.");
  EXPECT_NE(first["memoryId"], second["memoryId"]);
  EXPECT_EQ(big["memoryKind"], "note");

  const auto feed = memory::read_memory_feed(t).value();
  ASSERT_EQ(feed.size(), 3u);
  // The feed file keeps the order of the writes, oldest first. Search results are ordered
  // differently, by time with the newest first.
  EXPECT_EQ(feed[0].id, first["memoryId"].get<std::string>());
  EXPECT_EQ(feed[0].client_id, t);
  EXPECT_EQ(feed[0].project_id, "");
  EXPECT_EQ(feed[0].source_chat_id, "agent");
  // The exact list shows one operation per memory, and it is compared before the identity writes
  // below can add to it.
  EXPECT_EQ(ops_->ops(), (std::vector<std::string>{"memory_add", "memory_add", "memory_add"}));

  // The identity kind replaces the one identity entry.
  const Json identity = h_add_memory({{"entity", t}, {"text", "Dancer"}, {"kind", "IDENTITY"}});
  EXPECT_EQ(identity["memoryKind"], "identity");
  (void)h_add_memory({{"entity", t}, {"text", "Dancer and choreographer"}, {"kind", "identity"}});
  // Adds up comparisons, each worth 0 or 1. Two identity writes must leave a count of 1, whereas
  // the repeated ordinary text above was kept twice.
  std::size_t identities = 0;
  const auto after = memory::read_memory_feed(t).value();
  for (const auto& item : after) identities += item.kind == "identity";
  EXPECT_EQ(identities, 1u);
}

TEST_F(MediaToolsBrain, SearchBrainLimitsQueriesAndOrder) {
  const std::string a = client("Acme");
  std::vector<types::MemoryItem> items;
  // Odd numbers get kind "note", which makes fifteen of each kind. The seconds are padded to two
  // digits, so the timestamps sort the same way as text and as times.
  for (int i = 0; i < 30; ++i) {
    types::MemoryItem m = test::memory_item(a, "memo " + std::to_string(i));
    m.kind = i % 2 ? "note" : "do";
    m.created_at = "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z";
    items.push_back(m);
  }
  // Two of equal time keep their feed order.
  types::MemoryItem tie1 = test::memory_item(a, "tie one");
  types::MemoryItem tie2 = test::memory_item(a, "tie two");
  tie1.created_at = tie2.created_at = "2026-02-01T00:00:00Z";
  // The ties are last in the feed but carry the latest date, so a newest-first result has to bring
  // them to the front without swapping them.
  items.push_back(tie1);
  items.push_back(tie2);
  test::write_feed_file(a, items);
  // Thirty numbered facts and four special ones make 34, enough to go over the default limit.
  // "Identity" with a capital is a decoy beside the real identity key.
  std::vector<types::ProfileFact> facts;
  for (int i = 0; i < 30; ++i) facts.push_back(test::fact("k" + std::to_string(i), "v" + std::to_string(i)));
  facts.push_back(test::fact("palette", "warm"));
  facts.push_back(test::fact("lucky", 42));
  facts.push_back(test::fact("Identity", "Not this one"));
  facts.push_back(test::fact("identity", "Kite makers"));
  test::write_profile_file(a, facts);

  const Json all = h_search_brain({{"entity", a}});
  // Without a limit both lists stop at 24, while memoryTotal gives the 32 matches found before the
  // cut.
  EXPECT_EQ(all["memories"].size(), 24u);
  EXPECT_EQ(all["facts"].size(), 24u);
  EXPECT_EQ(all["memoryTotal"], 32);
  EXPECT_EQ(all["memories"][0]["text"], "tie one");
  EXPECT_EQ(all["memories"][1]["text"], "tie two");
  EXPECT_EQ(all["memories"][2]["text"], "memo 29");
  // The identity comes from the key spelled exactly "identity", although the capitalised fact
  // stands earlier in the profile.
  EXPECT_EQ(all["identity"], "Kite makers");
  EXPECT_EQ(all["query"], "");

  struct LimitCase {
    Json limit;
    std::size_t count;
  };
  // Zero is raised to 1, and 500 returns the whole feed of 32. A fraction type such as 10.0, a
  // negative number and a string are not taken as limits and give the default 24. The min with 80
  // changes none of these counts.
  for (const LimitCase& c : std::vector<LimitCase>{{0, 1}, {5, 5}, {500, 32}, {10.0, 24}, {-5, 24}, {"3", 24}}) {
    const Json out = h_search_brain({{"entity", a}, {"limit", c.limit}});
    EXPECT_EQ(out["memories"].size(), std::min<std::size_t>(c.count, 80)) << c.limit.dump();
  }
  // The limit applies to facts as well. All 34 come back, so both identity spellings stay in the
  // list even though one of them also fills the identity field.
  EXPECT_EQ(h_search_brain({{"entity", a}, {"limit", 500}})["facts"].size(), 34u);

  // The query is trimmed in the answer but keeps its capitals; matching ignores case, looks at a
  // memory's kind and accepts a part of it.
  const Json note = h_search_brain({{"entity", a}, {"query", " NOTE "}});
  EXPECT_EQ(note["query"], "NOTE");
  // Fifteen of kind note, and the two ties of the fixture's kind "notes".
  EXPECT_EQ(note["memoryTotal"], 17);
  EXPECT_EQ(note["memories"].size(), 17u);
  const Json pal = h_search_brain({{"entity", a}, {"query", "PAL"}});
  ASSERT_EQ(pal["facts"].size(), 1u);
  // The confidence is copied from the answer, so this fixes the remaining fields and the set of
  // keys but leaves that number open.
  EXPECT_EQ(pal["facts"][0], (Json{{"key", "palette"}, {"value", "warm"}, {"pinned", false},
                                   {"source", "team"}, {"confidence", pal["facts"][0]["confidence"]}}));
  // A number is matched through its text form. The memos and numbered facts stop at 29, so "42"
  // can match nothing but the value of "lucky".
  const Json num = h_search_brain({{"entity", a}, {"query", "42"}});
  ASSERT_EQ(num["facts"].size(), 1u);
  EXPECT_EQ(num["facts"][0]["key"], "lucky");
  const Json none = h_search_brain({{"entity", a}, {"query", "zzz"}});
  EXPECT_EQ(none["memories"], Json::array());
  EXPECT_EQ(none["facts"], Json::array());
  // The identity does not depend on the query: it is returned even when no memory or fact matches.
  EXPECT_EQ(none["identity"], "Kite makers");
  EXPECT_TRUE(none["researchAnchors"].is_array());

  const std::string b = client("Blank");
  const Json empty = h_search_brain({{"entity", b}});
  // A client without an identity fact gives null here, not an empty string.
  EXPECT_EQ(empty["identity"], nullptr);
  EXPECT_EQ(empty["memoryTotal"], 0);
}

TEST_F(MediaToolsBrain, EightWritersAndAReader) {
  const std::string a = client("Acme");
  std::atomic<bool> torn{false};
  std::atomic<bool> done{false};
  // Searches over and over while the writers run. It only sets a flag on a text it does not
  // expect, and the assertion is made on the main thread after the join.
  std::thread reader([&] {
    while (!done) {
      const Json out = h_search_brain({{"entity", a}, {"limit", 80}});
      for (const Json& m : out["memories"]) {
        if (!m["text"].get<std::string>().starts_with("writer ")) torn = true;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The number is captured by value because the loop goes on changing i while the thread may not
    // have started yet.
    writers.emplace_back([&, i] { (void)h_add_memory({{"entity", a}, {"text", "writer " + std::to_string(i)}}); });
  }
  for (auto& w : writers) w.join();
  // Set after the writers are joined, so the reader keeps running until the last write is done. It
  // is then joined before the checks, as it refers to locals of this test.
  done = true;
  reader.join();
  EXPECT_FALSE(torn);
  // Eight items mean that no writer replaced the feed with a copy lacking another's entry, which
  // is how an unguarded read-then-write would lose one.
  EXPECT_EQ(memory::read_memory_feed(a).value().size(), 8u);
  EXPECT_EQ(h_search_brain({{"entity", a}})["memoryTotal"], 8);
}

TEST_F(MediaToolsBrain, TheFiveToolsThroughTheDispatcher) {
  install_media_tools_handlers();
  const std::string a = client("Acme");
  // Passes the arguments on unchanged; the brain tools take an entity rather than a fileId, so
  // nothing is added to them.
  auto call = [&](const char* tool, Json arguments) {
    return call_tool_at_with_design_context("zorv-media", tool, std::move(arguments),
                                            account_boundary::generation(), std::nullopt)
        .value();
  };
  // The two listing tools accept null in place of an argument object.
  EXPECT_EQ(call("list_clients", nullptr)["structuredContent"]["count"], 1);
  EXPECT_EQ(call("list_talents", nullptr)["structuredContent"]["count"], 0);
  EXPECT_EQ(call("add_memory", {{"entity", "Acme"}, {"text", "Prefers warm, natural light."}, {"kind", "do"}})
                ["structuredContent"]["memoryKind"],
            "do");
  EXPECT_EQ(call("set_fact", {{"entity", "Acme"}, {"key", "voice"}, {"value", "calm"}})["structuredContent"]["status"],
            "saved");
  // "warm" is found inside the memory saved two calls earlier, which shows that separate
  // dispatcher calls share the stored feed.
  const Json found = call("search_brain", {{"entity", "Acme"}, {"query", "warm"}});
  EXPECT_EQ(found["structuredContent"]["memoryTotal"], 1);
  // The dispatcher hands the refusal back as JSON text whose message starts at the error code,
  // without the "request rejected (400): " prefix.
  const Json refused = call("search_brain", Json::object());
  EXPECT_EQ(Json::parse(refused["content"][0]["text"].get<std::string>())["message"],
            "missing_entity: pass \"entity\" (id or unique name).");
  // Takes back the install made at the start of the test, after the last call that needs the
  // handlers.
  reset_handler_families();
}

}  // namespace
}  // namespace zorv::first_party_mcp::brain_tools_test
