#include "memory/entity_files.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/error.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::memory {

namespace {

namespace fs = std::filesystem;

void check(fsutil::Status status) {
  if (!status) throw std::move(status.error());
}

// The whole file; nothing when it does not exist or cannot be read (answered apart, below).
enum class Read { Missing, Failed, Ok };
Read read_whole(const fs::path& path, std::string& out) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return ec ? Read::Failed : Read::Missing;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Read::Failed;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Read::Failed;
  out = std::move(buf).str();
  return Read::Ok;
}

}  // namespace

fs::path entity_dir(std::string_view entity_id) {
  check(fsutil::safe_segment(entity_id));
  return fsutil::data_root() / "clients" / std::string(entity_id);
}

std::optional<types::ClientProfile> load_profile(std::string_view entity_id) {
  std::string text;
  switch (read_whole(entity_dir(entity_id) / "profile.json", text)) {
    case Read::Missing: return types::ClientProfile{};
    case Read::Failed: return std::nullopt;
    case Read::Ok: break;
  }
  auto parsed = json::from_text<types::ClientProfile>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::vector<types::MemoryItem>> read_memory_feed(std::string_view entity_id) {
  std::string text;
  switch (read_whole(entity_dir(entity_id) / "memory.jsonl", text)) {
    case Read::Missing: return std::vector<types::MemoryItem>{};
    case Read::Failed: return std::nullopt;
    case Read::Ok: break;
  }
  std::vector<types::MemoryItem> items;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // A line cut short by a crash or written by a newer version costs that line only.
    if (auto item = json::from_text<types::MemoryItem>(line)) items.push_back(std::move(*item));
  }
  return items;
}

void save_profile(std::string_view entity_id, const types::ClientProfile& profile) {
  check(fsutil::write_atomic(entity_dir(entity_id) / "profile.json", json::to_pretty(profile)));
}

void write_memory_feed(std::string_view entity_id, const std::vector<types::MemoryItem>& items) {
  std::string text;
  for (const types::MemoryItem& item : items) {
    text += json::to_compact(item);
    text += '\n';
  }
  check(fsutil::write_atomic(entity_dir(entity_id) / "memory.jsonl", text));
}

}  // namespace zorv::memory
