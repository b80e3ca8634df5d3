// The floor of startup_repairs_bench: the listings that the every-start repairs cannot do
// without, made by a program with nothing of ours. It lists the data root, its "projects",
// "clients" and "home" folders, and then every scope folder (each sub-folder of those three, and
// "home" itself) together with that scope's "chats" and ".partial" folders, with plain
// opendir/readdir; a folder that is not there costs its failed open, as it costs the repairs.
//
//   startup_repairs_floor DATA_ROOT
//
// Prints one line: "<cpu_ns> <wall_ns> <folders listed> <entries seen>", the processor time of
// the process (every thread) and the wall time of the listings alone.

#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

long long now_ns(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

struct Tally {
  long long folders = 0;
  long long entries = 0;
};

// The names of `dir`'s entries but "." and ".."; `subfolders` gets those the listing types as
// folders (when asked for).
void list(const std::string& dir, Tally& tally, std::vector<std::string>* subfolders) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  ++tally.folders;
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    ++tally.entries;
    if (subfolders && e->d_type == DT_DIR) subfolders->emplace_back(n);
  }
  ::closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: startup_repairs_floor DATA_ROOT\n");
    return 2;
  }
  const std::string root = argv[1];
  const long long cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
  const long long wall0 = now_ns(CLOCK_MONOTONIC);
  Tally tally;
  list(root, tally, nullptr);
  std::vector<std::string> scopes{root + "/home"};
  for (const char* holder : {"projects", "clients", "home"}) {
    const std::string dir = root + "/" + holder;
    std::vector<std::string> names;
    list(dir, tally, &names);
    for (const std::string& n : names) scopes.push_back(dir + "/" + n);
  }
  for (const std::string& scope : scopes) {
    list(scope, tally, nullptr);
    list(scope + "/chats", tally, nullptr);
    list(scope + "/.partial", tally, nullptr);
  }
  const long long wall = now_ns(CLOCK_MONOTONIC) - wall0;
  const long long cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  std::printf("%lld %lld %lld %lld\n", cpu, wall, tally.folders, tally.entries);
  return 0;
}
