// The comment and user-tag commands through the dispatcher: the stored comment's shape, threads
// on delete, the built-in tag, batch colours and Unicode case folding, the revision check and
// the origin guard of the assigning commands.
#include "app/review_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/org_fixture.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A path that can't be opened yields an empty string, the same as an empty file, so a test that
// must tell the two apart checks fs::exists as well.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The error's text without the status prefix of a client error.
std::string message(const test::CommandAnswer& a) {
  // An error arrives either as an object with a "message" member or as plain text, and both forms
  // are reduced to one string. For text, the cut runs through the first "): ", three characters
  // long, so "request rejected (N): Comment nope not found" becomes "Comment nope not found".
  std::string text = a.value.is_object() ? a.value.value("message", std::string()) : a.text;
  if (text.starts_with("request rejected (")) text.erase(0, text.find("): ") + 3);
  return text;
}

// o1 active; p1 in o1 and p2 in o2 have folders.
class ReviewCommandsTest : public test::OrgFixture {
 protected:
  // Both project folders are created up front, so when a command is refused for p2 the reason
  // can't be a folder that isn't there. The commands must be registered before a test's first call
  // through the harness.
  void SetUp() override {
    arrange("o1");
    for (const char* id : {"p1", "p2"}) fs::create_directories(registry::project_dir_path(id));
    register_review_commands(harness.dispatcher());
  }

  test::CommandAnswer call(const std::string& name, Json args) {
    return harness.call(name, std::move(args));
  }
  // Members of `extra` are merged over the defaults, so a test names only what it varies and may
  // also replace a default such as targetId.
  test::CommandAnswer add(Json extra) {
    Json args = {{"projectId", "p1"}, {"targetType", "asset"}, {"targetId", "a.png"}};
    args.update(extra);
    return call("comments_add_cmd", args);
  }
  // Setup doesn't create this file, so its absence after a refused command shows that nothing was
  // stored.
  fs::path tags_file() const { return registry::project_dir_path("p1") / ".tags/user-tags.json"; }
  // Fills in the origin that the assigning commands check: project, account generation and
  // workspace. These values overwrite any already in `args`, so a test that wants a wrong one must
  // change the result afterwards, as the origin guard test does.
  Json guarded(Json args) const {
    args["projectId"] = "p1";
    args["expectedAccountGeneration"] = kGeneration;
    args["expectedOrgId"] = "o1";
    return args;
  }
  // Assigns the named tags to a.png and returns the whole answer. The check is an EXPECT because
  // gtest's ASSERT macros only work in functions that return void.
  Json batch(Json names) {
    const auto a = call("user_tags_create_assign_batch_cmd",
                        guarded({{"filename", "a.png"}, {"names", std::move(names)}}));
    EXPECT_TRUE(a.ok) << a.text;
    return a.value;
  }

  test::CommandHarness harness;
};

TEST_F(ReviewCommandsTest, AddStoresTheCommentAsGiven) {
  struct Case {
    const char* name;
    Json args;
    Json expected;  // members of the stored comment; null: the key is left out
  };
  // Text is trimmed while the annotation keeps its spaces, and blank text is accepted as long as
  // there is a drawing. A pin needs both coordinates, so a lone pinX stores neither. A negative
  // time is raised to 0.
  const Case cases[] = {
      {"blank text with a drawing", {{"text", "  "}, {"annotation", "  path "}},
       {{"text", ""}, {"annotation", "  path "}}},
      {"lone pinX", {{"text", " hi "}, {"pinX", 0.5}}, {{"text", "hi"}, {"pin_x", Json()}, {"pin_y", Json()}}},
      {"both pins", {{"text", "hi"}, {"pinX", 0.5}, {"pinY", 0.25}}, {{"pin_x", 0.5}, {"pin_y", 0.25}}},
      {"negative time", {{"text", "hi"}, {"atTimeS", -2.5}}, {{"at_time_s", 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = add(c.args);
    ASSERT_TRUE(a.ok) << a.text;
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(a.value[key], value) << key;
    EXPECT_EQ(a.value["id"].get<std::string>().size(), 8u);
  }
  // Optional members that were not sent are left out of the stored comment altogether.
  const auto plain = add({{"text", "hi"}});
  EXPECT_FALSE(plain.value.contains("at_time_s"));
  EXPECT_FALSE(plain.value.contains("guest_actor_id"));

  // The four cases plus the plain comment make five, and the plain one, added last, is at index 4:
  // the list keeps the order of adding.
  const auto list = call("comments_list_cmd", {{"projectId", "p1"}});
  ASSERT_EQ(list.value.size(), 5u);
  EXPECT_EQ(list.value[4], plain.value);

  // Both fields hold only spaces here. The annotation counts as blank for this check even though a
  // real one is stored untrimmed, and the list stays at five.
  const auto blank = add({{"text", " "}, {"annotation", " "}});
  EXPECT_EQ(message(blank), "Comment needs text or a drawing");
  EXPECT_EQ(call("comments_list_cmd", {{"projectId", "p1"}}).value.size(), 5u);
}

TEST_F(ReviewCommandsTest, UpdateAndDeleteKeepTheirRules) {
  // A chain of three: `reply` hangs on `top`, and `nested` hangs on `reply`.
  const Json top = add({{"text", "top"}}).value;
  const Json reply = add({{"text", "r"}, {"parentId", top["id"]}}).value;
  const Json nested = add({{"text", "rr"}, {"parentId", reply["id"]}}).value;

  // An update with neither text nor a resolved flag changes neither, yet still succeeds and stamps
  // updated_at.
  const auto touched = call("comments_update_cmd", {{"projectId", "p1"}, {"id", top["id"]}});
  ASSERT_TRUE(touched.ok) << touched.text;
  EXPECT_EQ(touched.value["text"], "top");
  EXPECT_EQ(touched.value["resolved"], false);
  EXPECT_TRUE(touched.value["updated_at"].is_string());

  const auto missing = call("comments_update_cmd", {{"projectId", "p1"}, {"id", "nope"}});
  EXPECT_EQ(message(missing), "Comment nope not found");

  // Deleting removes the comment and its direct replies only. `nested` names `reply` as its
  // parent, not `top`, so it is the one comment left.
  ASSERT_TRUE(call("comments_delete_cmd", {{"projectId", "p1"}, {"id", top["id"]}}).ok);
  const Json left = call("comments_list_cmd", {{"projectId", "p1"}}).value;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], nested["id"]);
  // Deleting an unknown id succeeds, whereas updating one is an error.
  EXPECT_TRUE(call("comments_delete_cmd", {{"projectId", "p1"}, {"id", "nope"}}).ok);
}

// A comment's text is a text a person writes: the board notes' cap, on adding and on editing.
// One byte over writes nothing; at the cap the text is stored.
TEST_F(ReviewCommandsTest, CommentTextsHoldTheNoteCap) {
  // This first comment gives the update case an id to edit and makes sure comments.json exists
  // before its bytes are compared.
  const std::string id = add({{"text", "first"}}).value["id"];
  const fs::path file = registry::project_dir_path("p1") / "comments.json";
  const struct {
    const char* what;
    std::function<test::CommandAnswer(const std::string&)> write;
  } cases[] = {
      {"comments_add_cmd", [&](const std::string& v) { return add({{"text", v}}); }},
      {"comments_update_cmd",
       [&](const std::string& v) {
         return call("comments_update_cmd", {{"projectId", "p1"}, {"id", id}, {"text", v}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read anew for each case, because the accepted write at the end of the previous case changes
    // the file.
    const std::string before = file_text(file);
    const auto over = c.write(std::string(20001, 'c'));
    EXPECT_EQ(message(over), "text exceeds the 20000-byte cap.");
    EXPECT_EQ(file_text(file), before);
    // The letter is one byte long, so 20000 of them are exactly at the cap and the 20001 above are
    // one byte over.
    const auto at = c.write(std::string(20000, 'c'));
    ASSERT_TRUE(at.ok) << at.text.substr(0, 200);
    EXPECT_EQ(at.value["text"], std::string(20000, 'c'));
  }
}

// A tag's colour is the board's literal colour form, on creating and on editing; anything else
// is refused with nothing written.
TEST_F(ReviewCommandsTest, TagColoursFollowTheBoardsHexRule) {
  const auto create = [&](const std::string& color) {
    return call("user_tags_create_cmd", {{"projectId", "p1"}, {"name", "Hero"}, {"color", color},
                                         {"category", "Custom"}});
  };
  // Edits the built-in tag, which no earlier step has to create.
  const auto update = [&](const std::string& color) {
    return call("user_tags_update_cmd",
                {{"projectId", "p1"}, {"id", "sys-reference"}, {"name", "Ref"}, {"color", color}});
  };
  // The valid colour comes first, so the tags file already exists when the refused ones run and
  // its bytes can be compared. The others fail on length, a missing '#', a non-hex digit, the
  // short form, a name, a path, emptiness or sheer size.
  const struct {
    std::string color;
    bool ok;
  } cases[] = {
      {"#1a2B3c", true},       {"#1a2b3", false},   {"#1a2b3c0", false}, {"1a2b3c", false},
      {"#1a2b3g", false},      {"#fff", false},     {"red", false},      {"../x", false},
      {"", false},             {std::string(100000, 'a'), false},
  };
  const std::function<test::CommandAnswer(const std::string&)> writes[] = {create, update};
  for (const auto& c : cases) {
    // Cut short so that the 100000-character case doesn't flood the failure output.
    SCOPED_TRACE(c.color.substr(0, 20));
    for (const auto& write : writes) {
      const bool existed = fs::exists(tags_file());
      const std::string before = existed ? file_text(tags_file()) : "";
      const auto a = write(c.color);
      EXPECT_EQ(a.ok, c.ok) << a.text.substr(0, 200);
      if (c.ok) continue;
      EXPECT_EQ(message(a), "color must be #RRGGBB");
      EXPECT_EQ(fs::exists(tags_file()), existed);
      if (existed) {
        EXPECT_EQ(file_text(tags_file()), before);
      }
    }
  }
  const Json tags = call("user_tags_load_cmd", {{"projectId", "p1"}}).value["tags"];
  // The three are the built-in tag, the created one and the edited copy of the built-in. The
  // colour's mixed letter case is kept as sent.
  ASSERT_EQ(tags.size(), 3u);  // the refused writes added nothing
  EXPECT_EQ(tags[1]["color"], "#1a2B3c");
  EXPECT_EQ(tags[2]["color"], "#1a2B3c");
}

TEST_F(ReviewCommandsTest, CommentWritesForUnknownProjectsMakeNoFolder) {
  // The folder is checked only after all three commands have run, so it covers adding, deleting
  // and updating alike.
  const fs::path folder = registry::projects_dir() / "ghost";
  const auto added = call("comments_add_cmd", {{"projectId", "ghost"}, {"targetType", "asset"},
                                               {"targetId", "a"}, {"text", "hi"}});
  EXPECT_EQ(message(added), "Project ghost not found");
  EXPECT_FALSE(call("comments_delete_cmd", {{"projectId", "ghost"}, {"id", "x"}}).ok);
  EXPECT_FALSE(call("comments_update_cmd", {{"projectId", "ghost"}, {"id", "x"}}).ok);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ReviewCommandsTest, BuiltInTagIsStoredAndComesBack) {
  // Sorted because directory iteration has no fixed order, and two listings could otherwise differ
  // with nothing changed.
  const auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(registry::project_dir_path("p1")))
      out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = listing();
  const auto loaded = call("user_tags_load_cmd", {{"projectId", "p1"}});
  ASSERT_TRUE(loaded.ok) << loaded.text;
  // Comparing the raw text also pins the order of the keys and the empty objects, which a parsed
  // comparison would not show as clearly.
  EXPECT_EQ(loaded.text,
            R"({"tags":[{"id":"sys-reference","name":"Reference","color":"#6E7C87",)"
            R"("category":"Status"}],"assignments":{},"assignment_revisions":{}})");
  EXPECT_EQ(listing(), before) << "a read leaves the project folder as it was";

  const auto renamed = call("user_tags_update_cmd", {{"projectId", "p1"}, {"id", "sys-reference"},
                                                     {"name", " Ref "}, {"color", "#000000"}});
  ASSERT_TRUE(renamed.ok);
  EXPECT_EQ(renamed.value["tags"][0]["name"], "Ref");
  const Json again = call("user_tags_load_cmd", {{"projectId", "p1"}}).value["tags"];
  // The renamed tag stays stored as its own entry, and loading puts the built-in "Reference" in
  // front of it again.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]["name"], "Reference");
  EXPECT_EQ(again[1]["name"], "Ref");
}

TEST_F(ReviewCommandsTest, BatchColoursByTagCountAndFoldsFullUnicodeCase) {
  ASSERT_TRUE(call("user_tags_create_cmd", {{"projectId", "p1"}, {"name", "Hero"}, {"color", "#111111"},
                                            {"category", "Custom"}})
                  .ok);
  ASSERT_TRUE(call("user_tags_create_cmd", {{"projectId", "p1"}, {"name", "Wide"}, {"color", "#222222"},
                                            {"category", "Custom"}})
                  .ok);
  // Three tags with the built-in one; "HERO" reuses "Hero"; "İ" lowers to "i̇", not "i".
  const Json r = batch({"Éclair", " éCLAIR ", "ÉCLAIR", "HERO", "i", "İ"});
  // Six names give four tags: the three spellings of "Éclair" fold into one, which keeps the first
  // spelling, and "HERO" finds the existing "Hero".
  ASSERT_EQ(r["tags"].size(), 4u);
  EXPECT_EQ(r["tags"][0]["name"], "Éclair");
  EXPECT_EQ(r["tags"][0]["color"], "#10b981");
  EXPECT_EQ(r["tags"][1]["name"], "Hero");
  // "Éclair" is created when there are three tags and "i" when there are four, so they get
  // neighbouring colours. "Hero" is reused in between and does not advance the choice.
  EXPECT_EQ(r["tags"][2]["color"], "#06b6d4");
  EXPECT_EQ(r["tags"][3]["name"], "İ");
  EXPECT_EQ(r["assigned"], r["tags"]);
  // The revision counts changes to a file's set of tags, not tags: four assigned in one batch move
  // it from nothing to 1.
  EXPECT_EQ(r["data"]["assignment_revisions"]["a.png"], 1);
  EXPECT_EQ(r["data"]["assignments"]["a.png"].size(), 4u);

  // Everything already assigned: no new revision, an empty list, the file still written.
  const Json same = batch({"hero"});
  EXPECT_TRUE(same["assigned"].empty());
  EXPECT_EQ(same["data"]["assignment_revisions"]["a.png"], 1);
}

TEST_F(ReviewCommandsTest, BlankNameFailsTheWholeBatch) {
  // "One" is valid and comes before the blank name, yet it isn't stored either: the names are
  // accepted together or not at all.
  const auto a = call("user_tags_create_assign_batch_cmd",
                      guarded({{"filename", "a.png"}, {"names", {"One", " "}}}));
  EXPECT_EQ(message(a), "Tag names cannot be empty.");
  const auto none = call("user_tags_create_assign_batch_cmd",
                         guarded({{"filename", " "}, {"names", {"One"}}}));
  EXPECT_EQ(message(none), "A filename and at least one tag are required.");
  EXPECT_FALSE(fs::exists(tags_file()));
}

TEST_F(ReviewCommandsTest, RevisionsMoveOnlyWithTheFilesTags) {
  const Json first = batch({"Hero", "Wide"});
  const std::string hero = first["tags"][0]["id"];
  const std::string wide = first["tags"][1]["id"];

  // Returns the revision of a.png after the call. The batch above left it at 1, so repeating the
  // assignment keeps 1, removing the tag gives 2 and adding it back gives 3.
  const auto assign = [&](bool add) {
    return call("user_tags_assign_cmd",
                guarded({{"filenames", {"a.png"}}, {"tagId", hero}, {"add", add}}))
        .value["assignment_revisions"]["a.png"];
  };
  EXPECT_EQ(assign(true), 1);  // already there
  EXPECT_EQ(assign(false), 2);
  EXPECT_EQ(assign(true), 3);

  // Answers true only if `revision` is still the file's current one; a stale number gives false
  // rather than an error.
  const auto unassign = [&](std::uint64_t revision) {
    return call("user_tags_unassign_batch_cmd",
                guarded({{"filename", "a.png"}, {"tagIds", {hero, wide}},
                         {"expectedAssignmentRevision", revision}}))
        .value;
  };
  const std::string before = file_text(tags_file());
  EXPECT_EQ(unassign(2), false);
  EXPECT_EQ(file_text(tags_file()), before);
  // The match removes both tags and moves the revision to 4, which is why the same call with 3 is
  // refused right after.
  EXPECT_EQ(unassign(3), true);
  EXPECT_EQ(unassign(3), false);
  const Json after = call("user_tags_load_cmd", {{"projectId", "p1"}}).value;
  EXPECT_FALSE(after["assignments"].contains("a.png"));
  // The file's assignment entry goes with its last tag, but its revision stays, so the count goes
  // on from 4 and an old number can't match again.
  EXPECT_EQ(after["assignment_revisions"]["a.png"], 4);

  // Deleting a tag takes it off files without a new revision.
  batch({"Hero"});
  // The batch just before reuses the "Hero" tag, so `hero` is still its id, and raises the
  // revision to 5. The deletion leaves it there.
  const Json deleted =
      call("user_tags_delete_cmd", {{"projectId", "p1"}, {"id", hero}}).value;
  EXPECT_FALSE(deleted["assignments"].contains("a.png"));
  EXPECT_EQ(deleted["assignment_revisions"]["a.png"], 5);
}

TEST_F(ReviewCommandsTest, OriginGuardRefusesAndWritesNothing) {
  // Apart from the origin, each entry has the arguments its command takes. "cmd" only carries the
  // command's name and is removed before the call.
  const Json commands[] = {
      {{"cmd", "user_tags_assign_cmd"}, {"filenames", {"a.png"}}, {"tagId", "t"}, {"add", true}},
      {{"cmd", "user_tags_unassign_batch_cmd"}, {"filename", "a.png"}, {"tagIds", {"t"}},
       {"expectedAssignmentRevision", 0}},
      {{"cmd", "user_tags_create_assign_batch_cmd"}, {"filename", "a.png"}, {"names", {"x"}}},
  };
  for (Json args : commands) {
    const std::string name = args["cmd"];
    args.erase("cmd");
    SCOPED_TRACE(name);
    // Each variant starts from a fresh, valid set and spoils one part of it, so each refusal can
    // be traced to that part.
    Json moved = guarded(args);
    moved["expectedAccountGeneration"] = kGeneration + 1;
    EXPECT_FALSE(call(name, moved).ok);
    Json other_org = guarded(args);
    other_org["expectedOrgId"] = "o2";
    EXPECT_EQ(message(call(name, other_org)), kSessionWorkspaceChanged);
    Json no_org = guarded(args);
    no_org.erase("expectedOrgId");
    EXPECT_EQ(call(name, no_org).value, Json("invalid args `expectedOrgId` for command `" + name +
                                             "`: command " + name + " missing required key expectedOrgId"));
    // p2 belongs to o2 while the expected workspace is still o1.
    Json other_project = guarded(args);
    other_project["projectId"] = "p2";
    EXPECT_FALSE(call(name, other_project).ok);
    {
      // The inner block limits the transition's lifetime: it is held during the call and released
      // before the checks below.
      auto transition = account_boundary::begin_transition();
      EXPECT_FALSE(call(name, guarded(args)).ok);
    }
    // Puts back the generation that guarded() sends, so the next command in the loop starts from
    // the same state.
    account_boundary::set_generation_for_testing(kGeneration);
    EXPECT_FALSE(fs::exists(tags_file()));
    // A refused command must not stay counted as a write in progress.
    EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
  }
}

}  // namespace
}  // namespace zorv::app
