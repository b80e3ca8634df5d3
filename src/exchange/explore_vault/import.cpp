/*
 * Takes pictures into the vault, from bytes in memory or from local paths. Each one is checked by
 * its image header, hashed, stored under "originals" with a name made from its digest, measured
 * for colour and put at the front of the vault's items. Both entry points work inside
 * in_vault_transaction, which holds the locks and hands them the loaded vault and the sync state.
 * The order of steps carries the recovery: a copy is noted in the journal first, then written,
 * then committed with its item, and drop_copies takes it away again if a later step fails.
 */
#include "explore_vault/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/fd.hpp"
#include "core/hash.hpp"
#include "core/image_header.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "explore/records.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "explore_vault/vault_files.hpp"
#include "platform/image_tool.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workspace/local_source.hpp"
#include "workspace/thumbnails.hpp"

namespace zorv::explore {

namespace fs = std::filesystem;

namespace {

const auto& import_log() {
  static const auto l = log::logger("zorv_lib::explore_vault");
  return l;
}

constexpr std::uint32_t kThumbnailSide = 320;
// Side handed to the image tool for the reduced picture, so that color_embed's pixel loop runs
// over a small sample and not the full image.
constexpr std::uint32_t kEmbedSide = 48;
constexpr std::size_t kHashBlock = 65536;

// The file at `path` read whole when it is a regular file of at most the decoder's byte limit:
// no image within the limits is larger, and nothing else is worth holding in memory.
std::optional<std::string> read_regular(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is then checked on the open descriptor,
  // so the check and the read concern the same file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const image_tool::ThumbnailLimits limits;
  if (static_cast<std::uint64_t>(st.st_size) > limits.max_bytes) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[kHashBlock];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything; it is simply tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // The file may grow after fstat, so the limit is checked again on the bytes really read; the
    // size from fstat serves only as the reservation.
    if (bytes.size() + static_cast<std::size_t>(n) > limits.max_bytes) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// "a.PNG" gives "PNG". "a." and ".png" give an empty hint: the first has nothing after its dot,
// and std::filesystem takes the second as a name without extension.
std::string extension_hint(const fs::path& path) {
  const std::string ext = path.filename().extension().native();
  return ext.size() > 1 ? ext.substr(1) : std::string();
}

// One match is enough, by digest or by source URL. A missing digest or URL matches nothing, so two
// items without a URL are not duplicates for that reason.
bool duplicate(const ExploreVault& vault, std::string_view digest,
               const std::optional<std::string>& source_url) {
  return std::any_of(vault.items.begin(), vault.items.end(), [&](const ExploreItem& item) {
    return (item.content_hash && *item.content_hash == digest) ||
           (source_url && item.source_url && *item.source_url == *source_url);
  });
}

// Prefers the thumbnail, which is cheaper to decode, but only after the original has passed the
// limits. If the thumbnail yields no colour, the original is measured after all.
std::optional<ColorEmbedding> measure(const std::string& path, const std::optional<std::string>& thumb) {
  if (thumb) {
    // The thumbnail only stands in for the original: an original the decoder's limits refuse
    // has no colour, however small its thumbnail.
    const std::optional<std::string> bytes = read_regular(path);
    if (!bytes) return std::nullopt;
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes->data());
    if (image_tool::thumbnail_refusal(std::span<const std::uint8_t>(first, bytes->size()),
                                      extension_hint(path), image_tool::ThumbnailLimits{})) {
      return std::nullopt;
    }
    if (auto embedded = color_embed(*thumb)) return embedded;
  }
  return color_embed(path);
}

// A picture without a thumbnail is still imported: the item's thumb_path stays empty and measure
// works on the original.
std::optional<std::string> thumbnail_of(const std::string& path) {
  auto thumb = workspace::thumbnail_path(path, kThumbnailSide);
  if (!thumb) return std::nullopt;
  return std::move(*thumb);
}

// What the import itself found out about one picture, as opposed to Arguments, which carries what
// the caller asked for. An empty `embedding` means the colour could not be measured.
struct NewItem {
  std::string path;
  std::string name;
  std::optional<std::string> thumb;
  std::optional<std::uint64_t> size;
  std::string digest;
  std::optional<ColorEmbedding> embedding;
  std::string time;
};

// Holds references to the caller's parameters, so it must not outlive the import call. The same
// values go into every item that call adds.
struct Arguments {
  const std::optional<std::string>& source;
  const std::optional<std::string>& source_url;
  const std::optional<std::vector<std::string>>& tags;
  const std::optional<std::string>& client_id;
  const std::optional<std::string>& project_id;
  const std::optional<std::string>& collection_id;
};

ExploreItem build_item(NewItem made, const Arguments& args, std::string_view default_source) {
  ExploreItem item;
  item.id = ids::uuid_v4();
  item.path = std::move(made.path);
  item.name = std::move(made.name);
  item.thumb_path = std::move(made.thumb);
  item.size_bytes = made.size;
  if (made.embedding) {
    item.hue = made.embedding->hue;
    item.color_hex = std::move(made.embedding->color_hex);
    item.color_hist = std::move(made.embedding->histogram);
  } else {
    // Without a measured colour only the hue is filled in, taken from the digest; color_hex and
    // color_hist are left unset.
    item.hue = fallback_hue(made.digest);
  }
  // Moved only at this point, because fallback_hue above still reads the digest.
  item.content_hash = std::move(made.digest);
  // Copied here and moved on the next line, so a new item starts with equal creation and update
  // times.
  item.created_at = made.time;
  item.updated_at = std::move(made.time);
  item.source = args.source.value_or(std::string(default_source));
  item.source_url = args.source_url;
  item.client_id = args.client_id;
  item.project_id = args.project_id;
  if (args.collection_id) item.collection_ids.push_back(*args.collection_id);
  if (args.tags) item.tags = *args.tags;
  item.mirror_status = "local_only";
  return item;
}

// The transaction around an import: the account write, the two locks, the pending vault write,
// the vault; `change` edits it and answers the result or an error. The commit is `change`'s.
template <class Change>
std::expected<ExploreImportResult, AppError> in_vault_transaction(Change&& change) {
  // The same order as edit_vault takes them in, so an import and an edit running at once cannot
  // each hold a lock the other waits for. All of them are locals of this function and stay held
  // while `change` runs, its commit and any clean-up included.
  auto write = account_boundary::begin_current_write();
  if (!write) return std::unexpected(std::move(write.error()));
  registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  std::lock_guard lock(write_lock());
  auto state = read_sync_state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (auto ok = finish_pending_vault_write(*state); !ok) return std::unexpected(std::move(ok.error()));
  auto vault = load_vault_raw();
  if (!vault) return std::unexpected(std::move(vault.error()));
  return change(*vault, *state);
}

// The place of a copy in "originals", as the journal records it.
std::string in_flight_key(std::string_view stored) { return "originals/" + text::from_utf8_lossy(stored); }

// Records the copy `key` as in flight in the journal, durably, before its file is written: a
// crash between the file and the commit leaves the journal naming what to take away.
std::expected<void, AppError> note_in_flight(SyncState& state, std::string key) {
  state.copies_in_flight.push_back(std::move(key));
  if (auto ok = save_sync_state(state); !ok) {
    // The name is taken back out of memory as well: import_paths goes on using one state for many
    // files, and it should list only copies whose note reached the disk.
    state.copies_in_flight.pop_back();
    return ok;
  }
  return {};
}

// What the imports take: bytes the image header reader recognises, within the size cap of the
// local intake. A video, a document or a page named .png is no vault image.
bool admitted_image(std::span<const std::uint8_t> data) {
  if (data.size() > workspace::kLocalSourceMaxBytes) return false;
  return image_header::read_image_header(
             std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
      .has_value();
}

// The copies a failed import stored (by their places in "originals"), removed under the explore
// lock unless a committed item names them, and taken off the journal's list: an error answer
// leaves "originals" as it was. A copy that cannot be removed now stays listed, and so does
// every copy of an import that a crash ended: the next vault operation removes them.
void drop_copies(const std::vector<std::string>& made) {
  if (made.empty()) return;
  // Read again from disk on purpose. The caller's vault in memory may already hold the new items,
  // which name these very copies and would keep them from being deleted.
  auto stored = load_vault_raw();
  // Without a readable vault nobody can tell which copies are named, so nothing is deleted and the
  // journal keeps its entries.
  if (!stored) return;
  const std::vector<std::string> left = delete_unnamed(*stored, made);
  auto state = read_sync_state();
  if (!state) return;
  // Only keys that belong to this import and are not in `left` are struck off. With made {a, b},
  // left {b} and a journal of {a, b, c}, the entries b and c remain.
  std::erase_if(state->copies_in_flight, [&](const std::string& key) {
    return std::find(made.begin(), made.end(), key) != made.end() &&
           std::find(left.begin(), left.end(), key) == left.end();
  });
  if (auto ok = save_sync_state(*state); !ok) {
    import_log()->warn("explore import: the copies of a failed import stay listed for the next vault "
                       "operation: {}",
                       ok.error().message());
  }
}

// lstat does not follow links, so a dangling link counts as present. Any failure of lstat counts
// as missing, and the write that follows then reports the real error.
bool target_missing(const fs::path& target) {
  struct stat st {};
  return ::lstat(target.c_str(), &st) != 0;
}

// Nothing when stat fails; the item is then added without a size.
std::optional<std::uint64_t> stored_size(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The digest of the open regular file, read from its start in blocks; nothing on a read error.
std::optional<std::string> digest_of(int fd) {
  // The header check has read from this same descriptor, so the offset may no longer be at the
  // start; a digest from there would miss the first bytes.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  hash::Sha256 sha;
  // The block is left uninitialised, since only the n bytes that read has filled are hashed.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlock);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kHashBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    sha.update(hash::ByteSpan(buffer.get(), static_cast<std::size_t>(n)));
  }
  return sha.finish_hex();
}

}  // namespace

// Hue in degrees from 0 up to but not including 360, with channels on the 0 to 255 scale. `grey`
// is the spread between the largest and smallest channel up to which a colour has no hue. For
// (255, 128, 0) the spread is 255, (128 - 0) / 255 is about 0.502, and times 60 that gives about
// 30 degrees.
float hue_of(float r, float g, float b, float grey) {
  const float mx = std::max(r, std::max(g, b));
  const float mn = std::min(r, std::min(g, b));
  const float c = mx - mn;
  // Also keeps a spread of zero out of the divisions below. Grey answers 0, the same value as pure
  // red.
  if (c <= grey) return 0.0f;
  float h;
  if (mx == r) {
    h = std::fmod((g - b) / c, 6.0f);
  } else if (mx == g) {
    h = (b - r) / c + 2.0f;
  } else {
    h = (r - g) / c + 4.0f;
  }
  const float deg = h * 60.0f;
  // With red largest and blue above green the angle is negative: (255, 0, 128) gives about -30,
  // and adding 360 makes it 330. The second fmod brings sums of 360 and more back into range.
  return std::fmod(deg + 360.0f, 360.0f);
}

// Twelve bands of 30 degrees: hue 95 gives 3.17 and so band 3. A hue of 360 would give 12 and is
// held to 11, the last index of the band array.
std::uint32_t band_of(float hue) {
  const float k = hue / 30.0f;
  // Written as a negated comparison so that NaN lands here too; casting NaN or a negative value
  // below -1 to unsigned would be undefined.
  if (!(k > 0.0f)) return 0;
  return std::min<std::uint32_t>(static_cast<std::uint32_t>(k), 11);
}

std::string hex_of(float r, float g, float b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "#";
  for (const float v : {r, g, b}) {
    // Rounded, then clamped, so that n always fits two hex digits: 127.5 becomes 128, whose high
    // half is 8 and low half 0, written "80".
    const long n = std::clamp<long>(std::lround(v), 0, 255);
    out += kDigits[n >> 4];
    out += kDigits[n & 15];
  }
  return out;
}

// One pass over the reduced pixels collects the channel sums for the mean colour and the band
// counts for the histogram. Hue and hex come from the mean, so they can name a colour no pixel
// has: half pure red and half pure blue average to (127.5, 0, 127.5), hue 300 and "#800080", while
// the histogram holds 0.5 in band 0 and 0.5 in band 8.
std::optional<ColorEmbedding> color_embed(const fs::path& path) {
  const std::optional<std::string> bytes = read_regular(path);
  if (!bytes) return std::nullopt;
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes->data());
  auto reduced = image_tool::thumbnail_rgb(std::span<const std::uint8_t>(first, bytes->size()),
                                           extension_hint(path), kEmbedSide, image_tool::ThumbnailLimits{});
  if (!reduced) return std::nullopt;

  double count = 0;
  double sums[3] = {0, 0, 0};
  std::uint32_t bands[12] = {};
  const std::vector<std::uint8_t>& px = reduced->pixels;
  // Three bytes a pixel; the i + 2 bound leaves out an incomplete triple at the end.
  for (std::size_t i = 0; i + 2 < px.size(); i += 3) {
    const float r = px[i];
    const float g = px[i + 1];
    const float b = px[i + 2];
    count += 1;
    sums[0] += r;
    sums[1] += g;
    sums[2] += b;
    // A pixel whose channels differ by 2 or less has hue 0 and is therefore counted in band 0,
    // along with the reds.
    ++bands[band_of(hue_of(r, g, b, 2.0f))];
  }
  // The means below divide by count.
  if (count == 0) return std::nullopt;

  float total = 0;
  for (const std::uint32_t n : bands) total += static_cast<float>(n);
  total = std::max(total, 1.0f);
  ColorEmbedding out;
  out.histogram.reserve(12);
  // Shares, not counts, so pictures of different sizes compare: 576 of 2304 pixels in a band give
  // 0.25.
  for (const std::uint32_t n : bands) out.histogram.push_back(static_cast<float>(n) / total);
  const auto mr = static_cast<float>(sums[0] / count);
  const auto mg = static_cast<float>(sums[1] / count);
  const auto mb = static_cast<float>(sums[2] / count);
  out.hue = hue_of(mr, mg, mb, 1.0f);
  out.color_hex = hex_of(mr, mg, mb);
  return out;
}

float fallback_hue(std::string_view digest_hex) {
  std::uint32_t h = 0;
  for (const char c : digest_hex) h = h * 31u + static_cast<unsigned char>(c);
  return static_cast<float>(h % 360u);
}

// Gives one underscore for each replaced character, not for each byte: "é 1.png" becomes
// "__1.png". A slash is replaced too, so the result names no folder. Dots are kept, which means
// "." and ".." can come through; stored_extension deals with those.
std::string safe_file_name(std::string_view file_name) {
  std::string out;
  out.reserve(file_name.size());
  for (const char ch : file_name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
    out += kept ? static_cast<char>(c) : '_';
  }
  return out;
}

// Looks at the last path part only, so the dot in "v1.2/pic" is not taken for an extension and the
// answer is "jpg". "a.tar.gz" gives "gz", and ".png", whose only dot comes first, gives "jpg".
// Upper and lower case stay as they are.
std::string stored_extension(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.find_last_of('.');
  if (last == "." || last == ".." || dot == std::string_view::npos || dot == 0) return "jpg";
  return std::string(last.substr(dot + 1));
}

// Sixteen hex digits are the first 64 bits of the digest. The same bytes with the same extension
// always map to one name, which lets a later import reuse a copy already in place.
std::string stored_file_name(std::string_view digest_hex, std::string_view extension) {
  return std::string(digest_hex.substr(0, 16)) + "." + std::string(extension);
}

std::expected<ExploreImportResult, AppError> import_bytes(
    std::span<const std::uint8_t> data, std::string_view file_name,
    const std::optional<std::string>& source, const std::optional<std::string>& source_url,
    const std::optional<std::vector<std::string>>& tags, const std::optional<std::string>& client_id,
    const std::optional<std::string>& project_id, const std::optional<std::string>& collection_id) {
  // Refused input is a result with one skip, not an error. This and the header check come before
  // the transaction, so such input takes no lock.
  if (data.empty()) return ExploreImportResult{0, 1, {}};
  if (!admitted_image(data)) {
    import_log()->warn("explore import skipped {} bytes named {}: no image the header reader knows, or "
                       "over the intake's size cap",
                       data.size(), text::debug_quote_bytes(file_name));
    return ExploreImportResult{0, 1, {}};
  }
  // Hashed before the locks are taken, so other vault operations do not wait for it.
  std::string digest = sha256_bytes(data);
  const Arguments args{source, source_url, tags, client_id, project_id, collection_id};
  return in_vault_transaction([&](ExploreVault& vault, SyncState& state) -> std::expected<ExploreImportResult, AppError> {
    if (duplicate(vault, digest, source_url)) return ExploreImportResult{0, 1, {}};
    std::string safe = safe_file_name(file_name);
    const std::string stored = stored_file_name(digest, stored_extension(safe));
    const fs::path target = explore_root() / "originals" / stored;
    std::vector<std::string> made_copies;
    // A file already in place is reused and does not enter made_copies, so a failed commit will
    // not delete a copy this import did not make.
    if (target_missing(target)) {
      const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
      if (auto noted = note_in_flight(state, in_flight_key(stored)); !noted) {
        return std::unexpected(std::move(noted.error()));
      }
      // Listed before the write is tried, so that drop_copies also covers a write that fails
      // halfway.
      made_copies.push_back(in_flight_key(stored));
      if (auto written = fsutil::write_atomic(target, bytes); !written) {
        // A write that failed after its rename (the folder's flush) left the copy in place.
        drop_copies(made_copies);
        return std::unexpected(std::move(written.error()));
      }
    }
    NewItem made;
    made.path = text::from_utf8_lossy(target.native());
    // `safe` is moved away only now that the stored name has been derived from it; an empty one
    // falls back to that stored name.
    made.name = safe.empty() ? stored : std::move(safe);
    made.thumb = thumbnail_of(made.path);
    made.embedding = measure(made.path, made.thumb);
    made.size = data.size();
    made.digest = std::move(digest);
    made.time = now_iso();
    ExploreItem item = build_item(std::move(made), args, "url");
    // Copied out because the item is moved into the vault before the result is built.
    std::string id = item.id;
    vault.items.insert(vault.items.begin(), std::move(item));
    if (auto committed = commit_vault_locked(vault); !committed) {
      // The items were never committed, so the new copy would belong to nobody.
      drop_copies(made_copies);
      return std::unexpected(std::move(committed.error()));
    }
    return ExploreImportResult{1, 0, {std::move(id)}};
  });
}

// A path that cannot be taken is counted as skipped and the loop goes on; a failed journal note,
// copy or commit ends the whole call with an error, and the copies made so far are dropped. The
// accepted pictures are committed together, once, after the loop.
std::expected<ExploreImportResult, AppError> import_paths(
    std::span<const std::string> paths, const std::optional<std::string>& source,
    const std::optional<std::string>& source_url, const std::optional<std::vector<std::string>>& tags,
    const std::optional<std::string>& client_id, const std::optional<std::string>& project_id,
    const std::optional<std::string>& collection_id) {
  const Arguments args{source, source_url, tags, client_id, project_id, collection_id};
  return in_vault_transaction([&](ExploreVault& vault, SyncState& state) -> std::expected<ExploreImportResult, AppError> {
    const std::string time = now_iso();
    ExploreImportResult result;
    std::vector<std::string> made_copies;
    for (const std::string& path : paths) {
      Fd file;
      try {
        file = workspace::open_local_source(fs::path(path));
      } catch (const AppError& e) {
        import_log()->warn("explore import skipped {}: {}", text::debug_quote_bytes(path), e.message());
        ++result.skipped;
        continue;
      }
      // From here the type, size, header, digest and copy all use the open descriptor, so
      // replacing the file at that path meanwhile does not mix two files.
      struct stat st {};
      if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        import_log()->warn("explore import skipped {}: not a regular file", text::debug_quote_bytes(path));
        ++result.skipped;
        continue;
      }
      if (static_cast<std::uint64_t>(st.st_size) > workspace::kLocalSourceMaxBytes ||
          !image_header::read_image_header_fd(file.get())) {
        import_log()->warn("explore import skipped {}: no image the header reader knows, or over the "
                           "intake's size cap",
                           text::debug_quote_bytes(path));
        ++result.skipped;
        continue;
      }
      std::optional<std::string> digest = digest_of(file.get());
      if (!digest) {
        ++result.skipped;
        continue;
      }
      // `vault` already contains the items added earlier in this loop, so the same picture listed
      // twice is stored once and skipped the second time.
      if (duplicate(vault, *digest, source_url)) {
        ++result.skipped;
        continue;
      }
      const std::string path_text = text::from_utf8_lossy(path);
      const fs::path last = fs::path(path_text).filename();
      std::string name = last.native();
      // A path ending in a slash has an empty last part; the item is then named after the first 12
      // digits of its digest.
      if (name.empty() || name == "." || name == "..") name = digest->substr(0, 12) + ".jpg";
      const std::string stored = stored_file_name(*digest, stored_extension(path_text));
      const fs::path target = explore_root() / "originals" / stored;
      if (target_missing(target)) {
        if (auto noted = note_in_flight(state, in_flight_key(stored)); !noted) {
          // Nothing has been committed yet, so the copies of the earlier paths have to go too.
          drop_copies(made_copies);
          return std::unexpected(std::move(noted.error()));
        }
        made_copies.push_back(in_flight_key(stored));
        if (auto copied = fsutil::copy_atomic(file.get(), target); !copied) {
          // A copy that failed after its rename (the folder's flush) left the file in place.
          drop_copies(made_copies);
          return std::unexpected(std::move(copied.error()));
        }
      }
      NewItem made;
      made.path = text::from_utf8_lossy(target.native());
      made.name = std::move(name);
      // Measured on the stored copy, which may also be one that was there before.
      made.size = stored_size(target);
      made.thumb = thumbnail_of(made.path);
      made.embedding = measure(made.path, made.thumb);
      made.digest = std::move(*digest);
      made.time = time;
      ExploreItem item = build_item(std::move(made), args, "file");
      // item_ids follows the order of the paths, whereas inserting at the front reverses it in the
      // vault: a, b, c are answered as a, b, c and stand as c, b, a.
      result.item_ids.push_back(item.id);
      ++result.added;
      vault.items.insert(vault.items.begin(), std::move(item));
    }
    // Runs even when every path was skipped.
    if (auto committed = commit_vault_locked(vault); !committed) {
      drop_copies(made_copies);
      return std::unexpected(std::move(committed.error()));
    }
    return result;
  });
}

}  // namespace zorv::explore

namespace zorv::json {

namespace {
// Reading and writing both go through this one table, so a key added or renamed here changes in
// both directions at once.
struct ImportResultTable {
  static constexpr std::string_view name = "ExploreImportResult";
  static constexpr auto fields = field_table(field("added", &explore::ExploreImportResult::added),
                                             field("skipped", &explore::ExploreImportResult::skipped),
                                             field("item_ids", &explore::ExploreImportResult::item_ids));
};
}  // namespace

void Describe<explore::ExploreImportResult>::read_json(Reader& r, explore::ExploreImportResult& out) {
  read_table<ImportResultTable>(r, out);
}
void Describe<explore::ExploreImportResult>::write_json(Writer& w, const explore::ExploreImportResult& v) {
  write_table<ImportResultTable>(w, v);
}

}  // namespace zorv::json
