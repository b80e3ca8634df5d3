#pragma once
// The two crash-report consent commands: revoke_native_crash_consent_cmd (a new consent lease,
// consent withdrawn) and allow_native_crash_consent_cmd (grants consent for the expected account
// generation with the lease the front end holds; answers whether it now holds). Also what the
// start-up set-up hands the crash-report client: the DSN built in and the release name.
// Threads: register before the first call; handlers run on the dispatcher's threads. The two
// functions may be called from any thread.

#include <string>

namespace zorv::app {

class Dispatcher;

void register_crash_consent_commands(Dispatcher& dispatcher);

// "zorv@" and the application version, formed once per process.
const std::string& crash_report_release();

// The DSN built in (ZORV_CRASH_DSN, empty by default). The test build takes the environment
// variable ZORV_TEST_CRASH_DSN instead when it is set, so that a loopback endpoint can stand in.
std::string crash_report_dsn();

}  // namespace zorv::app
