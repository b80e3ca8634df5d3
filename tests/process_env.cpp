// Settings of the test binary's own environment, made before any test runs and inherited by
// every process a test starts (the application, its helpers).
#include <cstdlib>

namespace {

// The file store leaves out its flushes to stable storage (see store/failpoint.hpp); a run with
// ZORV_TEST_SKIP_FLUSH=0 in its environment keeps them.
const bool flush_setting = [] {
  ::setenv("ZORV_TEST_SKIP_FLUSH", "1", /*overwrite=*/0);
  return true;
}();

}  // namespace
