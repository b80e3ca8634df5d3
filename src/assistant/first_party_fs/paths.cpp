/*
 * Turns a path argument into a canonical path with the live mount that holds it, or into a
 * finished error. The argument's own text is checked first, then the deny list and the protected
 * trees on the path as written, and only then is the file system asked to resolve it. The resolved
 * path goes through containment, the deny list and the protected trees again, because a link with
 * a harmless name can lead to a refused place. One call reads the mounts once, so containment and
 * the error text work from the same list.
 */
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

std::string joined_paths(const std::vector<LiveMount>& live) {
  std::string out;
  for (const auto& m : live) {
    if (!out.empty()) out += ", ";
    out += m.mount.path;
  }
  return out;
}

}  // namespace

nlohmann::json tool_error(std::string_view code, std::string message) {
  return first_party_mcp::err_result(code, std::move(message));
}

// The first match wins, so with nested mounts the stored order decides which one is answered.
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
  // stat follows links, so a link whose target is gone takes the missing branches. With
  // `may_be_missing` the result then names the link itself inside its canonical folder, not the
  // target.
  if (::stat(expanded.c_str(), &st) == 0) {
    std::error_code ec;
    real = fs::canonical(expanded, ec);
    if (ec) return refuse("unreadable", fmt::format("cannot resolve \"{}\": {}", input, ec.message()));
  } else if (!may_be_missing) {
    return refuse("not_found", fmt::format("\"{}\" does not exist", input));
  } else {
    const auto name = fsutil::last_name(expanded);
    if (!name) return refuse("invalid_path", fmt::format("\"{}\" does not name a file", input));
    // The folder is what remains once the trailing "." elements and the name are dropped.
    fs::path folder;
    std::vector<fs::path> elements(expanded.begin(), expanded.end());
    while (!elements.empty() && (elements.back().empty() || elements.back() == ".")) elements.pop_back();
    // Relies on the name found above: there is still an element to pop. For "/m/notes/new.txt/"
    // the loop drops the empty last element, this drops "new.txt", and the folder becomes
    // "/m/notes".
    elements.pop_back();
    for (const auto& e : elements) folder /= e;
    std::error_code ec;
    const fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec) {
      return refuse("not_found", fmt::format("the folder of \"{}\" does not exist \u2014 fs_write "
                                             "creates files, not folders",
                                             input));
    }
    // The name cannot be made canonical while nothing exists there, so only the folder is resolved
    // and the name is joined on unchanged.
    real = canonical_folder / *name;
  }

  // Points into `live`, which therefore has to outlive it; the mount is copied into the result at
  // the end.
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
  // Asked again on the canonical path, since the first round saw only the spelling of the argument
  // and not where its links lead.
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
