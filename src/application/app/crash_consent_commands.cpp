/*
 * Connects the two crash consent commands to crash_privacy and supplies the release name and DSN
 * for crash reports.
 */
#include "app/crash_consent_commands.hpp"

#include <cstdlib>

#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "build_config/crash_dsn.hpp"
#include "crash_report/crash_privacy.hpp"

namespace zorv::app {

void register_crash_consent_commands(Dispatcher& d) {
  d.register_handler("revoke_native_crash_consent_cmd",
                     [](const Args&) { return crash_privacy::revoke(); });
  d.register_handler("allow_native_crash_consent_cmd", [](const Args& args) {
    return crash_privacy::allow(args.unsigned_int(0), args.text(1));
  });
}

const std::string& crash_report_release() {
  static const std::string release = "zorv@" + std::string(kVersion);
  return release;
}

std::string crash_report_dsn() {
#if defined(ZORV_FAIL_POINTS) && ZORV_FAIL_POINTS
  // Only the variable's presence is tested, so an empty value yields an empty DSN.
  if (const char* test_dsn = std::getenv("ZORV_TEST_CRASH_DSN")) return test_dsn;
#endif
  return std::string(build::kCrashDsn);
}

}  // namespace zorv::app
