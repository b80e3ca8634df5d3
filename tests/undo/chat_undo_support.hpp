#pragma once
// The chat undo tests' fixture: a private data root whose registry holds o1 and o2 with p1 (o1),
// p2 (o2) and p3 (no organisation), rows built over them, and readers of the two files.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/json.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "support/temp_root.hpp"
#include "types/board_records.hpp"
#include "types/registry.hpp"
#include "undo/chat_undo.hpp"
#include "undo/internal/chat_undo_files.hpp"

namespace zorv::undo::chat_undo::test {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

inline constexpr const char* kCreated = "2026-01-01T00:00:00+00:00";

// What an operation answered, as one text: its compact JSON, or "<status>: <text>" for a client
// refusal and "error: <message>" for any other error.
template <class F> std::string answer_of(F&& f) {
  try {
    return json::to_compact(f());
  } catch (const AppError& e) {
    if (const auto* c = std::get_if<app_error::Client>(&e.variant()))
      return std::to_string(c->status) + ": " + c->text;
    return "error: " + e.message();
  }
}

// A note that the board store's item checks pass.
inline types::BoardItem note(std::string id, std::optional<std::string> status = std::nullopt) {
  types::BoardItem i;
  i.id = std::move(id);
  i.kind = "note";
  i.text = "note " + i.id;
  i.x = 0;
  i.y = 0;
  i.w = 100;
  i.h = 50;
  if (status) i.status = *status;
  return i;
}

// Identifies a file's content version: every store write replaces the file (a new inode).
struct FileMark {
  bool present = false;
  std::uint64_t inode = 0;
  std::string bytes;
  bool operator==(const FileMark&) const = default;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline FileMark mark(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_ino), read_text(p)};
}

class ChatUndoTest : public zorv::test::TempRootTest {
 protected:
  void SetUp() override { seed_projects({project("p1", "o1"), project("p2", "o2"), project("p3", std::nullopt)}); }

  static types::Project project(std::string id, Opt org, std::string created = kCreated) {
    types::Project p;
    p.id = std::move(id);
    p.title = "Project " + p.id;
    p.status = "Active";
    p.created_at = std::move(created);
    p.updated_at = p.created_at;
    p.org_id = std::move(org);
    return p;
  }
  static void seed_projects(std::vector<types::Project> projects) {
    types::Registry r;
    r.orgs = {types::Org{"o1", "One", kCreated, std::nullopt},
              types::Org{"o2", "Two", kCreated, std::nullopt}};
    r.projects = std::move(projects);
    registry::save_registry_unchecked(r);
  }

  // A row of p1's incarnation unless told otherwise, as the register command stamps it.
  static ChatUndoEntry row(std::string id, std::string project = "p1", Opt org = "o1",
                           std::string created = kCreated) {
    ChatUndoEntry e;
    e.row_id = std::move(id);
    e.project_id = std::move(project);
    e.org_id = std::move(org);
    e.project_created_at = std::move(created);
    e.action = "delete_board_item";
    e.payload = types::FreeJson(nlohmann::json{{"item_id", "i-" + e.row_id}});
    e.undone = "Removed the note";
    e.created_at = "2026-02-01T10:00:00Z";
    return e;
  }
  static ChatUndoEntry in_phase(ChatUndoEntry e, ChatUndoPhase phase) {
    e.phase = phase;
    return e;
  }

  static fs::path registry_file() { return internal::registry_path(); }
  static fs::path ledger_file() { return internal::consumed_path(); }

  // The rows the registry file holds, as stored (consumed ones included).
  static std::vector<ChatUndoEntry> stored_rows() {
    if (!fs::exists(registry_file())) return {};
    return json::from_text_or_throw<std::vector<ChatUndoEntry>>(read_text(registry_file()));
  }
  static std::vector<ConsumedUndoRow> ledger_rows() {
    if (!fs::exists(ledger_file())) return {};
    return json::from_text_or_throw<std::vector<ConsumedUndoRow>>(read_text(ledger_file()));
  }
  static std::vector<std::string> ids(const std::vector<ChatUndoEntry>& rows) {
    std::vector<std::string> out;
    for (const ChatUndoEntry& e : rows) out.push_back(e.row_id);
    return out;
  }
  static std::vector<std::string> ids(const std::vector<ConsumedUndoRow>& rows) {
    std::vector<std::string> out;
    for (const ConsumedUndoRow& r : rows) out.push_back(r.row_id);
    return out;
  }
  // Puts rows straight into the registry file (phases and organisations as given).
  static void put_rows(const std::vector<ChatUndoEntry>& rows) {
    internal::save_in(registry_file(), rows);
  }
};

}  // namespace zorv::undo::chat_undo::test
