#pragma once
// Handlers of the key tests and the browser sign-ins: test_provider_key_cmd and test_api_key
// (test a provider key, then store it), the OAuth code capture (oauth_begin_cmd,
// oauth_capture_code_cmd), the Google token bundles and profile, and the OpenRouter connection
// (openrouter_connect_begin_cmd, openrouter_connect_finish_cmd). Keys reach no answer unmasked.
// Register before the first call. The sign-in listeners run on the runtime installed with
// install_sign_in_runtime; without one, those commands answer a Config error.

#include <chrono>
#include <optional>

namespace zorv::runtime {
class Runtime;
}

namespace zorv::app {

class Dispatcher;

void register_sign_in_commands(Dispatcher& dispatcher);

// Listener tasks on `rt`'s blocking pool, timed by its timers, closed at its shutdown; nullptr
// ends every listener and uninstalls (call it before the runtime goes when it is not the
// process's last).
void install_sign_in_runtime(runtime::Runtime* rt);

// Test hook: the whole-request time-out of the key test probe (none: the built-in 20 s).
void set_key_test_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

}  // namespace zorv::app
