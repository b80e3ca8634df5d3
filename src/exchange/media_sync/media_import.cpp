/*
 * Brings one medium of the media service into a project's image folder, and also holds the naming
 * rules for downloaded bytes. An import snapshots the project under locks, looks for an earlier
 * copy, downloads with no lock held, then takes the locks again to save. Because the project can
 * change during the download, the save compares it with the snapshot and repeats the search for an
 * earlier copy. One account generation, fixed at the start, is passed to each account write and to
 * the queued upload. Errors that callees hand back as values are rethrown here as AppError.
 */
#include "media_sync/media_import.hpp"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "media_sync/queuing.hpp"
#include "media_sync/services.hpp"
#include "net/http.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_regular.hpp"
#include "workspace/images.hpp"
#include "workspace/paths.hpp"

namespace zorv::media_import {

namespace {

// The ranges are spelled out, so the answer does not change with the C locale.
bool name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// One '-' for every character that is no name character, however many bytes it takes.
std::string sanitise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(name_char(c) ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    // The bytes 0x80 to 0xBF that follow belong to the same character and are skipped, so "é" (C3
    // A9) gives one '-' and not two.
    out.push_back('-');
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  // Stripping both ends removes leading dots: "../a b.png" first becomes "..-a-b.png" and then
  // "a-b.png". Text made up of '-' and '.' alone gives an empty string, which download_file_name
  // takes as no name.
  const auto first = out.find_first_not_of("-.");
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of("-.");
  return out.substr(first, last - first + 1);
}

// The search starts at index 1, so a leading dot does not count as an extension. A later dot does,
// whatever follows it: "v1.2" counts as having an extension and gets no ".png" appended.
bool has_extension(std::string_view name) {
  return name.size() > 1 && name.find('.', 1) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> content_type_extension(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole value.
  const std::string value =
      text::to_ascii_lowercase(text::trim(content_type.substr(0, content_type.find(';'))));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTable = {{
      {"image/jpeg", "jpg"},
      {"image/jpg", "jpg"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"image/avif", "avif"},
  }};
  for (const auto& [type, ext] : kTable) {
    if (value == type) return std::string(ext);
  }
  return std::nullopt;
}

// An empty value passes; content_type_extension then finds no match for it.
bool usable_content_type(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string download_file_name(std::string_view url, std::optional<std::string_view> hint,
                               std::optional<std::string_view> content_type) {
  const std::optional<std::string> ext =
      content_type ? content_type_extension(*content_type) : std::nullopt;
  // The query and fragment go first, because they may contain a '/' of their own:
  // "a/b.png?next=/c" must give "b.png", not "c". A URL ending in '/' leaves an empty segment and
  // falls through to the generated name.
  std::string_view cut = url.substr(0, url.find_first_of("?#"));
  if (const auto slash = cut.rfind('/'); slash != std::string_view::npos) cut = cut.substr(slash + 1);
  std::string name = sanitise(cut);
  if (hint) {
    // A hint that sanitises to nothing, such as "...", leaves the name taken from the URL in
    // place.
    if (std::string from_hint = sanitise(*hint); !from_hint.empty()) name = std::move(from_hint);
  }
  if (name.empty()) name = "download-" + ids::uuid_v4().substr(0, 8);
  // This comes after the fallback, so a generated "download-" name gets its extension too. An
  // existing extension is kept even when the content type disagrees with it.
  if (ext && !has_extension(name)) name += "." + *ext;
  return name;
}

}  // namespace zorv::media_import


namespace zorv::media_import {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIntegrity = "struct MediaImportIntegrity";

AppError changed_in_flight() {
  return AppError::client(409, "The project changed while the media import was in flight.");
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    // The cast matters: passing a negative char to std::isxdigit is undefined behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The whole earlier file (size already checked against the integrity), read without following
// a link.
std::string read_whole(const fs::path& path) {
  auto bytes = fsutil::read_regular_file(path, static_cast<std::size_t>(kImportMaxBytes));
  if (!bytes) throw AppError::io(IoKind::Other, "cannot read " + workspace::path_text(path));
  return std::move(*bytes);
}

// The account write for `generation`, or its error.
account_boundary::AccountWrite open_write(std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  return std::move(*write);
}

fs::path media_folder(std::string_view project_id) {
  auto dir = workspace::chat_images_dir(project_id);
  if (!dir) throw std::move(dir.error());
  return *dir;
}

}  // namespace

std::optional<MediaImportIntegrity> read_media_import_integrity(const nlohmann::json& value,
                                                                std::string* error) {
  // All refusals leave through here; with a null `error` the text is dropped and the caller sees
  // just the empty result.
  auto fail = [&](std::string text) -> std::optional<MediaImportIntegrity> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  const nlohmann::json* size = nullptr;
  const nlohmann::json* digest = nullptr;
  if (value.is_object()) {
    auto s = value.find("size");
    auto d = value.find("sha256");
    if (s == value.end()) return fail("missing field `size` of struct MediaImportIntegrity");
    if (d == value.end()) return fail("missing field `sha256` of struct MediaImportIntegrity");
    size = &*s;
    digest = &*d;
  } else if (value.is_array()) {
    if (value.size() != 2) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct MediaImportIntegrity with 2 elements");
    }
    size = &value[0];
    digest = &value[1];
  } else {
    return fail(json::msg::invalid_type(json::msg::found(value), kIntegrity));
  }
  // A negative integer has the right type but a wrong value, so it is told apart before the type
  // test: -5 reports an invalid value, while 1.5 or "5" reports an invalid type below.
  if (size->is_number_integer() && !size->is_number_unsigned() && size->get<std::int64_t>() < 0)
    return fail(json::msg::invalid_value(json::msg::found(*size), "u64") + " for `size` of " +
                std::string(kIntegrity));
  // Both kinds are accepted because a JSON value built in code can hold a non-negative number as a
  // signed integer.
  if (!size->is_number_unsigned() && !size->is_number_integer())
    return fail(json::msg::invalid_type(json::msg::found(*size), "u64") + " for `size` of " +
                std::string(kIntegrity));
  if (!digest->is_string())
    return fail(json::msg::invalid_type(json::msg::found(*digest), "a string") + " for `sha256` of " +
                std::string(kIntegrity));
  return MediaImportIntegrity{size->get<std::uint64_t>(), digest->get<std::string>()};
}

std::mutex& media_import_lock() {
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe.
  static std::mutex mu;
  return mu;
}

void require_media_import_project(const types::Project& snapshot) {
  const types::Project now = registry::require_active_org(registry::get_project(snapshot.id));
  // created_at tells a project that was deleted and made again under the same id from the one in
  // the snapshot; org_id catches a move to another organisation.
  if (now.created_at != snapshot.created_at || now.org_id != snapshot.org_id) {
    throw changed_in_flight();
  }
}

std::optional<std::string> existing_imported_media_asset(
    std::string_view project_id, std::string_view media_id,
    const std::optional<MediaImportIntegrity>& integrity) {
  const fs::path folder = media_folder(project_id);
  std::error_code ec;
  // A folder that is missing or cannot be examined means there is no earlier import. One that
  // exists but cannot be opened throws instead.
  if (!fs::exists(folder, ec) || ec) return std::nullopt;
  fs::directory_iterator it(folder, ec);
  if (ec) throw AppError::from_error_code(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    const fs::path entry = it->path();
    // stem() drops just the last extension: "m1.jpg" matches the media id "m1", but "m1.tar.gz"
    // has the stem "m1.tar" and does not.
    const std::string stem = entry.filename().stem().native();
    if (!text::is_valid_utf8(stem) || stem != media_id) continue;
    // With an integrity, a matching name with wrong content throws instead of being passed over,
    // so a changed file is reported and not covered up by a new download.
    if (integrity) {
      struct stat st {};
      // lstat does not follow links, so a symbolic link fails the regular-file test even when its
      // target would match. Comparing the size first avoids reading a file that cannot match.
      if (::lstat(entry.c_str(), &st) != 0) throw AppError::from_errno(errno);
      if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != integrity->size) {
        throw AppError::client(409, "The cached recovered file has changed.");
      }
      verify_media_import_bytes(read_whole(entry), integrity);
    }
    // Without an integrity, a directory that happens to have this stem is passed over and the
    // search goes on.
    if (fs::is_regular_file(entry, ec)) return workspace::path_text(entry);
  }
  return std::nullopt;
}

std::optional<std::string> existing_imported_media_for_account(
    const types::Project& snapshot, std::string_view media_id, std::uint64_t generation,
    const std::optional<MediaImportIntegrity>& integrity) {
  // The order of these three declarations is the lock order, and leaving the scope releases them
  // in reverse. The project check must come after them, or the project could change between the
  // check and the search.
  const std::lock_guard import_lock(media_import_lock());
  const account_boundary::AccountWrite write = open_write(generation);
  const registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  require_media_import_project(snapshot);
  return existing_imported_media_asset(snapshot.id, media_id, integrity);
}

void verify_media_import_bytes(std::string_view bytes,
                               const std::optional<MediaImportIntegrity>& integrity) {
  if (!integrity) return;
  // The expectation itself is checked before hashing, so a malformed one answers 400 and stays
  // distinct from the 409 for bytes that differ.
  if (integrity->size < 1 || integrity->size > kImportMaxBytes || !is_hex64(integrity->sha256)) {
    throw AppError::client(400, "Invalid recovered file integrity.");
  }
  hash::Sha256 sha;
  sha.update(bytes);
  // The expected digest may use either case, so it is lower-cased before the comparison.
  if (bytes.size() != integrity->size ||
      sha.finish_hex() != text::to_ascii_lowercase(integrity->sha256)) {
    throw AppError::client(409, "The recovered file does not match its verified bytes.");
  }
}

std::string imported_media_file_name(std::string_view media_id, std::string_view url,
                                     std::optional<std::string_view> hint,
                                     std::optional<std::string_view> content_type) {
  const std::string name = download_file_name(url, hint, content_type);
  if (name.size() > 1) {
    // The name from download_file_name supplies nothing but its last extension, case kept: for the
    // media id "m1" the hint "photo.old.JPG" gives "m1.JPG", and no hint with the type image/png
    // gives "m1.png".
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot >= 1) {
      const std::string ext = name.substr(dot + 1);
      if (text::is_valid_utf8(ext)) return std::string(media_id) + "." + ext;
    }
  }
  return std::string(media_id);
}

std::string save_imported_media_for_account(const types::Project& snapshot,
                                            std::string_view media_id, std::string_view file_name,
                                            std::string_view bytes, std::uint64_t generation,
                                            const std::optional<MediaImportIntegrity>& integrity) {
  // Declared outside the block so that the path survives the release of the locks at its end.
  std::string stored;
  {
    const std::lock_guard import_lock(media_import_lock());
    const account_boundary::AccountWrite write = open_write(generation);
    const registry::RegistryOwnership ownership = registry::lock_registry_ownership();
    // No lock was held during the download, so the project is compared with the snapshot again
    // before anything is written.
    require_media_import_project(snapshot);
    verify_media_import_bytes(bytes, integrity);
    // Another import of the same id may have finished during the download. Its file wins: these
    // bytes are dropped, and this call queues no upload.
    if (auto earlier = existing_imported_media_asset(snapshot.id, media_id, integrity)) {
      return *earlier;
    }
    if (auto ok = fsutil::safe_segment(file_name); !ok) throw std::move(ok.error());
    if (integrity) {
      const auto dot = file_name.rfind('.');
      const std::string_view ext =
          dot == std::string_view::npos || dot == 0 ? std::string_view() : file_name.substr(dot + 1);
      // With an integrity, name and bytes must both say JPEG. The extension test is
      // case-sensitive: bytes starting FF D8 FF pass as "m1.jpg" but not as "m1.png" or "m1.JPG".
      // Data with "ftyp" at offset 4, the mark of an ISO media container, is refused.
      const bool jpeg = (ext == "jpg" || ext == "jpeg") && bytes.starts_with("\xff\xd8\xff") &&
                        !(bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp");
      if (!jpeg) throw AppError::client(409, "The recovered file is not a supported original JPEG.");
    }
    fs::path folder = media_folder(snapshot.id);
    if (file_name.starts_with("planner-")) folder /= "planner";
    auto saved = workspace::save_image_in(folder, file_name, bytes);
    if (!saved) throw std::move(saved.error());
    stored = std::move(*saved);
  }
  // Queued after the block has released its locks. The generation, organisation and creation time
  // come from the values this import began with and are not read again, so the upload stays tied
  // to that project.
  if (snapshot.org_id) {
    media_sync::spawn_upload_for_scope_incarnation(snapshot.id, fs::path(stored), generation,
                                                   *snapshot.org_id, snapshot.created_at);
  }
  return stored;
}

std::string import_media_asset(const MediaImportRequest& request) {
  // Read once and reused below; reading it again later could pair a project of one account with
  // the session of another.
  const std::uint64_t generation =
      request.expected_account_generation.value_or(account_boundary::generation());
  types::Project snapshot;
  {
    // This block must end before the search below, which takes media_import_lock first; calling it
    // with these two still held would reverse the lock order.
    const account_boundary::AccountWrite write = open_write(generation);
    const registry::RegistryOwnership ownership = registry::lock_registry_ownership();
    snapshot = registry::require_active_org(registry::get_project(request.workspace_id));
    // An empty created_at is refused because later checks rely on it to recognise the same
    // project.
    if (snapshot.created_at.empty() ||
        (request.expected_project_created_at &&
         *request.expected_project_created_at != snapshot.created_at)) {
      throw AppError::client(409, "The project changed before this media import could start.");
    }
  }
  // The id becomes part of both a file name and the request URL, so it is checked before either is
  // built.
  if (auto ok = fsutil::safe_segment(request.media_id); !ok) throw std::move(ok.error());
  // An earlier import is answered before the configuration is looked at, so it works without team
  // sync or a network.
  if (auto earlier = existing_imported_media_for_account(snapshot, request.media_id, generation,
                                                         request.expected_integrity)) {
    return *earlier;
  }
  const std::optional<media_sync::SyncConfig> config = media_sync::services().config();
  if (!config) {
    throw AppError::config(
        "Not connected — importing a generated image needs team sync set up in Settings.");
  }
  // The configuration is fetched separately from the generation. A mismatch stops here, before the
  // token of a different account is sent.
  if (config->account_generation != generation) {
    throw AppError::config("account changed before the media download could start");
  }
  http::ClientOptions options;
  options.total_timeout = kImportTimeout;
  // The session token must not follow a redirect to another origin.
  options.cross_origin_redirects = false;
  const http::Client client(options);
  std::string base = config->base_url;
  while (base.ends_with('/')) base.pop_back();
  http::Request get;
  get.url = base + "/media/" + request.media_id;
  get.headers.push_back({"Authorization", "Bearer " + config->token});
  // Copied because `get` is moved into send, while the URL is needed later to name the file.
  const std::string url = get.url;
  auto response = client.send(std::move(get));
  if (!response) throw AppError::network("media download: " + response.error().text);
  const int status = response->status();
  if (status < 200 || status > 299) {
    throw AppError::client(static_cast<std::uint16_t>(status),
                           "Server refused the download (HTTP " + std::to_string(status) + ").");
  }
  std::optional<std::string> content_type;
  // An unusable Content-Type is treated as absent: the download goes on, and the name just loses
  // that source for its extension.
  if (auto value = response->header("Content-Type"); value && usable_content_type(*value)) {
    content_type = std::string(*value);
  }
  auto body = response->read_all(static_cast<std::size_t>(kImportMaxBytes));
  if (!body) {
    // Passing the size cap is told apart from a transport failure, since trying again would not
    // help.
    if (body.error().kind == http::HttpErrorKind::TooLarge) {
      throw AppError::config("Generated file is too large to import");
    }
    throw AppError::network("media body: " + body.error().text);
  }
  if (body->empty()) throw AppError::network("Generated file downloaded empty");
  const std::optional<std::string_view> hint =
      request.file_name ? std::optional<std::string_view>(*request.file_name) : std::nullopt;
  const std::string name = imported_media_file_name(request.media_id, url, hint, content_type);
  // The answer may be the path of an earlier import rather than of these bytes.
  return save_imported_media_for_account(snapshot, request.media_id, name, *body, generation,
                                         request.expected_integrity);
}

}  // namespace zorv::media_import
