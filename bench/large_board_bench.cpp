// A board of 200,000 items in the board store, each case beside its yardstick in the same run.
// The board comes in two forms: a hand-made compact board.json (about 95 bytes an item) and the
// same board as the store writes it (pretty-printed, after one save); each case puts its form in
// place before it runs, so the cases may run in any order. Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/large_board_bench \
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// The ratios:
//   LoadBoard/hand / ReadParseValue/hand                         (target <= 1.5)
//   LoadBoard/stored / ReadParseValue/stored                     (target <= 1.5)
//   UpdateBoardItem/stored / LoadPlusWrite                       (target <= 2)
//   LoadBoardThroughInstance/hand / LoadBoardCommand/hand        (target <= 1.5)
// and the counter x_file of LoadBoard and UpdateBoardItem: the rise of the peak resident size
// during one call against the size of board.json (target <= 4).
// The project belongs to a workspace ("o1", as the default workspace of every installation that
// has started once), and this process saves through the sync services as the instance does, so
// that each edit also writes the project's document intent (signed out: it waits).
//   EditThroughInstance/hand / LoadPlusWrite                    (target <= 2)
// sends update_board_item_cmd to the running instance; its counters are the instance's
// resident size after the edits ("instance_MB") against the size of board.json ("x_file",
// target <= 4). ZORV_BENCH_BOARD_ITEMS sets the number of items (default 200,000; the goal
// holds at 2,000,000 too).
//   InvokeProcess/through_instance / InvokeProcess/in_process   (target <= 1.5)
// The last two pairs are `load_board_cmd` as a user runs it. LoadBoardThroughInstance sends it
// to a running instance (the zorv program beside this one, started once on the same data root)
// and reads the answer back as `zorv invoke` reads it, against the same command's work in this
// process (the load and the compact text of the answer). InvokeProcess runs the whole
// `zorv invoke load_board_cmd` program, its answer printed to /dev/null: handed to the running
// instance, against the same program on a copy of the data root where no instance runs (so it
// starts, recovers and runs the command itself).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/invoke.hpp"
#include "bench_project.hpp"
#include "board/board.hpp"
#include "board/board_edits.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "peak_memory.hpp"
#include "registry/neighbours.hpp"
#include "store/document_intents.hpp"
#include "store/fsutil.hpp"
#include "sync/doc_intent.hpp"
#include "sync/services.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

int board_items() {
  const char* text = std::getenv("ZORV_BENCH_BOARD_ITEMS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 200000;
}
const int kItems = board_items();
constexpr const char* kProject = "p-large";

// Half photos (their files absent, as on a board written by hand), half short notes, every
// item in a group; written compactly, as a person's script would.
std::string hand_made_board() {
  std::string out = R"({"version":3,"updated_at":"2026-05-01T12:00:00Z","groups":{"g0":"blue"},)"
                    R"("group_meta":{},"items":[)";
  out.reserve(static_cast<std::size_t>(kItems) * 100);
  char buf[256];
  for (int i = 0; i < kItems; ++i) {
    // Rows wrap after 800 (from 288,000 items on), inside the bounds of a position.
    const int x = (i % 400) * 220 - 44000, y = (i / 400 % 800) * 90 - 22000;
    int n = 0;
    if (i % 2 == 0) {
      n = std::snprintf(buf, sizeof buf,
                        R"(%s{"id":"it%06d","kind":"photo","src":"ph%06d.jpg","x":%d,"y":%d,)"
                        R"("w":200,"h":80,"z":%d,"group_id":"g0"})",
                        i ? "," : "", i, i, x, y, i);
    } else {
      n = std::snprintf(buf, sizeof buf,
                        R"(%s{"id":"it%06d","kind":"note","src":null,"text":"note %d",)"
                        R"("x":%d,"y":%d,"w":200,"h":80,"z":%d})",
                        i ? "," : "", i, i, x, y, i);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "]}";
  return out;
}

// The two forms of the board: as written by hand, and as the store writes it after one save.
struct Texts {
  fs::path file;
  std::string hand, stored;
  Texts() {
    file = board::board_path(bench::make_bench_project(kProject, "Large board"));
    registry::set_neighbours(sync::registry_services());
    hand = hand_made_board();
    put(hand);
    board::Board b = board::load_board(kProject);
    board::save_board(kProject, b);
    stored = *fsutil::read_file_bytes(file);
  }
  // Each case starts from its own form of the board and no backups.
  void put(const std::string& text) const {
    for (const fs::path& backup : fsutil::newest_backups(file)) fs::remove(backup);
    if (!fsutil::write_atomic(file, text)) std::abort();
  }
};

const Texts& texts() {
  static const Texts t;
  return t;
}

const std::string& text_of(const std::string& which) {
  return which == "hand" ? texts().hand : texts().stored;
}

double mb(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The yardstick of a load: the file's bytes and one parse of them by the strict reader into a
// generic value.
void ReadParseValue(benchmark::State& state, const std::string& which) {
  const std::string& text = text_of(which);
  texts().put(text);
  for (auto _ : state) {
    auto bytes = fsutil::read_file_bytes(texts().file);
    if (!bytes) state.SkipWithError("read failed");
    auto value = json::parse_value(*bytes);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.counters["file_MB"] = mb(text.size());
}
BENCHMARK_CAPTURE(ReadParseValue, hand, std::string("hand"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadParseValue, stored, std::string("stored"))->Unit(benchmark::kMillisecond);

void LoadBoard(benchmark::State& state, const std::string& which) {
  const std::string& text = text_of(which);
  texts().put(text);
  // The peak of one call before the timed ones, so that measuring it costs them nothing.
  double peak = 0;
  {
    bench::PeakMemory mem;
    board::Board b = board::load_board(kProject);
    peak = mem.rise_mb();
  }
  for (auto _ : state) {
    board::Board b = board::load_board(kProject);
    if (b.items.size() != static_cast<std::size_t>(kItems)) state.SkipWithError("wrong item count");
    benchmark::DoNotOptimize(b);
  }
  state.counters["file_MB"] = mb(text.size());
  state.counters["peak_MB"] = peak;
  state.counters["x_file"] = peak / mb(text.size());
}
BENCHMARK_CAPTURE(LoadBoard, hand, std::string("hand"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadBoard, stored, std::string("stored"))->Unit(benchmark::kMillisecond);

// One item moved through the store's edit path. On the stored board the edits follow one
// another; the hand-made board is put back before each, so each is the first edit of it (which
// writes the pretty form, three times the hand-made text).
void UpdateBoardItem(benchmark::State& state, const std::string& which) {
  const std::string& text = text_of(which);
  texts().put(text);
  board::BoardItem item = board::peek_board(kProject).items[kItems / 2];
  const auto move = [&] { item.x = item.x + 1 > 40000 ? -40000.0f : item.x + 1; };
  double peak = 0;
  {
    move();
    bench::PeakMemory mem;
    board::update_board_item(kProject, item);
    peak = mem.rise_mb();
  }
  for (auto _ : state) {
    if (which == "hand") {
      state.PauseTiming();
      texts().put(text);
      state.ResumeTiming();
    }
    move();
    board::update_board_item(kProject, item);
  }
  state.counters["file_MB"] = mb(text.size());
  state.counters["peak_MB"] = peak;
  state.counters["x_file"] = peak / mb(text.size());
}
BENCHMARK_CAPTURE(UpdateBoardItem, hand, std::string("hand"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UpdateBoardItem, stored, std::string("stored"))->Unit(benchmark::kMillisecond);

// The save as it was first written (sync_doc_intent::persist_general: the document parsed into
// a tree for the intent and the outbox line), for comparison in the same run.
class GeneralIntents final : public document_intents::DocumentIntents {
 public:
  void persist(std::string_view project_id, std::string_view kind, const fs::path&,
               std::string_view bytes) override {
    sync_doc_intent::persist_general(project_id, kind, bytes);
  }
  bool reconcile_locked(std::string_view project_id, std::string_view kind) override {
    return sync_doc_intent::reconcile_locked(project_id, kind) > 0;
  }
};

void UpdateBoardItemGeneral(benchmark::State& state) {
  texts().put(texts().stored);
  const auto previous = document_intents::install(std::make_shared<GeneralIntents>());
  board::BoardItem item = board::peek_board(kProject).items[kItems / 2];
  for (auto _ : state) {
    item.x = item.x + 1 > 40000 ? -40000.0f : item.x + 1;
    board::update_board_item(kProject, item);
  }
  (void)document_intents::install(previous);
}
BENCHMARK(UpdateBoardItemGeneral)->Unit(benchmark::kMillisecond);

// The yardstick of an edit: one load of the stored board and one write of it, pretty-printed
// as the store writes it, through write_atomic.
void LoadPlusWrite(benchmark::State& state) {
  texts().put(texts().stored);
  const fs::path yard = texts().file.parent_path() / "yardstick.json";
  for (auto _ : state) {
    board::Board b = board::load_board(kProject);
    if (!fsutil::write_atomic(yard, json::to_pretty(b))) state.SkipWithError("write failed");
  }
}
BENCHMARK(LoadPlusWrite)->Unit(benchmark::kMillisecond);

// The command's work in process: the board loaded and its answer written as compact text, as
// the handler of load_board_cmd does.
void LoadBoardCommand(benchmark::State& state, const std::string& which) {
  texts().put(text_of(which));
  for (auto _ : state) {
    std::string answer = json::to_compact(board::load_board(kProject));
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK_CAPTURE(LoadBoardCommand, hand, std::string("hand"))->Unit(benchmark::kMillisecond);

// The zorv program beside this one with `args`, its output thrown away, on the data root
// `root`; -1 when it cannot start.
pid_t spawn_zorv(const std::vector<std::string>& args, const fs::path& root) {
  const std::string bin = (fs::read_symlink("/proc/self/exe").parent_path() / "zorv").string();
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text{"ZORV_DATA_ROOT=" + root.string()};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("ZORV_DATA_ROOT=")) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The zorv program beside this one, running on the bench data root until the program ends.
class Instance {
 public:
  Instance() {
    pid_ = spawn_zorv({}, bench::bench_root());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < end) {
      try {
        ready_ = app::invoke(bench::bench_root(), "request_notification_permission_cmd", "{}",
                             false)
                     .status == app::InvokeResult::Status::Answered;
      } catch (const AppError&) {
      }
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Instance() {
    if (pid_ <= 0) return;
    try {
      (void)app::invoke(bench::bench_root(), "plugin:process|exit", "{}", false);
    } catch (const AppError&) {
      ::kill(pid_, SIGTERM);
    }
    (void)exit_status(pid_);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

const Instance& instance() {
  texts();  // the project and its board exist before the instance starts
  static const Instance running;
  return running;
}

void LoadBoardThroughInstance(benchmark::State& state, const std::string& which) {
  if (!instance().ready()) {
    state.SkipWithError("the zorv program beside this one did not start");
    return;
  }
  const std::string& text = text_of(which);
  texts().put(text);
  const std::string args = std::string(R"({"projectId":")") + kProject + R"("})";
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    app::InvokeResult r = app::invoke(bench::bench_root(), "load_board_cmd", args, false);
    if (r.status != app::InvokeResult::Status::Answered) {
      state.SkipWithError(("not answered: " + r.json.substr(0, 200)).c_str());
      break;
    }
    answer_bytes = r.json.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["answer_MB"] = mb(answer_bytes);
}
BENCHMARK_CAPTURE(LoadBoardThroughInstance, hand, std::string("hand"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A value of /proc/<pid>/status in MB ("VmRSS"); -1 when it cannot be read.
double status_mb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

// One item moved by update_board_item_cmd sent to the running instance, which saves through its
// sync services (the project's intent waits, signed out). The board is put back before each
// edit, as UpdateBoardItem/hand does; the instance's resident size is read after the last.
void EditThroughInstance(benchmark::State& state, const std::string& which) {
  if (!instance().ready()) {
    state.SkipWithError("the zorv program beside this one did not start");
    return;
  }
  const std::string& text = text_of(which);
  texts().put(text);
  board::BoardItem item = board::peek_board(kProject).items[kItems / 2];
  for (auto _ : state) {
    state.PauseTiming();
    texts().put(text);
    item.x = item.x + 1 > 40000 ? -40000.0f : item.x + 1;
    const std::string args = std::string(R"({"projectId":")") + kProject + R"(","item":)" +
                             json::to_compact(item) + "}";
    state.ResumeTiming();
    app::InvokeResult r = app::invoke(bench::bench_root(), "update_board_item_cmd", args, false);
    if (r.status != app::InvokeResult::Status::Answered) {
      state.SkipWithError(("not answered: " + r.json.substr(0, 200)).c_str());
      break;
    }
  }
  const double rss = status_mb(instance().pid(), "VmRSS");
  state.counters["file_MB"] = mb(text.size());
  state.counters["instance_MB"] = rss;
  state.counters["x_file"] = rss / mb(text.size());
  state.counters["intent_MB"] =
      mb(fs::exists(texts().file.parent_path() / ".sync-intent-board.json")
             ? fs::file_size(texts().file.parent_path() / ".sync-intent-board.json")
             : 0);
}
BENCHMARK_CAPTURE(EditThroughInstance, stored, std::string("stored"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(EditThroughInstance, hand, std::string("hand"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A copy of the bench data root (registry, settings, the project) where no instance runs; its
// board is put in place by each case. Removed at exit.
struct AloneRoot {
  fs::path path;
  AloneRoot() : path(bench::bench_root().string() + "-alone") {
    texts();
    fs::remove_all(path);
    fs::create_directories(path / "projects");
    for (const char* file : {"registry.json", "settings.json"})
      fs::copy_file(bench::bench_root() / file, path / file);
    fs::copy(bench::bench_root() / "projects" / kProject, path / "projects" / kProject,
             fs::copy_options::recursive);
  }
  ~AloneRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& alone_root() {
  static const AloneRoot root;
  return root.path;
}

// The whole `zorv invoke load_board_cmd` program, once unmeasured (a first start on a root
// writes what later starts find in place).
void InvokeProcess(benchmark::State& state, bool through_instance) {
  if (through_instance && !instance().ready()) {
    state.SkipWithError("the zorv program beside this one did not start");
    return;
  }
  const fs::path& root = through_instance ? bench::bench_root() : alone_root();
  const fs::path board_file = root / "projects" / kProject / "board.json";
  for (const fs::path& backup : fsutil::newest_backups(board_file)) fs::remove(backup);
  if (!fsutil::write_atomic(board_file, texts().hand)) std::abort();
  const std::vector<std::string> args = {"invoke", "load_board_cmd",
                                         std::string(R"({"projectId":")") + kProject + R"("})"};
  if (exit_status(spawn_zorv(args, root)) != 0) {
    state.SkipWithError("zorv invoke load_board_cmd failed");
    return;
  }
  for (auto _ : state) {
    if (exit_status(spawn_zorv(args, root)) != 0) {
      state.SkipWithError("zorv invoke load_board_cmd failed");
      break;
    }
  }
}
BENCHMARK_CAPTURE(InvokeProcess, through_instance, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(InvokeProcess, in_process, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
