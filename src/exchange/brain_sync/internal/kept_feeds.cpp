#include "brain_sync/internal/kept_feeds.hpp"

#include <utility>

#include "json/json.hpp"
#include "types/memory_item.hpp"

namespace zorv::brain_sync::internal {

namespace fs = std::filesystem;

bool KeptFeeds::check(std::vector<Line>& lines) {
  for (Line& line : lines) {
    if (line.checked) continue;
    auto row = json::from_text<types::MemoryItem>(line.text);
    if (!row || row->id != line.id || json::to_compact(*row) != line.text) return false;
    line.checked = true;
  }
  return true;
}

KeptFeeds::Entries::iterator KeptFeeds::find(const fs::path& path) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->path == path) return it;
  return entries_.end();
}

bool KeptFeeds::matches(const Entry& entry, std::string_view bytes) {
  if (entry.bytes != bytes.size()) return false;
  std::size_t at = 0;
  for (const Line& line : entry.lines) {
    const std::string_view text = line.text;
    if (bytes.size() - at < text.size() + 1 || bytes.compare(at, text.size(), text) != 0 ||
        bytes[at + text.size()] != '\n')
      return false;
    at += text.size() + 1;
  }
  return at == bytes.size();
}

void KeptFeeds::bound() {
  std::uint64_t total = 0;
  std::size_t count = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    total += it->bytes;
    ++count;
    // The entry just used stays, whatever its size.
    if (it != entries_.begin() && (count > kEntries || total > kBytes)) {
      total -= it->bytes;
      --count;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::vector<KeptFeeds::Line>> KeptFeeds::take(const fs::path& path,
                                                           std::string_view bytes) {
  std::lock_guard lock(mu_);
  auto it = find(path);
  if (it == entries_.end()) return std::nullopt;
  std::optional<std::vector<Line>> out;
  if (matches(*it, bytes)) out = std::move(it->lines);
  entries_.erase(it);
  return out;
}

std::optional<bool> KeptFeeds::holds(const fs::path& path, std::string_view bytes,
                                     std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = find(path);
  if (it == entries_.end()) return std::nullopt;
  if (!matches(*it, bytes) || !check(it->lines)) {
    entries_.erase(it);
    return std::nullopt;
  }
  if (!it->ids) {
    std::unordered_set<std::string> ids;
    ids.reserve(it->lines.size());
    for (const Line& line : it->lines) ids.insert(line.id);
    it->ids = std::move(ids);
  }
  entries_.splice(entries_.begin(), entries_, it);
  return it->ids->contains(std::string(id));
}

void KeptFeeds::keep(const fs::path& path, std::vector<Line> lines) {
  std::lock_guard lock(mu_);
  if (auto it = find(path); it != entries_.end()) entries_.erase(it);
  Entry entry{path, std::move(lines), 0, std::nullopt};
  for (const Line& line : entry.lines) entry.bytes += line.text.size() + 1;
  entries_.push_front(std::move(entry));
  bound();
}

void KeptFeeds::appended(const fs::path& path, std::uint64_t bytes_before, std::string id,
                         std::string line) {
  std::lock_guard lock(mu_);
  auto it = find(path);
  if (it == entries_.end()) return;
  if (it->bytes != bytes_before) {
    entries_.erase(it);
    return;
  }
  it->bytes += line.size() + 1;
  if (it->ids) it->ids->insert(id);
  it->lines.push_back(Line{std::move(id), std::move(line), false});
  entries_.splice(entries_.begin(), entries_, it);
  bound();
}

void KeptFeeds::forget(const fs::path& path) {
  std::lock_guard lock(mu_);
  if (auto it = find(path); it != entries_.end()) entries_.erase(it);
}

KeptFeeds& kept_feeds() {
  static KeptFeeds feeds;
  return feeds;
}

}  // namespace zorv::brain_sync::internal
