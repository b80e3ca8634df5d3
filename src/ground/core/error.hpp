#pragma once
// AppError: the one error type of the back end, with its text form, its JSON form
// ({"kind","message","detail"}) and the research-service availability classification.
// Values are plain: copy or move them across threads freely. It is also thrown: operations
// whose failure ends the user's action throw it, boundaries catch it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv {

// What kind of I/O failure an Io error is; retry and fall-back rules branch on it.
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  StorageFull,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  Unsupported,
  Other,
};

const char* io_kind_name(IoKind kind);
IoKind io_kind_from_errno(int err);

namespace app_error {
struct RateLimited { std::optional<std::uint64_t> retry_after_ms; };
struct Server { std::uint16_t status; };
struct Client { std::uint16_t status; std::string text; };
struct Network { std::string text; };
struct Stream { std::string text; };
struct EmptyResponse {};
struct Io {
  IoKind kind = IoKind::Other;
  int os_code = 0;  // errno when the failure came from the OS, else 0
  std::string text; // the I/O error's own text
};
struct Json { std::string text; };
struct Keyring { std::string text; };
struct InvalidDirection { std::vector<std::string> problems; };
struct Config { std::string text; };
struct McpAuthRequired { std::string text; };
struct McpUnreachable { std::string text; };
struct McpProtocol { std::string text; };
struct BudgetExceeded {
  std::string scope_kind;
  double used_usd = 0;
  double cap_usd = 0;
  std::uint32_t window_days = 0;
};

// The kinds of AppError in their fixed order (the order of `AppError::kind()` and of the
// variant's index).
template <class... Ts> struct KindList {
  using Variant = std::variant<Ts...>;
  template <class T> static constexpr std::size_t index_of() {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i)
      if (same[i]) return i;
    return sizeof...(Ts);
  }
};
using Kinds = KindList<RateLimited, Server, Client, Network, Stream, EmptyResponse, Io, Json,
                       Keyring, InvalidDirection, Config, McpAuthRequired, McpUnreachable,
                       McpProtocol, BudgetExceeded>;
}  // namespace app_error

// The payload is a std::variant, kept in raw storage and touched only in error.cpp: a variant
// member (or a constructor taking one) makes every unit that names AppError instantiate the
// variant's class, its converting constructor's constraints and the visitation behind its
// special members, which was about a tenth of the test build's compile time.
class AppError : public std::exception {
 public:
  using Variant = app_error::Kinds::Variant;

  AppError(const AppError& other);
  AppError(AppError&& other) noexcept;
  AppError& operator=(const AppError& other);
  AppError& operator=(AppError&& other) noexcept;
  ~AppError() override;

  // One converting constructor per kind: payloads convert implicitly.
  AppError(app_error::RateLimited payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::Server payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::Client payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::Network payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::Stream payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::EmptyResponse payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::Io payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::Json payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::Keyring payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::InvalidDirection payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::Config payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::McpAuthRequired payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::McpUnreachable payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::McpProtocol payload);  // NOLINT(google-explicit-constructor)
  AppError(app_error::BudgetExceeded payload);  // NOLINT(google-explicit-constructor)
  // From a whole payload variant (the caller includes <variant> and completes the type).
  static AppError from_variant(Variant v);

  // Shorthand constructors for the common variants.
  static AppError config(std::string text) { return AppError(app_error::Config{std::move(text)}); }
  static AppError client(std::uint16_t status, std::string text) {
    return AppError(app_error::Client{status, std::move(text)});
  }
  static AppError network(std::string text) { return AppError(app_error::Network{std::move(text)}); }
  static AppError json(std::string text) { return AppError(app_error::Json{std::move(text)}); }
  // An I/O error with its own text (no OS error behind it).
  static AppError io(IoKind kind, std::string text) {
    return AppError(app_error::Io{kind, 0, std::move(text)});
  }
  // An I/O error from an errno value; `context` (a path, an operation) is not part of the text.
  static AppError from_errno(int err);
  static AppError from_error_code(const std::error_code& ec);

  const Variant& variant() const noexcept;
  template <class T> const T* get() const noexcept {
    constexpr std::size_t index = app_error::Kinds::index_of<T>();
    static_assert(index < kKindCount, "not a kind of AppError");
    return index_ == index ? static_cast<const T*>(payload()) : nullptr;
  }
  template <class T> bool is() const noexcept {
    constexpr std::size_t index = app_error::Kinds::index_of<T>();
    static_assert(index < kKindCount, "not a kind of AppError");
    return index_ == index;
  }

  // The io kind when this is an Io error.
  std::optional<IoKind> io_kind() const noexcept;

  const char* kind() const noexcept;
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  nlohmann::json detail() const;
  nlohmann::json to_json() const;

  // True when the error means the maker's research service (or the way to it) is unavailable.
  bool is_brelm_unavailable() const;

  // The raw storage's size; error.cpp checks that the variant fits.
  static constexpr std::size_t kStorageBytes = 64;
  static constexpr std::size_t kKindCount = 15;

 private:
  struct FromVariant {};
  AppError(FromVariant, Variant&& v);
  const void* payload() const noexcept;
  Variant& storage() noexcept;
  const Variant& storage() const noexcept;

  alignas(8) unsigned char storage_[kStorageBytes];
  std::uint8_t index_ = 0;
  std::string message_;
};

// The text the OS gives for errno `err`, as "<strerror> (os error N)".
std::string os_error_text(int err);

}  // namespace zorv
