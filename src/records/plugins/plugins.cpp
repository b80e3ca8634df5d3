/*
 * Lists the plug-ins in a folder and loads the skill texts of one of them. scan_plugins reads each
 * subfolder's plugin.json into a PluginManifest and copies it into a PluginInfo;
 * read_plugin_skills confines itself to the plug-in's canonical folder, reads each SKILL.md and
 * has parse_skill_markdown split it into name, description and body. Both go through
 * read_regular_file_head, which bounds how much of a file is held in memory. One bad plug-in or
 * skill is logged and skipped, so it does not hide the others.
 */
#include "plugins/plugins.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"

namespace zorv::plugins {

namespace {

// What plugin.json holds; the folder name and path come from the listing.
struct PluginManifest {
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> skills;
  std::vector<std::string> commands;
  std::vector<std::string> hooks;
  std::vector<types::McpServerConfig> mcp_servers;
};

// POSIX file names are plain bytes with no fixed encoding, so the name is decoded one code point
// at a time and written again as UTF-8. The result is for ids and messages; files are opened by
// the original path.
std::string plugin_lossy_text(const std::filesystem::path& p) {
  const std::string raw = p.string();
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) text::append_utf8(out, text::next_code_point(raw, pos));
  return out;
}

// The first kMaxReadBytes bytes of a file; `cut` when more followed.
struct FileHead {
  std::string bytes;
  bool cut = false;
};

// Regular files only. O_NONBLOCK so that opening a named pipe does not wait for a writer; it is
// refused once open. Failures are the system's text.
std::expected<FileHead, std::string> read_regular_file_head(const std::filesystem::path& path,
                                                            int extra_flags = 0) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags));
  if (!fd) return std::unexpected(os_error_text(errno));
  struct stat st {};
  // The check asks the open descriptor, not the path, so it describes the very file that is read
  // below, even if the name has been given to another file since.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  FileHead head;
  char chunk[65536];
  // Reading goes on until the limit is exceeded, not just met. A file of exactly kMaxReadBytes
  // gets one more read, which returns 0, and is not marked as cut; the buffer grows past the limit
  // by at most one chunk.
  while (head.bytes.size() <= kMaxReadBytes) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) break;
    head.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (head.bytes.size() > kMaxReadBytes) {
    head.cut = true;
    head.bytes.resize(kMaxReadBytes);
  }
  return head;
}

// Whole components: "/a/plugins" holds "/a/plugins" and "/a/plugins/x", not "/a/plugins-old".
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // When mismatch runs out of outer's components, all of them matched the start of inner. The
  // comparison looks at names only and resolves neither ".." nor links, so callers pass canonical
  // paths.
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first ==
         outer.end();
}

std::expected<std::filesystem::path, std::string> canonical_path(
    const std::filesystem::path& path) {
  std::error_code ec;
  // canonical needs the path to exist, so a missing file or folder comes back here as an error
  // text.
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return resolved;
}

// The text of one skill document, read only when the skill folder and its SKILL.md resolve
// inside the plug-in's canonical folder. A document over kMaxReadBytes is cut at a character
// boundary (`cut`).
std::expected<FileHead, std::string> read_skill_document(const std::filesystem::path& skill_dir,
                                                         const std::filesystem::path& plugin) {
  auto dir = canonical_path(skill_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!path_within(*dir, plugin)) return std::unexpected("leads outside the plugin folder");
  // The file is resolved separately, since SKILL.md may itself be a link that leaves a folder
  // already found to be inside.
  auto file = canonical_path(*dir / "SKILL.md");
  if (!file) return std::unexpected(std::move(file.error()));
  if (!path_within(*file, plugin)) return std::unexpected("leads outside the plugin folder");
  // The path is already resolved, so its last component is no link unless it was replaced in the
  // meantime; O_NOFOLLOW makes the open fail in that case.
  auto head = read_regular_file_head(*file, O_NOFOLLOW);
  if (!head) return head;
  // This must come before the UTF-8 test. If the limit falls after two bytes of a three-byte
  // character, those two bytes are dropped; left in place, they would make the whole document
  // count as invalid.
  if (head->cut) head->bytes.resize(text::cut_to_bytes(head->bytes, kMaxReadBytes).size());
  if (!text::is_valid_utf8(head->bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return head;
}

// The value of a front-matter line after its key: trimmed, then without the quotes around it.
std::string_view front_matter_value(std::string_view rest) {
  // Runs of either quote are removed from each end without pairing them, so "'x'" inside double
  // quotes also gives x. Spaces inside the quotes stay, because trimming comes first.
  std::string_view value = text::trim(rest);
  const auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && quote(value.back())) value.remove_suffix(1);
  return value;
}

}  // namespace

}  // namespace zorv::plugins

// The specialization has to stand before scan_plugins, whose from_text call uses it. name is the
// only field without KeyDefault.
template <> struct zorv::json::Describe<zorv::plugins::PluginManifest> {
  using T = zorv::plugins::PluginManifest;
  static constexpr std::string_view name = "PluginManifest";
  static constexpr auto fields = ::zorv::json::field_table(
      field("name", &T::name), field("version", &T::version, KeyDefault()),
      field("description", &T::description, KeyDefault()),
      field("skills", &T::skills, KeyDefault()),
      field("commands", &T::commands, KeyDefault()),
      field("hooks", &T::hooks, KeyDefault()),
      field("mcpServers", &T::mcp_servers, KeyDefault()));
};

namespace zorv::plugins {

std::filesystem::path plugins_folder() { return fsutil::data_root() / "plugins"; }

std::vector<PluginInfo> scan_plugins(const std::filesystem::path& plugins_dir) {
  std::vector<PluginInfo> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(plugins_dir, ec);
  // A plug-in folder that is missing or cannot be opened gives an empty list, not an error.
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A failure during the listing ends it but keeps the plug-ins found so far.
    if (ec) break;
    const std::filesystem::path entry = it->path();
    // Entry checks use their own error code, so an entry that cannot be examined is skipped
    // without ending the listing. A folder with no plugin.json is passed over without a warning.
    std::error_code sec;
    if (!std::filesystem::is_directory(entry, sec)) continue;
    const std::filesystem::path manifest_path = entry / "plugin.json";
    if (!std::filesystem::is_regular_file(manifest_path, sec)) continue;
    std::string error;
    std::optional<PluginManifest> manifest;
    auto head = read_regular_file_head(manifest_path);
    if (!head) {
      error = std::move(head.error());
    } else if (head->cut) {
      // A manifest that was cut is not parsed, because the start of a JSON object is not a whole
      // one.
      error = "the manifest is larger than " + std::to_string(kMaxReadBytes) + " bytes";
    } else if (auto read = json::from_text<PluginManifest>(head->bytes)) {
      manifest = std::move(*read);
    } else {
      error = read.error().message();
    }
    if (!manifest) {
      log::logger("zorv_lib::plugins")
          ->warn("skipping malformed plugin manifest {}: {}", manifest_path.string(), error);
      continue;
    }
    PluginInfo info;
    // The id comes from the folder, not from the manifest, so two plug-ins that give the same name
    // can still be told apart.
    info.id = plugin_lossy_text(entry.filename());
    info.name = std::move(manifest->name);
    info.version = std::move(manifest->version);
    info.description = std::move(manifest->description);
    info.skills = std::move(manifest->skills);
    info.commands = std::move(manifest->commands);
    info.hooks = std::move(manifest->hooks);
    info.mcp_servers = std::move(manifest->mcp_servers);
    info.path = plugin_lossy_text(entry);
    out.push_back(std::move(info));
  }
  // directory_iterator gives entries in no particular order; sorting by id makes the result
  // repeatable.
  std::stable_sort(out.begin(), out.end(),
                   [](const PluginInfo& a, const PluginInfo& b) { return a.id < b.id; });
  return out;
}

std::expected<std::vector<PluginSkillDoc>, std::string> read_plugin_skills(
    const std::filesystem::path& plugin_path, const std::filesystem::path& plugins_dir) {
  // Both paths are resolved before they are compared, so links and ".." cannot make an outside
  // folder look like an inside one. Failures up to this comparison are returned to the caller;
  // later ones only shorten the list.
  auto root = canonical_path(plugins_dir);
  if (!root) return std::unexpected(std::move(root.error()));
  auto plugin = canonical_path(plugin_path);
  if (!plugin) return std::unexpected(std::move(plugin.error()));
  if (!path_within(*plugin, *root))
    return std::unexpected("refusing to read skills outside the plugins dir: " +
                           plugin_lossy_text(*plugin));

  std::vector<PluginSkillDoc> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(*plugin / "skills", ec);
  // A plug-in without a skills folder simply has no skills.
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path skill_dir = it->path();
    std::error_code sec;
    if (!std::filesystem::is_directory(skill_dir, sec)) continue;
    const std::filesystem::path skill_file = skill_dir / "SKILL.md";
    auto document = read_skill_document(skill_dir, *plugin);
    if (!document) {
      log::logger("zorv_lib::plugins")
          ->warn("skipping unreadable skill file {}: {}", skill_file.string(), document.error());
      continue;
    }
    SkillMarkdown parts =
        parse_skill_markdown(document->bytes, plugin_lossy_text(skill_dir.filename()));
    PluginSkillDoc doc{std::move(parts.name), std::move(parts.description), {}};
    // A document cut while reading gets the note even when its body fits, since its end is missing
    // either way. kMaxPromptBytes bounds the body alone; the note is added on top.
    if (parts.body.size() <= kMaxPromptBytes && !document->cut) {
      doc.prompt = std::move(parts.body);
    } else {
      doc.prompt = std::string(text::cut_to_bytes(parts.body, kMaxPromptBytes)) +
                   "\n\n[Truncated \xE2\x80\x94 full text: " + plugin_lossy_text(skill_file) + "]";
    }
    out.push_back(std::move(doc));
  }
  // Skills that share a name are all kept, in the order in which the folder listing gave them.
  std::stable_sort(out.begin(), out.end(), [](const PluginSkillDoc& a, const PluginSkillDoc& b) {
    return a.name < b.name;
  });
  return out;
}

// Without a complete front-matter block, the name stays the folder's and the whole trimmed text is
// the body. For "---\nname: A\n---\nHello", rest starts after the first dashes, close is 8, front
// is "\nname: A", and the body from 8 + 4 on trims to "Hello".
SkillMarkdown parse_skill_markdown(std::string_view text, std::string_view folder_name) {
  const std::string_view trimmed = text::trim(text);
  SkillMarkdown out{std::string(folder_name), {}, std::string(trimmed)};
  if (!trimmed.starts_with("---")) return out;
  const std::string_view rest = trimmed.substr(3);
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return out;
  std::string_view front = rest.substr(0, close);
  while (true) {
    const std::size_t end = front.find('\n');
    std::string_view line = front.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Keys count only at the very start of a line, so indented ones are ignored. A repeated key
    // replaces the earlier value, but an empty value leaves what was there. The offsets 5 and 12
    // are the lengths of "name:" and "description:".
    if (line.starts_with("name:")) {
      if (auto value = front_matter_value(line.substr(5)); !value.empty()) out.name = value;
    } else if (line.starts_with("description:")) {
      if (auto value = front_matter_value(line.substr(12)); !value.empty())
        out.description = value;
    }
    // The test comes after the line is handled, because the last line has no newline and would
    // otherwise be lost.
    if (end == std::string_view::npos) break;
    front.remove_prefix(end + 1);
  }
  out.body = std::string(text::trim(rest.substr(close + 4)));
  return out;
}

}  // namespace zorv::plugins
