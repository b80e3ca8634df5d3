/*
 * Turns each failure payload into a stored text, a fixed kind name and a JSON form. Construction
 * funnels through one private constructor, which places the variant in the raw storage, caches its
 * index and builds the message once. From then on message(), what() and kind() read cached state,
 * while detail() visits the payload again. The cached index must agree with the stored variant,
 * because get() and is() rely on it alone, so the copy and move operations carry payload, index
 * and text together.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zorv {

namespace {

// Merges several lambdas into one callable for std::visit by inheriting their call operators.
// Visiting needs an overload for each alternative, so a new payload kind without a lambda fails to
// compile.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

std::string build_message(const AppError::Variant& v) {
  using namespace app_error;
  return std::visit(
      Overloaded{
          [](const RateLimited&) -> std::string { return "rate limited"; },
          [](const Server& e) { return fmt::format("upstream server error {}", e.status); },
          [](const Client& e) { return fmt::format("request rejected ({}): {}", e.status, e.text); },
          [](const Network& e) { return "network: " + e.text; },
          [](const Stream& e) { return "stream interrupted: " + e.text; },
          [](const EmptyResponse&) -> std::string {
            return "The AI did not return an answer or an action. Please try again.";
          },
          [](const Io& e) { return "io: " + e.text; },
          [](const Json& e) { return "json: " + e.text; },
          [](const Keyring& e) { return "keychain: " + e.text; },
          [](const InvalidDirection& e) {
            // Problems "a" and "b" give "invalid direction: a; b"; an empty list leaves the prefix
            // alone.
            std::string s = "invalid direction: ";
            for (size_t i = 0; i < e.problems.size(); ++i) {
              if (i) s += "; ";
              s += e.problems[i];
            }
            return s;
          },
          [](const Config& e) { return e.text; },
          [](const McpAuthRequired& e) { return "MCP sign-in required: " + e.text; },
          [](const McpUnreachable& e) { return "MCP server unreachable: " + e.text; },
          [](const McpProtocol& e) { return "MCP protocol error: " + e.text; },
          [](const BudgetExceeded& e) {
            // Amounts are rounded to cents: used 4.5, cap 5 and window 30 read "$4.50 of $5.00
            // used in the last 30 days".
            return fmt::format("{} budget exhausted: ${:.2f} of ${:.2f} used in the last {} days",
                               e.scope_kind, e.used_usd, e.cap_usd, e.window_days);
          },
      },
      v);
}

// JSON has no NaN or infinity, so such a number becomes an explicit null in the value itself,
// before anything serializes it.
nlohmann::json finite_or_null(double d) {
  if (std::isfinite(d)) return d;
  return nullptr;
}

}  // namespace

const char* io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "not_found";
    case IoKind::PermissionDenied: return "permission_denied";
    case IoKind::AlreadyExists: return "already_exists";
    case IoKind::WouldBlock: return "would_block";
    case IoKind::InvalidInput: return "invalid_input";
    case IoKind::InvalidData: return "invalid_data";
    case IoKind::TimedOut: return "timed_out";
    case IoKind::Interrupted: return "interrupted";
    case IoKind::UnexpectedEof: return "unexpected_eof";
    case IoKind::StorageFull: return "storage_full";
    case IoKind::NotADirectory: return "not_a_directory";
    case IoKind::IsADirectory: return "is_a_directory";
    case IoKind::DirectoryNotEmpty: return "directory_not_empty";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::Other: return "other";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return "other";
}

// InvalidData and UnexpectedEof are never answered here, since no errno maps to them; code that
// wants them must name the kind itself, as with AppError::io().
IoKind io_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSPC:
    case EDQUOT: return IoKind::StorageFull;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    default: return IoKind::Other;
  }
}

std::string os_error_text(int err) {
  char buf[256];
  // The GNU variant may return a static string and leave `buf` untouched, so the text must be read
  // through `s`, not `buf`.
  const char* s = strerror_r(err, buf, sizeof buf);  // GNU variant returns the text
  return fmt::format("{} (os error {})", s, err);
}

// The header only reserves raw bytes, so these checks tie its size, alignment and kind count to
// the real variant. A larger payload or an added kind stops the build here until the header
// constants follow.
static_assert(sizeof(AppError::Variant) <= AppError::kStorageBytes);
static_assert(alignof(AppError::Variant) <= 8);
static_assert(std::variant_size_v<AppError::Variant> == AppError::kKindCount);

// The variant is created by placement new inside a byte array, so std::launder is needed to get a
// valid pointer to it from the array's address.
AppError::Variant& AppError::storage() noexcept {
  return *std::launder(reinterpret_cast<Variant*>(storage_));
}
const AppError::Variant& AppError::storage() const noexcept {
  return *std::launder(reinterpret_cast<const Variant*>(storage_));
}
const AppError::Variant& AppError::variant() const noexcept { return storage(); }

// Gives the address of the active alternative without its type. get() casts it back only after
// index_ has matched the requested type.
const void* AppError::payload() const noexcept {
  return std::visit([](const auto& p) -> const void* { return &p; }, storage());
}

AppError::AppError(FromVariant, Variant&& v) {
  ::new (static_cast<void*>(storage_)) Variant(std::move(v));
  // This copy lets the header's templates test the kind without touching std::variant; the 15
  // kinds fit easily in a byte.
  index_ = static_cast<std::uint8_t>(storage().index());
  try {
    message_ = build_message(storage());
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, and the raw storage
    // destroys nothing by itself, so the variant must be ended by hand.
    storage().~Variant();
    throw;
  }
}

AppError AppError::from_variant(Variant v) { return AppError(FromVariant{}, std::move(v)); }

// Each use defines one converting constructor declared in the header. A new kind needs a use here,
// a declaration there, an entry in Kinds, a name in kind() and a lambda in both visitors.
#define ZORV_APP_ERROR_KIND(K) \
  AppError::AppError(app_error::K payload) : AppError(FromVariant{}, Variant(std::move(payload))) {}
ZORV_APP_ERROR_KIND(RateLimited)
ZORV_APP_ERROR_KIND(Server)
ZORV_APP_ERROR_KIND(Client)
ZORV_APP_ERROR_KIND(Network)
ZORV_APP_ERROR_KIND(Stream)
ZORV_APP_ERROR_KIND(EmptyResponse)
ZORV_APP_ERROR_KIND(Io)
ZORV_APP_ERROR_KIND(Json)
ZORV_APP_ERROR_KIND(Keyring)
ZORV_APP_ERROR_KIND(InvalidDirection)
ZORV_APP_ERROR_KIND(Config)
ZORV_APP_ERROR_KIND(McpAuthRequired)
ZORV_APP_ERROR_KIND(McpUnreachable)
ZORV_APP_ERROR_KIND(McpProtocol)
ZORV_APP_ERROR_KIND(BudgetExceeded)
#undef ZORV_APP_ERROR_KIND

AppError::AppError(const AppError& other)
    : std::exception(other), index_(other.index_), message_(other.message_) {
  ::new (static_cast<void*>(storage_)) Variant(other.storage());
}
// The source keeps its index and a moved-from alternative of the same kind, so it can still be
// destroyed or assigned to.
AppError::AppError(AppError&& other) noexcept
    : std::exception(other), index_(other.index_), message_(std::move(other.message_)) {
  ::new (static_cast<void*>(storage_)) Variant(std::move(other.storage()));
}
AppError& AppError::operator=(const AppError& other) {
  if (this != &other) {
    // Both copies that may throw are made before anything changes; the moves after them do not
    // throw. A failed assignment therefore leaves this error whole, with payload, text and index
    // still matching.
    Variant copy(other.storage());
    std::string text(other.message_);
    storage() = std::move(copy);
    message_ = std::move(text);
    index_ = other.index_;
  }
  return *this;
}
AppError& AppError::operator=(AppError&& other) noexcept {
  if (this != &other) {
    storage() = std::move(other.storage());
    message_ = std::move(other.message_);
    index_ = other.index_;
  }
  return *this;
}
// Raw storage has no destructor of its own, so the payload's strings and vectors are released only
// by this explicit call.
AppError::~AppError() { storage().~Variant(); }

// Keeps the number as well as the kind: ENOENT becomes NotFound with os_code 2 and a text ending
// in "(os error 2)".
AppError AppError::from_errno(int err) {
  return AppError(app_error::Io{io_kind_from_errno(err), err, os_error_text(err)});
}

AppError AppError::from_error_code(const std::error_code& ec) {
  // On POSIX both categories carry errno values. In other categories the number means something
  // else, so only the text is kept, with kind Other and os_code 0.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return from_errno(ec.value());
  return io(IoKind::Other, ec.message());
}

std::optional<IoKind> AppError::io_kind() const noexcept {
  if (auto* e = get<app_error::Io>()) return e->kind;
  return std::nullopt;
}

const char* AppError::kind() const noexcept {
  // Indexed by index_, so the names must stand in the order of app_error::Kinds. The assertion
  // below checks only how many there are, not their order.
  static constexpr const char* kinds[] = {
      "rate_limited", "server",  "client",           "network",   "stream",
      "empty_response", "io",    "json",             "keyring",   "invalid_direction",
      "config",       "mcp_auth_required", "mcp_unreachable", "mcp_protocol", "budget_exceeded"};
  static_assert(std::size(kinds) == kKindCount);
  return kinds[index_];
}

nlohmann::json AppError::detail() const {
  using namespace app_error;
  return std::visit(
      Overloaded{
          [](const RateLimited& e) -> nlohmann::json {
            // Null tells the reader that no retry delay is known, which differs from a delay of 0.
            if (e.retry_after_ms) return *e.retry_after_ms;
            return nullptr;
          },
          [](const Server& e) -> nlohmann::json { return e.status; },
          [](const Client& e) -> nlohmann::json {
            return nlohmann::json{{"code", e.status}, {"message", e.text}};
          },
          [](const Network& e) -> nlohmann::json { return e.text; },
          [](const Stream& e) -> nlohmann::json { return e.text; },
          [](const EmptyResponse&) -> nlohmann::json { return nullptr; },
          [](const Io& e) -> nlohmann::json { return e.text; },
          [](const Json& e) -> nlohmann::json { return e.text; },
          [](const Keyring& e) -> nlohmann::json { return e.text; },
          [](const InvalidDirection& e) -> nlohmann::json {
            return nlohmann::json(e.problems);
          },
          [](const Config& e) -> nlohmann::json { return e.text; },
          [](const McpAuthRequired& e) -> nlohmann::json { return e.text; },
          [](const McpUnreachable& e) -> nlohmann::json { return e.text; },
          [](const McpProtocol& e) -> nlohmann::json { return e.text; },
          [](const BudgetExceeded& e) -> nlohmann::json {
            return nlohmann::json{{"scope_kind", e.scope_kind},
                                  {"used_usd", finite_or_null(e.used_usd)},
                                  {"cap_usd", finite_or_null(e.cap_usd)},
                                  {"window_days", e.window_days}};
          },
      },
      storage());
}

// The default nlohmann object sorts its keys, so the order of these assignments does not show in
// the output.
nlohmann::json AppError::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["kind"] = kind();
  j["message"] = message_;
  j["detail"] = detail();
  return j;
}

// Rate limits and rejected requests answer false, as does a Server error below 500. Failure to
// reach the other side, over the network or MCP, always counts as unavailable.
bool AppError::is_brelm_unavailable() const {
  if (auto* e = get<app_error::Server>()) return e->status >= 500;
  if (is<app_error::Network>() || is<app_error::McpUnreachable>()) return true;
  if (auto* e = get<app_error::McpProtocol>()) {
    std::string lowered = e->text;
    // Lowers ASCII letters only, so the result does not depend on the locale and UTF-8 bytes stay
    // as they are.
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A protocol error has no status field, so its text is searched: "HTTP 503" matches through
    // "http 5", while "HTTP 404" does not.
    return lowered.find("http 5") != std::string::npos ||
           lowered.find("status code: 5") != std::string::npos;
  }
  return false;
}

}  // namespace zorv
