#pragma once
// Pieces shared by the command families over the agent's stores (agent_store_commands.hpp):
// reading a record argument, answering a record, and the project organisation check made under
// the registry ownership lock.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "registry/projects.hpp"
#include "types/registry.hpp"

namespace zorv::app::agent_store {

// Parameter i read as its record; a value that does not read rejects the call as an invalid
// argument before anything else runs.
template <class Record> Record record_arg(const Args& args, std::size_t i) {
  auto read = json::from_value<Record>(args.json(i));
  if (!read) args.reject(i, read.error().message());
  return std::move(*read);
}

// A record in its JSON form, keys in declaration order.
template <class Record> nlohmann::ordered_json answer(const Record& record) {
  return record_answer(record);
}

template <class Record> nlohmann::ordered_json answer(const std::optional<Record>& record) {
  if (!record) return nullptr;
  return answer(*record);
}

// Organisation ids compare byte for byte; absent matches only absent.
inline bool same_org(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

// Loads the project (its error passes) and requires its organisation to be the expected one,
// else Client 403 `refusal`. The caller holds the registry ownership lock.
inline types::Project project_of_expected_org(const std::string& project_id,
                                              const std::optional<std::string>& expected_org,
                                              std::string_view refusal) {
  types::Project project = registry::get_project(project_id);
  if (!same_org(project.org_id, expected_org)) throw AppError::client(403, std::string(refusal));
  return project;
}

}  // namespace zorv::app::agent_store
