#pragma once
// The data root of the canvas-tool tests: organisations o1 (active) and o2, projects p1 (o1),
// p2 (o2) and p3 (none), an empty session-file slot before and after each test, and the status
// and text of the Client error a call throws.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "core/error.hpp"
#include "tools/resolve_project.hpp"
#include "workspace/paths.hpp"

namespace zorv::canvas_tools::test {

using Json = nlohmann::json;

struct Refusal {
  int status = 0;  // 0 for an error of another kind than Client
  std::string text;
  bool operator==(const Refusal&) const = default;
};
inline void PrintTo(const Refusal& r, std::ostream* os) { *os << r.status << " " << r.text; }

// The refusal of a call that must fail; a success is a test failure.
template <class F>
Refusal refusal(F&& f) {
  try {
    (void)f();
  } catch (const AppError& e) {
    if (const auto* c = e.get<app_error::Client>()) return {c->status, c->text};
    return {0, e.message()};
  }
  ADD_FAILURE() << "the call succeeded";
  return {};
}

// A board document that the store cannot read: a folder where the file belongs.
inline void break_board(std::string_view project_id) {
  const std::filesystem::path dir = workspace::project_dir_path(project_id);
  std::filesystem::create_directories(dir);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("board")) std::filesystem::remove_all(entry.path());
  }
  std::filesystem::create_directories(board::board_path(dir));
}

class CanvasToolsTest : public zorv::test::OrgFixture {
 protected:
  CanvasToolsTest() {
    arrange("o1");
    first_party_mcp::set_session_file(std::nullopt);
  }
  ~CanvasToolsTest() override { first_party_mcp::set_session_file(std::nullopt); }
};

}  // namespace zorv::canvas_tools::test
