#include "memory/revisions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/fd.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json_head.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "types/profile.hpp"

namespace zorv::memory {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kStoreNames = {"feed", "profile", "graph", "decisions"};
constexpr std::string_view kRevisionExtension = ".json";
// The listing reads this much of a file first: the leading fields of any revision the system
// writes fit many times over.
constexpr std::size_t kHeadBytes = 4096;
constexpr std::size_t kHeadGrowth = 16;

template <class T>
std::expected<T, AppError> refused(const fsutil::Status& status) {
  return std::unexpected(status.error());
}

fsutil::Status check_rev_id(std::string_view rev_id) {
  const bool ok = !rev_id.empty() && std::all_of(rev_id.begin(), rev_id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (ok) return {};
  return std::unexpected(AppError::client(400, "malformed revision id " + json::to_compact(std::string(rev_id))));
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What the listing and the snapshot need of a revision file before its content: the leading
// fields and where the content's string starts (the offset of its opening quote).
struct RevisionHead {
  MemoryRevision fields;  // all but content
  std::size_t content_at = 0;
};

// The leading fields of a revision text (the file or its first part) up to the key "content",
// whose value must be a string. Every other key must come before it, once; unknown keys are
// skipped, as a whole read skips them.
std::optional<RevisionHead> read_head(std::string_view text) {
  RevisionHead head;
  constexpr std::size_t kHeadFields = 7;
  std::array<bool, kHeadFields> seen{};
  auto take = [&](json::Map& m, std::size_t index, auto& member, std::string_view key) {
    if (seen[index]) json::fail(json::msg::duplicate_field(key));
    seen[index] = true;
    json::read(m.value(), member);
  };
  const auto at = json::read_text_head(text, [&](json::Reader& r) {
    r.read_map("struct MemoryRevision", [&](json::Map& m) {
      MemoryRevision& f = head.fields;
      std::string_view key;
      while (m.next_key(key)) {
        if (key == "rev_id") take(m, 0, f.rev_id, key);
        else if (key == "client_id") take(m, 1, f.client_id, key);
        else if (key == "store") take(m, 2, f.store, key);
        else if (key == "created_at") take(m, 3, f.created_at, key);
        else if (key == "reason") take(m, 4, f.reason, key);
        else if (key == "size_bytes") take(m, 5, f.size_bytes, key);
        else if (key == "entries") take(m, 6, f.entries, key);
        else if (key == "content") {
          if (m.value().peek() != json::Reader::Kind::String) json::fail("content is not a string");
          if (!std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }))
            json::fail("a field is missing before content");
          json::stop_reading();
        } else {
          m.skip_value();
        }
      }
      json::fail(json::msg::missing_field("content"));
    });
  });
  if (!at || *at >= text.size()) return std::nullopt;
  head.content_at = *at;
  return head;
}

// The offset of the quote that closes the content when the text ends with it and the object's
// "}" (white space allowed around them); nothing otherwise. `tail` is the end of the file, which
// starts at file offset `tail_at`.
std::optional<std::size_t> closing_quote(std::string_view tail, std::size_t tail_at) {
  std::size_t end = tail.size();
  while (end > 0 && is_json_space(tail[end - 1])) --end;
  if (end == 0 || tail[end - 1] != '}') return std::nullopt;
  --end;
  while (end > 0 && is_json_space(tail[end - 1])) --end;
  if (end == 0 || tail[end - 1] != '"') return std::nullopt;
  return tail_at + end - 1;
}

// Reads exactly `length` bytes at `at`; nothing when the file ends first or a read fails.
std::optional<std::string> pread_range(int fd, std::uint64_t at, std::size_t length) {
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// A revision file laid out as the system writes it: the leading fields, then the content's
// string, closed at the file's end by its quote and the object's "}".
struct Layout {
  RevisionHead head;
  std::size_t close = 0;  // offset of the quote that closes the content
};

// The layout of an open revision file from its head and its last bytes; the content in between
// is never read. Nothing when the head does not parse or the file does not end that way.
std::optional<Layout> read_layout(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  std::optional<RevisionHead> head;
  for (std::size_t want = std::min(size, kHeadBytes);; want = std::min(size, want * kHeadGrowth)) {
    const auto bytes = pread_range(fd, 0, want);
    if (!bytes) return std::nullopt;
    head = read_head(*bytes);
    if (head || want == size) break;
  }
  if (!head) return std::nullopt;
  const std::size_t tail_at = std::max(head->content_at + 1, size - std::min(size, kHeadBytes));
  const auto tail = pread_range(fd, tail_at, size - tail_at);
  if (!tail) return std::nullopt;
  const auto close = closing_quote(*tail, tail_at);
  if (!close) return std::nullopt;
  // The closing quote must not be escaped: an even run of backslashes before it. A run that
  // reaches back past the tail read is counted from the file.
  std::size_t backslashes = 0;
  for (std::size_t at = *close; at > head->content_at + 1; --at) {
    char c = 0;
    if (at - 1 >= tail_at) {
      c = (*tail)[at - 1 - tail_at];
    } else {
      const auto byte = pread_range(fd, at - 1, 1);
      if (!byte) return std::nullopt;
      c = (*byte)[0];
    }
    if (c != '\\') break;
    ++backslashes;
  }
  if (backslashes % 2 != 0) return std::nullopt;
  return Layout{std::move(*head), *close};
}

std::optional<MemoryRevisionMeta> read_meta(const fs::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto layout = read_layout(fd.get());
  if (!layout) return std::nullopt;
  return layout->head.fields.meta();
}

// Whether the newest revision, as a whole read would accept it, holds exactly `text`. For a
// file laid out as the system writes it the content is compared as it is read, through a small
// buffer; any other file is read whole.
bool holds_content(const fs::path& newest, std::string_view text) {
  const Fd fd(::open(newest.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  if (const auto layout = read_layout(fd.get())) {
    const std::size_t body_at = layout->head.content_at + 1;
    const std::size_t body_size = layout->close - body_at;
    // Every escape is longer than what it stands for.
    if (body_size < text.size()) return false;
    std::size_t at = body_at;
    const auto equal = json::string_body_equals_read(
        body_size,
        [&](char* into, std::size_t max) -> std::size_t {
          for (;;) {
            const ssize_t n = ::pread(fd.get(), into, max, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            at += static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
          }
        },
        text);
    // Nothing: the content's string ends before the file's last quote, which only a whole read
    // can judge.
    if (equal) return *equal;
  }
  const auto whole = read_revision_file(newest);
  return whole && whole->content == text;
}

}  // namespace

std::expected<MemoryStore, AppError> MemoryStore::parse(std::string_view name) {
  for (const MemoryStore store : kMemoryStores) {
    if (store.name() == name) return store;
  }
  return std::unexpected(AppError::client(
      400, "unknown memory store " + json::to_compact(std::string(name)) +
               " \xE2\x80\x94 expected \"feed\", \"profile\", \"graph\", or \"decisions\""));
}

std::string_view MemoryStore::name() const { return kStoreNames[kind]; }

std::string_view MemoryStore::file_name() const {
  switch (kind) {
    case Feed: return kMemoryFeedFile;
    case Profile: return kProfileFile;
    case Graph: return kGraphFile;
    case Decisions: return kDecisionsFile;
  }
  return kMemoryFeedFile;
}

MemoryRevisionMeta MemoryRevision::meta() const {
  return MemoryRevisionMeta{rev_id, store, created_at, reason, size_bytes, entries};
}

std::expected<fs::path, AppError> store_path_in(const fs::path& root, std::string_view entity_id,
                                                MemoryStore store) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return refused<fs::path>(safe);
  if (store == kFeedStore) return memory_feed_path_in(root, entity_id);
  return client_dir_in(root, entity_id) / std::string(store.file_name());
}

std::expected<fs::path, AppError> history_dir_in(const fs::path& root, std::string_view entity_id,
                                                 MemoryStore store) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return refused<fs::path>(safe);
  return client_dir_in(root, entity_id) / std::string(kHistoryDir) / std::string(store.name());
}

std::expected<fs::path, AppError> revision_path_in(const fs::path& root, std::string_view entity_id,
                                                   MemoryStore store, std::string_view rev_id) {
  if (auto ok = check_rev_id(rev_id); !ok) return refused<fs::path>(ok);
  auto dir = history_dir_in(root, entity_id, store);
  if (!dir) return dir;
  return *dir / (std::string(rev_id) + std::string(kRevisionExtension));
}

std::string new_rev_id() {
  static std::mutex mu;
  static SystemTime last{};
  static std::uint64_t next = 0;
  SystemTime stamp;
  std::uint64_t sequence = 0;
  {
    // The stamp and the sequence number are taken together, and the stamp never goes back, so
    // that the order of the ids is the order in which they were made.
    std::lock_guard lock(mu);
    stamp = std::max(clock().now_utc(), last);
    last = stamp;
    sequence = next++;
  }
  return fmt::format("{}-{:06}-{}", timefmt::stamp_nanos(stamp), sequence, ids::short_id());
}

std::uint64_t count_entries(MemoryStore store, std::string_view content) {
  if (store == kProfileStore) {
    const auto profile = json::from_text<types::ClientProfile>(content);
    return profile ? profile->facts.size() : 0;
  }
  std::uint64_t count = 0;
  for (std::size_t start = 0; start < content.size();) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim(line).empty()) ++count;
    start = end + 1;
  }
  return count;
}

std::expected<std::optional<MemoryRevision>, AppError> snapshot_before_write_in(
    const fs::path& root, std::string_view entity_id, MemoryStore store, std::string_view reason) {
  using Result = std::expected<std::optional<MemoryRevision>, AppError>;
  auto path = store_path_in(root, entity_id, store);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  (void)fs::status(*path, ec);
  if (ec) return Result(std::nullopt);  // no state to keep, and no history folder made for it
  auto text = read_feed_with_retry(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto files = list_revision_files_in(root, entity_id, store);
  if (!files) return std::unexpected(std::move(files.error()));
  if (!files->empty() && holds_content(files->back(), *text)) return Result(std::nullopt);

  MemoryRevision revision{
      .rev_id = new_rev_id(),
      .client_id = std::string(entity_id),
      .store = std::string(store.name()),
      .created_at = timefmt::rfc3339(clock().now_utc()),
      .reason = std::string(reason),
      .size_bytes = text->size(),
      .entries = count_entries(store, *text),
      .content = std::move(*text),
  };
  auto dir = history_dir_in(root, entity_id, store);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto made = fsutil::create_dir_all(*dir); !made) return std::unexpected(std::move(made.error()));
  auto file = revision_path_in(root, entity_id, store, revision.rev_id);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = fsutil::write_atomic(*file, json::to_compact(revision)); !written)
    return std::unexpected(std::move(written.error()));
  if (auto rotated = rotate_revisions_in(root, entity_id, store); !rotated)
    return std::unexpected(std::move(rotated.error()));
  return Result(std::move(revision));
}

std::expected<std::optional<MemoryRevision>, AppError> snapshot_before_write(
    std::string_view entity_id, MemoryStore store, std::string_view reason) {
  return snapshot_before_write_in(fsutil::data_root(), entity_id, store, reason);
}

std::expected<std::vector<fs::path>, AppError> list_revision_files_in(const fs::path& root,
                                                                      std::string_view entity_id,
                                                                      MemoryStore store) {
  auto dir = history_dir_in(root, entity_id, store);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::vector<std::string> names;
  DIR* d = ::opendir(dir->c_str());
  if (!d) {
    if (errno == ENOENT) return std::vector<fs::path>{};
    return std::unexpected(AppError::from_errno(errno));
  }
  while (const dirent* e = ::readdir(d)) {
    const fs::path name(e->d_name);
    if (name.extension() == kRevisionExtension) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(*dir / name);
  return out;
}

std::optional<MemoryRevision> read_revision_file(const fs::path& path) {
  const auto bytes = fsutil::read_file_bytes(path);
  if (!bytes) return std::nullopt;
  auto revision = json::from_text<MemoryRevision>(*bytes);
  if (!revision) return std::nullopt;
  return std::move(*revision);
}

std::expected<void, AppError> rotate_revisions_in(const fs::path& root, std::string_view entity_id,
                                                  MemoryStore store) {
  auto files = list_revision_files_in(root, entity_id, store);
  if (!files) return std::unexpected(std::move(files.error()));
  if (files->size() <= kRevisionsKept) return {};
  const std::size_t excess = files->size() - kRevisionsKept;
  for (std::size_t i = 0; i < excess; ++i) {
    auto removed = fsutil::remove_file_durable((*files)[i]);
    // Another snapshot of the same store may have rotated it away first.
    if (!removed && removed.error().io_kind() != IoKind::NotFound) return removed;
  }
  return {};
}

std::vector<MemoryRevisionMeta> list_revisions(std::string_view entity_id, MemoryStore store) {
  const auto files = list_revision_files_in(fsutil::data_root(), entity_id, store);
  if (!files) return {};
  std::vector<MemoryRevisionMeta> rows;
  rows.reserve(files->size());
  for (const fs::path& file : *files) {
    if (auto meta = read_meta(file)) rows.push_back(std::move(*meta));
  }
  std::sort(rows.begin(), rows.end(),
            [](const MemoryRevisionMeta& a, const MemoryRevisionMeta& b) { return a.rev_id > b.rev_id; });
  return rows;
}

}  // namespace zorv::memory
