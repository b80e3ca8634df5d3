#pragma once
// The account-archive tests' shared scene: a previous account's data root (stores, documents
// with backups, a legacy project folder, settings, secrets, owner, a media cache), the changes
// the account commands make between begin and commit, and whole-tree snapshots to compare the
// roots before and after.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "store/account_archive.hpp"
#include "store/fsutil_test_util.hpp"
#include "support/crash_harness.hpp"

namespace zorv::test {

// Relative path -> "dir", "link -> target" or "file <content>"; links are never followed.
// Top-level names in `skip` are left out.
using Tree = std::map<std::string, std::string>;

inline Tree tree_of(const fs::path& dir, const std::vector<std::string>& skip = {}) {
  Tree out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(dir);
    if (it.depth() == 0 &&
        std::find(skip.begin(), skip.end(), rel.string()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel.string()] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel.string()] = "dir";
    } else {
      out[rel.string()] = "file " + slurp(it->path());
    }
  }
  return out;
}

// The entries of `tree` under the top-level names `keep`.
inline Tree subtree(const Tree& tree, const std::vector<std::string>& keep) {
  Tree out;
  for (const auto& [path, what] : tree) {
    const std::string top = fs::path(path).begin()->string();
    if (std::find(keep.begin(), keep.end(), top) != keep.end()) out[path] = what;
  }
  return out;
}

inline void write_secret(const fs::path& p, std::string_view bytes) {
  spit(p, bytes);
  ::chmod(p.c_str(), 0600);
}

// The pending archive folders (with a marker) under root/".archive".
inline std::vector<std::string> pending_archives(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& n : names_in(root / ".archive"))
    if (fs::exists(root / ".archive" / n / ".pending-account-transition")) out.push_back(n);
  return out;
}

// The data-root entries an archive moves in the scene, in the order it moves them.
inline const std::vector<std::string>& scene_moved() {
  static const std::vector<std::string> moved = {
      "activity",      "feedback.jsonl",        "model-calls.jsonl.bak.20240101T000000000",
      "notifications.json", "p1",              "projects",
      "registry.json", "registry.json.bak.20240101T000000000"};
  return moved;
}

// A previous account's data root. `cache` is the cache root (the data root itself or another).
inline void seed_scene(const fs::path& data, const fs::path& cache) {
  spit(data / "registry.json",
       R"({"projects":[{"id":"p1"},{"id":"../outside"},{"id":"a/b"},{"id":".secrets"},)"
       R"({"id":"settings.json"},{"id":"trash"},{"id":7},{"name":"no id"},{"id":"gone"}]})");
  spit(data / "registry.json.bak.20240101T000000000", R"({"projects":[]})");
  spit(data / "p1" / "project.json", R"({"id":"p1"})");
  spit(data / "projects" / "q" / "project.json", R"({"id":"q"})");
  spit(data / "activity" / "org-1" / "log.jsonl", "{\"a\":1}\n");
  spit(data / "feedback.jsonl", "{\"f\":1}\n");
  spit(data / "notifications.json", "[]");
  spit(data / "model-calls.jsonl.bak.20240101T000000000", "{}\n");
  spit(data / "keep.txt", "not an account store");
  spit(data / "trash" / "t.txt", "trash stays");
  write_secret(data / "settings.json", R"({"user_id":"old-user","theme":"dark"})");
  write_secret(data / ".secrets" / "openrouter", "old-key");
  write_secret(data / ".secrets" / "ns" / "workspace", "old-workspace-secret");
  ::chmod((data / ".secrets").c_str(), 0700);
  ::chmod((data / ".secrets" / "ns").c_str(), 0700);
  write_secret(data / ".account-owner", "old-user");
  spit(cache / "media-cache" / "k" / "img.png", "png bytes");
}

// What the account commands do between begin and commit: clear the account's settings, purge
// its secrets, store the new session, write the new owner. Throws on failure.
inline void change_account(const fs::path& data) {
  ok_or_throw(fsutil::write_atomic(data / "settings.json", R"({"theme":"dark"})"));
  ok_or_throw(fsutil::remove_file_durable(data / ".secrets" / "openrouter"));
  ok_or_throw(fsutil::write_atomic(data / ".secrets" / "session", "new-session"));
  ok_or_throw(fsutil::write_atomic(data / ".account-owner", "new-user"));
}

}  // namespace zorv::test
