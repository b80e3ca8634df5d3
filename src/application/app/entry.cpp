#include "app/entry.hpp"
#include "app/services.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/config.hpp"
#include "app/invoke.hpp"
#include "app/startup.hpp"
#include "core/heap.hpp"
#include "core/log.hpp"
#include "exec_sandbox/worker.hpp"
#include "local_shell/network_keeper.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Starts this program again in place of this process, with the same arguments.
int restart_process(char** argv) {
  ::execv("/proc/self/exe", argv);
  std::fprintf(stderr, "zorv: restarting failed: %s\n", std::strerror(errno));
  return 1;
}

std::string usage_text() {
  return "usage: zorv                 start the application on its data root (in the foreground)\n"
         "       zorv invoke ...      call a command of the running instance (zorv invoke --help)\n"
         "       zorv --version       print the version\n"
         "       zorv --help          print this text\n"
         "\n"
         "The data root is ZORV_DATA_ROOT when set, else the application's folder under the\n"
         "user's data folder. A second start on the default data root hands its arguments over\n"
         "to the instance already running there; with ZORV_DATA_ROOT set, a second start on a\n"
         "data root in use is refused.\n";
}

// The application's own options, answered before anything touches the data root; nullopt when
// the arguments start the application.
std::optional<int> answer_options(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view first(argv[1]);
  if (first == "--help" || first == "-h") {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("zorv %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    // One dash or two: the application takes no option but the two above, and a word it does
    // not know must not start it on the data root.
    if (word.starts_with('-')) {
      std::fprintf(stderr, "zorv: unknown option %.*s\n\n%s", static_cast<int>(word.size()),
                   word.data(), usage_text().c_str());
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace

int main_entry(int argc, char** argv) {
  // Before the first large block is freed, so that no heap keeps freed memory for good.
  heap::keep_large_blocks_mapped();
  // The sandbox worker runs nothing of the application: no logger, no services, no single-
  // instance hand-over.
  if (argc > 1 && std::string_view(argv[1]) == exec_sandbox::kWorkerFlag) {
    return exec_sandbox::worker_stdio();
  }
  // Nor does the keeper of a local command that reaches the network.
  if (argc > 1 && std::string_view(argv[1]) == local_shell::kNetworkKeeperFlag) {
    return local_shell::network_keeper_main(argc - 2, argv + 2);
  }
  // A start begins the crypto library's set-up (about a millisecond) before its own first steps;
  // run takes its outcome after the recoveries.
  const bool invoking = argc > 1 && std::string_view(argv[1]) == "invoke";
  if (!invoking) {
    if (auto status = answer_options(argc, argv)) return *status;
  }
  std::shared_ptr<CryptoSetUp> crypto = invoking ? nullptr : begin_crypto_set_up();
  log::init_logging();
  // The areas reach the ones above them through slots that are filled here.
  install_services();
  std::vector<std::string> args(argv, argv + argc);
  if (invoking) {
    const std::vector<std::string> words(args.begin() + 2, args.end());
    InvokeRequest request;
    if (auto status = invoke_cli(fsutil::data_root(), words, request)) return *status;
    return run_invoke_in_process(request, RunOptions{});
  }
  RunOptions options;
  options.crypto = std::move(crypto);
  options.argv = std::move(args);
  options.cwd = current_dir();
  const RunResult result = run(std::move(options));
  if (result.restart && result.status == 0) return restart_process(argv);
  return result.status;
}

}  // namespace zorv::app
