#pragma once
// The page scope of a request: which pages of the application (board, looks, shot list, assets,
// planner, brain, explore) the user's wording is about, which of them it lets the agent change,
// and whether it asks for a team, forbids rendering, asks for an export or for a board note. Read
// from the wording alone; and the yes-or-no answers for tools and suggested actions that follow.
// Pure functions; no state.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::agent {

// The words of a text, lower-cased, without quoted text, fenced code or quoted lines; clause
// marks come out as the words ";", "," and "→".
std::vector<std::string> tokens(std::string_view text);
bool is_write(std::string_view word);
bool is_read(std::string_view word);

struct PageScope {
  std::vector<std::string_view> pages;        // requested, in canonical order
  std::vector<std::string_view> write_pages;  // authorised for changes, in order of authorisation
  bool team = false;
  bool no_render = false;
  bool export_ = false;
  bool board_note = false;

  static PageScope for_request(std::string_view request);
  // The paragraph for the system prompt.
  std::string prompt() const;

  bool permits_tool(std::string_view server, std::string_view tool) const;
  bool permits_action(std::string_view action) const;
  bool requested_board_note() const;
};

// The built-in tools that render or generate images.
bool is_render_tool(std::string_view server, std::string_view tool);

// The page a built-in tool writes, if any.
std::optional<std::string_view> write_page(std::string_view server, std::string_view tool);

// The text is only a go-on phrase ("continue", "yes", "go ahead", …).
bool continuation(std::string_view text);

// The text to scope: a bare continuation is joined to the earlier messages it continues
// (`earlier` oldest first; at most eight looked at).
std::string effective_request(std::string_view message, std::span<const std::string> earlier);

}  // namespace zorv::agent
