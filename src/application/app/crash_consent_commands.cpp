#include "app/crash_consent_commands.hpp"

#include "app/dispatcher.hpp"
#include "crash_report/crash_privacy.hpp"

namespace zorv::app {

void register_crash_consent_commands(Dispatcher& d) {
  d.register_handler("revoke_native_crash_consent_cmd",
                     [](const Args&) { return crash_privacy::revoke(); });
  d.register_handler("allow_native_crash_consent_cmd", [](const Args& args) {
    return crash_privacy::allow(args.unsigned_int(0), args.text(1));
  });
}

}  // namespace zorv::app
