#pragma once
// This process's threads and open descriptors as /proc lists them, and what appeared between
// two listings. Other tests' threads may still end (an idle pool thread retires seconds after
// its last job) or descriptors close while a test runs, so a test that checks it leaves nothing
// behind compares what is new, never the counts.

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zorv::test {

// "<tid>" per thread of this process.
inline std::set<std::string> thread_entries() {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// "<fd> -> <what it names>" per open descriptor: a number closed and opened again for something
// else counts as new.
inline std::set<std::string> descriptor_entries() {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    out.insert(it->path().filename().string() + " -> " + (link_ec ? std::string("?") : target.string()));
  }
  return out;
}

// The entries of `now` that `before` did not hold.
inline std::vector<std::string> new_entries(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::vector<std::string> out;
  for (const auto& e : now)
    if (!before.contains(e)) out.push_back(e);
  return out;
}

}  // namespace zorv::test
