/*
 * Reads and writes a client's brand files, with one check in front of them all:
 * require_active_client_dir gives the folder or throws, and the file name is joined to what it
 * gives. The readers answer none for a file they cannot use, so only the check's refusals reach
 * their callers as exceptions. The recording of a failed analysis is the exception in style: it
 * answers its errors as values and holds an account write while it works.
 */
#include "brand_analyzer/brand_records.hpp"

#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "memory/entity_files.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_mapped.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::brand_analyzer {

namespace {

// The JSON value of "brand_last_error.json": none unless it is a regular file (opened without
// waiting, so a pipe placed there cannot hang the reader) that parses.
std::optional<nlohmann::json> read_last_error_file(const std::filesystem::path& file) {
  const auto mapped = fsutil::MappedFile::open(file);
  if (!mapped) return std::nullopt;
  auto value = json::parse_value(mapped->text());
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// The qualified name matters: without `json::` the call would find this function again and never
// end.
nlohmann::json to_value(const BrandInput& input) { return json::to_value(input); }

std::filesystem::path require_active_client_dir(std::string_view client_id) {
  auto dir = memory::client_dir(client_id);
  // The folder lookup comes first, so an id it refuses is answered with its error before the
  // registry is read.
  if (!dir) throw std::move(dir.error());
  // Loaded anew on every call; `client` points into this copy and must not outlive it.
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
  // An empty file ends as none here too, since an empty text is no JSON.
  auto read = json::from_text<BrandInput>(bytes.str());
  if (!read) return std::nullopt;
  return std::move(*read);
}

void set_saved_brand_input(std::string_view client_id, const BrandInput& input) {
  const std::filesystem::path file = require_active_client_dir(client_id) / kBrandInputFile;
  // Changed as a copy, so the caller's `input` keeps its image paths.
  BrandInput stored = input;
  stored.image_paths.reset();
  if (auto written = fsutil::write_atomic(file, json::to_pretty(stored)); !written)
    throw std::move(written.error());
}

std::optional<LastError> load_last_error(std::string_view client_id) {
  const auto value = read_last_error_file(require_active_client_dir(client_id) / kBrandLastErrorFile);
  if (!value || !value->is_object()) return std::nullopt;
  const auto at = value->find("at");
  const auto error = value->find("error");
  if (at == value->end() || !at->is_string() || error == value->end() || !error->is_string())
    return std::nullopt;
  return LastError{at->get<std::string>(), error->get<std::string>()};
}

void clear_last_error(std::string_view client_id) {
  const std::filesystem::path file = require_active_client_dir(client_id) / kBrandLastErrorFile;
  // An unlink, never a tree removal: a folder at the name is refused (Io) and stays.
  auto removed = fsutil::remove_file_durable(file);
  // A missing file is the state asked for, so clearing twice succeeds.
  if (!removed && removed.error().io_kind() != IoKind::NotFound) throw std::move(removed.error());
}

std::expected<void, AppError> persist_last_error_detail(std::string_view client_id,
                                                        const AppError& error,
                                                        std::optional<std::string_view> raw,
                                                        std::uint64_t expected_generation) {
  // Held until the file is in place: an account switch waits for this recording, and a
  // recording that starts after one is refused instead of writing into the next account.
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  std::filesystem::path file;
  // The check throws, but this function answers its failures as values, so an AppError is turned
  // into one here.
  try {
    file = require_active_client_dir(client_id) / kBrandLastErrorFile;
  } catch (const AppError& refused) {
    return std::unexpected(refused);
  }
  nlohmann::json record = nlohmann::json::object();  // keys sorted: at, error, raw
  record["at"] = timefmt::now_rfc3339();
  record["error"] = error.message();
  // Whether `raw` is given decides, not whether it is empty: 5000 characters are cut to the first
  // 4000, an empty one drops the older detail, and no `raw` carries it over. The older record has
  // to be read before the write below replaces it.
  if (raw) {
    if (const std::string_view kept = text::cut_to_chars(*raw, kLastErrorRawChars); !kept.empty())
      record["raw"] = std::string(kept);
  } else if (auto old = read_last_error_file(file); old && old->is_object()) {
    if (const auto carried = old->find("raw"); carried != old->end()) record["raw"] = std::move(*carried);
  }
  return fsutil::write_atomic(file, json::dump_pretty(record));
}

// The deadline is fixed here and not by the first request: an analyzer made at 100 s on the
// monotonic clock has its deadline at 700 s, however late it is first used.
BrandAnalyzer::BrandAnalyzer()
    : llm_(llm::LlmClient::default_options()), deadline_(clock().now_mono() + kAnalysisBudget) {}

// Checks the client again on every call and gives the path whether or not the file is there.
std::filesystem::path BrandAnalyzer::brand_store_path(std::string_view client_id) const {
  return require_active_client_dir(client_id) / kBrandIdentityFile;
}

}  // namespace zorv::brand_analyzer
