#include "agent/page_scope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::agent {
namespace {

using Pages = std::vector<std::string_view>;

struct ScopeCase {
  const char* request;
  Pages pages;
  Pages write_pages;
  std::string flags;  // letters: t team, r no_render, e export, n board_note
};

std::string flags_of(const PageScope& s) {
  std::string f;
  if (s.team) f += 't';
  if (s.no_render) f += 'r';
  if (s.export_) f += 'e';
  if (s.board_note) f += 'n';
  return f;
}

TEST(PageScope, Requests) {
  const ScopeCase cases[] = {
      {"Add a note to the board", {"board"}, {"board"}, "n"},
      {"Create a new look for the summer campaign", {"looks"}, {"looks"}, ""},
      {"Just search Explore for references, don't change anything", {"explore"}, {}, ""},
      {"show the board", {"board"}, {}, ""},
      {"what is on the board", {"board"}, {}, ""},
      {"board only", {"board"}, {}, ""},
      {"don't change the board", {}, {}, ""},
      {"skip the board", {}, {}, ""},
      {"not the board", {}, {}, ""},
      {"no changes to the board", {}, {}, ""},
      {"create a look but don't touch the board", {"looks"}, {"looks"}, ""},
      {"review the board, then add notes", {"board"}, {"board"}, "n"},
      {"review the board, create a look", {"looks"}, {"looks"}, ""},
      {"explain the board and create a look", {"board", "looks"}, {}, ""},
      {"review the board, and also please update the looks", {"board", "looks"}, {}, ""},
      {"compare the looks and update the board", {"board"}, {"board"}, ""},
      {"search explore for references and add them to the board", {"explore", "board"}, {"board"}, ""},
      {"create a look using references from explore", {"explore", "looks"}, {"looks"}, ""},
      {"create a look with the board notes", {"looks"}, {"looks"}, ""},
      {"looks -> board", {"board"}, {"board"}, ""},
      {"create a look, don't change anything", {"looks"}, {}, ""},
      {"create a look, don't change anything else", {"looks"}, {"looks"}, ""},
      {"create a look; read only", {"looks"}, {}, ""},
      {"create a look read only", {"looks"}, {"looks"}, ""},
      {"create a look; only read the board", {"looks"}, {"looks"}, ""},
      {"only review the board", {}, {}, ""},
      {"spawn a team of agents to design the board", {"board"}, {"board"}, "t"},
      {"update the board with designers", {"board"}, {"board"}, ""},
      {"export the carousel", {"board"}, {}, "e"},
      {"what can I download from the assets", {}, {}, ""},
      {"download the board; read only", {"board"}, {}, ""},
      {"create a look without rendering", {"looks"}, {"looks"}, "r"},
      {"no clip", {}, {}, "r"},
      {"don't generate video", {}, {}, "r"},
      {"don't generate", {}, {}, ""},
      {"make images", {"looks"}, {"looks"}, ""},
      {"generate audio", {"looks"}, {"looks"}, ""},
      {"render a clip", {"looks"}, {"looks"}, ""},
      {"generate -> images", {"looks"}, {"looks"}, ""},
      {"update the video", {}, {}, ""},
      {"add a shot", {}, {}, ""},
      {"create a 2nd look", {}, {}, ""},
      {"edit the page", {}, {}, ""},
      {"create a look without images", {"looks"}, {"looks"}, "r"},
      {"see 4294967295 look", {"looks"}, {}, ""},
      {"see 4294967296 look", {}, {}, ""},
      {"show the brain", {}, {}, ""},
      {"update the brain", {"brain"}, {"brain"}, ""},
      {"remember my preferences", {"brain"}, {"brain"}, ""},
      {"remember to update the board", {"board"}, {"board"}, ""},
      {"add a note; don't touch the notes", {}, {}, ""},
      {"set a note", {"board"}, {"board"}, ""},
      {"set a note text", {"board"}, {"board"}, "n"},
      {"Update the \"board\" and `looks`", {}, {}, ""},
      {"```\nupdate the board\n```\n> update the looks\nhi", {}, {}, ""},
      {"Fill the shot list, then the planner", {"shotlist"}, {"shotlist"}, ""},
      {"", {}, {}, ""},
  };
  for (const auto& c : cases) {
    PageScope s = PageScope::for_request(c.request);
    EXPECT_EQ(s.pages, c.pages) << c.request;
    EXPECT_EQ(s.write_pages, c.write_pages) << c.request;
    EXPECT_EQ(flags_of(s), c.flags) << c.request;
  }
}

TEST(PageScope, Tokens) {
  using W = std::vector<std::string>;
  EXPECT_EQ(tokens("Don\u2019t change the board, add notes."),
            (W{"don't", "change", "the", "board", ",", "add", "notes", ";"}));
  EXPECT_EQ(tokens("say \u201Cthe board\u201D or 'the looks' now"), (W{"say", "or", "now"}));
  EXPECT_EQ(tokens("a\u2192b -> c"), (W{"a", "\u2192", "b", "\u2192", "c"}));
  EXPECT_EQ(tokens("line one\n\n- item\r\n* two"),
            (W{"line", "one", ";", ";", "item", ";", "two"}));
  EXPECT_EQ(tokens("\u00C9COLE \u0130"), (W{"\u00e9cole", "i\u0307"}));
  EXPECT_TRUE(tokens("").empty());
}

TEST(PageScope, Prompt) {
  EXPECT_EQ(PageScope::for_request("create a look without images, review the board").prompt(),
            "\nRequested pages: looks. Pages authorized for changes: looks. Work only toward the "
            "user's requested outcome. Do not create extra Looks, shots, posts, or agents. "
            "Search-only requests do not authorize pinning or page edits. Read client and talent "
            "context without changing their Brain unless asked. Do not render or generate images, "
            "video or audio. Local template creation remains allowed on requested pages.\n");
  EXPECT_EQ(PageScope{}.prompt(),
            "\nRequested pages: . Pages authorized for changes: none. Work only toward the user's "
            "requested outcome. Do not create extra Looks, shots, posts, or agents. Search-only "
            "requests do not authorize pinning or page edits. Read client and talent context "
            "without changing their Brain unless asked. \n");
}

TEST(PageScope, Continuations) {
  for (const char* text : {"Yes, go on", "continue.", "go ahead", "Try again please", "RESUME"}) {
    EXPECT_TRUE(continuation(text)) << text;
  }
  for (const char* text : {"ok", "yesterday", "", "continued"}) EXPECT_FALSE(continuation(text)) << text;

  const std::vector<std::string> one{"Create three looks"};
  EXPECT_EQ(effective_request("continue", one), "Create three looks\n\ncontinue");
  EXPECT_EQ(effective_request("continue and update the board", one), "continue and update the board");
  EXPECT_EQ(effective_request("continue with the board", one), "Create three looks\n\ncontinue with the board");
  EXPECT_EQ(effective_request("continue", {}), "continue");
  const std::vector<std::string> chain{"make the board", "yes", "go ahead"};
  EXPECT_EQ(effective_request("continue", chain), "make the board\n\nyes\n\ngo ahead\n\ncontinue");
  const std::vector<std::string> nine(9, "yes");
  EXPECT_EQ(effective_request("continue", nine), "continue");
}

TEST(PageScope, Permits) {
  PageScope none;
  EXPECT_TRUE(none.permits_tool("zorv-design", "list_looks"));
  EXPECT_FALSE(none.permits_tool("zorv-canvas", "add_note"));
  EXPECT_TRUE(none.permits_tool("zorv-design", "generate")) << "a table name under another server";

  PageScope looks = PageScope::for_request("create a look without rendering");
  EXPECT_TRUE(looks.permits_tool("zorv-design", "create_look"));
  EXPECT_FALSE(looks.permits_tool("zorv-design", "render_look"));
  EXPECT_FALSE(looks.permits_tool("zorv-media", "generate"));

  PageScope board = PageScope::for_request("search explore for references and add them to the board");
  const struct {
    const PageScope& scope;
    const char* action;
    bool permitted;
  } actions[] = {
      {board, "set_item_status", true},   {looks, "set_item_status", false},
      {board, "spawn_agents", true},      {none, "spawn_agents", false},
      {board, "use_in_chat", true},       {none, "export_call_sheet", false},
      {looks, "create_look", true},       {looks, "render_carousel_template", false},
      {board, "add_image_to_board", true}, {board, "unknown_action", false},
      {board, "", false},
  };
  for (const auto& a : actions) EXPECT_EQ(a.scope.permits_action(a.action), a.permitted) << a.action;

  PageScope one_page = PageScope::for_request("update the board");
  EXPECT_FALSE(one_page.permits_action("spawn_agents"));
  one_page.team = true;
  EXPECT_TRUE(one_page.permits_action("spawn_agents"));
  PageScope exporting = PageScope::for_request("export the carousel");
  EXPECT_TRUE(exporting.permits_action("export_call_sheet"));
  EXPECT_TRUE(PageScope::for_request("Add a note to the board").requested_board_note());
  EXPECT_FALSE(PageScope::for_request("set a note").requested_board_note());
}

}  // namespace
}  // namespace zorv::agent
