#include "carousel_templates/pack_import.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "carousel_templates/internal/page_text.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "core/ids.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_beneath.hpp"
#include "store/fsutil_file.hpp"
#include "store/fsutil_upkeep.hpp"
#include "store/scratch.hpp"

namespace zorv::carousel_templates {
namespace {

constexpr std::uint64_t kImportFileLimit = kPageSvgLimit;  // every file copied or compared: 96 MiB
constexpr std::size_t kImportChunk = 1u << 20;
constexpr const char* kImportOverLimit = "Template file is outside its pack or exceeds the size limit.";

template <class T> std::unexpected<AppError> import_error(std::expected<T, AppError>& r) {
  return std::unexpected(std::move(r.error()));
}
std::unexpected<AppError> import_refused(const char* message) { return std::unexpected(invalid(message)); }

// Reads up to `size` bytes, fewer only at the end of the file.
std::expected<std::size_t, AppError> read_chunk(const Fd& fd, char* out, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = ::read(fd.get(), out + have, size - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::from_errno(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return have;
}

// The relative paths of the pack: the manifest, every font and every page, each once. Two
// spellings of one file ("fonts//a.ttf", "fonts/a.ttf") are one entry, so that the copy never
// meets a file it has already made.
std::set<std::string> pack_file_set(const Manifest& m) {
  std::set<std::string> out{"manifest.json"};
  const auto add = [&](const std::string& p) {
    out.insert(std::filesystem::path(p).lexically_normal().generic_string());
  };
  for (const Font& f : m.fonts) add(f.path);
  for (const Page& p : m.pages) add(p.svg);
  return out;
}

// Removes the staging folder unless it was renamed into place; a failure is ignored.
// Copies the opened source file to `target` (a new file), flushed. The bytes come from the
// descriptor pack_file checked; a file that grew past the copy limit meanwhile is refused.
// Answers the number of bytes copied.
std::expected<std::uint64_t, AppError> copy_opened(PackFile& from, const std::filesystem::path& target,
                                                 std::string& buffer) {
  auto to = fsutil::create_new_file(target, 0600);
  if (!to) return import_error(to);
  std::uint64_t copied = 0;
  for (;;) {
    auto n = read_chunk(from.fd, buffer.data(), buffer.size());
    if (!n) return import_error(n);
    if (*n == 0) break;
    copied += *n;
    if (copied > kImportFileLimit) return import_refused(kImportOverLimit);
    if (auto ok = fsutil::write_whole(*to, std::string_view(buffer.data(), *n), target); !ok) return import_error(ok);
  }
  if (auto ok = fsutil::sync_file(*to, target); !ok) return import_error(ok);
  return copied;
}

// A new pack: copied into a fresh staging folder and renamed to `destination`.
std::expected<void, AppError> install_new(const std::filesystem::path& source,
                                          const std::filesystem::path& destination,
                                          const std::set<std::string>& files) {
  // Staged in the data root's scratch area (the same file system as the templates, so the pack
  // moves in by a rename): a crash leaves the copy to the next start's sweep.
  auto staging = fsutil::make_scratch_dir("pack-import");
  if (!staging) return import_error(staging);
  const std::filesystem::path dir = staging->path() / "pack";
  auto made = fsutil::create_dir_new(dir);
  if (!made) return import_error(made);
  if (!*made) return std::unexpected(AppError::from_errno(EEXIST));

  const std::uint64_t limit = pack_total_limit_for_testing.value_or(kPackTotalLimit);
  std::uint64_t total = 0;
  std::string buffer(kImportChunk, '\0');
  std::set<std::string> folders;
  for (const std::string& relative : files) {
    auto file = pack_file(source, relative, kImportFileLimit);
    if (!file) return import_error(file);
    total += file->size;
    if (total > limit) return import_refused("Template pack exceeds 1 GiB.");
    const std::filesystem::path rel(relative);
    const std::filesystem::path parent = rel.parent_path();
    if (!parent.empty() && folders.insert(parent.generic_string()).second) {
      if (auto ok = fsutil::create_dirs_beneath(dir, parent); !ok) return import_error(ok);
    }
    auto copied = copy_opened(*file, dir / rel, buffer);
    if (!copied) return import_error(copied);
    // A file that changed size since it was measured counts as copied.
    total = total - file->size + *copied;
    if (total > limit) return import_refused("Template pack exceeds 1 GiB.");
  }
  // The folders' entries reach the disk before the pack takes its name.
  for (const std::string& folder : folders) {
    if (auto ok = fsutil::sync_directory(dir / folder); !ok) return import_error(ok);
  }
  if (auto ok = fsutil::sync_directory(dir); !ok) return import_error(ok);
  if (auto ok = fsutil::rename_durable(dir, destination); !ok) return import_error(ok);
  return {};
}

std::expected<std::string, AppError> manifest_file_bytes(const std::filesystem::path& dir) {
  auto file = pack_file(dir, "manifest.json", kManifestLimit);
  if (!file) return import_error(file);
  return read_pack_file(*file, kManifestLimit);
}

// What a metadata refresh may not change: the manifest as a value without its verification
// record and its pages' text blocks.
std::expected<nlohmann::json, AppError> manifest_identity(std::string_view bytes) {
  auto manifest = read_manifest(bytes);
  if (!manifest) return std::unexpected(manifest.error().to_app_error());
  nlohmann::json value = manifest_value(*manifest);
  value.erase("verification");
  for (nlohmann::json& page : value["pages"]) {
    if (page.is_object()) page.erase("text_blocks");
  }
  return value;
}

// Whether the two opened files hold the same bytes, read side by side in chunks.
std::expected<bool, AppError> files_equal(PackFile& a, PackFile& b, std::string& buf_a, std::string& buf_b) {
  if (a.size != b.size) return false;
  std::uint64_t seen = 0;
  for (;;) {
    auto na = read_chunk(a.fd, buf_a.data(), buf_a.size());
    if (!na) return import_error(na);
    auto nb = read_chunk(b.fd, buf_b.data(), buf_b.size());
    if (!nb) return import_error(nb);
    if (*na != *nb || std::memcmp(buf_a.data(), buf_b.data(), *na) != 0) return false;
    if (*na == 0) return true;
    seen += *na;
    if (seen > kImportFileLimit) return import_refused(kImportOverLimit);
  }
}

// A refresh: the installed manifest replaced when only metadata changed.
std::expected<void, AppError> refresh_manifest(const std::filesystem::path& source, const std::filesystem::path& destination,
                                      const std::set<std::string>& files) {
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0) return std::unexpected(AppError::from_errno(errno));
  if (S_ISLNK(st.st_mode)) return import_refused("Linked packs are not allowed.");

  auto incoming = manifest_file_bytes(source);
  if (!incoming) return import_error(incoming);
  auto installed = manifest_file_bytes(destination);
  if (!installed) return import_error(installed);
  if (*incoming == *installed) return import_refused("This pack is already imported. Existing packs are preserved.");

  auto new_identity = manifest_identity(*incoming);
  if (!new_identity) return import_error(new_identity);
  auto old_identity = manifest_identity(*installed);
  if (!old_identity) return import_error(old_identity);
  if (!json::json_equal(*new_identity, *old_identity)) {
    return import_refused("Metadata refresh cannot change existing page, slot or font identities.");
  }

  std::string buf_a(kImportChunk, '\0'), buf_b(kImportChunk, '\0');
  for (const std::string& relative : files) {
    if (relative == "manifest.json") continue;
    auto from = pack_file(source, relative, kImportFileLimit);
    if (!from) return import_error(from);
    auto to = pack_file(destination, relative, kImportFileLimit);
    if (!to) return import_error(to);
    auto same = files_equal(*from, *to, buf_a, buf_b);
    if (!same) return import_error(same);
    if (!*same) return import_refused("Existing source artwork differs. Import revisions under a new pack ID.");
  }
  return fsutil::write_atomic(destination / "manifest.json", *incoming);
}

}  // namespace

std::expected<Manifest, AppError> import_pack(std::string_view source_text) {
  // The canonical source: a folder reached through a link is the folder itself.
  std::error_code ec;
  const std::filesystem::path source = std::filesystem::canonical(std::filesystem::path(source_text), ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));

  // Verification, writing nothing: the manifest, the fonts, then every page.
  auto manifest = load_at(source);
  if (!manifest) return import_error(manifest);
  auto working = project_fonts(source, *manifest, std::nullopt);
  if (!working) return import_error(working);
  for (const Page& page : manifest->pages) {
    auto text = page_svg_text(source, page.svg);
    if (!text) return import_error(text);
    if (auto ok = validate_page(*text, page, *manifest, *working->fonts); !ok) return import_error(ok);
  }
  working->fonts.reset();
  const std::set<std::string> files = pack_file_set(*manifest);
  if (auto hook = import_verified_hook.value_or(nullptr)) hook(source);

  // The destination: one that cannot be inspected is a new pack; anything there is a refresh.
  const std::filesystem::path templates = root();
  if (auto ok = fsutil::create_dir_all(templates); !ok) return import_error(ok);
  const std::filesystem::path destination = templates / manifest->pack_id;
  struct stat st {};
  const bool installed = ::stat(destination.c_str(), &st) == 0;
  auto done = installed ? refresh_manifest(source, destination, files) : install_new(source, destination, files);
  if (!done) return import_error(done);
  return std::move(*manifest);
}

}  // namespace zorv::carousel_templates
