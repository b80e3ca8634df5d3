/*
 * Asks a ComfyUI server for its checkpoints, sends it a reference image and sums up its state. The
 * three calls share no state and differ in how they fail: list_checkpoints() and
 * upload_input_image() turn a failed request into an AppError, while status() folds failures into
 * the message and fields it returns. status() builds on list_checkpoints() once the server has
 * answered. An upload reads the whole file into memory and checks it before the request is built.
 */
#include "comfy/local_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "comfy/internal/http_answer.hpp"
#include "comfy/server.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "json/json.hpp"

namespace zorv::comfy {

namespace {

// Goes by the extension alone, without looking at the contents; other extensions, or none, are
// sent as PNG.
std::string content_type_for(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return "image/png";
}

// Reads the reference from one descriptor opened without following a link, so the file checked
// is the file sent.
std::string read_reference(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both kinds of file are then turned away by the
  // S_ISREG check.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) throw AppError::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode))
    throw AppError::io(IoKind::InvalidInput, "reference image is not a regular file");
  // The type check comes first because st_size is meaningful as a length only for a regular file.
  // A file of exactly the cap passes.
  if (static_cast<std::size_t>(st.st_size) > kMaxReferenceBytes)
    throw AppError::io(IoKind::InvalidInput, "reference image is larger than 64 MiB");
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::from_errno(errno);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // The file can grow after fstat(), so the cap is checked again on what was really read. The
    // buffer passes the cap by at most one 64 KiB read before this throws.
    if (bytes.size() > kMaxReferenceBytes)
      throw AppError::io(IoKind::InvalidInput, "reference image is larger than 64 MiB");
  }
  return bytes;
}

}  // namespace

std::vector<std::string> list_checkpoints(std::string_view base, const CancelToken& cancel) {
  auto body = internal::get_json(std::string(base) + std::string(server::kCheckpointsPath),
                                 cancel);
  if (!body) throw AppError(app_error::Stream{std::move(body.error())});
  std::vector<std::string> names;
  // Tested with contains() before indexing, because indexing a mutable json by pointer can add
  // missing members or throw. Entries that are not strings are skipped.
  const auto ptr = nlohmann::json::json_pointer("/CheckpointLoaderSimple/input/required/ckpt_name/0");
  if (body->contains(ptr) && (*body)[ptr].is_array())
    for (const auto& v : (*body)[ptr])
      if (v.is_string()) names.push_back(v.get<std::string>());
  return names;
}

std::string upload_input_image(std::string_view base, const std::filesystem::path& path,
                               const CancelToken& cancel) {
  std::string bytes = read_reference(path);
  const std::string file_name =
      path.has_filename() ? text::from_utf8_lossy(path.filename().native()) : "reference.png";
  // The "overwrite" field tells ComfyUI to replace a stored file of the same name instead of
  // saving this one under a new name.
  http::Request req{.method = "POST",
                    .url = std::string(base) + std::string(server::kUploadImagePath),
                    .form = {{"image", std::move(bytes), file_name, content_type_for(path)},
                             {"overwrite", "true", std::nullopt, std::nullopt}}};
  auto body = internal::send_json(std::move(req), cancel);
  if (!body) throw AppError(app_error::Stream{"reference upload failed: " + body.error()});
  // The server's own values win where it gives them as strings. "a.png" with subfolder "x" becomes
  // "x/a.png"; an empty or absent subfolder leaves "a.png".
  std::string name = file_name;
  std::string subfolder;
  if (body->is_object()) {
    if (auto it = body->find("name"); it != body->end() && it->is_string()) name = *it;
    if (auto it = body->find("subfolder"); it != body->end() && it->is_string()) subfolder = *it;
  }
  return subfolder.empty() ? name : subfolder + "/" + name;
}

ComfyStatus status(std::string_view base, const CancelToken& cancel) {
  ComfyStatus out;
  // Starts as an error so that a cancelled request, whose exception is swallowed below, takes the
  // same path as a failed one.
  std::expected<http::FullResponse, std::string> stats = std::unexpected(std::string());
  try {
    stats = internal::fetch_capped(
        {.url = std::string(base) + std::string(server::kSystemStatsPath)}, cancel);
  } catch (const Cancelled&) {
  }
  if (!stats || stats->status < 200 || stats->status > 299) {
    out.message = "Can't reach ComfyUI at " + std::string(base) + ". Is it running?";
    return out;
  }
  out.reachable = true;
  // A 2xx answer is enough to count as reachable. A body that is not JSON, or has no version
  // string, only leaves the version unset.
  const auto parsed = zorv::json::parse_outside_or_discarded(stats->body);
  const auto ptr = nlohmann::json::json_pointer("/system/comfyui_version");
  if (!parsed.is_discarded() && parsed.contains(ptr) && parsed[ptr].is_string())
    out.version = parsed[ptr].get<std::string>();
  // A failed list leaves the server reachable and the checkpoints empty, which selects the first
  // message below.
  try {
    out.checkpoints = list_checkpoints(base, cancel);
  } catch (const AppError&) {
  } catch (const Cancelled&) {
  }
  out.message = out.checkpoints.empty()
                    ? "Connected, but no checkpoints found on the server."
                    : "Connected · " + std::to_string(out.checkpoints.size()) +
                          " checkpoint(s) available";
  return out;
}

}  // namespace zorv::comfy
