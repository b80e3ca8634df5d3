#include "looks_graph/looks_graph.hpp"

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::looks_graph {

namespace {

using nlohmann::ordered_json;

std::expected<ordered_json, AppError> parse(std::string_view bytes) {
  ordered_json value = zorv::json::parse_ordered_value_or_discarded(bytes);
  if (value.is_discarded()) return std::unexpected(AppError::json("looks graph is not JSON"));
  return value;
}

}  // namespace

std::filesystem::path path(std::string_view project_id) {
  return registry::project_dir_path(project_id) / kFileName;
}

ordered_json load(std::string_view project_id) {
  const std::filesystem::path file = path(project_id);
  auto loaded = fsutil::load_present_or_err(file, parse);
  if (!loaded) {
    log::logger("looks_graph")
        ->error("looks graph of {} unreadable: {}", project_id, loaded.error().what());
    throw std::move(loaded.error());
  }
  return *loaded ? std::move(**loaded) : ordered_json();
}

void save(std::string_view project_id, const ordered_json& graph) {
  const std::filesystem::path file = path(project_id);
  std::string bytes;
  try {
    bytes = graph.dump(2);
  } catch (const ordered_json::exception& e) {
    throw AppError::json(e.what());
  }
  if (bytes.size() > kMaxGraphBytes) {
    throw AppError::client(
        413, fmt::format("A looks graph holds at most {} MiB.", kMaxGraphBytes >> 20));
  }
  if (auto ok = fsutil::save_with_backup(file, bytes); !ok) throw std::move(ok.error());
}

}  // namespace zorv::looks_graph
