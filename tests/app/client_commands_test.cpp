/*
 * Drives the client, talent, link and learning commands through a dispatcher and compares each
 * answer with what reached the registry, the project.json files and the clients folder. A test
 * first arranges the organisations and creates its own clients or talents, whose ids the later
 * calls use. Commands that change an existing record mostly go through guarded, which adds the
 * account generation and organisation they are checked against. The learning tests swap the model
 * provider for a loopback server, and the last test holds a distillation lock to check the order
 * of steps in a delete.
 */
#include "app/client_commands.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/org_fixture.hpp"
#include "chat/message.hpp"
#include "json/json.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "memory/distill.hpp"
#include "memory/distill_lock.hpp"
#include "memory/learning_context.hpp"
#include "memory/engine.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = test::CommandAnswer;

// Built from the shared constant, so the refusal tables follow a change of its wording. The prefix
// is how a 403 error prints its status.
const std::string kActiveRefusal = "request rejected (403): " + std::string(kActiveWorkspaceChanged);

// Every fixture gets a newly made engine, so nothing held in its memory passes from one test to
// the next.
app::Context context_with_engine() {
  app::Context c;
  c.memory_engine = std::make_shared<memory::MemoryEngine>();
  return c;
}

// Imitates a streamed completion: one event with the whole content as its delta, then the [DONE]
// marker. The blank line after each event ends it, and without that a stream reader would keep
// waiting for more.
test::FakeResponse distill_reply(const std::string& content) {
  test::FakeResponse r;
  r.content_type = "text/event-stream";
  const Json delta = {{"choices", Json::array({{{"delta", {{"content", content}}}}})}};
  r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
  return r;
}

class ClientCommandsTest : public test::OrgFixture {
 protected:
  ClientCommandsTest() : harness_(context_with_engine()) {
    register_client_commands(harness_.dispatcher());
  }

  // Compares the number of open account writes before and after the command, so a command that
  // returns, even with an error, without closing its write fails here under its own name. The
  // earlier count is used and not zero, so only what this call leaves open is counted.
  Answer call(const std::string& name, Json args) {
    const std::size_t writes = account_boundary::active_writes_for_testing();
    Answer a = harness_.call(name, std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << name << " kept a write";
    return a;
  }
  // For commands that must succeed. A failure is reported but does not stop the test, so the value
  // returned may then be an error and the checks after it can fail as a consequence; the first
  // message is the one to read.
  Json ok(const std::string& name, Json args) {
    const Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args.dump() << " -> " << a.text;
    return a.value;
  }
  // Adds the generation and organisation that the guards compare with the current ones. It
  // overwrites those two keys if they are already there, so a test that needs a stale generation
  // or a missing key has to build its arguments itself.
  static Json guarded(Json args, std::string org = "o1") {
    args["expectedAccountGeneration"] = kGeneration;
    args["expectedOrgId"] = std::move(org);
    return args;
  }
  static types::Registry reg() { return registry::load_registry(); }
  // Reads project.json from the project's folder and not from the registry. A link is stored in
  // both places, and the tests check both so that a command updating only one of them is caught.
  static types::Project project(const std::string& id) {
    std::ifstream in(registry::project_dir_path(id) / "project.json");
    return zorv::json::from_text_or_throw<types::Project>(
        std::string(std::istreambuf_iterator<char>(in), {}));
  }

  test::CommandHarness harness_;
};

TEST_F(ClientCommandsTest, ClientLifeThroughTheDispatcher) {
  arrange("o1");
  // A blank monogram falls back to the first letter of the name in upper case, "acme" giving "A",
  // and a blank colour falls back to a default. With no orgId, the client goes to the registry's
  // first organisation.
  const Json created = ok("create_client", {{"name", "acme"}, {"monogram", ""}, {"color", ""}});
  const std::string id = created["id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(created["monogram"], "A");
  EXPECT_EQ(created["color"], "#6366f1");
  EXPECT_EQ(created["org_id"], "o1") << "the registry's first organisation";
  ASSERT_EQ(created["project_ids"].size(), 1u);
  // Creating a client also creates a project linked to it, which is why the project counts below
  // start at one and not at zero.
  const std::string default_project = created["project_ids"][0];
  EXPECT_EQ(registry::get_project(default_project).title, "default");
  EXPECT_EQ(registry::get_project(default_project).client_id, id);
  EXPECT_TRUE(fs::exists(root() / "clients" / id / "client.json"));
  EXPECT_TRUE(fs::exists(root() / "clients" / id / "profile.json"));

  // The name is stored with its outer spaces. The blank monogram further down depends on this.
  EXPECT_EQ(ok("update_client_name_cmd", guarded({{"clientId", id}, {"name", " Acme Co "}}))["name"],
            " Acme Co ");
  // A colour is trimmed before it is stored, and a blank one is ignored: the second call answers
  // the colour that was already there.
  EXPECT_EQ(ok("update_client_color_cmd", guarded({{"clientId", id}, {"color", " #112233 "}}))["color"],
            "#112233");
  EXPECT_EQ(ok("update_client_color_cmd", guarded({{"clientId", id}, {"color", "  "}}))["color"],
            "#112233");
  // The monogram is trimmed, cut to one character and put in upper case, so " zed" becomes "Z". A
  // blank one is derived from the name again, and since the name is now " Acme Co " the result is
  // a space.
  EXPECT_EQ(ok("update_client_monogram_cmd", guarded({{"clientId", id}, {"monogram", " zed"}}))["monogram"],
            "Z");
  EXPECT_EQ(ok("update_client_monogram_cmd", guarded({{"clientId", id}, {"monogram", " "}}))["monogram"],
            " ") << "the first character of the untrimmed name";

  // The stored name keeps only the extension of the upload, in lower case: "face.JPEG" becomes
  // picture.jpeg.
  const Json picture =
      ok("set_client_picture_cmd", {{"clientId", id}, {"fileName", "face.JPEG"}, {"data", {1, 2}}});
  EXPECT_EQ(fs::path(picture.get<std::string>()), root() / "clients" / id / "picture.jpeg");
  // An extension that is not accepted is stored as png, so "face.bmp" lands in picture.png. The
  // old picture.jpeg has to go, or the client would have two pictures.
  ok("set_client_picture_cmd", {{"clientId", id}, {"fileName", "face.bmp"}, {"data", {3}}});
  EXPECT_FALSE(fs::exists(root() / "clients" / id / "picture.jpeg")) << "the earlier picture goes";
  // Masking with all permission bits and comparing for equality means that no access for group or
  // others is left, besides the owner's read and write.
  EXPECT_EQ(fs::status(root() / "clients" / id / "picture.png").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // No AI key: the link stands and the answer is the all-zero summary.
  EXPECT_EQ(ok("link_client_to_project_cmd", guarded({{"projectId", "p1"}, {"clientId", id}})),
            (Json{{"chats_ingested", 0}, {"items_added", 0}, {"facts_updated", 0}}));
  // The link is checked in the registry and in the project's own file, since both hold a copy.
  EXPECT_EQ(registry::get_project("p1").client_id, id);
  EXPECT_EQ(project("p1").client_id, id);

  const Json other = ok("create_client", {{"name", "Beta"}, {"monogram", "b"}, {"color", "red"}, {"orgId", "o1"}});
  const Json listed = ok("list_clients", {{"orgId", "o1"}});
  ASSERT_EQ(listed.size(), 2u);
  // The first client has its default project and p1, so it counts two and comes before Beta, which
  // has only its default project.
  EXPECT_EQ(listed[0]["id"], id) << "most projects first";
  EXPECT_EQ(listed[0]["project_count"], 2);
  EXPECT_EQ(listed[1]["name"], "Beta");
  EXPECT_EQ(ok("list_clients", {{"orgId", "o2"}}), Json::array());
  // A null orgId switches the filter off and lists the clients of all organisations, while o2 just
  // above gives an empty list.
  EXPECT_EQ(ok("list_clients", {{"orgId", nullptr}}).size(), 2u);

  const Json detail = ok("get_client_detail", {{"id", id}});
  EXPECT_EQ(detail["client"]["picture"], (root() / "clients" / id / "picture.png").string());
  EXPECT_EQ(detail["linked_projects"].size(), 2u);
  EXPECT_EQ(detail["stats"]["projects"], 2);
  EXPECT_EQ(detail["profile"], (Json{{"facts", Json::array()}}));

  // Linking p1 to the other client moves it.
  ok("link_client_to_project_cmd", guarded({{"projectId", "p1"}, {"clientId", other["id"]}}));
  // Goes over every client, so p1 must be in the new client's list and also gone from the old
  // one's. Checking only the new client would miss a project listed twice.
  for (const auto& c : reg().clients) {
    const bool lists = std::find(c.project_ids.begin(), c.project_ids.end(), "p1") != c.project_ids.end();
    EXPECT_EQ(lists, other["id"] == c.id) << c.id;
  }

  EXPECT_TRUE(ok("unlink_client_from_project_cmd", guarded({{"projectId", "p1"}})).is_null());
  EXPECT_EQ(registry::get_project("p1").client_id, std::nullopt);
  EXPECT_EQ(project("p1").client_id, std::nullopt);
  // Unlinking a project that has no client is a success that changes nothing, so a repeated call
  // is harmless.
  EXPECT_TRUE(ok("unlink_client_from_project_cmd", guarded({{"projectId", "p1"}})).is_null());

  // Deleting removes the client's folder but keeps its projects: the default project can still be
  // loaded and has only lost its link.
  EXPECT_TRUE(ok("delete_client_cmd", guarded({{"id", id}})).is_null());
  EXPECT_FALSE(fs::exists(root() / "clients" / id));
  EXPECT_EQ(registry::get_project(default_project).client_id, std::nullopt);
  const Answer gone = call("get_client_detail", {{"id", id}});
  EXPECT_EQ(gone.value["message"], "request rejected (404): Client " + id + " not found");
  const Answer again = call("delete_client_cmd", guarded({{"id", id}}));
  EXPECT_EQ(again.value["message"], "request rejected (404): Client " + id + " not found");
}

// The project's chat learned through a loopback provider: linking answers the ingest's summary,
// the ingest command learns again, and without a key it answers the key's error unsent.
class ClientLearningCommandsTest : public ClientCommandsTest {
 protected:
  void SetUp() override {
    // A key in the environment of the machine would be found by the key look-up, so both variables
    // are cleared before the test that expects to have none.
    for (const char* name : {"OPENAI_API_KEY", "OPENROUTER_API_KEY"}) ::unsetenv(name);
    memory::LearningServices services;
    // Stands in for the model routing: it takes the chosen model, or the default learning model if
    // there is none, and fits it to the provider.
    services.route_model = [](const std::optional<std::string>& chosen, std::string_view,
                              llm::Provider provider) {
      return llm::clamp_model(provider, chosen.value_or(std::string(memory::kDefaultLearningModel)));
    };
    memory::set_learning_services(std::move(services));
    llm::BaseTable bases = llm::default_bases();
    // Only OpenAI's address is redirected to the loopback server; the other providers keep their
    // defaults. The tests must therefore choose openai in the settings.
    bases[llm::Provider::OpenAI] = srv_.url("/openai");
    llm::set_default_bases(bases);
  }
  // Both settings are shared by the process and the addresses point at srv_, which ends with the
  // fixture. They are reset here while the server still exists, so no later test sends to a closed
  // port.
  void TearDown() override {
    llm::set_default_bases(std::nullopt);
    memory::set_learning_services({});
  }
  // Replaces the whole settings file, so the active organisation has to be written again beside
  // the provider. Call it after arrange.
  void openai_settings() const {
    types::Settings settings;  // a whole settings record: the key look-up reads it strictly
    settings.active_org_id = "o1";
    settings.ai_provider = "openai";
    std::ofstream(workspace::settings_file_path()) << zorv::json::to_pretty(settings);
  }
  // Roles alternate, starting with the user at index 0, so an even count gives complete exchanges
  // and an odd one ends with a user message that has no reply. The texts carry their index, which
  // makes the prompt sent to the model predictable.
  static void history(const std::string& project, std::size_t messages) {
    std::vector<chat::Message> history(messages);
    for (std::size_t i = 0; i < history.size(); ++i) {
      history[i].id = "m" + std::to_string(i);
      history[i].role = i % 2 == 0 ? "user" : "assistant";
      history[i].content = "text " + std::to_string(i);
      history[i].timestamp = "2026-01-01T00:00:00Z";
    }
    fs::create_directories(registry::project_dir_path(project));
    std::ofstream(registry::project_dir_path(project) / "chat-history.json")
        << zorv::json::to_pretty(history);
  }

  test::FakeHttpServer srv_;
};

TEST_F(ClientLearningCommandsTest, LinkAndIngestLearnTheProjectChat) {
  arrange("o1");
  const std::string id = ok("create_client", {{"name", "Acme"}, {"monogram", ""}, {"color", ""}})["id"];
  openai_settings();
  history("p1", 3);  // one exchange and a trailing user message

  // Without a key the ingest answers the key's error and sends nothing.
  const Answer keyless = call("ingest_project_memory", {{"projectId", "p1"}, {"clientId", id}});
  ASSERT_FALSE(keyless.ok);
  // The expected message is taken from the key look-up itself, so the command must pass that error
  // on word for word.
  std::string key_error;
  try {
    (void)llm::active_key();
  } catch (const AppError& e) {
    key_error = e.to_json()["message"];
  }
  // If active_key did not throw, the text would stay empty; this check keeps the comparison below
  // from resting on that.
  EXPECT_FALSE(key_error.empty());
  EXPECT_EQ(keyless.value["message"], key_error);
  EXPECT_TRUE(srv_.requests().empty());

  // The key goes into the secret store and not into the environment, where SetUp removed both
  // variables.
  ASSERT_TRUE(account::set_secret("openai_api_key", "sk-link"));
  // The reply must be queued before the command, because linking learns from the chat before it
  // answers.
  srv_.push(distill_reply("[{\"kind\":\"finish\",\"text\":\"Prefers film grain\"}]"));
  // Three messages hold one exchange, text 0 with text 1. The trailing text 2 has no reply and is
  // missing from the prompt checked below, so a single request is sent and one item and one fact
  // come back.
  EXPECT_EQ(ok("link_client_to_project_cmd", guarded({{"projectId", "p1"}, {"clientId", id}})),
            (Json{{"chats_ingested", 1}, {"items_added", 1}, {"facts_updated", 1}}));
  ASSERT_EQ(srv_.requests().size(), 1U);
  const Json body = Json::parse(srv_.requests()[0].body);
  EXPECT_EQ(body["messages"][0]["content"], std::string(memory::kClientDistillPrompt));
  EXPECT_EQ(body["messages"][1]["content"],
            "Exchange to analyze:\n\nUser: text 0\n\nAssistant: text 1\n\nReturn the JSON array.");
  EXPECT_EQ(ok("get_client_detail", {{"id", id}})["stats"]["memory_items"], 1);

  // An empty list from the model is a valid result: the chat counts as ingested and nothing is
  // added. The same chat is sent again, so having learned it once does not make the command skip
  // it.
  srv_.push(distill_reply("[]"));
  EXPECT_EQ(ok("ingest_project_memory", {{"projectId", "p1"}, {"clientId", id}}),
            (Json{{"chats_ingested", 1}, {"items_added", 0}, {"facts_updated", 0}}));
  EXPECT_EQ(srv_.requests().size(), 2U);

  // A failing model call after a successful link: the link stands and the summary counts it.
  srv_.push(test::FakeResponse::text(400, "{\"error\":{\"message\":\"bad request\"}}"));
  // Linking the pair again is allowed and learns again. The model's 400 is not returned as the
  // command's error, because the link itself succeeded.
  EXPECT_EQ(ok("link_client_to_project_cmd", guarded({{"projectId", "p1"}, {"clientId", id}})),
            (Json{{"chats_ingested", 1}, {"items_added", 0}, {"facts_updated", 0}}));
}

// Follows the path of the client test for a talent. The main difference is that a project holds a
// list of talents and not a single client, so linking adds an entry and unlinking takes out the
// named one.
TEST_F(ClientCommandsTest, TalentLifeThroughTheDispatcher) {
  arrange("o1");
  const Json created = ok("create_talent_cmd", {{"name", "tess"}, {"monogram", ""}, {"color", ""},
                                                {"talentTypes", {"model", "actor"}}});
  const std::string id = created["id"];
  EXPECT_EQ(created["monogram"], "T");
  EXPECT_EQ(created["talent_types"], (Json{"model", "actor"}));
  EXPECT_EQ(created["availability"], Json::array());
  EXPECT_EQ(created["rate_note"], nullptr);
  ASSERT_EQ(created["project_ids"].size(), 1u);
  // Talents keep their folder under clients as well, with talent.json in place of client.json.
  EXPECT_TRUE(fs::exists(root() / "clients" / id / "talent.json"));

  EXPECT_EQ(ok("update_talent_name_cmd", guarded({{"talentId", id}, {"name", "Tess"}}))["name"], "Tess");
  EXPECT_EQ(ok("update_talent_color_cmd", guarded({{"talentId", id}, {"color", "#abc"}}))["color"], "#abc");
  EXPECT_EQ(ok("update_talent_monogram_cmd", guarded({{"talentId", id}, {"monogram", "q"}}))["monogram"], "Q");

  // Linking twice must succeed both times and leave one entry, in the registry and in project.json
  // alike.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(ok("link_talent_to_project_cmd", guarded({{"projectId", "p1"}, {"talentId", id}})).is_null());
  }
  EXPECT_EQ(registry::get_project("p1").talent_ids, std::vector<std::string>{id}) << "linked once";
  EXPECT_EQ(project("p1").talent_ids, std::vector<std::string>{id});
  const Json listed = ok("list_talents_cmd", Json::object());
  ASSERT_EQ(listed.size(), 1u);
  // The two projects are the default one made with the talent and p1.
  EXPECT_EQ(listed[0]["project_count"], 2);
  const Json detail = ok("get_talent_detail_cmd", {{"talentId", id}});
  EXPECT_EQ(detail["linked_projects"].size(), 2u);

  EXPECT_TRUE(ok("unlink_talent_from_project_cmd", guarded({{"projectId", "p1"}, {"talentId", id}})).is_null());
  EXPECT_TRUE(registry::get_project("p1").talent_ids.empty());
  // The talent is no longer on the project, and the repeated call still succeeds.
  EXPECT_TRUE(ok("unlink_talent_from_project_cmd", guarded({{"projectId", "p1"}, {"talentId", id}})).is_null());

  EXPECT_TRUE(ok("delete_talent_cmd", guarded({{"talentId", id}})).is_null());
  EXPECT_TRUE(reg().talents.empty());
  EXPECT_FALSE(fs::exists(root() / "clients" / id));
}

TEST_F(ClientCommandsTest, BookingUpdates) {
  arrange("o1");
  const std::string id =
      ok("create_talent_cmd", {{"name", "T"}, {"monogram", ""}, {"color", ""}, {"talentTypes", Json::array()}})["id"];
  const Json window = {{"from", "2026-05-01"}, {"to", "2026-05-03"}, {"kind", "busy"}};
  // The dates "a" and "b" come back as given, so a hold's from and to are stored without being
  // checked as dates.
  const Json hold = {{"project_id", "p1"}, {"from", "a"}, {"to", "b"}, {"state", "first"}};
  Json t = ok("update_talent_booking_cmd",
              guarded({{"talentId", id}, {"availability", {window}}, {"holds", {hold}}, {"rateNote", " $500/day "}}));
  EXPECT_EQ(t["availability"], Json::array({window}));
  EXPECT_EQ(t["holds"], Json::array({hold}));
  EXPECT_EQ(t["rate_note"], " $500/day ") << "stored untrimmed";

  // The rows build on each other, and each one expects the state left by those before it. The
  // first changes only the rate note. In the second, null availability keeps the window while an
  // empty list clears the holds. In the third, a blank note becomes null. In the fourth, an empty
  // availability removes the window.
  const struct {
    Json change;
    Json availability, holds, rate_note;
  } cases[] = {
      {{{"rateNote", "$600"}}, Json::array({window}), Json::array({hold}), "$600"},
      {{{"availability", nullptr}, {"holds", Json::array()}}, Json::array({window}), Json::array(), "$600"},
      {{{"rateNote", "   "}}, Json::array({window}), Json::array(), nullptr},
      {{{"availability", Json::array()}, {"rateNote", nullptr}}, Json::array(), Json::array(), nullptr},
  };
  for (const auto& c : cases) {
    // Works on a copy, because the original change is printed in the failure messages.
    Json args = c.change;
    args["talentId"] = id;
    t = ok("update_talent_booking_cmd", guarded(args));
    EXPECT_EQ(t["availability"], c.availability) << c.change.dump();
    EXPECT_EQ(t["holds"], c.holds) << c.change.dump();
    EXPECT_EQ(t["rate_note"], c.rate_note) << c.change.dump();
  }

  // Talent of another organisation: refused by the talent's own organisation before any write.
  const std::string foreign =
      ok("create_talent_cmd", {{"name", "F"}, {"monogram", ""}, {"color", ""}, {"talentTypes", Json::array()},
                               {"orgId", "o2"}})["id"];
  const Answer refused =
      call("update_talent_booking_cmd", guarded({{"talentId", foreign}, {"rateNote", "x"}}));
  EXPECT_EQ(refused.value["message"], "request rejected (403): That talent does not belong to the captured workspace.");
  // The refusal has to come before the write, so the stored row is read back: its rate note must
  // still be unset.
  for (const auto& row : reg().talents) {
    if (row.id == foreign) {
      EXPECT_EQ(row.rate_note, std::nullopt);
    }
  }
}

// Each command must refuse a wrong organisation, a foreign record, an unknown id or a stale
// generation with its own message and leave no trace. The two foreign records belong to o2 while
// o1 is active, so they exist but are out of reach.
TEST_F(ClientCommandsTest, GuardRefusalsOfEachFamily) {
  arrange("o1");
  const std::string client = ok("create_client", {{"name", "C"}, {"monogram", ""}, {"color", ""}})["id"];
  const std::string foreign_client =
      ok("create_client", {{"name", "D"}, {"monogram", ""}, {"color", ""}, {"orgId", "o2"}})["id"];
  const std::string talent =
      ok("create_talent_cmd", {{"name", "T"}, {"monogram", ""}, {"color", ""}, {"talentTypes", Json::array()}})["id"];
  const std::string foreign_talent =
      ok("create_talent_cmd", {{"name", "U"}, {"monogram", ""}, {"color", ""}, {"talentTypes", Json::array()},
                               {"orgId", "o2"}})["id"];
  const std::string stale = account_boundary::kRefusal;
  // An organisation id that cannot be a plain name is refused as an invalid name, before it is
  // compared with the active one.
  const std::string bad_org = "io: Invalid name: \"../o1\"";

  const struct {
    std::string command;
    Json args;
    std::string org;
    std::string message;
    // Comes last and has a default, so only the rows that test a stale generation have to give
    // one; they use the current number minus one.
    std::uint64_t generation = kGeneration;
  } cases[] = {
      {"update_client_name_cmd", {{"clientId", client}, {"name", "X"}}, "o2", kActiveRefusal},
      {"update_client_name_cmd", {{"clientId", foreign_client}, {"name", "X"}}, "o1",
       "request rejected (403): That client does not belong to the captured workspace."},
      {"update_client_color_cmd", {{"clientId", "nope"}, {"color", "X"}}, "o1",
       "request rejected (404): Client nope not found"},
      {"update_client_monogram_cmd", {{"clientId", client}, {"monogram", "X"}}, "../o1", bad_org},
      {"update_client_name_cmd", {{"clientId", client}, {"name", "X"}}, "o1", stale, kGeneration - 1},
      {"update_talent_name_cmd", {{"talentId", talent}, {"name", "X"}}, "o2", kActiveRefusal},
      {"update_talent_color_cmd", {{"talentId", foreign_talent}, {"color", "X"}}, "o1",
       "request rejected (403): That talent does not belong to the captured workspace."},
      {"update_talent_monogram_cmd", {{"talentId", "nope"}, {"monogram", "X"}}, "o1",
       "request rejected (404): Talent nope not found"},
      {"delete_client_cmd", {{"id", client}}, "o2", kActiveRefusal},
      {"delete_client_cmd", {{"id", foreign_client}}, "o1",
       "request rejected (403): That client does not belong to the captured workspace."},
      {"delete_client_cmd", {{"id", client}}, "o1", stale, kGeneration - 1},
      {"delete_talent_cmd", {{"talentId", talent}}, "../o1", bad_org},
      {"link_client_to_project_cmd", {{"projectId", "p2"}, {"clientId", client}}, "o1",
       "request rejected (403): That project does not belong to the active workspace."},
      {"link_client_to_project_cmd", {{"projectId", "p1"}, {"clientId", client}}, "o2",
       "request rejected (403): " + std::string(kSessionWorkspaceChanged)},
      {"link_client_to_project_cmd", {{"projectId", "p1"}, {"clientId", foreign_client}}, "o1",
       "request rejected (403): That client does not belong to the captured workspace."},
      {"unlink_client_from_project_cmd", {{"projectId", "nope"}}, "o1",
       "request rejected (404): Project nope not found"},
      {"link_talent_to_project_cmd", {{"projectId", "nope"}, {"talentId", "nope"}}, "o1",
       "request rejected (404): Project nope not found"},
      {"unlink_talent_from_project_cmd", {{"projectId", "p1"}, {"talentId", foreign_talent}}, "o1",
       "request rejected (403): That talent does not belong to the captured workspace."},
  };
  // Taken after the four records are created and compared once at the end, so one change by any of
  // the refused commands shows up.
  const types::Registry before = reg();
  for (const auto& c : cases) {
    // The guard values are added by hand and not through guarded, since the rows vary both the
    // generation and the organisation.
    Json args = c.args;
    args["expectedAccountGeneration"] = c.generation;
    args["expectedOrgId"] = c.org;
    const Answer a = call(c.command, args);
    EXPECT_FALSE(a.ok) << c.command << " " << args.dump();
    EXPECT_EQ(a.value["message"], c.message) << c.command << " " << args.dump();
  }
  EXPECT_EQ(reg(), before) << "no refusal changed the registry";
  // A refusal must also let go of the learning lock. If it stayed held, the next delete or
  // learning run for that id would wait for good.
  EXPECT_FALSE(memory::distill_lock(client)->held());
  EXPECT_FALSE(memory::distill_lock(talent)->held());
}

TEST_F(ClientCommandsTest, ArgumentErrorsOfEachFamily) {
  arrange("o1");
  const std::string client = ok("create_client", {{"name", "C"}, {"monogram", ""}, {"color", ""}})["id"];
  const std::string talent =
      ok("create_talent_cmd", {{"name", "T"}, {"monogram", ""}, {"color", ""}, {"talentTypes", Json::array()}})["id"];
  const types::Registry before = reg();
  // An empty message means that only the start of the text is checked, for rows whose exact
  // wording comes from deeper in the parsing. Among them, 256 is one more than a byte can hold,
  // and the talent types mix a string with a number.
  const struct {
    std::string command;
    Json args;
    std::string message;
  } cases[] = {
      {"create_client", {{"name", "N"}, {"monogram", ""}}, "invalid args `color` for command `create_client`: command create_client missing required key color"},
      {"create_client", {{"name", 5}, {"monogram", ""}, {"color", ""}},
       "invalid args `name` for command `create_client`: invalid type: integer `5`, expected a string"},
      {"update_client_name_cmd", {{"clientId", client}, {"name", "X"}, {"expectedAccountGeneration", kGeneration}},
       "invalid args `expectedOrgId` for command `update_client_name_cmd`: command update_client_name_cmd missing required key expectedOrgId"},
      {"update_client_name_cmd",
       {{"clientId", client}, {"name", "X"}, {"expectedAccountGeneration", kGeneration}, {"expectedOrgId", nullptr}},
       "invalid args `expectedOrgId` for command `update_client_name_cmd`: invalid type: null, expected a string"},
      {"delete_client_cmd", {{"id", client}, {"expectedAccountGeneration", -1}, {"expectedOrgId", "o1"}},
       "invalid args `expectedAccountGeneration` for command `delete_client_cmd`: invalid value: integer `-1`, expected u64"},
      {"set_client_picture_cmd", {{"clientId", client}, {"fileName", "a.png"}, {"data", {1, 256}}}, ""},
      {"create_talent_cmd", {{"name", "N"}, {"monogram", ""}, {"color", ""}, {"talentTypes", {"a", 1}}}, ""},
      {"update_talent_booking_cmd",
       {{"talentId", talent}, {"holds", {{{"project_id", 7}}}}, {"expectedAccountGeneration", kGeneration},
        {"expectedOrgId", "o1"}},
       ""},
      {"update_talent_booking_cmd",
       {{"talentId", talent}, {"availability", "soon"}, {"expectedAccountGeneration", kGeneration},
        {"expectedOrgId", "o1"}},
       ""},
      {"link_talent_to_project_cmd", {{"projectId", "p1"}, {"expectedAccountGeneration", kGeneration}, {"expectedOrgId", "o1"}},
       "invalid args `talentId` for command `link_talent_to_project_cmd`: command link_talent_to_project_cmd missing required key talentId"},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
    // Argument errors are bare strings, while the refusals of the handlers are objects with a
    // message. The test stops here if that differs, because the checks below read the value as a
    // string.
    ASSERT_TRUE(a.value.is_string()) << "argument errors are plain strings: " << a.text;
    if (!c.message.empty()) {
      EXPECT_EQ(a.value, c.message);
    } else {
      EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `")) << a.text;
    }
  }
  EXPECT_EQ(reg(), before);
  // The first byte of the rejected picture data was valid, so this shows that nothing is written
  // before the whole list has been read.
  EXPECT_FALSE(fs::exists(root() / "clients" / client / "picture.png"));
}

TEST_F(ClientCommandsTest, PictureIsRefusedForAClientThatDoesNotExist) {
  arrange(std::nullopt);
  // The file name is acceptable here, so the answer comes from the missing client. The folder
  // check after it shows that the picture's folder is not created first.
  const Answer ghost =
      call("set_client_picture_cmd", {{"clientId", "ghost"}, {"fileName", "x"}, {"data", {9}}});
  EXPECT_FALSE(ghost.ok);
  EXPECT_EQ(ghost.value["message"], "request rejected (404): Client ghost not found") << ghost.text;
  EXPECT_FALSE(fs::exists(root() / "clients" / "ghost"));
  // Names that cannot be path segments are refused as such, whether or not the client exists.
  for (const Json& args : {Json{{"clientId", "ghost"}, {"fileName", "../x.png"}, {"data", {9}}},
                           Json{{"clientId", ".."}, {"fileName", "x.png"}, {"data", {9}}}}) {
    // ghost does not exist, yet a bad file name is reported as an invalid name and not as a 404,
    // so the names are checked before the client is looked up.
    const Answer a = call("set_client_picture_cmd", args);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("io: Invalid name: ")) << a.text;
  }
  EXPECT_FALSE(fs::exists(root() / "clients" / "ghost"));
}

// When several arguments are wrong, the error names the first one in the order in which the
// command reads them. Here availability is read before expectedAccountGeneration, so the bad list
// is reported although the generation is missing too.
TEST_F(ClientCommandsTest, EveryParameterIsReadInTheTablesOrderBeforeTheHandler) {
  arrange("o1");
  const std::string talent =
      ok("create_talent_cmd", {{"name", "T"}, {"monogram", ""}, {"color", ""}, {"talentTypes", Json::array()}})["id"];
  // A malformed record in a list comes before the missing generation: it is the one reported.
  const Answer a = call("update_talent_booking_cmd",
                        {{"talentId", talent}, {"availability", {{{"from", 5}}}}, {"expectedOrgId", "o1"}});
  EXPECT_FALSE(a.ok);
  ASSERT_TRUE(a.value.is_string()) << a.text;
  EXPECT_TRUE(a.value.get<std::string>().starts_with(
      "invalid args `availability` for command `update_talent_booking_cmd`: "))
      << a.text;
}

TEST_F(ClientCommandsTest, DeleteWaitsForAHeldDistillationLock) {
  arrange("o1");
  const std::string id = ok("create_client", {{"name", "C"}, {"monogram", ""}, {"color", ""}})["id"];
  // Held by this thread in place of a running learning pass, so the delete has to wait until
  // release is called below.
  memory::DistillHolder learning = memory::distill_lock(id)->acquire();
  std::atomic<bool> answered{false};
  Answer answer;
  std::thread deleting([&] {
    // Goes to the harness directly and not through call, whose comparison of open writes would run
    // on this thread while the main thread reads the same count.
    answer = harness_.call("delete_client_cmd", guarded({{"id", id}}));
    answered = true;
  });
  // While the lock is held the delete neither answers nor opens a write nor changes anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(answered.load());
  // No write may be open while the delete waits. Taking the lock comes first, so a long learning
  // pass does not keep an account write open with it.
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
  EXPECT_EQ(reg().clients.size(), 1u);
  // Must come before join: the delete ends only once the lock is free, so joining first would wait
  // for ever.
  learning.release();
  deleting.join();
  // The answer is a plain object written by the other thread; reading it is sound only after join.
  EXPECT_TRUE(answer.ok) << answer.text;
  EXPECT_TRUE(reg().clients.empty());
  // The delete took the lock for itself after the release and must give it back, even though the
  // client it belonged to is gone.
  EXPECT_FALSE(memory::distill_lock(id)->held());
}

}  // namespace
}  // namespace zorv::app
