// The shot-list commands through the dispatcher: loads and saves with their revision and origin
// guard, the model's draft against a fake provider (the request it sends, the replies it reads,
// a sign-out while the model answers), and the export into the project's "exports" folder (its
// names, mode, a link at the name and a linked folder).
#include "app/shotlist_commands.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/brain_context.hpp"
#include "app/org_fixture.hpp"
#include "chat/message.hpp"
#include "json/json.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "prompt/surface_sources.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "shotlist/draft.hpp"
#include "shotlist/store.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The generation SetUp puts in place. A save that carries this number passes the account guard;
// kGen + 1 is refused as a changed account.
constexpr std::uint64_t kGen = 7;
// Shared by the draft, save and export tests. It views a whole string literal, so its data() ends
// in a null byte and can fill the const char* field of the refusals table.
constexpr std::string_view kAccountChanged =
    "account changed while an account-scoped operation was in flight";

// Reads in binary mode, so comparisons are byte for byte. A file that cannot be opened gives an
// empty string instead of an exception.
std::string shotlist_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A structured error is a JSON object with a "message"; without that key the result is empty. The
// is_object() check comes first because value() throws on anything but an object, and then the raw
// answer text is used.
std::string error_message(const test::CommandAnswer& a) {
  return a.value.is_object() ? a.value.value("message", std::string()) : a.text;
}

// o1 (active) and o2; p1 in o1 with no title and no client, p4 in o1 titled "Lookbook" for
// client c1. The provider is OpenAI at the fake server, with o1's key.
class ShotlistCommandsTest : public llm::test::LlmTest {
 protected:
  // The base fixture goes first, and the organisations must be arranged before the registry is
  // loaded and changed here. Each test then starts with its project folders, key and provider
  // address in place.
  void SetUp() override {
    LlmTest::SetUp();
    account_boundary::set_generation_for_testing(kGen);
    test::arrange_orgs_with_clients("o1");
    types::Registry r = registry::load_registry_current();
    r.projects[0].title = "";
    // p4 is copied after p1's title was cleared and keeps all other fields of p1, its organisation
    // included. Only the id, title and client differ.
    types::Project p4 = r.projects[0];
    p4.id = "p4";
    p4.title = "Lookbook";
    p4.client_id = "c1";
    r.projects.push_back(p4);
    registry::save_registry_unchecked(r);
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
    secret("openai_api_key__o1", "sk-test");
    // Starts from the full default table and redirects OpenAI alone, so that a draft's request
    // reaches the fake server.
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenAI] = srv.url("/openai");
    llm::set_default_bases(bases);
    // Installs sources with no functions set and keeps the earlier ones for TearDown. A test that
    // needs a brain block sets its own sources afterwards.
    previous_brain_ = set_brain_context_sources({});
    register_shotlist_commands(harness.dispatcher());
  }
  // Undoes SetUp's process-wide changes before the base fixture is torn down: the brain sources
  // come back and nullopt drops the provider table override. Without this, later tests in the same
  // process would see them.
  void TearDown() override {
    set_brain_context_sources(*previous_brain_);
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }

  // Wraps each command with a count of the active account writes before and after. A handler that
  // returns, even with an error, while still holding a write fails the test that called it.
  test::CommandAnswer call(const std::string& name, Json args) {
    const std::size_t writes = account_boundary::active_writes_for_testing();
    test::CommandAnswer a = harness.call(name, std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << name << " kept a write";
    return a;
  }

  // Builds a streamed answer: one event whose delta holds the whole content, then the [DONE]
  // marker. dump() escapes quotes and line breaks in the content, so the event stays on a single
  // data line.
  static test::FakeResponse reply(const std::string& content) {
    test::FakeResponse r;
    r.content_type = "text/event-stream";
    const Json delta = {{"choices", Json::array({{{"delta", {{"content", content}}}}})}};
    r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
    return r;
  }

  // The user message of the one request the draft sent.
  std::string sent_user_message() {
    EXPECT_EQ(srv.requests().size(), 1u);
    // EXPECT_EQ does not stop the function, so this return keeps requests()[0] from being read
    // when nothing was sent.
    if (srv.requests().empty()) return {};
    const Json body = Json::parse(srv.requests()[0].body);
    // The tolerance accepts a 0.3 that went through single precision, which is not exactly the
    // double 0.3.
    EXPECT_NEAR(body.at("temperature").get<double>(), 0.3, 1e-6);
    std::string user;
    int users = 0;
    for (const Json& m : body.at("messages")) {
      if (m.at("role") == "system") {
        EXPECT_EQ(m.at("content"), shotlist::embedded::kDraftSystemPrompt);
      }
      if (m.at("role") == "user") {
        user = m.at("content").get<std::string>();
        ++users;
      }
    }
    // The loop keeps the last user message it meets; the count makes sure there was no other one
    // it overwrote.
    EXPECT_EQ(users, 1);
    return user;
  }

  // Writes the messages as the JSON array the draft reads back. The stream is a temporary, so the
  // file is flushed and closed when the statement ends, before a command is called.
  static void write_history(std::string_view project_id,
                            const std::vector<chat::Message>& messages) {
    const fs::path file = *workspace::chat_history_path(project_id);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << json::to_pretty(messages);
  }

  // Declared before the harness and therefore destroyed after it: the dispatcher is gone before
  // the server its commands talk to.
  test::FakeHttpServer srv;
  test::CommandHarness harness;
  std::shared_ptr<const BrainContextSources> previous_brain_;
};

// With no title and no client, the prompt has neither a project line nor a brand block, and the
// brain is not asked at all. A brief of three spaces counts as none and is replaced by the
// placeholder text.
TEST_F(ShotlistCommandsTest, DraftOfAProjectWithoutClientOrTitle) {
  bool brain_called = false;
  BrainContextSources brain;
  brain.assemble_context_scoped = [&](const std::string&, const std::string&,
                                      const std::optional<std::string>&) {
    brain_called = true;
    return std::string("BRAND");
  };
  set_brain_context_sources(brain);
  // The object sits inside prose and a code fence, so the draft has to find it in the text. The
  // reply gives no view, no ids and a lower-case size, which the checks below expect filled in or
  // normalised.
  srv.push(
      reply("Here it is:\n```json\n{\"title\": \"Beach\", \"sections\": [{\"title\": \"Day 1\", "
            "\"shots\": [{\"title\": \"Wide\", \"size\": \"ws\"}]}]}\n```"));
  const auto a = call("shotlist_ai_draft_cmd", {{"projectId", "p1"}, {"brief", "   "}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(sent_user_message(),
            "Brief: (none given \u2014 draft from the project context above)\n\n"
            "Return ONLY the JSON object.");
  EXPECT_FALSE(brain_called);
  EXPECT_EQ(a.value.at("title"), "Beach");
  EXPECT_EQ(a.value.at("view"), "table");
  EXPECT_EQ(a.value.at("shots").at(0).at("size"), "WS");
  // Shots arrive nested in their section but come back in one flat list, tied to the section by
  // the id the draft gave it.
  EXPECT_EQ(a.value.at("shots").at(0).at("section_id"), a.value.at("sections").at(0).at("id"));
  // Nothing is stored.
  EXPECT_FALSE(fs::exists(registry::project_dir_path("p1") / "shotlists.json"));
}

// Fixes the order of the prompt's blocks: project title, brand block, recent chat, brief, closing
// instruction, with a blank line between them.
TEST_F(ShotlistCommandsTest, DraftWithTitleBrandBlockChatAndBrief) {
  std::vector<std::string> seen;
  BrainContextSources brain;
  brain.assemble_context_scoped = [&](const std::string& client, const std::string& query,
                                      const std::optional<std::string>& scope) {
    // Records client, query and scope as one string per call, so the comparison below also proves
    // that the brain was asked exactly once.
    seen.push_back(client + "|" + query + "|" + (scope ? *scope : "none"));
    return std::string("CLIENT BRAIN\nline two");
  };
  set_brain_context_sources(brain);
  chat::Message hi;
  hi.id = "m1";
  hi.role = "user";
  hi.content = "hi";
  hi.timestamp = "2026-03-01T10:00:00Z";
  // A failed reply must not reach the prompt: "lost" is absent from the expected chat block. The
  // system message "note" further down is left out in the same way.
  chat::Message failed = hi;
  failed.role = "assistant";
  failed.content = "lost";
  failed.failed = true;
  chat::Message yo = hi;
  yo.role = "assistant";
  yo.content = "yo";
  chat::Message sys = hi;
  sys.role = "system";
  sys.content = "note";
  write_history("p4", {hi, failed, yo, sys});
  srv.push(reply("{}"));
  const auto a = call("shotlist_ai_draft_cmd", {{"projectId", "p4"}, {"brief", "  Beach day "}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(sent_user_message(),
            "Project: Lookbook\n\nCLIENT BRAIN\nline two\n\n"
            "Recent project chat (oldest first):\nuser: hi\nassistant: yo\n\n"
            "Brief: Beach day\n\nReturn ONLY the JSON object.");
  // The brain gets the brief as typed, spaces included, while the prompt carries it trimmed as
  // "Beach day". No scope is passed.
  EXPECT_EQ(seen, std::vector<std::string>{"c1|  Beach day |none"});
  // The reply "{}" is a valid draft; a missing title falls back to "AI draft".
  EXPECT_EQ(a.value.at("title"), "AI draft");
}

// Brand block and chat are optional context. When neither can be read, their blocks are dropped
// and the draft still succeeds with title and brief.
TEST_F(ShotlistCommandsTest, DraftGoesOnWithoutBrainOrReadableHistory) {
  // The default brain seam fails; the history file is a folder.
  fs::create_directories(*workspace::chat_history_path("p4"));
  srv.push(reply("{\"title\": \"T\"}"));
  const auto a = call("shotlist_ai_draft_cmd", {{"projectId", "p4"}, {"brief", "x"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(sent_user_message(), "Project: Lookbook\n\nBrief: x\n\nReturn ONLY the JSON object.");
}

// Separates two failures by kind: "config" when no object can be found in the reply, "json" when
// one is found but does not fit the shot-list record.
TEST_F(ShotlistCommandsTest, DraftReplyErrors) {
  struct Case {
    const char* reply;
    const char* kind;
  };
  // "} nothing {" has both braces but the closing one comes first, so it encloses no object. A
  // null title is an error, unlike a missing one, which gets the default; a number as a shot title
  // is refused too.
  const Case cases[] = {
      {"Sorry, I can't help with that.", "config"},
      {"} nothing {", "config"},
      {"{\"title\": null}", "json"},
      {"{\"sections\": [{\"shots\": [{\"title\": 3}]}]}", "json"},
  };
  for (const Case& c : cases) {
    srv.push(reply(c.reply));
    const auto a = call("shotlist_ai_draft_cmd", {{"projectId", "p1"}, {"brief", "b"}});
    ASSERT_FALSE(a.ok) << c.reply;
    EXPECT_EQ(a.value.at("kind"), c.kind) << c.reply;
    // The wording is compared for the "config" cases; for "json" the kind alone is checked.
    if (std::string_view(c.kind) == "config") {
      EXPECT_EQ(error_message(a),
                "The AI reply didn't contain a shot list \u2014 try drafting again.");
    }
  }
}

TEST_F(ShotlistCommandsTest, SignOutWhileTheModelAnswersDiscardsTheReply) {
  test::FakeResponse slow = reply("{\"title\": \"Late\"}");
  // The stall keeps the draft waiting for 400 ms after its request is sent. The other thread looks
  // for that request every 5 ms, so its transition falls inside the wait.
  slow.stall_before_headers = std::chrono::milliseconds(400);
  srv.push(slow);
  // The transition object is dropped at once, so it is not still held when the reply arrives. The
  // draft must notice that the account changed in between, not merely that a change is under way.
  std::thread sign_out([&] {
    while (srv.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // No guard is held while the model answers, so the transition does not wait for the draft.
    (void)account_boundary::begin_transition();
  });
  const auto a = call("shotlist_ai_draft_cmd", {{"projectId", "p1"}, {"brief", "b"}});
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  sign_out.join();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value.at("kind"), "config");
  EXPECT_EQ(error_message(a), kAccountChanged);
}

TEST_F(ShotlistCommandsTest, SaveAndLoadWithRevisionAndOriginGuard) {
  const auto doc = call("shotlists_load_document_cmd", {{"projectId", "p1"}});
  ASSERT_TRUE(doc.ok) << doc.text;
  // rfind with position 0 is a prefix test. A project without stored lists still has a revision,
  // which the first save must present.
  EXPECT_EQ(doc.text.rfind("{\"lists\":[],\"revision\":\"sha256:", 0), 0u) << doc.text;
  // Leaves out most fields, so that the load shows the defaults, and gives the order as the
  // integer 2, which comes back as 2.0.
  const Json lists = Json::array(
      {{{"id", "l1"}, {"title", "Day"}, {"shots", Json::array({{{"id", "s1"}, {"order", 2}}})}}});
  const Json save = {{"projectId", "p1"},
                     {"lists", lists},
                     {"expectedRevision", doc.value["revision"]},
                     {"expectedAccountGeneration", kGen},
                     {"expectedOrgId", "o1"}};
  const auto saved = call("shotlists_save_cmd", save);
  ASSERT_TRUE(saved.ok) << saved.text;
  const auto after = call("shotlists_load_document_cmd", {{"projectId", "p1"}});
  // A save answers with the new revision, the same value the next load reports, so a caller can
  // save again without reloading.
  EXPECT_EQ(after.value["revision"], saved.value);
  const auto loaded = call("shotlists_load_cmd", {{"projectId", "p1"}});
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.text.substr(0, 60),
            R"([{"id":"l1","title":"Day","note":"","sections":[],"shots":[{)");
  EXPECT_NE(loaded.text.find(R"("order":2.0)"), std::string::npos);

  // Sends the same arguments again. Their revision was current before the first save and is stale
  // now, so the save is refused with 409 instead of overwriting.
  const auto again = call("shotlists_save_cmd", save);
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(error_message(again),
            "request rejected (409): shotlists were updated elsewhere \u2014 reload before saving");

  const std::string stored =
      shotlist_file_text(registry::project_dir_path("p1") / "shotlists.json");
  struct Case {
    const char* name;
    Json changes;
    const char* message;
  };
  const Case refusals[] = {
      {"another generation", {{"expectedAccountGeneration", kGen + 1}}, kAccountChanged.data()},
      {"another organisation",
       {{"expectedOrgId", "o2"}},
       "request rejected (403): The design session workspace changed before this operation "
       "completed."},
      {"no organisation while o1 is active",
       {{"expectedOrgId", nullptr}},
       "request rejected (403): The design session workspace changed before this operation "
       "completed."},
      {"a project of o2",
       {{"projectId", "p2"}},
       "request rejected (403): That project does not belong to the active workspace."},
  };
  // Each case starts from a request that would succeed, with the current revision, and replaces
  // just the listed keys. The refusal can then come from that change alone, not from a stale
  // revision.
  for (const Case& c : refusals) {
    Json args = save;
    args["expectedRevision"] = after.value["revision"];
    args.update(c.changes);
    const auto a = call("shotlists_save_cmd", args);
    ASSERT_FALSE(a.ok) << c.name;
    EXPECT_EQ(error_message(a), c.message) << c.name;
  }
  // The file is compared byte for byte with its state before the loop: a refused save writes
  // nothing.
  EXPECT_EQ(shotlist_file_text(registry::project_dir_path("p1") / "shotlists.json"), stored);

  // A list the record cannot read is refused before the handler.
  Json bad = save;
  bad["lists"] = Json::array({{{"title", nullptr}}});
  EXPECT_FALSE(call("shotlists_save_cmd", bad).ok);
}

TEST_F(ShotlistCommandsTest, ExportNames) {
  const fs::path exports = registry::project_dir_path("p1") / "exports";
  struct Case {
    const char* name;
    const char* outcome;  // the written file's name, or the error message
  };
  // Outer spaces are trimmed, as "  shots.csv  " shows, but the "is not a file name" message
  // quotes the name as sent. The names "..", "~home" and ".tmpAbC123" pass that first check and
  // are refused by later ones, hence the different messages.
  const Case cases[] = {
      {"  shots.csv  ", "shots.csv"},
      {"a/b.csv", "request rejected (400): \"a/b.csv\" is not a file name."},
      {"\\x.pdf", "request rejected (400): \"\\x.pdf\" is not a file name."},
      {"x.pdf/", "request rejected (400): \"x.pdf/\" is not a file name."},
      {"   ", "request rejected (400): \"   \" is not a file name."},
      {" .. ",
       "request rejected (400): \"exports/..\" must be a relative path inside the file's own "
       "directory."},
      {"~home", "io: Invalid name: \"~home\""},
      {".tmpAbC123",
       "request rejected (400): \"exports/.tmpAbC123\" would overwrite the project's own data: write "
       "under exports/ or choose another name."},
  };
  for (const Case& c : cases) {
    // File content travels as an array of byte values; 104 and 105 are "hi".
    const auto a =
        call("shotlist_export_save_cmd",
             {{"projectId", "p1"}, {"fileName", c.name}, {"data", Json::array({104, 105})}});
    // One branch serves both outcomes: if a name that should be refused were accepted, the
    // returned path would not match the error text in the table and the check would fail.
    if (a.ok) {
      EXPECT_EQ(a.value, (exports / c.outcome).string()) << c.name;
      EXPECT_EQ(shotlist_file_text(exports / c.outcome), "hi") << c.name;
    } else {
      EXPECT_EQ(error_message(a), c.outcome) << c.name;
    }
  }
  // Lists everything in the folder, so a refused export that left a partial or temporary file
  // behind would show up here.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(exports))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"shots.csv"});
}

TEST_F(ShotlistCommandsTest, ExportWritesReplacesAndNeverFollowsALink) {
  const fs::path exports = registry::project_dir_path("p1") / "exports";
  auto save = [&](const char* name, Json data) {
    return call("shotlist_export_save_cmd",
                {{"projectId", "p1"}, {"fileName", name}, {"data", data}});
  };
  ASSERT_TRUE(save("empty.bin", Json::array()).ok);
  EXPECT_TRUE(fs::exists(exports / "empty.bin"));
  EXPECT_EQ(fs::file_size(exports / "empty.bin"), 0u);
  // Exact equality: the owner may read and write, and group and others get nothing.
  EXPECT_EQ(fs::status(exports / "empty.bin").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Byte 49 is "1" and 50 is "2". The second export must leave "22", not "122", so it replaces the
  // file and does not append.
  ASSERT_TRUE(save("twice.txt", Json::array({49})).ok);
  ASSERT_TRUE(save("twice.txt", Json::array({50, 50})).ok);
  EXPECT_EQ(shotlist_file_text(exports / "twice.txt"), "22");

  // A link planted at the target points out of the project: the export replaces the link.
  const fs::path outside = root() / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, exports / "linked.txt");
  ASSERT_TRUE(save("linked.txt", Json::array({110, 101, 119})).ok);
  EXPECT_EQ(shotlist_file_text(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(exports / "linked.txt"));
  EXPECT_EQ(shotlist_file_text(exports / "linked.txt"), "new");

  // While the account changes, nothing is written.
  {
    // Held until the end of the block, so the export runs during the transition and must fail at
    // once instead of waiting for it. The block ends before the next export, which is refused for
    // another reason.
    auto transition = account_boundary::begin_transition();
    const auto a = save("late.txt", Json::array({1}));
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(error_message(a), kAccountChanged);
  }
  EXPECT_FALSE(fs::exists(exports / "late.txt"));

  // An "exports" folder that is itself a link is refused; nothing lands where it points.
  const fs::path away = root() / "away";
  fs::create_directories(away);
  // Moves the real folder aside so that a link can take its name. The file name sent next is an
  // ordinary one, which leaves the linked folder as the cause of the refusal.
  fs::rename(exports, root() / "exports-before");
  fs::create_directory_symlink(away, exports);
  const auto a = save("shots.csv", Json::array({49}));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(error_message(a),
            "request rejected (400): \"exports/shots.csv\" must be a relative path inside the file's own "
            "directory.");
  EXPECT_TRUE(fs::is_empty(away));
}

// Saves through the shot-list store and reads back through the prompt's surface source, which
// proves that the installed source maps titles, sections and shot status into the prompt's own
// types.
TEST_F(ShotlistCommandsTest, PromptInventoryReadsTheStore) {
  // The source is process-wide. It is put back right after the read and before the first ASSERT,
  // so a failing check cannot leave it installed for other tests.
  const auto previous = prompt::surface_sources();
  install_shotlist_surface_source();
  types::Shotlist list;
  list.title = "Day";
  list.sections.push_back({"s1", "Morning", false});
  types::Shot shot;
  shot.id = "x1";
  shot.title = "Wide";
  shot.status = "captured";
  list.shots.push_back(shot);
  (void)shotlist::save_inner("p1", {list}, std::nullopt);
  const std::vector<prompt::Shotlist> seen = prompt::surface_sources()->load_shotlists("p1");
  (void)prompt::set_surface_sources(*previous);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "Day");
  ASSERT_EQ(seen[0].sections.size(), 1u);
  EXPECT_EQ(seen[0].sections[0].title, "Morning");
  ASSERT_EQ(seen[0].shots.size(), 1u);
  EXPECT_EQ(seen[0].shots[0].status, "captured");
}

}  // namespace
}  // namespace zorv::app
