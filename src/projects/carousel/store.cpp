/*
 * Keeps a project's carousel decks in one JSON file that is loaded whole, changed in memory and
 * written whole. Loading also adds to each deck the rendered file names that its copies in recent
 * backups still hold, and a changing operation saves that merged list, so recovered names end up
 * in the main file. Creating and reordering follow one path: check the arguments, take the lock,
 * load, change, save. Lookups hand out pointers into the loaded list, so a pointer is good only
 * until that list is resized or destroyed.
 */
#include "carousel/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::carousel {

namespace {

namespace fs = std::filesystem;

std::function<std::string()>& id_source() {
  // An empty function means the default: mint_id tests it and falls back to a random UUID.
  static std::function<std::string()> source;
  return source;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

fs::path carousels_path(std::string_view project_id) {
  return registry::project_dir_path(project_id) / std::string(kCarouselsFile);
}

// A backup's bytes when it is a regular file (not a link) of at most the merge cap. Opened
// without following a link and without blocking on a FIFO, and measured on the open descriptor,
// so what is checked is what is read.
std::optional<std::string> read_backup(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMergeBackupMaxBytes) return std::nullopt;
  std::string bytes;
  // The lambda returns the number of bytes really read and the string takes that as its length, so
  // a file that shrank after fstat, or a failing read, gives a shorter text. Growth past the
  // measured size is not read, which keeps the cap true.
  bytes.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [&](char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd.get(), data + got, size - got);
      // A signal can interrupt read before a byte arrives; that is retried, while end of file and
      // other errors end the loop.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  return bytes;
}

// Keeps the order of first arrival: with [a, b] in the list, adding b changes nothing and adding c
// gives [a, b, c].
void add_name(std::vector<std::string>& names, const std::string& name) {
  if (!fsutil::safe_segment(name)) return;
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  names.push_back(name);
}

void merge_rendered_names(const fs::path& path, std::vector<Carousel>& current) {
  if (current.empty()) return;
  // The first deck of each id, as get finds it.
  std::unordered_map<std::string_view, Carousel*> by_id;
  by_id.reserve(current.size());
  // The keys view the ids inside current and the values point at its elements, so current must not
  // be resized while the map is in use. try_emplace leaves an existing entry alone, which is what
  // keeps the first deck of a repeated id.
  for (Carousel& c : current) by_id.try_emplace(c.id, &c);
  const std::vector<fs::path> backups = fsutil::newest_backups(path);
  // The limit counts positions, not successes: if the newest of five backups cannot be parsed, the
  // second and third are still read, but the fourth is not looked at.
  for (std::size_t i = 0; i < backups.size() && i < kMergeBackups; ++i) {
    const std::optional<std::string> bytes = read_backup(backups[i]);
    if (!bytes) continue;
    auto old = read_carousels(*bytes);
    if (!old) continue;
    for (const Carousel& was : *old) {
      const auto it = by_id.find(was.id);
      // A deck found only in a backup is skipped, so the merge does not bring back a deck that has
      // left the current list.
      if (it == by_id.end()) continue;
      Carousel* now = it->second;
      for (const std::string& name : was.rendered_asset_filenames) add_name(now->rendered_asset_filenames, name);
      for (const CarouselSlide& slide : was.slides) {
        // The asset of a slide without a template is left out; only templated slides add theirs to
        // the rendered names.
        if (slide.template_ && slide.asset_filename) add_name(now->rendered_asset_filenames, *slide.asset_filename);
      }
    }
  }
}

AppError client(std::uint16_t status, std::string text) { return AppError::client(status, std::move(text)); }

}  // namespace

std::mutex& write_lock() {
  static std::mutex lock;
  return lock;
}

AppError not_found(std::string_view carousel_id) {
  return client(404, fmt::format("Carousel \"{}\" not found in this file \u2014 call list_carousels for the ids.",
                                 carousel_id));
}

Carousel* find(std::vector<Carousel>& carousels, std::string_view carousel_id) {
  for (Carousel& c : carousels) {
    if (c.id == carousel_id) return &c;
  }
  return nullptr;
}

std::vector<Carousel> list(std::string_view project_id) {
  if (blank(project_id)) return {};
  const fs::path path = carousels_path(project_id);
  auto loaded = fsutil::load_or_recover(path, [](std::string_view bytes) -> std::expected<std::vector<Carousel>, AppError> {
    auto read = read_carousels(bytes);
    if (!read) return std::unexpected(read.error().to_app_error());
    return std::move(*read);
  });
  if (!loaded) throw std::move(loaded.error());
  std::vector<Carousel> carousels = loaded->has_value() ? std::move(**loaded) : std::vector<Carousel>{};
  merge_rendered_names(path, carousels);
  return carousels;
}

Carousel get(std::string_view project_id, std::string_view carousel_id) {
  std::vector<Carousel> carousels = list(project_id);
  Carousel* found = find(carousels, carousel_id);
  if (found == nullptr) throw not_found(carousel_id);
  // The list is local to this call, so the deck can be moved out of it instead of copied.
  return std::move(*found);
}

void save(std::string_view project_id, const std::vector<Carousel>& carousels) {
  const fs::path path = carousels_path(project_id);
  if (carousels.empty()) {
    // symlink_status looks at the link itself, so a dangling link counts as present and the empty
    // list is still saved.
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (ec) return;
  }
  const fsutil::Status saved = fsutil::save_with_backup(path, write_carousels(carousels));
  if (!saved) throw saved.error();
}

std::string mint_id() {
  if (const auto& source = id_source()) return source();
  return ids::uuid_v4().substr(0, 8);
}

std::string mint_unused_id(const std::function<bool(std::string_view)>& taken) {
  // The loop has no limit, so a replaced source has to yield a free id at some point: with a1
  // taken and draws of a1, a1, b2, the third is returned.
  std::string id = mint_id();
  while (taken(id)) id = mint_id();
  return id;
}

void set_id_source_for_testing(std::function<std::string()> source) { id_source() = std::move(source); }

Carousel create(std::string_view project_id, std::string_view title, std::optional<std::string_view> aspect) {
  const std::string_view trimmed_title = text::trim(title);
  if (trimmed_title.empty()) throw client(400, "create_carousel requires a non-empty title.");
  const std::string_view trimmed_aspect = aspect ? text::trim(*aspect) : std::string_view();
  Carousel deck;
  deck.title = std::string(trimmed_title);
  deck.aspect = trimmed_aspect.empty() ? default_aspect() : std::string(trimmed_aspect);
  deck.created_at = timefmt::now_rfc3339();
  deck.updated_at = deck.created_at;

  // The lock spans load, id choice and save. Without it two calls could load the same list, and
  // the later save would drop the deck added by the earlier one.
  const std::lock_guard<std::mutex> held(write_lock());
  std::vector<Carousel> carousels = list(project_id);
  // Drawn under the lock against the ids of the file: a second deck under a taken id could never
  // be reached, since every lookup takes the first.
  deck.id = mint_unused_id([&](std::string_view id) { return find(carousels, id) != nullptr; });
  carousels.push_back(deck);
  save(project_id, carousels);
  return deck;
}

Carousel reorder(std::string_view project_id, std::string_view carousel_id, const std::vector<std::string>& order) {
  if (order.empty()) throw client(400, "reorder_carousel_slides requires a non-empty order array of slide ids.");
  const std::lock_guard<std::mutex> held(write_lock());
  std::vector<Carousel> carousels = list(project_id);
  Carousel* deck = find(carousels, carousel_id);
  if (deck == nullptr) throw not_found(carousel_id);

  const auto has_slide = [&](std::string_view id) {
    return std::any_of(deck->slides.begin(), deck->slides.end(), [&](const CarouselSlide& s) { return s.id == id; });
  };
  std::unordered_set<std::string_view> met;
  for (const std::string& id : order) {
    if (!met.insert(id).second) throw client(400, fmt::format("order lists slide \"{}\" twice.", id));
    if (!has_slide(id)) {
      throw client(404, fmt::format("No slide \"{}\" in carousel \"{}\" \u2014 get_carousel lists the slide ids.",
                                    id, carousel_id));
    }
  }
  // By now order has no repeats and no unknown ids, so leaving a slide out is the only mistake
  // left to find. For slides a, b, c and order [c, a], missing becomes [b].
  std::vector<std::string> missing;
  for (const CarouselSlide& s : deck->slides) {
    if (!met.contains(s.id)) missing.push_back(s.id);
  }
  if (!missing.empty()) {
    throw client(400, fmt::format("order must list every slide in the carousel \u2014 missing: {}.",
                                  fmt::join(missing, ", ")));
  }

  // Numbers are given first and the slides sorted by them afterwards: order [c, a, b] sets c to 0,
  // a to 1 and b to 2, and the sort then moves the slides to match.
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    for (CarouselSlide& s : deck->slides) {
      if (s.id == order[pos]) {
        s.order = static_cast<std::uint32_t>(pos);
        break;
      }
    }
  }
  std::stable_sort(deck->slides.begin(), deck->slides.end(),
                   [](const CarouselSlide& a, const CarouselSlide& b) { return a.order < b.order; });
  deck->updated_at = timefmt::now_rfc3339();
  Carousel copy = *deck;
  save(project_id, carousels);
  return copy;
}

}  // namespace zorv::carousel
