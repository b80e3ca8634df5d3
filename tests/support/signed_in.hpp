#pragma once
// A data root signed in to sync, for every test that needs a sync configuration: the settings'
// server address (a loopback address nothing answers on unless the test starts a fake there)
// through the settings store, and the stored session secret with its token, user id and an
// expiry taken from the process clock (a test's fake clock when it installed one first).

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_root.hpp"

namespace zorv::test {

struct SyncSignIn {
  std::string token = "sync-test-token";
  std::string user_id = "u-sync";
  std::string server_url = "http://127.0.0.1:9";
  std::chrono::milliseconds valid_for = std::chrono::hours(1);
};

// The session secret's text for `s`, its expiry counted from the process clock now.
std::string sync_session_text(const SyncSignIn& s = {});
// Stores the server address in the settings (a settings file the test wrote with a few keys is
// completed with the defaults first) and the session secret, and lets the current user come
// from the settings. Fails the test when either cannot be written.
void sign_in_for_sync(const SyncSignIn& s = {});
// Removes the session secret; the address stays (signed out, not unconfigured).
void sign_out_of_sync();

// Fixture: a fresh data root, signed in with the defaults.
class SignedInTest : public TempRootTest {
 protected:
  SignedInTest() { sign_in_for_sync(); }
};

}  // namespace zorv::test
