/*
 * Works out which folder trees belong to the application and tests paths against them.
 * protected_roots() builds the list from the environment, and each root is compared both as
 * written and with its links resolved, so a path matches in either spelling. user_destination()
 * applies the same test to a folder the user chose, before anything is written there.
 */
#include "store/protected_trees.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "store/fsutil.hpp"

namespace zorv::fsutil {

namespace {

// Both forms of each root: as written, then canonical when it can be made so.
template <typename Test>
bool any_root(const fs::path& path, Test test) {
  // The first match ends the search, so canonical, which has to look at the disk, runs only for
  // roots whose written form did not match.
  for (const fs::path& root : protected_roots()) {
    if (test(path, root)) return true;
    std::error_code ec;
    const fs::path canonical = fs::canonical(root, ec);
    if (!ec && test(path, canonical)) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  // getpwuid_r puts the strings of `pw` into this buffer, so pw_dir is copied into a path before
  // returning. It also answers 0 for a user without an entry, which is why `found` is tested.
  std::array<char, 4096> buf;
  passwd pw;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// As the data root's own default finds it.
std::optional<fs::path> user_data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    // A relative value such as "data" is treated as if the variable were not set.
    if (fs::path p(xdg); p.is_absolute()) return p;
  }
  if (auto home = home_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

std::vector<fs::path> protected_roots() {
  // The data root is listed even when no home folder is found; it is then the only root.
  std::vector<fs::path> roots{data_root_location()};
  if (auto base = user_data_folder()) {
    for (std::string_view name : {std::string_view("ZORV"), std::string_view("com.zorv.app"),
                                  std::string_view("Quillmora"), kBundleIdentifier})
      roots.push_back(*base / name);
  }
  return roots;
}

bool in_protected_tree(const fs::path& path) {
  return any_root(path, [](const fs::path& p, const fs::path& root) { return is_within(p, root); });
}

std::vector<fs::path> protected_root_forms() {
  std::vector<fs::path> forms;
  for (const fs::path& root : protected_roots()) {
    forms.push_back(root);
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    // A root without links can appear twice, which costs a second comparison and changes no
    // answer.
    if (!ec) forms.push_back(std::move(canonical));
  }
  return forms;
}

bool in_protected_forms(const fs::path& path, const std::vector<fs::path>& forms) {
  for (const auto& root : forms) {
    if (is_within(path, root)) return true;
  }
  return false;
}

bool leads_protected_tree(const fs::path& path) {
  return any_root(path, [](const fs::path& p, const fs::path& root) {
    // The arguments are the other way round than in in_protected_tree: the root must lie within
    // the path. For a root "/home/u/.local/share/ZORV", "/home/u/.local" answers true and the root
    // itself false.
    return is_within(root, p) && !same_path(root, p);
  });
}

std::expected<fs::path, AppError> user_destination(const fs::path& dest) {
  std::error_code ec;
  if (!fs::is_directory(dest, ec)) return std::unexpected(AppError::client(400, "That folder doesn't exist anymore."));
  const std::vector<fs::path> forms = protected_root_forms();
  // A relative name counts from the working folder, as the writes that follow take it.
  const fs::path absolute = fs::absolute(dest, ec);
  // This call sets `ec` anew, so the test below speaks of canonical alone.
  const fs::path real = fs::canonical(dest, ec);
  // Normalising folds "..", so "/x/../data" is compared as "/data"; the resolved form catches a
  // folder that reaches a protected tree through a link.
  if (in_protected_forms(absolute.lexically_normal(), forms) || (!ec && in_protected_forms(real, forms))) {
    return std::unexpected(AppError::client(
        400, "\"" + dest.string() + "\" is inside Zorv's own app data \u2014 choose a folder outside it."));
  }
  return dest;
}

}  // namespace zorv::fsutil
