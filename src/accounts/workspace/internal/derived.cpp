/*
 * Turns a source file into a named cache entry and fills it. The key text, size and modification
 * time of a Source are hashed to a 64-bit key, cache_slot builds a final and a temporary name from
 * it, the image tool writes the temporary one, and rename_entry moves it into place. A source
 * whose size or time changes gets another key, so its old entry is no longer found and waits for
 * pruning.
 */
#include "workspace/internal/derived.hpp"

#include <cerrno>
#include <cstdio>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "platform/image_tool.hpp"

namespace zorv::workspace::internal {

namespace {

// Low byte first whatever the host's byte order: 300 in 4 bytes is 2C 01 00 00. `bytes` must not
// exceed 16, the size of buf.
void feed_le(hash::SipHasher13& h, unsigned __int128 v, std::size_t bytes) {
  std::uint8_t buf[16];
  for (std::size_t i = 0; i < bytes; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(hash::ByteSpan(buf, bytes));
}

// The part shared by both keys: path text, 0xFF, size, and the modification time when known.
hash::SipHasher13 key_start(const Source& src) {
  hash::SipHasher13 h;
  h.update(text::from_utf8_lossy(src.key_text));
  // 0xFF cannot occur in UTF-8, so the end of the path text cannot be confused with the size bytes
  // after it.
  h.update(std::string_view("\xFF", 1));
  feed_le(h, src.meta.size, 8);
  // An unknown time adds no bytes, which keeps it distinct from a time of zero.
  if (src.meta.mtime_ns) feed_le(h, *src.meta.mtime_ns, 16);
  return h;
}

}  // namespace

std::expected<Source, AppError> source_at(const fs::path& path) {
  auto meta = file_meta(path);
  if (!meta) return std::unexpected(meta.error());
  return Source{path, path.native(), *meta};
}

std::string hex16(std::uint64_t key) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(key));
  return buf;
}

std::uint64_t conversion_key(const Source& src, std::string_view kind) {
  auto h = key_start(src);
  h.update(kind);
  h.update(std::string_view("\xFF", 1));
  return h.finish();
}

std::uint64_t thumbnail_key(const Source& src, std::uint32_t side) {
  auto h = key_start(src);
  feed_le(h, side, 4);
  return h.finish();
}

std::expected<void, AppError> rename_entry(const fs::path& temp, const fs::path& final_entry) {
  std::error_code ec;
  fs::rename(temp, final_entry, ec);
  if (!ec) return {};
  // A separate code, so the caller gets the rename's error and not the removal's.
  std::error_code ignored;
  fs::remove(temp, ignored);
  return std::unexpected(os_error(ec));
}

std::string temp_entry_name(std::uint64_t key, std::string_view ext) {
  return hex16(key) + "." + ids::uuid_v4().substr(0, 8) + ".tmp." + std::string(ext);
}

std::expected<CacheSlot, AppError> cache_slot(const Source& src, std::string_view kind,
                                              std::string_view ext) {
  const std::uint64_t key = conversion_key(src, kind);
  const fs::path dir = conversion_cache_dir();
  if (auto made = create_dirs(dir); !made) return std::unexpected(made.error());
  // Pruned before the caller looks for the final entry, so an expired one is made again instead of
  // being returned.
  prune_stale_conversions(dir);
  return CacheSlot{dir / (hex16(key) + "." + std::string(ext)), dir / temp_entry_name(key, ext)};
}

std::expected<fs::path, AppError> transcode_to_png(const Source& src,
                                                   std::string_view display_name) {
  auto slot = cache_slot(src, "png", "png");
  if (!slot) return std::unexpected(slot.error());
  if (path_exists(slot->final_entry)) return slot->final_entry;
  // A failed tool may leave a partial temporary, hence the removal; its own error is replaced by
  // the text for the user.
  if (auto made = image_tool()->to_png(src.read_path, slot->temp_entry); !made) {
    std::error_code ec;
    fs::remove(slot->temp_entry, ec);
    return std::unexpected(AppError::config(
        "\"" + std::string(display_name) +
        "\" is in a format AI engines can't read (like AVIF or HEIC) and couldn't be converted. "
        "Re-save it as PNG or JPEG and attach it again."));
  }
  if (auto moved = rename_entry(slot->temp_entry, slot->final_entry); !moved) {
    return std::unexpected(moved.error());
  }
  return slot->final_entry;
}

}  // namespace zorv::workspace::internal
