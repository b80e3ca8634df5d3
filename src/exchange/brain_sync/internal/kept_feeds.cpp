/*
 * Keeps recent feeds in memory, each as one string with spans marking its lines, so that a caller
 * can get the lines back or ask about one id without parsing lines already checked. An entry is
 * stored by keep, extended by appended, queried by holds, and handed over and removed by take. The
 * parse that proves an unchecked line is put off until holds or the caller's own check needs it.
 * Public methods that touch the list take mu_ themselves; find, bound and the private check expect
 * it to be held already.
 */
#include "brain_sync/internal/kept_feeds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "json/json.hpp"
#include "types/memory_item.hpp"

namespace zorv::brain_sync::internal {

namespace fs = std::filesystem;

namespace {

// Parsing is not enough: the row is written out again and compared, so a line with the right id
// but other spacing fails.
bool reads_back(std::string_view text, std::string_view id) {
  auto row = json::from_text<types::MemoryItem>(text);
  return row && row->id == id && json::to_compact(*row) == text;
}

// Whether the regular file at `path` holds exactly `text`, read in blocks and compared as it
// comes (no copy of the whole file). Any failure to read it answers false.
bool file_holds(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool same = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) == text.size()) {
    char block[65536];
    std::size_t at = 0;
    for (;;) {
      const ssize_t n = ::read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        // A file cut short after fstat ends here with at below text.size(), which is not a match.
        same = at == text.size();
        break;
      }
      const auto got = static_cast<std::size_t>(n);
      // The length test comes first so that memcmp cannot run past the end of text if the file
      // grew after fstat.
      if (got > text.size() - at || std::memcmp(block, text.data() + at, got) != 0) break;
      at += got;
    }
  }
  ::close(fd);
  return same;
}

}  // namespace

bool KeptFeeds::check(std::vector<Line>& lines) {
  for (Line& line : lines) {
    if (line.checked) continue;
    if (!reads_back(line.text, line.id)) return false;
    line.checked = true;
  }
  return true;
}

bool KeptFeeds::check(Entry& entry) {
  for (std::size_t i : entry.unchecked) {
    const Span& span = entry.lines[i];
    if (!reads_back(std::string_view(entry.text).substr(span.offset, span.length), span.id))
      return false;
  }
  // Cleared only once all have passed; on a failure holds drops the whole entry.
  entry.unchecked.clear();
  return true;
}

KeptFeeds::Entries::iterator KeptFeeds::find(const fs::path& path) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->path == path) return it;
  return entries_.end();
}

// Walks from the most recent entry, dropping what does not fit. With 30, 20 and 10 MiB, the second
// makes 50, over the 48 MiB limit, and goes; the third makes 40 and stays.
void KeptFeeds::bound() {
  std::uint64_t total = 0;
  std::size_t count = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    total += it->text.size();
    ++count;
    // The entry just used stays, whatever its size.
    if (it != entries_.begin() && (count > kEntries || total > kBytes)) {
      total -= it->text.size();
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
  if (it->text == bytes) {
    std::vector<Line> lines;
    lines.reserve(it->lines.size());
    for (Span& span : it->lines)
      lines.push_back(Line{std::move(span.id), it->text.substr(span.offset, span.length), true});
    // The unchecked indexes count lines in entry order, which the copy above preserves.
    for (std::size_t i : it->unchecked) lines[i].checked = false;
    out = std::move(lines);
  }
  entries_.erase(it);
  return out;
}

std::optional<KeptFeeds::Held> KeptFeeds::holds(const fs::path& path, std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = find(path);
  if (it == entries_.end()) return std::nullopt;
  if (!file_holds(path, it->text) || !check(*it)) {
    entries_.erase(it);
    return std::nullopt;
  }
  // Built on the first question about an id, then kept in step by appended.
  if (!it->ids) {
    std::unordered_set<std::string> ids;
    ids.reserve(it->lines.size());
    for (const Span& span : it->lines) ids.insert(span.id);
    it->ids = std::move(ids);
  }
  // Splicing moves the list node without invalidating it, so the next line may still use it.
  entries_.splice(entries_.begin(), entries_, it);
  return Held{it->ids->contains(std::string(id)), it->text.size()};
}

void KeptFeeds::keep(const fs::path& path, std::vector<Line> lines) {
  std::lock_guard lock(mu_);
  if (auto it = find(path); it != entries_.end()) entries_.erase(it);
  Entry entry;
  entry.path = path;
  std::size_t bytes = 0;
  for (const Line& line : lines) bytes += line.text.size() + 1;
  entry.text.reserve(bytes);
  entry.lines.reserve(lines.size());
  for (Line& line : lines) {
    if (!line.checked) entry.unchecked.push_back(entry.lines.size());
    // The offset is read before the text grows: lines "ab" and "cde" get offsets 0 and 3, and the
    // text ends at 7 bytes.
    entry.lines.push_back(Span{std::move(line.id), entry.text.size(), line.text.size()});
    entry.text += line.text;
    entry.text += '\n';
  }
  entries_.push_front(std::move(entry));
  bound();
}

void KeptFeeds::appended(const fs::path& path, std::uint64_t bytes_before, std::string id,
                         std::string_view line) {
  std::lock_guard lock(mu_);
  auto it = find(path);
  if (it == entries_.end()) return;
  // Only sizes are compared here; an edit of equal length is caught when holds or take compares
  // the bytes.
  if (it->text.size() != bytes_before) {
    entries_.erase(it);
    return;
  }
  // Must precede the move of id into the span below.
  if (it->ids) it->ids->insert(id);
  it->unchecked.push_back(it->lines.size());
  it->lines.push_back(Span{std::move(id), it->text.size(), line.size()});
  it->text += line;
  it->text += '\n';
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
