#pragma once
// The memory feeds as the pulled-operation apply last left them, so that the next apply of the
// same entity need not parse the whole feed again: each entry is a feed's lines (every row's id
// and its compact text, which are together exactly the file's bytes, each line followed by "\n")
// and, once a lone add asks, the set of those ids. An entry is used only while the file holds
// exactly its bytes and every line reads back as its row; for any other text, an edit from
// anywhere else included, the caller reads and parses the file as always.
//
// Size: a few entries, each about its feed's size; the least recently used go first.
// Threads: any thread (one lock inside); callers hold the brain-sync state lock besides.

#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zorv::brain_sync::internal {

class KeptFeeds {
 public:
  struct Line {
    std::string id;
    std::string text;
    bool checked = true;  // read back as a row of this id whose compact text it is
  };

  // Every line read back as its row (lines written by an apply are checked by the apply that
  // uses them, not by the one that wrote them: the last page of a pull has no next one).
  static bool check(std::vector<Line>& lines);

  // The kept lines of the file at `path` when `bytes` is its whole text; the entry is gone
  // after the call whatever the answer (the caller keeps what it leaves on disk).
  std::optional<std::vector<Line>> take(const std::filesystem::path& path, std::string_view bytes);

  struct Held {
    bool holds = false;       // the feed holds a row of the id asked for
    std::uint64_t bytes = 0;  // the size of its text
  };
  // Whether the feed at `path` holds a row of `id`, when the file holds exactly the text of the
  // entry kept for it: the file is read and compared, not parsed. None when no entry is kept for
  // the text the file holds now, or the file cannot be read (the entry is then dropped).
  std::optional<Held> holds(const std::filesystem::path& path, std::string_view id);

  // The feed at `path` as `lines` (in place of any entry of that path).
  void keep(const std::filesystem::path& path, std::vector<Line> lines);

  // The entry of `path`, kept for a text of `bytes_before` bytes, followed by the line of a row
  // of `id` that was appended to it; dropped when the entry is of another text.
  void appended(const std::filesystem::path& path, std::uint64_t bytes_before, std::string id,
                std::string_view line);

  void forget(const std::filesystem::path& path);

 private:
  struct Span {
    std::string id;
    std::size_t offset = 0;
    std::size_t length = 0;  // without its "\n"
  };
  struct Entry {
    std::filesystem::path path;
    std::string text;  // the file's bytes, each line followed by "\n"
    std::vector<Span> lines;
    std::vector<std::size_t> unchecked;  // the lines not yet read back as their rows
    std::optional<std::unordered_set<std::string>> ids;
  };
  using Entries = std::list<Entry>;

  Entries::iterator find(const std::filesystem::path& path);
  static bool check(Entry& entry);
  void bound();

  static constexpr std::size_t kEntries = 8;
  static constexpr std::uint64_t kBytes = 48ull << 20;

  std::mutex mu_;
  Entries entries_;  // most recently used first
};

KeptFeeds& kept_feeds();

}  // namespace zorv::brain_sync::internal
