/*
 * Stores each look as its own JSON file and runs every change under one process-wide mutex. All
 * reading goes through one bounded file reader: a single read throws its refusal, while a listing
 * drops the entry and goes on. Edits of an existing look share one read, change and write-back
 * helper; creating and deleting take the lock themselves. Writes meet the size cap and the project
 * folder check before any file is replaced. Apart from the mutex no state is held in memory, so
 * each call sees what is on disk at that moment.
 */
#include "directions/directions_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "directions/creative_direction.hpp"
#include "directions/image_prompt.hpp"
#include "json/hash_args.hpp"
#include "store/fsutil.hpp"
#include "workspace/paths.hpp"

namespace zorv::directions_store {

namespace {

namespace fs = std::filesystem;

// Why a look file could not be read; `listed` says whether a listing reports it (a folder named
// like a look, or a file that went away, is passed over without a word).
struct Refusal {
  AppError error;
  // False unless set: a failed open, a link or a folder stays silent, while a special file or one
  // over the cap is reported.
  bool listed = false;
};

// The bytes of a regular file of at most kMaxArtifactBytes. Opening without following links and
// without blocking keeps a link from leading elsewhere and a FIFO from stalling the reader.
std::expected<std::string, Refusal> read_artifact_bytes(const fs::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // Copied at once, because the calls that build the message may change errno.
    const int err = errno;
    // With O_NOFOLLOW, a link as the last part of the path fails with ELOOP.
    if (err == ELOOP)
      return std::unexpected(Refusal{
          AppError::io(IoKind::InvalidInput, fmt::format("{} is a link, not a look file", path.string()))});
    return std::unexpected(Refusal{AppError::from_errno(err)});
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so kind and size belong to the very file read below
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Refusal{AppError::from_errno(errno)});
  if (S_ISDIR(st.st_mode))
    return std::unexpected(Refusal{AppError::io(
        IoKind::IsADirectory, fmt::format("{} is a folder, not a look file", path.string()))});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(Refusal{
        AppError::io(IoKind::InvalidInput, fmt::format("{} is not a regular file", path.string())),
        true});
  const auto too_large = [&](std::uint64_t size) {
    return Refusal{AppError::io(IoKind::InvalidData,
                                fmt::format("{} is {} bytes, over the {} byte cap of a look",
                                            path.string(), size, kMaxArtifactBytes)),
                   true};
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxArtifactBytes)
    return std::unexpected(too_large(static_cast<std::uint64_t>(st.st_size)));
  std::string out;
  // One byte more than the cap: a file of exactly 1048576 bytes still fits, and a buffer filled to
  // 1048577 shows that the file grew after the size check.
  out.resize(kMaxArtifactBytes + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    // A read may return less than asked, so the loop runs until end of file or a full buffer; an
    // interrupted call is simply repeated.
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Refusal{AppError::from_errno(errno)});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxArtifactBytes) return std::unexpected(too_large(got));  // grew while read
  out.resize(got);
  return out;
}

// Here the returned errors become thrown ones; `listed` matters only to the listing and is
// dropped.
DirectionArtifact read_look(const fs::path& path) {
  auto bytes = read_artifact_bytes(path);
  if (!bytes) throw std::move(bytes.error().error);
  auto look = json::from_text<DirectionArtifact>(*bytes);
  if (!look) throw look.error().to_app_error();
  return std::move(*look);
}

// Looks at the entry itself, so a link with a missing target still counts as present and its id is
// not handed out again.
bool exists_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes go only into a project folder that is there: a folder made for a trashed or unknown
// project would stand in the way of its restore.
void require_project_folder(std::string_view project_id) {
  const fs::path dir = workspace::project_dir_path(project_id);
  struct stat st {};
  // A link or a plain file in the folder's place is answered as not found too.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw AppError::client(404, fmt::format("Project {} not found", project_id));
}

void write_look(std::string_view project_id, const fs::path& path, const DirectionArtifact& look) {
  const std::string text = json::to_pretty(look);
  // Measured on the exact text that would be stored, and before the write, so a refused change
  // leaves the earlier file as it was.
  if (text.size() > kMaxArtifactBytes)
    throw AppError::client(413, fmt::format("look is too large: {} bytes over the {} byte cap",
                                            text.size(), kMaxArtifactBytes));
  require_project_folder(project_id);
  if (auto written = fsutil::write_atomic(path, text); !written) throw std::move(written.error());
}

// A change of one look: read, changed by `change`, written back, all under the write lock.
template <class Change>
DirectionArtifact change_look(std::string_view project_id, std::string_view look_id,
                              Change&& change) {
  // Taken before the read: if a rename and a new render both started from the same old look, the
  // later write would drop the other's change.
  const std::lock_guard lock(write_lock());
  const fs::path path = artifact_path(project_id, look_id);
  DirectionArtifact look = read_look(path);
  // `change` runs with the lock held, so it must not call a function that takes write_lock(). If
  // it throws, nothing is written.
  change(look);
  write_look(project_id, path, look);
  return look;
}

// Names equal when their bytes match with ASCII letters folded, as the uniqueness rule compares.
std::unordered_set<std::string> taken_names(std::string_view project_id) {
  std::unordered_set<std::string> names;
  // A failed listing costs only uniqueness: the set stays empty and the save goes on with the name
  // as given. The caller holds the write lock, which works because listing takes none.
  try {
    for (const DirectionArtifact& look : list_directions(project_id))
      names.insert(text::to_ascii_lowercase(look.name));
  } catch (const AppError& e) {
    log::logger("directions")->warn("saving a look without the names of {}: {}", project_id,
                                    e.message());
  }
  return names;
}

std::string unique_name(std::string_view base, const std::unordered_set<std::string>& taken) {
  const std::string folded = text::to_ascii_lowercase(base);
  if (!taken.contains(folded)) return std::string(base);
  // With "noir" and "noir 2" taken, base "Noir" tries "noir 2", then "noir 3", and returns "Noir
  // 3": comparison is folded, the result keeps the given spelling. The set is finite, so a free
  // number is always reached.
  for (std::uint64_t n = 2;; ++n) {
    const std::string suffix = " " + std::to_string(n);
    if (!taken.contains(folded + suffix)) return std::string(base) + suffix;
  }
}

}  // namespace

std::mutex& write_lock() {
  // Built on first use, once even when several threads arrive together. The mutex is not
  // recursive, so a holder must not call any of the changing functions.
  static std::mutex mu;
  return mu;
}

fs::path directions_dir(std::string_view project_id) {
  return workspace::project_dir_path(project_id) / kDirectionsDir;
}

fs::path artifact_path(std::string_view project_id, std::string_view look_id) {
  std::string name;
  // Dropping dots and slashes keeps the file inside the folder: "../ab12" becomes "ab12.json". Ids
  // that differ only in dropped characters therefore name the same file.
  for (char c : look_id)
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      name += c;
  name += ".json";
  return directions_dir(project_id) / name;
}

std::vector<DirectionArtifact> list_directions(std::string_view project_id) {
  const fs::path dir = directions_dir(project_id);
  std::vector<DirectionArtifact> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    throw AppError::from_error_code(ec);
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // A leading dot starts no extension, so a file named just ".json" is skipped here.
    if (path.extension() != ".json") continue;
    auto bytes = read_artifact_bytes(path);
    // One bad entry must not hide the other looks, so it is passed over instead of failing the
    // call.
    if (!bytes) {
      if (bytes.error().listed)
        log::logger("directions")->warn("direction listing passes over {}",
                                        bytes.error().error.message());
      continue;
    }
    auto look = json::from_text<DirectionArtifact>(*bytes);
    if (!look) continue;
    out.push_back(std::move(*look));
  }
  // An error part way fails the whole listing, so a shortened list is never taken for a complete
  // one.
  if (ec) throw AppError::from_error_code(ec);
  // Text order matches time order only while all stamps share one format and offset, so a new
  // stamp format would mix up old and new looks. Equal stamps keep the folder's order.
  std::stable_sort(out.begin(), out.end(), [](const DirectionArtifact& a, const DirectionArtifact& b) {
    return a.created_at > b.created_at;
  });
  return out;
}

DirectionArtifact get_direction(std::string_view project_id, std::string_view look_id) {
  return read_look(artifact_path(project_id, look_id));
}

DirectionArtifact save_direction_full(std::string_view project_id, std::string_view name,
                                      std::string_view base_prompt,
                                      const nlohmann::json& direction,
                                      std::optional<nlohmann::json> template_ref) {
  // Only the error is used; the checked result is dropped because the look stores the direction as
  // given. Running before the lock keeps other changes from waiting on it.
  if (auto checked = direction::parse_and_validate(json::dump_compact(direction)); !checked)
    throw std::move(checked.error());

  const std::lock_guard lock(write_lock());
  // write_look checks this again; asking here stops an unknown project before an id is drawn and
  // the names are read.
  require_project_folder(project_id);
  std::string id;
  fs::path path;
  // The first eight characters of a UUID are hex digits, which artifact_path keeps unchanged. The
  // lock is held from this test to the write, so no other save through this store can take the id
  // in between.
  do {
    id = ids::uuid_v4().substr(0, 8);
    path = artifact_path(project_id, id);
  } while (exists_at(path));

  const std::string_view trimmed = text::trim(name);
  DirectionArtifact look;
  look.id = std::move(id);
  look.name = unique_name(trimmed.empty() ? kUntitledLook : trimmed, taken_names(project_id));
  look.created_at = timefmt::now_rfc3339();
  look.base_prompt = std::string(base_prompt);
  look.direction = types::FreeJson(direction);
  // Compiled with the same mode that is stored next, so a later set_base_prompt, which uses the
  // stored mode, compiles the same way.
  look.compiled_prompt = prompt::build_prompt(base_prompt, direction, kFullMode);
  look.mode = std::string(kFullMode);
  // A null would read back as absent, so it is left absent from the start.
  if (template_ref && !template_ref->is_null()) look.template_ref = types::FreeJson(std::move(*template_ref));
  write_look(project_id, path, look);
  return look;
}

DirectionArtifact rename_direction(std::string_view project_id, std::string_view look_id,
                                   std::string_view name) {
  // The file is named after the id, so a rename changes only the field inside and the path stays
  // the same.
  return change_look(project_id, look_id,
                     [&](DirectionArtifact& look) { look.name = std::string(text::trim(name)); });
}

DirectionArtifact set_base_prompt(std::string_view project_id, std::string_view look_id,
                                  std::string_view base_prompt) {
  return change_look(project_id, look_id, [&](DirectionArtifact& look) {
    look.base_prompt = std::string(base_prompt);
    // The compiled prompt derives from base prompt, direction and mode, so it is rebuilt in the
    // same write; otherwise it would still carry the old base prompt. Overrides play no part in
    // it.
    look.compiled_prompt = prompt::build_prompt(base_prompt, look.direction.value(), look.mode);
  });
}

DirectionArtifact set_overrides(std::string_view project_id, std::string_view look_id,
                                std::optional<nlohmann::json> overrides) {
  return change_look(project_id, look_id, [&](DirectionArtifact& look) {
    // {"a": 1} is kept; {}, [1], null and no value all clear. Moving out of `overrides` works
    // because change_look calls the lambda once.
    if (overrides && overrides->is_object() && !overrides->empty())
      look.overrides = types::FreeJson(std::move(*overrides));
    else
      look.overrides.reset();
  });
}

void add_render_with_meta(std::string_view project_id, std::string_view look_id,
                          std::string_view filename, std::string_view engine,
                          std::vector<std::string> references) {
  change_look(project_id, look_id, [&](DirectionArtifact& look) {
    if (std::find(look.renders.begin(), look.renders.end(), filename) == look.renders.end())
      look.renders.emplace_back(filename);
    // Checked apart from `renders`, so a file name listed there without a record still gains one.
    // For a name already recorded, the first engine and references stay.
    const bool recorded = std::any_of(look.render_meta.begin(), look.render_meta.end(),
                                      [&](const RenderMeta& m) { return m.filename == filename; });
    if (!recorded)
      look.render_meta.push_back(
          RenderMeta{std::string(filename), std::string(engine), std::move(references)});
  });
}

void delete_direction(std::string_view project_id, std::string_view look_id) {
  const std::lock_guard lock(write_lock());
  const fs::path path = artifact_path(project_id, look_id);
  // The look is not parsed before removal, so a damaged file can be deleted too.
  if (!exists_at(path)) return;
  if (auto removed = fsutil::remove_file_durable(path); !removed) throw std::move(removed.error());
}

bool delete_direction_if_fingerprint(std::string_view project_id, std::string_view look_id,
                                     std::string_view expected_fingerprint) {
  const std::lock_guard lock(write_lock());
  const fs::path path = artifact_path(project_id, look_id);
  if (!exists_at(path)) return false;
  // Unlike a plain delete, this must read the look, so a file that cannot be read or parsed throws
  // and stays in place.
  const DirectionArtifact look = read_look(path);
  // The hash covers the parsed record, not the file's bytes, so spacing and unknown keys make no
  // difference. The lock spans comparison and removal, so no change through this store can slip in
  // between.
  if (json::hash_args(json::to_value(look)) != expected_fingerprint) return false;
  if (auto removed = fsutil::remove_file_durable(path); !removed) throw std::move(removed.error());
  return true;
}

}  // namespace zorv::directions_store
