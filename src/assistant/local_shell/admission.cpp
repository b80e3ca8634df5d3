/*
 * Issues one-time admissions for local command calls and redeems them. admit_execution_call stores
 * a copy of the call's arguments in a table in memory and puts a fresh key into the arguments;
 * consume_admission takes the entry out by that key and compares it with the call.
 * admit_and_prepare redeems the admission first, then checks the user's consent and prepares the
 * run. An admission is good only for equal arguments, the same account generation and the same
 * `coding_agent` flag, before it expires.
 */
#include "local_shell/admission.hpp"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "backends/run_registry.hpp"
#include "core/ids.hpp"
#include "json/json.hpp"
#include "local_shell/audit_log.hpp"
#include "local_shell/consent.hpp"
#include "orchestrator/execution_request.hpp"
#include "store/account_boundary.hpp"
#include "workspace/fs_mounts.hpp"

namespace zorv::local_shell {

namespace {

// One pending admission.
struct Grant {
  // On the monotonic clock, so a change of the wall clock neither extends nor shortens a grant.
  MonoTime expires_at;
  nlohmann::json args;  // the call's arguments as admitted, without the admission key
  std::uint64_t account_generation = 0;
  bool coding_agent = false;
};

// `mutex` guards `pending`, which is keyed by the admission key handed out with the call.
struct Grants {
  std::mutex mutex;
  std::unordered_map<std::string, Grant> pending;
};
Grants& grants() {
  static Grants g;
  return g;
}

std::mutex& admitter_mutex() {
  static std::mutex m;
  return m;
}
Admitter& test_admitter() {
  static Admitter a;
  return a;
}

// consume_admission gives this same answer for each of its refusals, so the caller does not learn
// which check failed.
AppError refused() { return AppError::client(403, std::string(kAdmissionRefusalText)); }

std::expected<void, AppError> admit(nlohmann::json& args, std::string_view message, std::uint64_t generation,
                                    bool coding_agent) {
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  if (!args.is_object()) return std::unexpected(invalid_arguments());
  // A key that came in with the call is dropped, so the only key the arguments can leave with is
  // the one issued below.
  args.erase(std::string(kAdmissionKey));

  if (!request_authorizes_execution(message, coding_agent)) {
    if (!coding_agent)
      record_attempt(args, "no_admission", "the human message this turn did not ask for local commands");
    return std::unexpected(refused());
  }
  if (!coding_agent) {
    // Parsed before a grant is stored, so a malformed call takes no slot; the parsed value is not
    // kept, and admit_and_prepare parses again.
    if (auto parsed = parse_arguments(args); !parsed) {
      record_attempt(args, "refused", parsed.error().message());
      return std::unexpected(std::move(parsed.error()));
    }
  }
  if (args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() > kMaxAdmittedArgumentBytes)
    return std::unexpected(invalid_arguments());

  auto& g = grants();
  // Held from the sweep to the insertion, so two threads cannot both take the last free slot.
  std::lock_guard lock(g.mutex);
  const MonoTime now = clock().now_mono();
  // Swept before the count, so expired grants and those of another account generation do not fill
  // the table. No timer does this: an unused grant stays until a later admission gets here. One
  // that expires exactly now is already dropped, as consume_admission would refuse it too.
  std::erase_if(g.pending, [&](const auto& entry) {
    return entry.second.account_generation != generation || !(entry.second.expires_at > now);
  });
  if (g.pending.size() >= kMaxPendingGrants)
    return std::unexpected(AppError::config("Too many local tasks are waiting. Retry shortly."));
  std::string id = ids::uuid_v4();
  // The copy is taken before the key is added. With the order reversed, the stored arguments would
  // hold the key and never equal the key-free copy that consume_admission compares.
  g.pending.emplace(id, Grant{now + kGrantLifetime, args, generation, coding_agent});
  args[std::string(kAdmissionKey)] = std::move(id);
  return {};
}

}  // namespace

bool request_authorizes_execution(std::string_view message, bool coding_agent) {
  return orchestrator::request_authorizes_execution(message, coding_agent);
}

std::expected<void, AppError> admit_execution_call(nlohmann::json& args, std::string_view message,
                                                   std::uint64_t generation, bool coding_agent) {
  Admitter replacement;
  {
    std::lock_guard lock(admitter_mutex());
    // Copied under the lock and called after it is released, so a replacement may itself call
    // set_admitter_for_test without a deadlock.
    replacement = test_admitter();
  }
  if (replacement) return replacement(args, message, generation, coding_agent);
  // The turn's round runs on: a failure of the admission itself refuses the call.
  try {
    return admit(args, message, generation, coding_agent);
  } catch (const AppError& e) {
    return std::unexpected(e);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::config(std::string("Local command admission failed: ") + e.what()));
  }
}

std::expected<void, AppError> consume_admission(const nlohmann::json& args, std::uint64_t generation,
                                                bool coding_agent) {
  if (!args.is_object()) return std::unexpected(refused());
  const auto key = args.find(std::string(kAdmissionKey));
  if (key == args.end() || !key->is_string()) return std::unexpected(refused());
  // The key is removed from a copy, because the grant was stored without it and the caller's
  // arguments stay untouched.
  nlohmann::json copy = args;
  copy.erase(std::string(kAdmissionKey));

  std::optional<Grant> grant;
  {
    auto& g = grants();
    std::lock_guard lock(g.mutex);
    if (auto it = g.pending.find(key->get<std::string>()); it != g.pending.end()) {
      // Looking up and erasing under one lock makes the grant single use: of two calls with the
      // same key only one finds it. It is gone even if a check below fails, so a mismatched call
      // cannot be corrected and sent again with that key.
      grant = std::move(it->second);
      g.pending.erase(it);
    }
  }
  // Checked on the removed grant, outside the lock.
  if (!grant || grant->coding_agent != coding_agent || grant->account_generation != generation ||
      !(clock().now_mono() < grant->expires_at) || !json::json_equal(grant->args, copy))
    return std::unexpected(refused());
  return {};
}

std::expected<PreparedShellRun, AppError> admit_and_prepare(const nlohmann::json& args, std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  // Spent before the consent, the folder and the program are looked at, so a call refused further
  // down needs a new admission.
  if (auto consumed = consume_admission(args, generation, false); !consumed)
    return std::unexpected(std::move(consumed.error()));

  const auto consent = load_shell_consent();
  if (!consent) {
    return std::unexpected(AppError::client(
        403, "Running local commands has not been approved for this workspace. It is approved once, in "
             "Settings \u2192 Local files. This is what you are asked:\n\n" +
                 shell_consent_prompt()));
  }
  // The mounts are loaded at this point, so a folder granted between the admission and this call
  // is compared with the consent as well.
  if (const auto gap = shell_consent_gap(*consent, workspace::load_fs_mounts()); !gap.empty()) {
    std::string paths;
    for (const auto& p : gap) {
      if (!paths.empty()) paths += ", ";
      paths += p;
    }
    return std::unexpected(AppError::client(
        403, "A folder was granted AFTER local commands were approved for this workspace, so the approval no "
             "longer covers everywhere a command could run (" +
                 paths + "). Approval is not widened silently: re-approve in Settings \u2192 Local files. Nothing ran."));
  }

  auto parsed = parse_arguments(args);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto workdir = validate_workdir(parsed->workdir);
  if (!workdir) return std::unexpected(std::move(workdir.error()));
  auto child = prepare_program(parsed->command, parsed->args, *workdir);
  if (!child) return std::unexpected(std::move(child.error()));
  std::string run_id = backends::prepared_run_id(args);
  return PreparedShellRun{std::move(*parsed), std::move(*workdir), std::move(*child), std::move(run_id)};
}

// Counts expired grants too, as long as no later admission has swept them.
std::size_t pending_grants_for_testing() {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  return g.pending.size();
}

void clear_grants_for_testing() {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  g.pending.clear();
}

// An empty admitter brings the real admission back, since admit_execution_call uses a replacement
// only when one is set.
void set_admitter_for_test(Admitter admitter) {
  std::lock_guard lock(admitter_mutex());
  test_admitter() = std::move(admitter);
}

}  // namespace zorv::local_shell
