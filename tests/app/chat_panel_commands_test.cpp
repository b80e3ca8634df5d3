// The chat panel's thread, history, split-thread and layout commands through the dispatcher, on
// a temporary data root with the real thread store.
#include "app/chat_panel_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/org_fixture.hpp"
#include "chat/message.hpp"
#include "chat_sync/journals.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "migrate/split_threads.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = test::CommandAnswer;

// The refusal is held in the JSON form the dispatcher answers with, so a test compares the whole
// error value, status and text together, and not just the fact that a call failed.
const Json kPanelConversationRefusal =
    AppError::client(403, std::string(kConversationWorkspaceChanged)).to_json();

// Builds the message through chat::Message and its own serializer rather than by hand, so the
// value has the full member set a stored message has. That is what lets a test compare a loaded
// message with the original as a whole.
Json panel_message(const std::string& id, const std::string& content, const std::string& ts,
                   const std::string& role = "user") {
  chat::Message m;
  m.id = id;
  m.role = role;
  m.content = content;
  m.timestamp = ts;
  return json::to_value(m);
}

// Keeps the order and length of the list: an object without an id becomes "?" and a value that is
// no object becomes "-". One vector comparison thus shows a missing, extra, repeated or misplaced
// entry.
std::vector<std::string> panel_ids(const Json& list) {
  std::vector<std::string> out;
  for (const Json& m : list) out.push_back(m.is_object() ? m.value("id", "?") : "-");
  return out;
}

// The org fixture (o1, o2; p1 in o1, p2 in o2, p3 in none) with o1 active, a client c1 of o1 and
// a client c2 of o2.
class ChatPanelCommandsTest : public test::OrgFixture {
 protected:
  // Only the project folders are made here, not their chats folders. Tests rely on that when they
  // take a missing chats folder as proof that a refused command created nothing.
  ChatPanelCommandsTest() {
    register_chat_panel_commands(harness_.dispatcher());
    arrange_with_clients("o1");
    test::sign_in_for_sync();  // the thread store queues outbox lines for a signed-in session
    for (const char* id : {"p1", "p2", "p3"}) fs::create_directories(root() / "projects" / id);
  }

  // Every command in these tests runs through here, so the count of active account writes is
  // compared before and after each one, on refusals as well as successes. A command that returned
  // while still holding its write would fail at this point, under its own name.
  Answer call(const std::string& name, Json args) {
    const std::size_t writes = account_boundary::active_writes_for_testing();
    Answer a = harness_.call(name, std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << name << " kept a write";
    return a;
  }
  // A guarded call with the fixture's generation and, when given, the expected organisation.
  Answer guarded(const std::string& name, Json args, std::optional<std::string> org = "o1") {
    // The arguments are taken by value, so adding the guard members does not touch the caller's
    // object. Passing std::nullopt for the organisation leaves expectedOrgId out altogether, which
    // the guard treats differently from a wrong one.
    args["expectedAccountGeneration"] = kGeneration;
    if (org) args["expectedOrgId"] = *org;
    return call(name, std::move(args));
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. After a failure the
  // test goes on with the error value, so later mismatches in the same test may only be
  // consequences of the first.
  Json ok(const std::string& name, Json args, std::optional<std::string> org = "o1") {
    const Answer a = guarded(name, std::move(args), std::move(org));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.value;
  }

  // Only forms the path and creates nothing, so it can also be used to check that the folder is
  // absent.
  fs::path chats(const std::string& project) const { return root() / "projects" / project / "chats"; }

  // The outbox lines the thread store recorded for an organisation.
  std::vector<Json> outbox(const std::string& org) const {
    // Tests also call this before any line was queued, so a missing file has to read as an empty
    // list.
    std::vector<Json> out;
    std::istringstream in(test::slurp(root() / "activity" / (org + ".outbox.jsonl")));
    for (std::string line; std::getline(in, line);) {
      // The parser throws on empty input, so a blank line must be skipped and not parsed.
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

  test::CommandHarness harness_;
};

TEST_F(ChatPanelCommandsTest, ThreadCommandsAnswerTheStoreRecords) {
  // Nothing has been stored for p1 yet, so this first listing itself has to bring up the "general"
  // row.
  const Json listed = ok("chat_thread_list_cmd", {{"contextId", "p1"}});
  ASSERT_EQ(panel_ids(listed), std::vector<std::string>{"general"});
  EXPECT_EQ(listed[0]["project_id"], "p1");
  EXPECT_EQ(listed[0]["scope"], "project");
  // The record's own key order.
  const Answer raw = guarded("chat_thread_list_cmd", {{"contextId", "p1"}});
  // The order can only be checked on the raw text: nlohmann::json sorts object keys when it
  // parses, so the parsed value no longer shows the order in which they were written.
  EXPECT_TRUE(raw.text.starts_with("[{\"id\":\"general\",\"project_id\":\"p1\",\"scope\":\"project\""))
      << raw.text;

  // The new id is chosen by the store, so the test takes it from the answer and uses it in the
  // rename, agent and archive calls that follow.
  const Json created = ok("chat_thread_create_cmd", {{"contextId", "p1"}, {"title", "Plans"}});
  const std::string id = created["id"];
  EXPECT_EQ(created["title"], "Plans");
  EXPECT_EQ(ok("chat_thread_rename_cmd", {{"contextId", "p1"}, {"threadId", id}, {"title", "Ideas"}})["title"],
            "Ideas");
  EXPECT_EQ(ok("chat_thread_set_agent_cmd", {{"contextId", "p1"}, {"threadId", id}, {"agentId", "a1"}})["agent_id"],
            "a1");
  // Leaving agentId out clears the agent set just before; it does not mean "keep the present one".
  EXPECT_TRUE(ok("chat_thread_set_agent_cmd", {{"contextId", "p1"}, {"threadId", id}})["agent_id"].is_null());
  EXPECT_EQ(ok("chat_thread_archive_cmd", {{"contextId", "p1"}, {"threadId", id}, {"archived", true}})["archived"],
            true);
  EXPECT_EQ(ok("chat_thread_archive_cmd", {{"contextId", "p1"}, {"threadId", id}, {"archived", false}})["archived"],
            false);
  // The outbox is read in file order, so the last line belongs to the last change made, the
  // archive call with false. A listing placed after another change would need a different summary
  // here.
  const std::vector<Json> lines = outbox("o1");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["summary"], "Unarchived chat thread");
  EXPECT_EQ(lines.back()["entity_id"], id);
  EXPECT_EQ(panel_ids(ok("chat_thread_list_cmd", {{"contextId", "p1"}})),
            (std::vector<std::string>{"general", id}));

  // Store errors unchanged: a legacy alias that no row holds stands for "general" and names no
  // thread of its own.
  const Answer missing = guarded("chat_thread_archive_cmd",
                                 {{"contextId", "p1"}, {"threadId", "default"}, {"archived", true}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, AppError::config("Chat thread default not found").to_json());
}

// A thread id that cannot name a transcript is a bad request for every thread command, answered
// with the name rule's text before the store writes a row, a journal or an outbox line.
TEST_F(ChatPanelCommandsTest, UnsafeThreadIdsAreBadRequestsThatChangeNothing) {
  ok("chat_thread_list_cmd", {{"contextId", "p1"}});  // an index to keep unchanged
  // The snapshot covers the whole data root, so a stray file in another project or in the activity
  // folder would show up as well as a change in p1's index.
  const auto before = test::file_tree(root());
  const struct {
    // The id is a std::string with an explicit length in the zero-byte case, as a plain literal
    // would end after "a". The quoted form is a raw string, so its \0 is a backslash followed by a
    // zero digit: the error text is expected to show the byte escaped.
    std::string id;
    const char* quoted;
  } ids[] = {{"../x", R"("../x")"}, {"", R"("")"},         {"a/b", R"("a/b")"},
             {std::string("a\0b", 3), R"("a\0b")"},        {"/abs", R"("/abs")"},
             {".threads", R"(".threads")"}};
  // Each command gets the other arguments it needs, so the thread id is the only thing wrong with
  // the call and the refusal can be put down to it.
  const std::pair<const char*, Json> commands[] = {
      {"chat_thread_rename_cmd", {{"title", "T"}}},
      {"chat_thread_set_agent_cmd", {{"agentId", "a1"}}},
      {"chat_thread_archive_cmd", {{"archived", true}}},
  };
  for (const auto& c : ids) {
    for (const auto& [name, extra] : commands) {
      // A fresh copy for each id, since the arguments are moved into the call and the same command
      // is used again in the next round.
      Json args = extra;
      args["contextId"] = "p1";
      args["threadId"] = c.id;
      const Answer a = guarded(name, std::move(args));
      EXPECT_EQ(a.value, AppError::client(400, std::string("Invalid name: ") + c.quoted).to_json())
          << name << " " << c.quoted << ": " << a.text;
    }
  }
  EXPECT_EQ(test::file_tree(root()), before);
  EXPECT_TRUE(outbox("o1").empty());
  EXPECT_FALSE(fs::exists(chat_sync::pending_upsert_dir()));
}

TEST_F(ChatPanelCommandsTest, GuardRefusalsComeBeforeTheStore) {
  // Another organisation's project, the home chat without an expected organisation, a stale
  // generation: refused, and nothing is created in the context's folder.
  const struct {
    const char* context;
    std::optional<std::string> org;
    std::uint64_t generation;
    Json want;
  } cases[] = {
      {"p2", std::nullopt, kGeneration, kPanelConversationRefusal},
      {"p2", "o1", kGeneration, kPanelConversationRefusal},
      {"home", std::nullopt, kGeneration, kPanelConversationRefusal},
      {"client:c2", std::nullopt, kGeneration, kPanelConversationRefusal},
      {"p1", "o2", kGeneration, kPanelConversationRefusal},
      {"p1", "o1", kGeneration - 1, AppError::config(account_boundary::kRefusal).to_json()},
  };
  for (const auto& c : cases) {
    // The arguments are put together by hand because the guarded helper would overwrite the
    // generation, which is what the last case varies.
    Json args{{"contextId", c.context}, {"title", "T"}, {"expectedAccountGeneration", c.generation}};
    if (c.org) args["expectedOrgId"] = *c.org;
    const Answer a = call("chat_thread_create_cmd", std::move(args));
    EXPECT_FALSE(a.ok) << c.context;
    EXPECT_EQ(a.value, c.want) << c.context << " / " << c.org.value_or("-");
  }
  // p1 belongs to the active organisation, yet its folder must be missing too: the two p1 cases
  // fail on the expected organisation and on the generation, and both checks have to come before
  // the store brings up its index.
  EXPECT_FALSE(fs::exists(chats("p1")));
  EXPECT_FALSE(fs::exists(chats("p2")));
  // Without a generation the current one is taken; home and a client of o1 pass.
  EXPECT_TRUE(call("chat_thread_list_cmd", {{"contextId", "p1"}}).ok);
  // Home belongs to no single organisation, so the caller has to name the expected one. A project
  // or client leads to its organisation by itself and needs no such argument.
  EXPECT_TRUE(call("chat_thread_list_cmd", {{"contextId", "home"}, {"expectedOrgId", "o1"}}).ok);
  EXPECT_TRUE(call("chat_thread_list_cmd", {{"contextId", "client:c1"}}).ok);
}

TEST_F(ChatPanelCommandsTest, HistoryConvertsGeneralAndPassesThreadsThrough) {
  const Json a = panel_message("a", "first", "2026-01-01T00:00:01.000Z");
  const Json b = panel_message("b", "second", "2026-01-01T00:00:02.000Z");
  // A stored value that is not a message (no role) and one that is no object at all.
  test::spit(chats("p1") / "general.json",
             Json::array({a, Json{{"id", "odd"}, {"content", "x"}}, 42, b}).dump());

  // Four values are stored and two come back. This command converts each entry to a message and
  // leaves out what does not convert, here the object without a role and the number 42.
  const Json history = ok("load_chat_history", {{"workspaceId", "p1"}});
  EXPECT_EQ(panel_ids(history), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(history[0], a);
  // The thread command hands the stored values on as they are, so the same file gives all four:
  // "odd" still has an id to show, and 42 appears as "-".
  const Json stored = ok("load_chat_history_thread_cmd", {{"contextId", "p1"}, {"threadId", "general"}});
  EXPECT_EQ(panel_ids(stored), (std::vector<std::string>{"a", "odd", "-", "b"}));

  // save_chat_history never deletes: the stored messages left out of the list stay.
  const Json c = panel_message("c", "third", "2026-01-01T00:00:03.000Z");
  // The list holds only "c" while the file also holds "a" and "b". The save adds to what is
  // stored, so the next load gives a, b, c.
  EXPECT_TRUE(ok("save_chat_history", {{"workspaceId", "p1"}, {"messages", Json::array({c})}}).is_null());
  EXPECT_EQ(panel_ids(ok("load_chat_history", {{"workspaceId", "p1"}})),
            (std::vector<std::string>{"a", "b", "c"}));
  // Neither form of tombstone record may appear: a message missing from the list must not be taken
  // for a deleted one, or it would be kept out of later merges.
  EXPECT_FALSE(fs::exists(chats("p1") / ".general.tombstones.json"));
  EXPECT_FALSE(fs::exists(chats("p1") / ".tombstones"));

  // A thread save without removedIds is a save with none; with them, the ids go.
  const Json t = panel_message("t", "side", "2026-01-01T00:00:04.000Z");
  const Json u = panel_message("u", "side 2", "2026-01-01T00:00:05.000Z");
  // The thread "side" was never created through the thread command; saving messages under its id
  // is enough to give it a transcript.
  ok("save_chat_history_thread_cmd",
     {{"contextId", "p1"}, {"threadId", "side"}, {"messages", Json::array({t, u})}});
  // "u" is left out of this save without being named as removed, so it has to survive. Only the
  // next save, which lists it in removedIds, takes it away.
  ok("save_chat_history_thread_cmd", {{"contextId", "p1"}, {"threadId", "side"}, {"messages", Json::array({t})}});
  EXPECT_EQ(panel_ids(ok("load_chat_history_thread_cmd", {{"contextId", "p1"}, {"threadId", "side"}})),
            (std::vector<std::string>{"t", "u"}));
  ok("save_chat_history_thread_cmd", {{"contextId", "p1"},
                                      {"threadId", "side"},
                                      {"messages", Json::array({t})},
                                      {"removedIds", Json::array({"u"})}});
  EXPECT_EQ(panel_ids(ok("load_chat_history_thread_cmd", {{"contextId", "p1"}, {"threadId", "side"}})),
            (std::vector<std::string>{"t"}));

  // A list element that is not a Message is the binding's argument error.
  const Answer bad = guarded("save_chat_history", {{"workspaceId", "p1"}, {"messages", Json::array({42})}});
  // A plain string marks an argument that could not be converted, while a refusal by the command
  // itself is an error object. Checking the type tells the two apart without fixing the wording.
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.is_string()) << bad.text;
}

TEST_F(ChatPanelCommandsTest, SystemMessagesAppendToGeneralWithFreshIds) {
  const Json a = panel_message("a", "first", "2026-01-01T00:00:01.000Z");
  ok("save_chat_history", {{"workspaceId", "p1"}, {"messages", Json::array({a})}});

  const Json one = ok("append_system_message_cmd", {{"projectId", "p1"}, {"text", "Switched model"}});
  const Json two = ok("append_system_message_cmd", {{"projectId", "p1"}, {"text", ""}});
  // regex_match needs the whole string to fit, so the id must be exactly eight lowercase hex
  // digits, with nothing before or after.
  const std::regex hex8("[0-9a-f]{8}");
  for (const Json& m : {one, two}) {
    EXPECT_TRUE(std::regex_match(m["id"].get<std::string>(), hex8)) << m;
    EXPECT_EQ(m["role"], "system");
    EXPECT_EQ(m["images"], Json::array());
    EXPECT_TRUE(m["model"].is_null());
    // The member has to be absent, not false or null, unlike model, which is present as null.
    EXPECT_FALSE(m.contains("failed"));
  }
  EXPECT_NE(one["id"], two["id"]);
  EXPECT_EQ(one["content"], "Switched model");
  EXPECT_EQ(two["content"], "");
  // Stored after "a", in the order appended (the store keeps its own time form).
  const Json history = ok("load_chat_history", {{"workspaceId", "p1"}});
  EXPECT_EQ(panel_ids(history), (std::vector<std::string>{"a", one["id"], two["id"]}));
  EXPECT_EQ(history[1]["role"], "system");
  EXPECT_EQ(history[2]["content"], "");

  // The home chat follows the same rule here as for threads: without an expected organisation the
  // append is refused, and the same call with "o1" goes through.
  const Answer home = guarded("append_system_message_cmd", {{"projectId", "home"}, {"text", "x"}},
                              std::nullopt);
  EXPECT_EQ(home.value, kPanelConversationRefusal);
  EXPECT_EQ(ok("append_system_message_cmd", {{"projectId", "home"}, {"text", "x"}})["content"], "x");
}

TEST_F(ChatPanelCommandsTest, LayoutDefaultsStoresAndFollowsTheProjectGuard) {
  const Answer fresh = call("get_chat_layout_cmd", {{"projectId", "p1"}});
  ASSERT_TRUE(fresh.ok) << fresh.text;
  // Compared as text, because "mode" stands before "geo" in the answer while a parsed object would
  // sort them the other way round. A project with no saved layout gets this default, not an error.
  EXPECT_EQ(fresh.text, R"({"mode":"pinned","geo":null})");

  // The height has a fraction so that a layout cut to whole numbers would fail the comparison
  // below. The whole numbers are less strict, since nlohmann::json treats 10 and 10.0 as equal.
  const Json layout = {{"mode", "floating"}, {"geo", {{"x", 10}, {"y", 20}, {"w", 300}, {"h", 400.5}}}};
  const Answer saved = call("save_chat_layout_cmd", {{"projectId", "p1"}, {"layout", layout}});
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_TRUE(saved.value.is_null());
  EXPECT_EQ(call("get_chat_layout_cmd", {{"projectId", "p1"}}).value, layout);
  const std::string file = test::slurp(root() / "projects" / "p1" / ".chat-layout.json");
  // Pins the form of the file on disk: indented by two spaces, with mode first.
  EXPECT_TRUE(file.starts_with("{\n  \"mode\": \"floating\"")) << file;

  const Json foreign =
      AppError::client(403, "That project does not belong to the active workspace.").to_json();
  // Reading is refused just like saving, so the default layout is not handed out for a project of
  // another organisation. A project that does not exist gives 404 instead of 403.
  EXPECT_EQ(call("get_chat_layout_cmd", {{"projectId", "p2"}}).value, foreign);
  EXPECT_EQ(call("save_chat_layout_cmd", {{"projectId", "p2"}, {"layout", layout}}).value, foreign);
  EXPECT_FALSE(fs::exists(root() / "projects" / "p2" / ".chat-layout.json"));
  EXPECT_EQ(call("get_chat_layout_cmd", {{"projectId", "nope"}}).value,
            AppError::client(404, "Project nope not found").to_json());
  // A layout without its mode is the binding's argument error.
  EXPECT_TRUE(call("save_chat_layout_cmd", {{"projectId", "p1"}, {"layout", {{"geo", nullptr}}}}).value.is_string());
}

// The posting commands: a post of the front end, a paid Look receipt.
class ChatPostCommandsTest : public ChatPanelCommandsTest {
 protected:
  // The role and id are those of a finished paid render. Tests that post several receipts pass
  // their own ids, so that each stored message can be traced back to its call.
  static Json receipt_post(const std::string& context, const std::string& id = "r1-look-1-terminal") {
    return {{"project_id", context},
            {"thread_id", "general"},
            {"role", "assistant"},
            {"content", "The paid Look render finished."},
            {"id", id}};
  }
  // Goes through the plain call, because this command takes the owning organisation as orgId and
  // not as the expectedOrgId that the guarded helper would add. Without a user, expectedUserId is
  // left out of the arguments.
  Answer receipt(const Json& post, const std::string& org, std::optional<std::string> user = std::nullopt,
                 bool evidence = false) {
    Json args{{"post", post}, {"orgId", org}, {"expectedAccountGeneration", kGeneration},
              {"hasDeliveryEvidence", evidence}};
    if (user) args["expectedUserId"] = *user;
    return call("chat_post_detached_terminal_cmd", std::move(args));
  }
  // Reads the transcript from disk and not through a load command, which has its own guard and
  // would refuse contexts outside the active organisation. A missing file counts as no messages.
  std::vector<std::string> stored_ids(const fs::path& transcript) const {
    if (!fs::exists(transcript)) return {};
    return panel_ids(Json::parse(test::slurp(transcript)));
  }
};

TEST_F(ChatPostCommandsTest, PostMessageGoesThroughTheContextGuard) {
  const Json post = {{"project_id", "p1"}, {"thread_id", "general"}, {"role", "user"},
                     {"content", "Hello"}, {"id", "m1"}};
  const Json stored = ok("chat_post_message_cmd", {{"post", post}});
  EXPECT_EQ(stored["id"], "m1");
  EXPECT_EQ(stored["content"], "Hello");
  EXPECT_EQ(stored_ids(chats("p1") / "general.json"), std::vector<std::string>{"m1"});

  // Only the project differs from the post that was just accepted, so the refusal comes from the
  // context and not from the shape of the post.
  Json foreign = post;
  foreign["project_id"] = "p2";
  EXPECT_EQ(guarded("chat_post_message_cmd", {{"post", foreign}}).value, kPanelConversationRefusal);
  EXPECT_FALSE(fs::exists(chats("p2") / "general.json"));
  // This post names an allowed project but lacks the other members, so it fails while the
  // arguments are converted and gives a string instead of the guard's error object.
  EXPECT_TRUE(guarded("chat_post_message_cmd", {{"post", {{"project_id", "p1"}}}}).value.is_string());
}

// The thread store queues a post for sync only while a sync session is signed in, with the
// signed-in user as the actor.
TEST_F(ChatPostCommandsTest, APostQueuesOneOutboxLineOnlyWhileSignedIn) {
  // The name and id set here are the ones expected as the actor further down, so the test stops at
  // once if they could not be saved.
  ASSERT_TRUE(workspace::update_settings([](types::Settings& s) {
    s.user_id = "u-42";
    s.user_name = "Kim";
  }));
  const auto post = [](const std::string& id) {
    return Json{{"project_id", "p1"}, {"thread_id", "general"}, {"role", "user"},
                {"content", "Hello " + id}, {"id", id}};
  };
  // The fixture's constructor has already signed in, so the signed-out half of the test has to
  // undo that first.
  test::sign_out_of_sync();
  ok("chat_post_message_cmd", {{"post", post("m1")}});
  EXPECT_TRUE(outbox("o1").empty());
  EXPECT_FALSE(fs::exists(root() / "activity" / "o1.outbox.jsonl"));

  test::sign_in_for_sync();
  ok("chat_post_message_cmd", {{"post", post("m2")}});
  // Only lines about the message itself are gathered, as the same post may queue lines for other
  // entities. Exactly one must remain, which rules out both a lost and a doubled entry.
  std::vector<Json> m2;
  for (const Json& line : outbox("o1")) {
    if (line["entity_id"] == "m2") m2.push_back(line);
  }
  ASSERT_EQ(m2.size(), 1u);
  EXPECT_EQ(m2[0]["entity_type"], "chat_message");
  EXPECT_EQ(m2[0]["actor_id"], "u-42");
  EXPECT_EQ(m2[0]["actor_name"], "Kim");
  EXPECT_EQ(m2[0]["workspace_id"], "o1");
  // "m1" was posted while signed out and is in the transcript all the same: being signed out
  // affects the queue, not the saving.
  EXPECT_EQ(stored_ids(chats("p1") / "general.json"), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(ChatPostCommandsTest, HomeReceiptLandsUnderTheNamedOrganisation) {
  // o1 is active; the receipt belongs to o2.
  const Answer a = receipt(receipt_post("home"), "o2");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value["id"], "r1-look-1-terminal");
  EXPECT_EQ(stored_ids(root() / "home" / "o2" / "chats" / "general.json"),
            std::vector<std::string>{"r1-look-1-terminal"});
  // Checks the active organisation's home chat as well, since a command that followed the active
  // organisation instead of orgId would have put the receipt there.
  EXPECT_TRUE(stored_ids(root() / "home" / "o1" / "chats" / "general.json").empty());
}

TEST_F(ChatPostCommandsTest, ReceiptChecksComeBeforeAnyWrite) {
  // Without a known local owner there would be nothing to compare expectedUserId with, so the
  // table below depends on this.
  ASSERT_TRUE(identity::set_local_account_owner("u1"));
  const Json other_account = AppError::client(403, "The paid Look receipt belongs to another account.").to_json();
  const Json other_workspace =
      AppError::client(403, "The paid Look receipt does not belong to that workspace.").to_json();
  // Rows that break more than one rule fix the order of the checks. With p3 and user "u2" both the
  // context and the user are wrong, and the account error wins; with "../x" and "u2" the invalid
  // organisation id wins over the user.
  const struct {
    const char* context;
    const char* org;
    std::optional<std::string> user;
    Json want;  // null: posted
  } cases[] = {
      {"p1", "o1", "   ", nullptr},  // a blank user skips the owner check
      {"p1", "o1", " u1 ", nullptr},
      {"p1", "o1", "u2", other_account},
      {"p3", "o1", "u2", other_account},  // the user before the context
      {"p3", "o1", std::nullopt, other_workspace},
      {"p2", "o1", std::nullopt, other_workspace},
      {"unknown", "o1", std::nullopt, other_workspace},
      // The organisation id is checked first, before the account owner.
      {"home", "../x", "u2", AppError::io(IoKind::InvalidInput, "Invalid name: \"../x\"").to_json()},
      {"p1", "", std::nullopt, AppError::io(IoKind::InvalidInput, "Invalid name: \"\"").to_json()},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter also runs on for refused rows, so each id names its row: r1 and r2 are the blank
    // and the padded user, and a stored r3 would mean that the wrong user got through.
    const std::string id = "r" + std::to_string(++n) + "-look-1-terminal";
    const Answer a = receipt(receipt_post(c.context, id), c.org, c.user);
    if (c.want.is_null()) {
      EXPECT_TRUE(a.ok) << c.context << ": " << a.text;
    } else {
      EXPECT_EQ(a.value, c.want) << c.context << " / " << c.org;
    }
  }
  EXPECT_EQ(stored_ids(chats("p1") / "general.json"),
            (std::vector<std::string>{"r1-look-1-terminal", "r2-look-1-terminal"}));
  EXPECT_FALSE(fs::exists(chats("p3") / "general.json"));
  // Joined to the home folder, "../x" would lead to this path directly under the data root, so its
  // absence shows that the id was refused before it became part of a path.
  EXPECT_FALSE(fs::exists(root() / "x"));
  EXPECT_FALSE(fs::exists(root() / "home" / "o1"));

  // Everything but the generation is valid here, and delivery evidence is claimed too: evidence
  // does not excuse a stale generation.
  Json args{{"post", receipt_post("p1")}, {"orgId", "o1"}, {"expectedAccountGeneration", kGeneration - 1},
            {"hasDeliveryEvidence", true}};
  EXPECT_EQ(call("chat_post_detached_terminal_cmd", args).value,
            AppError::config(account_boundary::kRefusal).to_json());
}

class SplitThreadCommandsTest : public ChatPanelCommandsTest {
 protected:
  // p1 with "general" holding a and b, and a registered thread "side" holding b and c.
  void arrange_split() {
    // "b" is put into both threads with the same id, so a merge of the two has exactly one new
    // message to add, "c".
    ok("save_chat_history_thread_cmd",
       {{"contextId", "p1"},
        {"threadId", "general"},
        {"messages", Json::array({panel_message("a", "one", "2026-01-01T00:00:01.000Z"),
                                  panel_message("b", "two", "2026-01-01T00:00:02.000Z")})}});
    // The thread is created through the command so that it has a row in the index. Saving messages
    // alone would not exercise the mark and the row's removal.
    const Json side = ok("chat_thread_create_cmd", {{"contextId", "p1"}, {"title", "Side"}});
    side_id = side["id"];
    ok("save_chat_history_thread_cmd",
       {{"contextId", "p1"},
        {"threadId", side_id},
        {"messages", Json::array({panel_message("b", "two", "2026-01-01T00:00:02.000Z"),
                                  panel_message("c", "three", "2026-01-01T00:00:03.000Z")})}});
  }
  // Sends neither a generation nor an organisation, since the split commands are meant to work on
  // a context whatever organisation is active.
  Json split(const std::string& name, const std::string& context, const std::string& thread) {
    const Answer a = call(name, {{"contextId", context}, {"threadId", thread}});
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.value;
  }

  // Chosen by the store and filled in by arrange_split, so it is empty until that has run.
  std::string side_id;
};

TEST_F(SplitThreadCommandsTest, KeepMarksTheRowAndTheMarkOutlivesStoreRewrites) {
  arrange_split();
  const fs::path index = chats("p1") / ".threads.json";
  const std::string before = test::slurp(index);
  // An unknown thread is a normal answer of false and not an error, and the index must stay the
  // same byte for byte, so no rewrite with equal content but another layout is accepted.
  EXPECT_EQ(split("chat_keep_split_thread_cmd", "p1", "unknown"), false);
  EXPECT_EQ(test::slurp(index), before);

  // No organisation check: o2 is active now, and p1 belongs to o1.
  arrange("o2");
  EXPECT_EQ(split("chat_keep_split_thread_cmd", "p1", side_id), true);
  // Looks into the index file itself, as the mark is a matter of the stored row. A missing row and
  // a row without the mark both count as unmarked.
  const auto marked = [&] {
    for (const Json& row : Json::parse(test::slurp(index)))
      if (row["id"] == side_id) return row.value("keep_split", false);
    return false;
  };
  EXPECT_TRUE(marked());
  // The rename below goes through the guard with "o1" expected, so that organisation must be
  // active again.
  arrange("o1");
  // The rename makes the store write the row anew. A store that wrote only the members it knows
  // would lose the mark here.
  ok("chat_thread_rename_cmd", {{"contextId", "p1"}, {"threadId", side_id}, {"title", "Kept"}});
  EXPECT_TRUE(marked());
}

TEST_F(SplitThreadCommandsTest, MergeFoldsTheThreadIntoGeneralOnce) {
  arrange_split();
  // General cannot be folded into itself; the answer is a plain "nothing merged", and the
  // transcript stays for the real merge that follows.
  EXPECT_EQ(split("chat_merge_split_thread_cmd", "p1", "general"),
            (Json{{"merged", false}, {"messages_added", 0}}));
  const Answer merged = call("chat_merge_split_thread_cmd", {{"contextId", "p1"}, {"threadId", side_id}});
  EXPECT_EQ(merged.text, R"({"merged":true,"messages_added":1})");
  EXPECT_EQ(panel_ids(ok("load_chat_history_thread_cmd", {{"contextId", "p1"}, {"threadId", "general"}})),
            (std::vector<std::string>{"a", "b", "c"}));
  // The merged transcript is not deleted but renamed: the old name is gone and the backup carries
  // the thread's id, so its messages can still be recovered.
  EXPECT_FALSE(fs::exists(chats("p1") / (side_id + ".json")));
  EXPECT_TRUE(fs::exists(chats("p1") / (side_id + ".json.bak.merged-" + side_id)));
  EXPECT_EQ(panel_ids(ok("chat_thread_list_cmd", {{"contextId", "p1"}})),
            std::vector<std::string>{"general"});
  // The row's count has to follow the transcript: two messages in general plus the one added make
  // 3, not the 4 that counting "b" twice would give.
  EXPECT_EQ(ok("chat_thread_list_cmd", {{"contextId", "p1"}})[0]["message_count"], 3);
  // Nothing left to fold.
  EXPECT_EQ(split("chat_merge_split_thread_cmd", "p1", side_id),
            (Json{{"merged", false}, {"messages_added", 0}}));
}

TEST_F(SplitThreadCommandsTest, TheFoldStaysRecordedOnGeneralsRowThroughTheStoresRefresh) {
  arrange_split();
  // A second thread with a single message, dated half a second before "a", the oldest message in
  // general. Appending without sorting would leave it at the end.
  const Json other = ok("chat_thread_create_cmd", {{"contextId", "p1"}, {"title", "Other"}});
  const std::string other_id = other["id"];
  ok("save_chat_history_thread_cmd",
     {{"contextId", "p1"},
      {"threadId", other_id},
      {"messages", Json::array({panel_message("d", "four", "2026-01-01T00:00:00.500Z")})}});
  // Reads the row from the index file, because the record of the merge is checked as stored there.
  // A null value comes back if general has no row, and the checks on its members then fail.
  const auto general_row = [&] {
    for (const Json& row : Json::parse(test::slurp(chats("p1") / ".threads.json")))
      if (row["id"] == "general") return row;
    return Json();
  };
  EXPECT_EQ(split("chat_merge_split_thread_cmd", "p1", side_id)["messages_added"], 1);
  Json row = general_row();
  EXPECT_EQ(row["merged_from"], Json::array({side_id}));
  ASSERT_TRUE(row["merged_at"].is_string());
  EXPECT_EQ(row["message_count"], 3);

  // A second fold keeps the first one's record although the store's refresh of the row drops
  // members of its own; its message sorts first by time.
  EXPECT_EQ(split("chat_merge_split_thread_cmd", "p1", other_id)["messages_added"], 1);
  row = general_row();
  // The ids stand in the order of the merges, the later one added behind the first. A record
  // written afresh each time would hold only the second.
  EXPECT_EQ(row["merged_from"], Json::array({side_id, other_id}));
  EXPECT_EQ(row["message_count"], 4);
  EXPECT_EQ(panel_ids(ok("load_chat_history_thread_cmd", {{"contextId", "p1"}, {"threadId", "general"}})),
            (std::vector<std::string>{"d", "a", "b", "c"}));
  const Json listed = ok("chat_thread_list_cmd", {{"contextId", "p1"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["message_count"], 4);
}

TEST_F(SplitThreadCommandsTest, RefusalsWriteNothing) {
  arrange_split();
  const fs::path index = chats("p1") / ".threads.json";
  // Taken after the setup, so the comparison at the end covers only what the refused calls did.
  const std::string index_before = test::slurp(index);
  const std::string side_before = test::slurp(chats("p1") / (side_id + ".json"));
  for (const char* name : {"chat_keep_split_thread_cmd", "chat_merge_split_thread_cmd"}) {
    const Answer bad = call(name, {{"contextId", "p1"}, {"threadId", "../x"}});
    EXPECT_EQ(bad.value["message"], "io: Invalid name: \"../x\"") << bad.text;
    // No client of that name exists, so the context cannot be resolved to a folder and both
    // commands have to fail, even though the thread id is a real one.
    EXPECT_FALSE(call(name, {{"contextId", "client:nobody"}, {"threadId", side_id}}).ok) << name;
    {
      // The account transition lasts as long as this object, and the commands are refused
      // meanwhile. The inner block ends it before the next round; otherwise the second command's
      // first checks would meet the transition instead of the errors they look for.
      const auto transition = account_boundary::begin_transition();
      const Answer refused = call(name, {{"contextId", "p1"}, {"threadId", side_id}});
      EXPECT_EQ(refused.value, AppError::config(account_boundary::kRefusal).to_json()) << name;
    }
  }
  // The store's own dot files are no threads to merge (".threads" would be the index).
  EXPECT_FALSE(call("chat_merge_split_thread_cmd", {{"contextId", "p1"}, {"threadId", ".threads"}}).ok);
  EXPECT_EQ(test::slurp(index), index_before);
  EXPECT_EQ(test::slurp(chats("p1") / (side_id + ".json")), side_before);
}

// Calls the merge function directly on a folder made by hand, without dispatcher or index, so that
// it can set up states that are awkward to reach by commands: a taken backup name, a deletion
// record and a damaged transcript.
TEST(SplitThreadRepairs, MergeKeepsFirstCopiesDeletionsAndFreeBackupNames) {
  test::TempRoot root;
  const fs::path dir = root.path() / "projects" / "px";
  const fs::path chats = dir / "chats";
  Json newer = panel_message("a", "edited", "2026-01-01T00:00:01.000Z");
  // The copy in the side thread has a higher revision and another text, so the check on "old"
  // shows that the merge goes by id alone and does not let a newer copy replace the one already
  // held.
  newer["revision"] = 2;
  test::spit(chats / "general.json",
             Json::array({panel_message("a", "old", "2026-01-01T00:00:01.000Z")}).dump());
  test::spit(chats / "side.json",
             Json::array({newer, panel_message("gone", "x", "2026-01-01T00:00:02.000Z"),
                          panel_message("d", "y", "2026-01-01T00:00:03.000Z")})
                 .dump());
  test::spit(chats / "side.json.bak.merged-side", "taken");
  // The record says "gone" was deleted from general. The side thread still holds it, and merging
  // must not bring it back.
  test::spit(chats / ".general.tombstones.json", R"(["gone"])");

  const auto report = migrate::migrations::merge_registered_thread(dir, "side");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->merged_from, std::vector<std::string>{"side"});
  // Of the three messages in the side thread, "a" is already held and "gone" was deleted, so only
  // "d" counts as added.
  EXPECT_EQ(report->messages_added, 1U);
  const Json general = Json::parse(test::slurp(chats / "general.json"));
  EXPECT_EQ(panel_ids(general), (std::vector<std::string>{"a", "d"}));
  // The copy general held first stays; the fold appends only ids it does not hold.
  EXPECT_EQ(general[0]["content"], "old");
  // The earlier backup keeps its content, and the new one moves on to the next free name with -2
  // at the end. Overwriting it would destroy the only copy of an earlier merge.
  EXPECT_EQ(test::slurp(chats / "side.json.bak.merged-side"), "taken");
  EXPECT_TRUE(fs::exists(chats / "side.json.bak.merged-side-2"));

  // An empty or unreadable transcript merges nothing and stays.
  test::spit(chats / "empty.json", "[]");
  test::spit(chats / "broken.json", "{not json");
  // No report comes back for either case. The broken file must also stay under its own name, since
  // its content could not be read and so was not carried over to general.
  EXPECT_FALSE(migrate::migrations::merge_registered_thread(dir, "empty"));
  EXPECT_FALSE(migrate::migrations::merge_registered_thread(dir, "broken"));
  EXPECT_TRUE(fs::exists(chats / "broken.json"));
}

}  // namespace
}  // namespace zorv::app
