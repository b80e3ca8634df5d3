#include "first_party_fs/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "first_party_fs/mounts.hpp"
#include "store/fsutil.hpp"
#include "tools/results.hpp"

namespace zorv::first_party_fs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeniedTag = "denied";

// The name components of a path: the root, empty elements, "." and ".." are not names.
bool is_name(const fs::path& element) {
  const std::string& s = element.native();
  return !s.empty() && s != "." && s != ".." && s != "/";
}

// The last component when it is a name ("." elements skipped; ".." or the root is none).
std::optional<std::string> last_name(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& element : path) {
    const std::string& s = element.native();
    if (s.empty() || s == ".") continue;
    last = is_name(element) ? std::optional<std::string>(s) : std::nullopt;
  }
  return last;
}

std::string joined_paths(const std::vector<LiveMount>& live) {
  std::string out;
  for (const auto& m : live) {
    if (!out.empty()) out += ", ";
    out += m.mount.path;
  }
  return out;
}

// Both forms of each root: as written, then canonical when it can be made so.
template <typename Test>
bool any_root(const fs::path& path, Test test) {
  for (const fs::path& root : protected_roots()) {
    if (test(path, root)) return true;
    std::error_code ec;
    const fs::path canonical = fs::canonical(root, ec);
    if (!ec && test(path, canonical)) return true;
  }
  return false;
}

}  // namespace

nlohmann::json tool_error(std::string_view code, std::string message) {
  return first_party_mcp::err_result(code, std::move(message));
}

// As the data root's own default finds it.
std::optional<fs::path> user_data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    if (fs::path p(xdg); p.is_absolute()) return p;
  }
  if (auto home = home_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

std::vector<fs::path> protected_roots() {
  std::vector<fs::path> roots{fsutil::data_root()};
  if (auto base = user_data_folder()) {
    for (std::string_view name : {std::string_view("ZORV"), std::string_view("com.zorv.app"),
                                  std::string_view("Quillmora"), fsutil::kBundleIdentifier})
      roots.push_back(*base / name);
  }
  return roots;
}

bool in_protected_tree(const fs::path& path) {
  return any_root(path, [](const fs::path& p, const fs::path& root) { return fsutil::is_within(p, root); });
}

std::vector<fs::path> protected_root_forms() {
  std::vector<fs::path> forms;
  for (const fs::path& root : protected_roots()) {
    forms.push_back(root);
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    if (!ec) forms.push_back(std::move(canonical));
  }
  return forms;
}

bool in_protected_forms(const fs::path& path, const std::vector<fs::path>& forms) {
  for (const auto& root : forms) {
    if (fsutil::is_within(path, root)) return true;
  }
  return false;
}

bool leads_protected_tree(const fs::path& path) {
  return any_root(path, [](const fs::path& p, const fs::path& root) {
    return fsutil::is_within(root, p) && !fsutil::same_path(root, p);
  });
}

std::optional<workspace::FsMount> mount_containing(const fs::path& path) {
  for (auto& live : live_mounts()) {
    if (fsutil::is_within(path, live.canonical)) return std::move(live.mount);
  }
  return std::nullopt;
}

std::expected<Resolved, nlohmann::json> resolve(std::string_view argument, bool may_be_missing) {
  auto refuse = [](std::string_view code, std::string message) {
    return std::unexpected(tool_error(code, std::move(message)));
  };
  const std::vector<LiveMount> live = live_mounts();
  if (live.empty()) {
    return refuse("no_mounts",
                  "No folders are granted to this workspace yet. The user grants them in "
                  "Settings \u2192 Local files.");
  }
  // Before any use: the system calls would end the path at the NUL and look up another one.
  if (argument.find('\0') != std::string_view::npos) return refuse("invalid_path", std::string(kNulPathText));
  const std::string input(text::trim(argument));
  if (input.empty()) return refuse("path_required", "a \"path\" argument is required");
  const fs::path expanded = expand_tilde(input);
  if (!expanded.is_absolute()) {
    return refuse("absolute_path_required",
                  fmt::format("\"{}\" is relative \u2014 pass an absolute path inside a granted folder",
                              input));
  }
  if (auto reason = deny_reason(expanded)) {
    return refuse(kDeniedTag, workspace::deny_listed_text(input, *reason));
  }
  if (in_protected_tree(expanded)) {
    return refuse(kDeniedTag,
                  "that path is inside Zorv's own app data, which is never exposed to tools");
  }

  fs::path real;
  struct stat st {};
  if (::stat(expanded.c_str(), &st) == 0) {
    std::error_code ec;
    real = fs::canonical(expanded, ec);
    if (ec) return refuse("unreadable", fmt::format("cannot resolve \"{}\": {}", input, ec.message()));
  } else if (!may_be_missing) {
    return refuse("not_found", fmt::format("\"{}\" does not exist", input));
  } else {
    const auto name = last_name(expanded);
    if (!name) return refuse("invalid_path", fmt::format("\"{}\" does not name a file", input));
    // The folder is what remains once the trailing "." elements and the name are dropped.
    fs::path folder;
    std::vector<fs::path> elements(expanded.begin(), expanded.end());
    while (!elements.empty() && (elements.back().empty() || elements.back() == ".")) elements.pop_back();
    elements.pop_back();
    for (const auto& e : elements) folder /= e;
    std::error_code ec;
    const fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec) {
      return refuse("not_found", fmt::format("the folder of \"{}\" does not exist \u2014 fs_write "
                                             "creates files, not folders",
                                             input));
    }
    real = canonical_folder / *name;
  }

  const LiveMount* holder = nullptr;
  for (const auto& m : live) {
    if (fsutil::is_within(real, m.canonical)) {
      holder = &m;
      break;
    }
  }
  if (holder == nullptr) {
    return refuse("outside_mounts", fmt::format("\"{}\" is not inside any granted folder (granted: {})",
                                                input, joined_paths(live)));
  }
  if (auto reason = deny_reason(real)) {
    return refuse(kDeniedTag, workspace::resolves_deny_listed_text(input, *reason));
  }
  if (in_protected_tree(real)) {
    return refuse(kDeniedTag,
                  "that path resolves into Zorv's own app data, which is never exposed to tools");
  }
  return Resolved{std::move(real), holder->mount};
}

}  // namespace zorv::first_party_fs
