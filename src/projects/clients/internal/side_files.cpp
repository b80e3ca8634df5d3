/*
 * Converts three JSON files of a documents folder between text and maps, and reads and replaces
 * such files on disk. The parse functions share one object check and refuse a whole file on its
 * first bad value, so a caller gets a complete value or an error. The write functions build
 * ordered JSON in the iteration order of the map they are given. Replacing a file joins both
 * halves: the present bytes are read and run through the matching check, and damaged content is
 * moved away before the new text takes the name.
 */
#include "clients/internal/side_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/fd.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::clients::internal {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A side file holds one entry per document; 64 MiB is far beyond any real folder.
constexpr std::uint64_t kSideFileCap = 64ull << 20;

// `what` names the file in the error text. With exceptions off the parser reports failure as a
// discarded value, so that test comes first; the type test alone would call broken JSON a wrong
// shape. Empty input counts as broken JSON.
std::expected<Json, AppError> parse_object(std::string_view bytes, std::string_view what) {
  Json value = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(AppError::json(std::string(what) + " does not parse"));
  if (!value.is_object()) return std::unexpected(AppError::json(std::string(what) + " is not an object"));
  return value;
}

std::expected<DocNameMap, AppError> name_map_of(const Json& object, std::string_view what) {
  DocNameMap out;
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) {
      return std::unexpected(AppError::json(std::string(what) + ": the value of " + key + " is not a text"));
    }
    // Keys are unique by now: the parser keeps the last value of a repeated key, so
    // {"a":"x","a":"y"} yields "y" for "a".
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

// Non-ASCII characters are written as they are. The replace handler turns invalid UTF-8 into
// U+FFFD; the default handler would throw, and one badly encoded name would then stop the whole
// save.
std::string pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

std::expected<DocNameMap, AppError> parse_name_map(std::string_view bytes) {
  auto object = parse_object(bytes, kDocMetaFile);
  if (!object) return std::unexpected(std::move(object.error()));
  return name_map_of(*object, kDocMetaFile);
}

std::expected<DocIngestMap, AppError> parse_ingest(std::string_view bytes) {
  auto object = parse_object(bytes, kDocIngestFile);
  if (!object) return std::unexpected(std::move(object.error()));
  DocIngestMap out;
  for (const auto& [key, value] : object->items()) {
    // Negative, fractional and too large counts are refused as a whole file.
    if (!value.is_number_unsigned() ||
        value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(
          AppError::json(std::string(kDocIngestFile) + ": the count of " + key + " is not a u32"));
    }
    // 4294967295 passes the test above and 4294967296 does not, so this narrowing loses nothing.
    out.emplace(key, static_cast<std::uint32_t>(value.get<std::uint64_t>()));
  }
  return out;
}

std::expected<DocStatusFile, AppError> parse_status(std::string_view bytes) {
  auto object = parse_object(bytes, kDocStatusFile);
  if (!object) return std::unexpected(std::move(object.error()));
  DocStatusFile out;
  for (auto [key, member] : {std::pair{"skipped", &out.skipped}, std::pair{"failed", &out.failed}}) {
    const auto it = object->find(key);
    // An absent member leaves its map empty, while a present null is refused below. So
    // {"skipped":{"a.pdf":"locked"}} gives one skipped entry and no failed ones.
    if (it == object->end()) continue;
    if (!it->is_object()) {
      return std::unexpected(AppError::json(std::string(kDocStatusFile) + ": " + key + " is not an object"));
    }
    auto map = name_map_of(*it, kDocStatusFile);
    if (!map) return std::unexpected(std::move(map.error()));
    *member = std::move(*map);
  }
  return out;
}

std::string write_name_map(const DocNameMap& map) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, v] : map) out[k] = v;
  return pretty(out);
}

std::string write_ingest(const DocIngestMap& map) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, v] : map) out[k] = v;
  return pretty(out);
}

// Both members are written even when their maps are empty, with "skipped" first, because ordered
// JSON keeps insertion order.
std::string write_status(const DocStatusFile& status) {
  OrderedJson out = OrderedJson::object();
  OrderedJson skipped = OrderedJson::object();
  for (const auto& [k, v] : status.skipped) skipped[k] = v;
  OrderedJson failed = OrderedJson::object();
  for (const auto& [k, v] : status.failed) failed[k] = v;
  out["skipped"] = std::move(skipped);
  out["failed"] = std::move(failed);
  return pretty(out);
}

// This check and the two below run the full reader and drop its value, so "damaged" means exactly
// what the reader refuses.
std::expected<void, AppError> check_name_map(std::string_view bytes) {
  auto v = parse_name_map(bytes);
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}
std::expected<void, AppError> check_ingest(std::string_view bytes) {
  auto v = parse_ingest(bytes);
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}
std::expected<void, AppError> check_status(std::string_view bytes) {
  auto v = parse_status(bytes);
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}

std::expected<std::string, AppError> read_regular_at(int dir_fd, const char* name, bool follow,
                                                     std::uint64_t cap, std::string_view shown,
                                                     const AppError& too_large) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its type could be
  // tested. O_NOFOLLOW covers just the last component of the name; links among its parent folders
  // are still followed.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  Fd fd(::openat(dir_fd, name, flags));
  if (!fd) return std::unexpected(AppError::from_errno(errno));
  struct stat st {};
  // Asks the open descriptor and not the name, so type and size belong to the very file read
  // below, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AppError::from_errno(errno));
  // A directory opens for reading without an error, so it has to be told apart here.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(AppError::io(S_ISDIR(st.st_mode) ? IoKind::IsADirectory : IoKind::InvalidInput,
                                        std::string(shown) + " is not a regular file"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::unexpected(too_large);
  std::string out;
  // Larger files have just been refused, so this reserves at most `cap` bytes.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any byte was read; the same read is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(AppError::from_errno(errno));
    }
    if (n == 0) break;
    // The file may grow after it was measured.
    if (out.size() + static_cast<std::size_t>(n) > cap) return std::unexpected(too_large);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, AppError> read_side_bytes(const fs::path& path) {
  return read_regular_at(AT_FDCWD, path.c_str(), /*follow=*/false, kSideFileCap, path.string(),
                         AppError::io(IoKind::InvalidData, path.string() + " is too large"));
}

// `check` must belong to `file`: check_name_map run on the ingest counts would refuse the numbers
// and quarantine a good file.
std::expected<void, AppError> replace_side_file(const fs::path& docs_dir, std::string_view file,
                                                std::string_view text, SideParse check) {
  if (auto made = fsutil::create_dir_all(docs_dir); !made) return made;
  const fs::path path = docs_dir / file;
  // A damaged file reads as empty, so this save would silently drop whatever it still holds.
  if (auto bytes = read_side_bytes(path); bytes) {
    if (auto ok = check(*bytes); !ok) {
      // Returning here keeps the new text from being written over content that could not be set
      // aside.
      if (auto moved = fsutil::quarantine_file(path, ok.error()); !moved) return moved;
    }
  }
  return fsutil::write_atomic(path, text);
}

}  // namespace zorv::clients::internal
