#pragma once
// Handlers of the scheduled jobs screen: cron_create_cmd, cron_list_cmd, cron_get_cmd,
// cron_patch_cmd, cron_delete_cmd and cron_runs_cmd over the job operations of src/cron, and
// cron_run_now_cmd ({"status": "started", "fireId"}) over the scheduler's manual run, and
// cron_watch_add_cmd, cron_watch_list_cmd and cron_watch_remove_cmd (the count removed) over the
// watches; each answering compact JSON ({"job", "deduped"} for a create; lists in store order;
// fire records newest first). The "CronJobInput", "CronPatchInput" and "WatchAddInput" readers
// refuse an argument that does not read, naming the command and the key, before any operation
// runs. Call once at start-up, before the first command.

namespace zorv::app {

class Dispatcher;

void register_cron_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
