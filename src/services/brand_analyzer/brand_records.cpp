#include "brand_analyzer/brand_records.hpp"

#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "memory/entity_files.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::brand_analyzer {

nlohmann::json to_value(const BrandInput& input) { return json::to_value(input); }

std::filesystem::path require_active_client_dir(std::string_view client_id) {
  auto dir = memory::client_dir(client_id);
  if (!dir) throw std::move(dir.error());
  const types::Registry registry = registry::load_registry();
  const types::Client* client = nullptr;
  for (const types::Client& c : registry.clients) {
    if (c.id == client_id) {
      client = &c;
      break;
    }
  }
  if (!client) throw AppError::client(404, fmt::format("Client {} not found", client_id));
  if (client->org_id != workspace::active_org_in(fsutil::data_root()))
    throw AppError::client(403, "That client does not belong to the active workspace.");
  return std::move(*dir);
}

std::optional<BrandInput> saved_brand_input(std::string_view client_id) {
  const std::filesystem::path file = require_active_client_dir(client_id) / kBrandInputFile;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto read = json::from_text<BrandInput>(bytes.str());
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace zorv::brand_analyzer
