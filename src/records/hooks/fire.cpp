/*
 * Carries an event from a turn to the hooks that match it. fire_for opens the account write where
 * one is called for and builds the payload; fire_inner then calls the installed firer or, without
 * one, run_hooks, and logs what they throw. run_hooks copies the matching hooks out of the
 * registry, carries out the local actions in order, and gathers webhooks into one capped batch
 * that is dispatched last. Results are recorded through note_firing, while disabled hooks leave
 * only a debug line.
 */
#include "hooks/fire.hpp"

#include <exception>
#include <optional>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "hooks/hook_registry.hpp"
#include "hooks/webhooks.hpp"
#include "json/json.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

#include <spdlog/spdlog.h>

namespace zorv::hooks {

namespace {

std::mutex g_firer_mutex;
std::shared_ptr<const HookFirer> g_firer;

// Hands out a shared pointer, so a firing in progress keeps its firer alive even if set_hook_firer
// replaces it meanwhile.
std::shared_ptr<const HookFirer> current_firer() {
  std::lock_guard lock(g_firer_mutex);
  return g_firer;
}

using Json = nlohmann::json;

std::mutex g_count_persist_mutex;

auto hooks_log() { return log::logger("zorv_lib::hooks"); }

// The value when it is a non-negative integer, else 0; the first source key present decides.
Json first_count(const Json& p, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const auto it = p.find(k);
    if (it == p.end()) continue;
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) return *it;
    // A present but unusable value ends the search: with elided -1 and dropped 4 the answer is 0,
    // not 4. A floating-point 3.0 gives 0 as well.
    return 0;
  }
  return 0;
}

}  // namespace

Json compaction_notice(const Json& payload) {
  if (!payload.is_object()) return payload;
  // Works on a copy, so all other fields, older spellings included, stay beside the normalised
  // ones. A payload of dropped 12 and kept 5 gains kind "unknown", elided 12, keptHead 0, keptTail
  // 5 and summaryPresent false.
  Json p = payload;
  const auto kind = payload.find("kind");
  p["kind"] = kind != payload.end() ? *kind : Json("unknown");
  p["elided"] = first_count(payload, {"elided", "dropped", "collapsed"});
  p["keptHead"] = first_count(payload, {"keptHead", "kept_head"});
  p["keptTail"] = first_count(payload, {"keptTail", "kept_tail", "kept"});
  bool summary = false;
  for (const char* k : {"summaryPresent", "summary_present"}) {
    if (const auto it = payload.find(k); it != payload.end()) {
      summary = it->is_boolean() && it->get<bool>();
      // The first spelling present decides, even when its value is no boolean; the text "true"
      // counts as false.
      break;
    }
  }
  p["summaryPresent"] = summary;
  return p;
}

namespace {

// The same kind and value: integers and floating-point numbers never equal each other; objects
// by their key sets in any order.
bool json_equal(const Json& a, const Json& b) {
  // In nlohmann::json is_number_integer also holds for unsigned values, so this flag covers both
  // integer kinds.
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number() || a_int != b_int) return false;
    if (a_int) {
      if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      // The same number may be stored signed or unsigned, depending on how it was made, so a mixed
      // pair is compared by value. The sign is checked first because -1 cast to unsigned would
      // equal the largest 64-bit value.
      if (a.is_number_unsigned() || b.is_number_unsigned()) {
        const Json& u = a.is_number_unsigned() ? a : b;
        const Json& s = a.is_number_unsigned() ? b : a;
        return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
      }
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` is enough to show that the key sets are the
    // same.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !json_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Follows the dotted key down through nested objects, then compares what it finds: "tool.name"
// with "x" passes for {"tool": {"name": "x"}}. A missing step or a step into something that is no
// object, arrays included, fails the filter. No filter or a blank key passes everything.
bool filter_passes(const std::optional<HookFilter>& filter, const Json& payload) {
  if (!filter || text::trim(filter->key).empty()) return true;
  const Json* at = &payload;
  std::string_view rest = filter->key;
  for (;;) {
    const std::size_t dot = rest.find('.');
    // On the last piece `dot` is npos, and substr then takes all that remains.
    const std::string piece(rest.substr(0, dot));
    if (!at->is_object()) return false;
    const auto it = at->find(piece);
    if (it == at->end()) return false;
    at = &*it;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return json_equal(*at, filter->equals);
}

std::expected<std::uint64_t, AppError> count_update(HookEvent event) {
  // Held from the increment through the file write, so files are written in the order of the
  // counts. Otherwise a slower thread could put an older copy over a newer one.
  std::lock_guard persist(g_count_persist_mutex);
  std::uint64_t value = 0;
  Counts copy;
  {
    // The inner block drops the registry handle before the disk work; the write uses the copy.
    const LockedRegistry reg = loaded_registry();
    value = ++reg->counts[event_name(event)];
    copy = reg->counts;
  }
  const std::filesystem::path file = counts_path();
  std::error_code ec;
  fsutil::create_private_dirs(file.parent_path(), ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  // On a failed write the count in memory stays raised. The whole map is written each time, so the
  // next write that succeeds includes it.
  if (auto written = fsutil::write_atomic(file, json::to_pretty(copy)); !written)
    return std::unexpected(std::move(written.error()));
  return value;
}

void error_row(HookEvent event, const HookAction& action, const AppError& error) {
  hooks_log()->warn("hooks: {} hook on {} failed: {}", action_type_name(action), event_name(event), error.what());
  note_firing(event, action, "error", Json(error.what()));
}

// The outcome is told by the returned detail alone: a text says why nothing was queued, an object
// names the turn it was queued for. run_hooks records the status "ok" in each case.
Json guidance_detail(const TurnHookContext* context, const HookAction& action) {
  const std::string_view trimmed = text::trim(action.text);
  if (trimmed.empty()) return "empty guidance \u2014 not queued";
  if (!context) return "guidance requires a turn context \u2014 not queued";
  context->push_guidance(trimmed);
  return Json{{"queued", true}, {"turn_key", context->turn_key()}};
}

}  // namespace

// One equal id among the four is enough. A missing or blank scope is settled before the payload's
// type is looked at, so unscoped hooks also match payloads that are not objects.
bool scope_matches(const std::optional<std::string>& scope, const nlohmann::json& payload) {
  if (!scope) return true;
  const std::string_view trimmed = text::trim(*scope);
  if (trimmed.empty()) return true;
  if (!payload.is_object()) return false;
  for (const char* key : {"project_id", "workspace_id", "thread_id", "context_id"}) {
    const auto it = payload.find(key);
    if (it != payload.end() && it->is_string() && it->get_ref<const std::string&>() == trimmed) return true;
  }
  return false;
}

void run_hooks(const TurnHookContext* context, HookEvent event, const nlohmann::json& payload) {
  const auto app = app_handle();
  // Sent before any hook is looked up, so the UI hears of a compaction even when no hook is set
  // for it.
  if (event == HookEvent::SessionCompacted && app)
    app->emit("zorv://hook-fired", Json{{"event", "session.compacted"}, {"payload", compaction_notice(payload)}});

  // Matches are copied so that the registry handle is gone before any action runs; count_update
  // takes the registry again itself.
  std::vector<Hook> matched;
  {
    const LockedRegistry reg = loaded_registry();
    for (const Hook& h : reg->hooks)
      if (h.event == event && scope_matches(h.scope, payload) && filter_passes(h.filter, payload)) matched.push_back(h);
  }

  std::vector<HookAction> batch;
  for (const Hook& hook : matched) {
    const HookAction& action = hook.action;
    if (!hook.enabled) {
      hooks_log()->debug("hooks: disabled {} hook on {} skipped", action_type_name(action), event_name(event));
      continue;
    }
    switch (action.kind) {
      case HookAction::Kind::Webhook:
        // Only collected here; sending waits until the local actions of all matching hooks are
        // done.
        batch.push_back(action);
        break;
      case HookAction::Kind::Unknown:
        hooks_log()->warn("hooks: unknown action on {} skipped (not in the whitelist)", event_name(event));
        note_firing(event, action, "skipped", std::nullopt);
        break;
      case HookAction::Kind::Log:
        note_firing(event, action, "ok", payload);
        break;
      case HookAction::Kind::Count:
        if (auto value = count_update(event)) note_firing(event, action, "ok", Json{{"count", *value}});
        else error_row(event, action, value.error());
        break;
      case HookAction::Kind::EmitUi:
        if (!app) {
          note_firing(event, action, "ok", Json("no app handle \u2014 dropped"));
        } else {
          app->emit("zorv://hook-fired", Json{{"event", event_name(event)}, {"payload", payload}});
          note_firing(event, action, "ok", Json("emitted zorv://hook-fired"));
        }
        break;
      case HookAction::Kind::InjectGuidance:
        note_firing(event, action, "ok", guidance_detail(context, action));
        break;
    }
  }
  if (batch.empty()) return;
  if (batch.size() > kMaxWebhooksPerFiring) {
    // The first webhooks in registry order are kept. The surplus is recorded before resize
    // discards it.
    for (std::size_t i = kMaxWebhooksPerFiring; i < batch.size(); ++i)
      note_firing(event, batch[i], "skipped", Json{{"cap", kMaxWebhooksPerFiring}, {"reason", "per-event webhook cap"}});
    batch.resize(kMaxWebhooksPerFiring);
  }
  // One slot stands for the whole batch, not for each webhook. When none is free, nothing is sent
  // and each action in the batch gets its own row.
  if (!take_slot(webhook_batches_in_flight())) {
    for (const HookAction& action : batch)
      note_firing(event, action, "skipped", Json{{"cap", kMaxInFlight}, {"reason", "global webhook batch capacity"}});
    return;
  }
  dispatch_webhooks_async(std::move(batch), event, payload);
}

// These texts are also the keys of the stored counts, so changing one would start a new count
// under the new name.
const char* event_name(HookEvent event) {
  switch (event) {
    case HookEvent::TurnStarted: return "turn.started";
    case HookEvent::TurnCompleted: return "turn.completed";
    case HookEvent::TurnFailed: return "turn.failed";
    case HookEvent::ToolBefore: return "tool.before";
    case HookEvent::ToolAfter: return "tool.after";
    case HookEvent::SessionCompacted: return "session.compacted";
    case HookEvent::TurnRetried: return "turn.retried";
    case HookEvent::TurnSecurityScreen: return "turn.security_screen";
    case HookEvent::Unknown: return "unknown";
  }
  // Reached only by a value outside the listed enumerators.
  return "unknown";
}

HookFirer set_hook_firer(HookFirer firer) {
  // An empty firer becomes a null pointer, which sends later firings back to run_hooks. Passing
  // the returned firer in again restores the earlier state.
  auto next = firer ? std::make_shared<const HookFirer>(std::move(firer)) : nullptr;
  std::lock_guard lock(g_firer_mutex);
  HookFirer previous = g_firer ? *g_firer : HookFirer();
  g_firer = std::move(next);
  return previous;
}

void fire_for(const TurnHookContext& context, HookEvent event, const nlohmann::json& data) {
  // Declared outside the `if` so that the account write stays open until fire_inner has returned.
  std::optional<account_boundary::AccountWrite> write;
  if (context.account_generation) {
    auto opened = account_boundary::begin_write(*context.account_generation);
    // If the write cannot be opened for the context's generation, the event is dropped without a
    // row or a log line. A context without a generation skips this step.
    if (!opened) return;
    write.emplace(std::move(*opened));
  }
  fire_inner(&context, event, context.payload(data));
}

void fire_inner(const TurnHookContext* context, HookEvent event, const nlohmann::json& payload) {
  const auto firer = current_firer();
  // A standard exception ends this firing, and with it any hooks not yet run, but does not reach
  // the turn that raised the event.
  try {
    if (firer && *firer) (*firer)(context, event, payload);
    else run_hooks(context, event, payload);
  } catch (const std::exception& e) {
    log::logger("zorv_lib::hooks")->warn("hooks: {} firing failed: {}", event_name(event), e.what());
  }
}

}  // namespace zorv::hooks
