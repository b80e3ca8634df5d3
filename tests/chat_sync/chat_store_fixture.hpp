/*
 * Gives chat store tests a temporary data root, a way to write its registry and short helpers for
 * messages and files. A test normally calls write_registry first, because ownership is looked up
 * there, and then project_dir for the projects that need a folder. What the store wrote can then
 * be read back as bytes or JSON and compared through a compact list of ids. Paths are built from
 * root(), so tests share no files through these helpers.
 */
#pragma once
// A data root with a registry and helpers to lay out and read chat files.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "registry/registry_cache.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::chat_sync::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A project, client or talent row for the registry. An empty `org` makes a listed item that
// belongs to no organisation, which is a different case from an item that is not listed.
struct Owned {
  std::string id;
  std::optional<std::string> org;
};

class ChatStoreTest : public zorv::test::TempRootTest {
 protected:
  // Replaces the whole registry file, so a second call drops the rows of the first.
  void write_registry(const std::vector<std::string>& orgs, const std::vector<Owned>& projects,
                      const std::vector<Owned>& clients = {},
                      const std::vector<Owned>& talents = {}) {
    types::Registry reg;
    for (const auto& o : orgs) reg.orgs.push_back(types::Org{.id = o, .name = o});
    for (const auto& p : projects) {
      types::Project row;
      row.id = p.id;
      row.title = p.id;
      row.status = "Active";
      row.org_id = p.org;
      reg.projects.push_back(row);
    }
    for (const auto& c : clients) reg.clients.push_back(types::Client{.id = c.id, .org_id = c.org});
    for (const auto& t : talents) reg.talents.push_back(types::Talent{.id = t.id, .org_id = t.org});
    write_file(root() / "registry.json", json::to_pretty(reg));
    // The registry is cached in the process. Without this call, code under test could go on using
    // rows from before the write.
    registry::forget_registry_cache();
  }

  // projects/<id>, made so that the project context resolves there.
  fs::path project_dir(const std::string& id) {
    fs::create_directories(root() / "projects" / id);
    return root() / "projects" / id;
  }

  static void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    zorv::test::spit(p, bytes);
  }
  static std::string read_file(const fs::path& p) { return zorv::test::slurp(p); }
  static Json read_json(const fs::path& p) { return Json::parse(read_file(p)); }

  static Json msg(const std::string& id, const std::string& ts, const std::string& content,
                  const std::string& role = "user") {
    Json m = {{"role", role}, {"content", content}, {"timestamp", ts}};
    // An empty id leaves the key out altogether, which is how tests make messages that have no id.
    if (!id.empty()) m["id"] = id;
    return m;
  }

  // The ids of a list of messages, in order ("-" for one without an id).
  static std::string ids(const std::vector<Json>& list) {
    std::string out;
    for (const Json& m : list) {
      if (!out.empty()) out += ",";
      // For example, messages a, one without an id, and c give "a,-,c".
      out += m.is_object() && m.contains("id") ? m["id"].get<std::string>() : "-";
    }
    return out;
  }
};

}  // namespace zorv::chat_sync::test
