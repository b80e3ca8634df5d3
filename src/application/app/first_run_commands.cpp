/*
 * Turns the outcomes of the updater and the installer cleanup into command answers: an operation's
 * error is thrown as the command's failure, and its value becomes the answer. The update check
 * also has a second kind of failure, carried inside a successful result, which is logged and still
 * answered.
 */
#include "app/first_run_commands.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "app_update/app_update.hpp"
#include "first_run/first_run.hpp"

namespace zorv::app {

void register_first_run_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("check_app_update_cmd", [](const Args&) -> Answer {
    auto result = app_update::check(kVersion);
    if (!result) throw std::move(result.error());
    // The front end only sees "checked": false; the log keeps why, as for a failed install.
    if (result->error) {
      // A log that cannot be written is only warned about, so the check still gets its answer.
      if (auto logged = app_update::append_update_error_log(*result->error); !logged)
        spdlog::warn("cannot write the update error log: {}", logged.error().message());
    }
    return record_text_answer(*result);
  });
  dispatcher.register_handler("append_update_error_log_cmd", [](const Args& args) -> Answer {
    if (auto written = app_update::append_update_error_log(args.text(0)); !written) throw std::move(written.error());
    // A default-constructed JSON value is null.
    return nlohmann::ordered_json();
  });
  dispatcher.register_handler("list_leftover_installers_cmd",
                              [](const Args&) { return record_text_answer(first_run::list_leftover_installers()); });
  dispatcher.register_handler("trash_leftover_installers_cmd", [](const Args&) -> Answer {
    auto moved = first_run::trash_leftover_installers();
    if (!moved) throw std::move(moved.error());
    return *moved;
  });
}

}  // namespace zorv::app
