/*
 * Stores images, media and raw files in a chat scope and answers each storing command with the
 * string the workspace layer returns. The handlers that take a path keep one order: refuse a NUL
 * byte, settle the name from the path text, open the source under the scope, then read from what
 * was opened instead of going back to the path. Images travel as whole byte strings, other kinds
 * as an open descriptor. Storing calls report failure as a value, which is turned into an
 * exception here so that a handler only has to return its answer.
 */
#include "app/intake_commands.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "media/attachments.hpp"
#include "registry/sidecars.hpp"
#include "workspace/commands.hpp"
#include "workspace/images.hpp"
#include "workspace/local_source.hpp"

namespace zorv::app {

namespace {

namespace fs = std::filesystem;

// Takes the result by value so that both the error and the string can be moved out of it.
std::string stored(std::expected<std::string, AppError> r) {
  if (!r) throw std::move(r.error());
  return std::move(*r);
}

// The last component of `path` as text (lossy UTF-8); none for an empty path, a root or a path
// ending in "." or "..".
std::optional<std::string> file_name_of(const std::string& path) {
  // Works on the text alone: "/a/b.png" gives "b.png", while "/a/b/" gives an empty name and so
  // none.
  const fs::path name = fs::path(path).filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return text::from_utf8_lossy(name.native());
}

std::string file_name_or_config(const std::string& path) {
  auto name = file_name_of(path);
  if (!name) throw AppError::config("Not a file: " + text::from_utf8_lossy(path));
  return *name;
}

// The image intake of an admitted regular file's bytes (at most the import limit).
std::string import_image(const std::string& scope_id, const std::string& path,
                         const std::string& name) {
  // The source must stay alive until the bytes are read, because the read goes through it and not
  // through the path.
  const workspace::OpenedSource source = workspace::open_local_file(fs::path(path), scope_id);
  const std::string bytes = workspace::read_local_source(source);
  return stored(workspace::save_image(scope_id, name, bytes));
}

// The path argument of a command, refused before its name or any file is looked at when it
// holds a NUL byte.
const std::string& path_arg(const Args& args, std::size_t index) {
  const std::string& path = args.text(index);
  workspace::refuse_nul(path);
  return path;
}

nlohmann::ordered_json answer(std::string path) { return nlohmann::ordered_json(std::move(path)); }

}  // namespace

void register_intake_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("save_image", [](const Args& args) {
    // Held in a local because the view passed to save_image only borrows these bytes.
    const std::vector<std::uint8_t> data = args.bytes(2);
    return answer(stored(workspace::save_image(
        args.text(0), args.text(1),
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))));
  });

  dispatcher.register_handler("import_image_path", [](const Args& args) {
    const std::string& path = path_arg(args, 1);
    const std::string name = file_name_or_config(path);
    return answer(import_image(args.text(0), path, name));
  });

  dispatcher.register_handler("save_image_from_path_cmd", [](const Args& args) {
    const std::string& scope_id = args.text(0);
    const std::string& path = path_arg(args, 1);
    const std::string name = file_name_or_config(path);
    // The name alone picks the route, before the file is opened: a raw file name is stored from
    // its descriptor, any other is read whole and saved as an image.
    if (!registry::is_raw_filename(name)) return answer(import_image(scope_id, path, name));
    const workspace::OpenedSource source = workspace::open_local_file(fs::path(path), scope_id);
    return answer(stored(workspace::save_raw_from_fd(scope_id, source.fd.get(), name)));
  });

  dispatcher.register_handler("save_media_from_path_cmd", [](const Args& args) {
    const std::string& scope_id = args.text(0);
    const std::string& path = path_arg(args, 1);
    const auto name = file_name_of(path);
    // Uses file_name_of directly because this command answers a path without a name with a client
    // error 400, where the image commands give a config error.
    if (!name) throw AppError::client(400, "Not a file path");
    const workspace::OpenedSource source = workspace::open_local_file(fs::path(path), scope_id);
    return answer(stored(workspace::save_media_file_from_fd(scope_id, source.fd.get(), *name)));
  });

  dispatcher.register_handler("attach_file_from_path_cmd", [](const Args& args) {
    const std::string& scope_id = args.text(0);
    const std::string& path = path_arg(args, 1);
    // The name and extension are settled before any file is touched.
    const attachments::AttachmentName named = attachments::attachment_name(path);
    const workspace::OpenedSource source = workspace::open_local_source(fs::path(path), scope_id);
    // The check gets the same descriptor that is stored from below, so the file checked and the
    // file stored are one, even if the path is replaced meanwhile.
    const std::uint8_t code = attachments::check_attachment_file(named, source.fd.get());
    if (code == attachments::kind_code(attachments::AttachmentKind::Image)) {
      const std::string bytes = workspace::read_local_source(source);
      return answer(stored(workspace::save_image(scope_id, named.name, bytes)));
    }
    return answer(
        stored(workspace::save_media_file_from_fd(scope_id, source.fd.get(), named.name)));
  });

  dispatcher.register_handler("read_image_data_url", [](const Args& args) {
    return workspace::read_image_base64_cmd(args.text(0));
  });
}

}  // namespace zorv::app
