#pragma once
// The bench data root signed in to sync: a server address nothing answers on and a session that
// outlives the run. Call once per program, before timing.

#include <chrono>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"

#include "account/account_transitions.hpp"
#include "account/secret_store.hpp"
#include "core/clock.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::bench {

// True when sync is configured afterwards.
inline bool sign_in_bench_root() {
  (void)bench_root();
  auto saved = workspace::update_settings([](types::Settings& s) {
    s.sync_server_url = "http://127.0.0.1:9";
    s.zorv_server_url = "http://127.0.0.1:9";
    s.user_id = "u-bench";
    s.user_name = "Bench";
  });
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      zorv::clock().now_utc().time_since_epoch());
  const nlohmann::json session = {{"token", "bench-token"},
                                  {"user_id", "u-bench"},
                                  {"expires_at", (now + std::chrono::hours(24)).count()}};
  auto stored = account::set_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace,
                                          account::kSessionAccount, session.dump());
  return saved && stored && sync::config().has_value();
}

}  // namespace zorv::bench
