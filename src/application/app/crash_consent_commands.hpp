#pragma once
// The two crash-report consent commands: revoke_native_crash_consent_cmd (a new consent lease,
// consent withdrawn) and allow_native_crash_consent_cmd (grants consent for the expected account
// generation with the lease the front end holds; answers whether it now holds).
// Threads: register before the first call; handlers run on the dispatcher's threads.

namespace zorv::app {

class Dispatcher;

void register_crash_consent_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
