#include "store/temp_intents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "store/fsutil_file.hpp"
#include "store/internal/file_identity.hpp"
#include "store/internal/fs_posix.hpp"
#include "store/internal/owed_flush.hpp"
#include "store/internal/retired_folders.hpp"

namespace zorv::fsutil {

namespace {

std::shared_ptr<spdlog::logger> intents_log() { return log::logger("fsutil"); }

using Identity = internal::FileIdentity;
using internal::identity_of;

// "<hex of the folder>\n<temporary name>\n" and, once the file exists,
// "<dev> <ino> <birth seconds> <birth nanoseconds>\n".
std::string intent_text(const fs::path& temp, const Identity* id) {
  std::string text = hash::hex_encode(temp.parent_path().native()) + "\n" + temp.filename().native() + "\n";
  if (id)
    text += std::to_string(id->dev) + " " + std::to_string(id->ino) + " " + std::to_string(id->born_s) + " " +
            std::to_string(id->born_ns) + "\n";
  return text;
}

struct ParsedIntent {
  fs::path temp;
  std::optional<Identity> identity;
};

template <class T> std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ParsedIntent> parse_intent(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  if (lines.size() != 2 && lines.size() != 3) return std::nullopt;
  const auto folder = hash::hex_decode(lines[0]);
  if (!folder || lines[1].empty() || lines[1].find('/') != std::string_view::npos || lines[1] == "." ||
      lines[1] == "..")
    return std::nullopt;
  ParsedIntent out;
  out.temp = fs::path(std::string(folder->begin(), folder->end())) / std::string(lines[1]);
  if (lines.size() == 3) {
    std::uint64_t fields[4];
    std::string_view rest = lines[2];
    for (std::uint64_t& field : fields) {
      const std::size_t space = rest.find(' ');
      const auto n = parse_number<std::uint64_t>(rest.substr(0, space));
      if (!n) return std::nullopt;
      field = *n;
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    if (!rest.empty()) return std::nullopt;
    out.identity = Identity{fields[0], fields[1], fields[2], fields[3]};
  }
  return out;
}

}  // namespace

TempFileIntent::TempFileIntent(TempFileIntent&& other) noexcept
    : intent_(std::move(other.intent_)), temp_(std::move(other.temp_)) {
  other.intent_.clear();
}

TempFileIntent& TempFileIntent::operator=(TempFileIntent&& other) noexcept {
  if (this != &other) {
    intent_ = std::move(other.intent_);
    temp_ = std::move(other.temp_);
    other.intent_.clear();
  }
  return *this;
}

std::expected<TempFileIntent, AppError> TempFileIntent::record(const fs::path& temp) { return write_new(temp, -1); }

std::expected<TempFileIntent, AppError> TempFileIntent::record_made(const fs::path& temp, int fd) {
  return write_new(temp, fd);
}

std::expected<TempFileIntent, AppError> TempFileIntent::write_new(const fs::path& temp, int fd) {
  const fs::path dir = data_root() / std::string(kTempIntentsDir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(internal::os_error(errno));
  std::optional<Identity> id;
  if (fd >= 0) {
    id = identity_of(fd, "", AT_EMPTY_PATH);
    if (!id) return std::unexpected(internal::os_error(errno));
  }
  TempFileIntent intent;
  intent.intent_ = dir / (ids::uuid_v4() + ".intent");
  intent.temp_ = temp;
  if (Status s = write_atomic(intent.intent_, intent_text(temp, id ? &*id : nullptr)); !s) {
    // A failed flush of the folder comes after the rename: the intent may be in place.
    (void)internal::unlink_path(intent.intent_);
    intent.intent_.clear();
    return std::unexpected(std::move(s.error()));
  }
  return intent;
}

Status TempFileIntent::created(int fd) {
  const auto id = identity_of(fd, "", AT_EMPTY_PATH);
  if (!id) return std::unexpected(internal::os_error(errno));
  return write_atomic(intent_, intent_text(temp_, &*id));
}

void TempFileIntent::done() noexcept {
  if (intent_.empty()) return;
  const fs::path intent = std::move(intent_);
  intent_.clear();
  // Not flushed: an intent that comes back after a crash finds its temporary gone.
  if (const int err = internal::unlink_path(intent); err != 0 && err != ENOENT)
    intents_log()->error("cannot remove the temporary-file intent {}: {}", intent.string(), os_error_text(err));
}

namespace {

// The bytes of `in` written to `out` (a file at `path`), through the buffer copy_atomic uses: one
// that stays in the processor's cache, so each chunk is read into it and written out of it there.
Status copy_bytes(int in, const Fd& out, const fs::path& path) {
  if (const int err = internal::copy_fd(in, out.get(), path)) return std::unexpected(internal::os_error(err));
  return {};
}

// The copy made as a file without a name in the folder (O_TMPFILE), so that a crash before it is
// whole leaves nothing; once it is whole and flushed it takes the target's name when that is free,
// and otherwise its intent is recorded with its identity in one write, it gets the temporary name
// and is renamed over the target. None when the file system cannot make such a file.
std::optional<Status> copy_through_unnamed_file(int in, mode_t mode, const fs::path& folder, const fs::path& target) {
  Fd out(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!out) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return Status(std::unexpected(internal::os_error(errno)));
  }
  if (Status c = copy_bytes(in, out, target); !c) return c;
  if (::fchmod(out.get(), mode) != 0) return Status(std::unexpected(internal::os_error(errno)));
  if (Status s = sync_file(out, target); !s) return s;
  const std::string self = "/proc/self/fd/" + std::to_string(out.get());
  // A name that is not there yet takes the whole, flushed file at once: no temporary name is
  // made, so there is no intent to record. Only a name already there (a link included) is
  // replaced through a temporary one.
  internal::pay_owed_flushes();
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    internal::settle_dir(folder);
    if (const int err = out.close(); err != 0) return Status(std::unexpected(internal::os_error(err)));
    return Status{};
  }
  if (errno != EEXIST) return Status(std::unexpected(internal::os_error(errno)));
  for (;;) {
    const fs::path temp = folder / (".tmp" + ids::random_alnum(6));
    auto intent = TempFileIntent::record_made(temp, out.get());
    if (!intent) return Status(std::unexpected(std::move(intent.error())));
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      const int err = errno;
      intent->done();
      if (err == EEXIST) continue;
      return Status(std::unexpected(internal::os_error(err)));
    }
    Status moved = rename_durable(temp, target);
    if (!moved && internal::unlink_path(temp) != 0 && errno != ENOENT) return moved;  // the intent stays
    intent->done();
    if (const int err = out.close(); err != 0 && moved) return Status(std::unexpected(internal::os_error(err)));
    return moved;
  }
}

}  // namespace

Status copy_over_in_user_folder(const fs::path& source, const fs::path& target) {
  auto in = open_for_reading(source);
  if (!in) return std::unexpected(std::move(in.error()));
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return std::unexpected(internal::os_error(errno));
  std::error_code ec;
  const fs::path folder = fs::absolute(target, ec).parent_path();
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  if (auto done = copy_through_unnamed_file(in->get(), st.st_mode & 07777, folder, target)) return std::move(*done);
  fs::path temp;
  TempFileIntent intent;
  Fd out;
  for (;;) {
    temp = folder / (".tmp" + ids::random_alnum(6));
    auto recorded = TempFileIntent::record(temp);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    intent = std::move(*recorded);
    auto created = create_new_file(temp, 0600);
    if (created) {
      out = std::move(*created);
      break;
    }
    intent.done();
    if (created.error().io_kind() != IoKind::AlreadyExists) return std::unexpected(std::move(created.error()));
  }
  const auto fail = [&](AppError e) -> Status {
    (void)out.close();
    if (const int err = internal::unlink_path(temp); err == 0 || err == ENOENT) intent.done();
    return std::unexpected(std::move(e));
  };
  if (Status s = intent.created(out.get()); !s) return fail(std::move(s.error()));
  if (Status c = copy_bytes(in->get(), out, temp); !c) return fail(std::move(c.error()));
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(internal::os_error(errno));
  if (Status s = sync_file(out, temp); !s) return fail(std::move(s.error()));
  if (const int err = out.close()) return fail(internal::os_error(err));
  if (Status moved = rename_durable(temp, target); !moved) return fail(std::move(moved.error()));
  intent.done();
  return {};
}

TempIntentSweep settle_temp_file_intents(const fs::path& root) {
  TempIntentSweep out;
  const fs::path dir = root / std::string(kTempIntentsDir);
  const std::vector<std::string> names = internal::folder_names(dir);
  for (const std::string& name : names) {
    const fs::path file = dir / name;
    auto text = internal::read_file(file);
    const auto intent = text ? parse_intent(*text) : std::nullopt;
    if (intent) {
      struct stat st {};
      if (internal::lstat_path(intent->temp, st) == 0 && S_ISREG(st.st_mode)) {
        const auto now = identity_of(AT_FDCWD, intent->temp.c_str(), AT_SYMLINK_NOFOLLOW);
        const bool ours = intent->identity ? now && intent->identity->same_file(*now)
                                           // Created, not yet written, when the crash came.
                                           : st.st_size == 0;
        if (!ours) {
          ++out.foreign;
        } else if (const int err = internal::unlink_path(intent->temp); err == 0 || err == ENOENT) {
          ++out.removed;
        } else {
          // The intent stays, so that the next start tries again.
          intents_log()->error("cannot remove the temporary {}: {}", intent->temp.string(), os_error_text(err));
          continue;
        }
      }
    }
    if (const int err = internal::unlink_path(file); err != 0 && err != ENOENT)
      intents_log()->error("cannot remove the temporary-file intent {}: {}", file.string(), os_error_text(err));
  }
  if (out.removed > 0) intents_log()->info("start-up removed {} temporaries of interrupted deliveries", out.removed);
  return out;
}

}  // namespace zorv::fsutil
