// The file tools: the limit readings of list_files, the session file they show and empty, open_file
// setting the session default before the summary, create_file in the active organisation, and
// the project summary's counts (tokens past 200, threads without replies, kinds of no items).
#include "canvas_tools/file_tools.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canvas_fixture.hpp"
#include "design_tokens/tokens_store.hpp"
#include "registry/comments.hpp"
#include "registry/project_store.hpp"
#include "support/board_files.hpp"
#include "types/board_records.hpp"

namespace zorv::canvas_tools {
namespace {

namespace fs = std::filesystem;
using test::CanvasToolsTest;
using test::Json;
using test::refusal;
using test::Refusal;

// The refusal text must match this wording exactly. It belongs to a session slot shared by the
// tools: open_file sets it, calls without a reference read it, and a slot naming another
// organisation's project is emptied.
constexpr std::string_view kStale =
    "The session file is no longer in the active workspace. Call open_file before continuing.";

// `count` more projects in o1, q0 the newest.
void add_projects(int count) {
  // The whole registry is loaded, extended and saved once after the loop, so the fixture's own
  // projects stay beside the new ones.
  types::Registry r = registry::load_registry_current();
  for (int i = 0; i < count; ++i) {
    types::Project p;
    p.id = "q" + std::to_string(i);
    p.title = "Q " + std::to_string(i);
    p.status = "Active";
    p.created_at = "2026-01-01T00:00:00Z";
    char stamp[40];
    // The milliseconds run down as i grows, so q0 gets .999 and q259 gets .740. The fixed width of
    // three digits lets the stamps sort as plain text. That holds for at most 1000 projects: i =
    // 1000 would print -01. Each stamp is in March, later than p1's stamp of January.
    std::snprintf(stamp, sizeof stamp, "2026-03-01T00:00:00.%03dZ", 999 - i);
    p.updated_at = stamp;
    p.org_id = "o1";
    r.projects.push_back(p);
  }
  registry::save_registry_unchecked(r);
}

TEST_F(CanvasToolsTest, ListFilesLimitReadings) {
  add_projects(260);  // 261 files in o1 with p1
  struct Case {
    const char* args;
    std::size_t count;
  };
  // An integer is held between 1 and 200: 0 becomes 1, and 201 and 500 become 200. A negative
  // number or a value that is not an integer gives the default of 50. 10.0 and 1e1 belong there
  // too, because the parser stores them as floating-point numbers although their value is whole.
  // The 261 files exceed the cap, so a limit that failed to cut would show.
  const Case cases[] = {
      {R"({})", 50},           {R"({"limit":0})", 1},       {R"({"limit":500})", 200},
      {R"({"limit":200})", 200}, {R"({"limit":201})", 200}, {R"({"limit":2})", 2},
      {R"({"limit":-5})", 50}, {R"({"limit":10.5})", 50},   {R"({"limit":10.0})", 50},
      {R"({"limit":1e1})", 50}, {R"({"limit":"10"})", 50},  {R"({"limit":null})", 50},
  };
  for (const Case& c : cases) {
    const Json out = h_list_files(Json::parse(c.args));
    // The count describes the cards returned, not the 261 files in the organisation, so it has to
    // equal the length of the list in each case.
    EXPECT_EQ(out["count"], c.count) << c.args;
    EXPECT_EQ(out["files"].size(), c.count) << c.args;
  }
  // Newest first: the cards come back sorted by updated_at.
  const Json files = h_list_files(Json::parse(R"({"limit":200})"))["files"];
  // Starting at 1 gives each card a predecessor. Comparing the stamps as text is enough because
  // their parts run from year to millisecond at fixed widths.
  for (std::size_t i = 1; i < files.size(); ++i) {
    EXPECT_GE(files[i - 1]["updatedAt"].get<std::string>(), files[i]["updatedAt"].get<std::string>());
  }
}

TEST_F(CanvasToolsTest, ListFilesListsTheActiveOrganisationAndShowsTheSessionFile) {
  Json out = h_list_files(Json::object());
  EXPECT_EQ(out, Json::parse(R"({"count":1,"sessionFile":null,"files":[
      {"clientName":null,"id":"p1","name":"Title p1","status":"Active","updatedAt":"2026-01-01T00:00:00Z"}]})"));

  // The session file names another organisation's project: it shows as null and is emptied,
  // and the listing is still the active organisation's.
  first_party_mcp::set_session_file("p2");
  // Listing has a side effect: a session file that does not belong to the active organisation is
  // dropped by this call, without a refusal. The other tools answer the same state with a 409.
  out = h_list_files(Json::object());
  EXPECT_TRUE(out["sessionFile"].is_null());
  EXPECT_EQ(out["files"].size(), 1u);
  EXPECT_EQ(first_party_mcp::session_file(), std::nullopt);

  // The slot was emptied by the call before, so it has to be set again to see a valid session file
  // shown with its id and title.
  first_party_mcp::set_session_file("p1");
  EXPECT_EQ(h_list_files(Json::object())["sessionFile"], Json::parse(R"({"id":"p1","name":"Title p1"})"));
}

TEST_F(CanvasToolsTest, OpenFileNeedsAFileIdAndOpensByIdOrTitle) {
  // An empty but readable board is needed here, because a successful open_file goes on to build
  // the summary from the board.
  zorv::test::put_board("p1", {});
  const Refusal needs{400, "open_file requires fileId."};
  // Only a non-blank string under fileId counts. A projectId is not taken in its place here,
  // although get_basic_info and get_selection do read it when fileId is blank.
  for (const char* args : {R"({})", R"({"projectId":"p1"})", R"({"fileId":"  "})", R"({"fileId":5})"}) {
    EXPECT_EQ(refusal([&] { return h_open_file(Json::parse(args)); }), needs) << args;
  }
  EXPECT_EQ(first_party_mcp::session_file(), std::nullopt);

  // Another organisation's project, and a reference that names nothing: the slot is left alone.
  first_party_mcp::set_session_file("p1");
  // A project that exists in another organisation gives 403, while a reference that matches
  // nothing gives 404.
  EXPECT_EQ(refusal([] { return h_open_file({{"fileId", "p2"}}); }),
            (Refusal{403, "That project does not belong to the active workspace."}));
  EXPECT_EQ(refusal([] { return h_open_file({{"fileId", "nope"}}); }).status, 404);
  EXPECT_EQ(first_party_mcp::session_file(), "p1");

  // The slot still holds p1 from the step above. Emptying it first means that the p1 found at the
  // end can only have come from open_file.
  first_party_mcp::set_session_file(std::nullopt);
  // The reference is trimmed and compared with titles regardless of case, so " TITLE P1 " finds
  // "Title p1". The answer and the slot carry the id p1, not the text that was passed in.
  const Json out = h_open_file({{"fileId", " TITLE P1 "}});
  EXPECT_EQ(out["fileId"], "p1");
  EXPECT_EQ(out["opened"], true);
  EXPECT_EQ(out["note"], "This file is now the session default: later calls that omit fileId act on it.");
  EXPECT_EQ(first_party_mcp::session_file(), "p1");
}

TEST_F(CanvasToolsTest, OpenFileSetsTheSessionFileBeforeTheSummary) {
  // With q0 as the newest project, a slot left empty would make the last call act on q0, so the p1
  // in its answer proves that the slot was set.
  add_projects(1);  // q0 is newer than p1
  test::break_board("p1");
  const Refusal failed = refusal([] { return h_open_file({{"fileId", "p1"}}); });
  EXPECT_NE(failed.text, "") << "the unreadable board fails the call";
  EXPECT_EQ(first_party_mcp::session_file(), "p1");
  // The next call without a reference acts on p1, not on the newest project.
  EXPECT_EQ(h_get_selection(Json::object())["fileId"], "p1");
}

TEST_F(CanvasToolsTest, StaleSessionFileFailsOnceThenTheNewestProjectIsUsed) {
  add_projects(1);
  // The slot is written directly because open_file would refuse p2 with a 403 and leave it unset.
  first_party_mcp::set_session_file("p2");
  // The refusal empties the slot as well. The same call then succeeds and picks q0, whose stamp of
  // March is later than p1's of January.
  EXPECT_EQ(refusal([] { return h_get_selection(Json::object()); }), (Refusal{409, std::string(kStale)}));
  EXPECT_EQ(first_party_mcp::session_file(), std::nullopt);
  EXPECT_EQ(h_get_selection(Json::object()),
            Json::parse(R"({"fileId":"q0","selection":[],"note":"The live selection lives in the desktop UI and is not readable in-process. Inspect a known frame or item with get_node_info using its nodeId, or list Board items with get_children using nodeId root. fileId is the containing project ID."})"));

  // An explicit reference that fails never falls back to the session file.
  first_party_mcp::set_session_file("p1");
  // The second entry has a blank fileId, so the lookup moves on to projectId and fails there. With
  // p1 in the slot, a fallback would have succeeded instead of giving 404.
  for (const char* args : {R"({"fileId":"nope"})", R"({"fileId":" ","projectId":"nope"})"}) {
    EXPECT_EQ(refusal([&] { return h_get_basic_info(Json::parse(args)); }).status, 404) << args;
    EXPECT_EQ(refusal([&] { return h_get_selection(Json::parse(args)); }).status, 404) << args;
  }
  EXPECT_EQ(first_party_mcp::session_file(), "p1");
}

TEST_F(CanvasToolsTest, CreateFile) {
  const std::size_t before = registry::load_registry_current().projects.size();
  // cloneFileId is refused before anything is created.
  EXPECT_EQ(refusal([] { return h_create_file({{"cloneFileId", "p1"}, {"name", "X"}}); }),
            (Refusal{400, "cloneFileId is not supported by the in-process server yet - create an empty "
                          "file and build on it instead."}));
  EXPECT_EQ(registry::load_registry_current().projects.size(), before);

  first_party_mcp::set_session_file("p1");
  // A blank cloneFileId counts as absent, as does the number 3 below, so neither is refused.
  // Without a name the title becomes "Untitled".
  Json out = h_create_file({{"cloneFileId", "  "}});
  EXPECT_EQ(out["name"], "Untitled");
  EXPECT_EQ(out["note"], "Call open_file with this id to start working in the new file.");
  out = h_create_file({{"cloneFileId", 3}, {"name", "  Spring shoot "}});
  EXPECT_EQ(out["name"], "Spring shoot");
  EXPECT_EQ(first_party_mcp::session_file(), "p1") << "create_file leaves the session file alone";
  // Two files were added by the two accepted calls; the refused clone request added none.
  EXPECT_EQ(registry::load_registry_current().projects.size(), before + 2);

  // The name collides with the title stored after trimming, not with the padded text that was
  // sent. This refusal carries status 0, unlike the 400 for cloning.
  const Refusal taken = refusal([] { return h_create_file({{"name", "Spring shoot"}}); });
  EXPECT_EQ(taken, (Refusal{0, "A project named \"Spring shoot\" already exists. Choose a different name."}));
}

TEST_F(CanvasToolsTest, CreatedFileBelongsToTheActiveSecondOrganisation) {
  arrange("o2");
  const std::string id = h_create_file({{"name", "In o2"}})["fileId"];
  const Json files = h_list_files(Json::object())["files"];
  EXPECT_TRUE(std::ranges::any_of(files, [&](const Json& f) { return f["id"] == id; })) << files.dump();
  // Opening by id would be refused with 403 if the file had been created in an organisation other
  // than the active one.
  EXPECT_EQ(h_open_file({{"fileId", id}})["name"], "In o2");
  EXPECT_EQ(first_party_mcp::session_file(), id);
}

void put_tokens(std::string_view project, int count) {
  tokens_store::TokenStore store;
  for (int i = 0; i < count; ++i) {
    store.tokens.push_back({"--c" + std::to_string(i), "color", types::FreeJson(Json("#000")), std::nullopt,
                            std::nullopt});
  }
  // Each save replaces the project's earlier token set, which lets the caller go from 250 tokens
  // to 200 and then 1. A failed ASSERT leaves only this helper, and the calling test carries on.
  ASSERT_TRUE(tokens_store::save_store(project, store).has_value());
}

TEST_F(CanvasToolsTest, BasicInfoCountsTokensThreadsAndKinds) {
  zorv::test::put_board("p1", {});
  Json info = h_get_basic_info({{"fileId", "p1"}});
  // The whole object is compared, so a field added to the summary or a reworded note has to be
  // changed here as well.
  EXPECT_EQ(info, Json::parse(R"({
    "commentThreads":0,"fileId":"p1",
    "fonts":[{"family":"Inter","styles":[{"style":"normal","weight":400},{"style":"normal","weight":500},
                                         {"style":"normal","weight":600},{"style":"normal","weight":700},
                                         {"style":"italic","weight":400}]},
             {"family":"Playfair Display","styles":[{"style":"normal","weight":400},{"style":"italic","weight":400}]}],
    "fontsNote":"The app-bundled families only (always available). get_font_family_info answers per-family availability on this machine, offline.",
    "groups":0,"kinds":{},"looks":0,
    "mapping":"An Zorv file is a project; its canvas is the project board (single page).",
    "name":"Title p1","nodeCount":0,"status":"Active","tokenCount":0,"tokens":[],"tokensTruncated":false,
    "updatedAt":"2026-01-01T00:00:00Z"})"));

  struct Case {
    int tokens;
    std::size_t listed;
    bool truncated;
  };
  // 200 is the edge: a full list with nothing cut off is not marked as truncated. At 250 the count
  // stays 250 while the list stops at 200. The case with one token comes last because the check
  // after the loop reads what it left in info.
  for (const Case c : {Case{250, 200, true}, Case{200, 200, false}, Case{1, 1, false}}) {
    put_tokens("p1", c.tokens);
    info = basic_info("p1");
    EXPECT_EQ(info["tokenCount"], c.tokens);
    EXPECT_EQ(info["tokens"].size(), c.listed);
    EXPECT_EQ(info["tokensTruncated"], c.truncated);
  }
  EXPECT_EQ(info["tokens"][0], Json::parse(R"({"name":"--c0","type":"color","value":"#000"})"));

  // Two roots and a reply: the reply is not a thread.
  registry::comments::CommentData comments;
  for (const char* id : {"c1", "c2", "c3"}) {
    registry::comments::Comment c;
    c.id = id;
    c.text = "t";
    c.timestamp = "2026-01-01T00:00:00Z";
    // The id is wrapped in a string_view because comparing two const char pointers would compare
    // addresses, not text.
    if (std::string_view(id) == "c3") c.parent_id = "c1";
    comments.comments.push_back(c);
  }
  {
    // The write lock covers the save alone; the block ends before basic_info runs.
    std::lock_guard lock(registry::comments::write_lock());
    registry::comments::save("p1", comments);
  }
  board::Board b;
  b.items = {{.id = "a", .kind = "note", .w = 20, .h = 20},
             {.id = "b", .kind = "photo", .w = 20, .h = 20},
             {.id = "c", .kind = "note", .w = 20, .h = 20}};
  // The group has a colour entry but no member, so the count of 1 comes from the board's groups
  // map and not from the items.
  b.groups["g1"] = "red";
  zorv::test::put_board("p1", b);
  info = basic_info("p1");
  EXPECT_EQ(info["commentThreads"], 2);
  EXPECT_EQ(info["kinds"], Json::parse(R"({"note":2,"photo":1})"));
  EXPECT_EQ(info["nodeCount"], 3);
  EXPECT_EQ(info["groups"], 1);

  // Unreadable comments and a looks folder that cannot be listed count 0 and fail nothing.
  std::ofstream(registry::comments::path("p1"), std::ios::trunc) << "{not json";
  const fs::path directions = workspace::project_dir_path("p1") / "directions";
  // The folder has to go first, since a file stream cannot be opened on a path that is a
  // directory.
  fs::remove_all(directions);
  std::ofstream(directions) << "a file where the folder belongs";
  info = basic_info("p1");
  EXPECT_EQ(info["commentThreads"], 0);
  EXPECT_EQ(info["looks"], 0);

  // The board's failure is passed on.
  test::break_board("p1");
  EXPECT_NE(refusal([] { return basic_info("p1"); }).text, "");
}

TEST(KindsHistogramTest, CountsEachKindExactly) {
  EXPECT_EQ(kinds_histogram({}), Json::object());
  std::vector<types::BoardItem> items(5);
  // Kinds are matched by exact case, so "Photo" and "photo" get separate counts, and an empty kind
  // is counted under an empty key. The counts add up to the five items.
  const char* kinds[] = {"note", "photo", "note", "Photo", ""};
  for (int i = 0; i < 5; ++i) items[i].kind = kinds[i];
  EXPECT_EQ(kinds_histogram(items), Json::parse(R"({"":1,"Photo":1,"note":2,"photo":1})"));
}

}  // namespace
}  // namespace zorv::canvas_tools
