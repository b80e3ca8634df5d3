#include "app/entry.hpp"
#include "app/services.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/invoke.hpp"
#include "app/startup.hpp"
#include "core/heap.hpp"
#include "core/log.hpp"
#include "exec_sandbox/worker.hpp"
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

}  // namespace

int main_entry(int argc, char** argv) {
  // Before the first large block is freed, so that no heap keeps freed memory for good.
  heap::keep_large_blocks_mapped();
  // The sandbox worker runs nothing of the application: no logger, no services, no single-
  // instance hand-over.
  if (argc > 1 && std::string_view(argv[1]) == exec_sandbox::kWorkerFlag) {
    return exec_sandbox::worker_stdio();
  }
  // A start begins the crypto library's set-up (about a millisecond) before its own first steps;
  // run takes its outcome after the recoveries.
  const bool invoking = argc > 1 && std::string_view(argv[1]) == "invoke";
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
