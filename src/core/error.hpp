#pragma once
// AppError: the one error type of the back end, with its text form, its JSON form
// ({"kind","message","detail"}) and the research-service availability classification.
// Values are plain: copy or move them across threads freely. It is also thrown: operations
// whose failure ends the user's action throw it, boundaries catch it.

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
}  // namespace app_error

class AppError : public std::exception {
 public:
  using Variant = std::variant<app_error::RateLimited, app_error::Server, app_error::Client,
                               app_error::Network, app_error::Stream, app_error::EmptyResponse,
                               app_error::Io, app_error::Json, app_error::Keyring,
                               app_error::InvalidDirection, app_error::Config,
                               app_error::McpAuthRequired, app_error::McpUnreachable,
                               app_error::McpProtocol, app_error::BudgetExceeded>;

  // Copies, moves and destruction live in error.cpp: defined inline they would expand the
  // variant's visitation in every unit that throws or catches, which made each such unit
  // several seconds slower to compile.
  AppError(const AppError& other);
  AppError(AppError&& other) noexcept;
  AppError& operator=(const AppError& other);
  AppError& operator=(AppError&& other) noexcept;
  ~AppError() override;

  AppError(Variant v);  // NOLINT(google-explicit-constructor): variants convert implicitly
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, AppError> &&
             !std::is_same_v<std::remove_cvref_t<T>, Variant> &&
             std::is_constructible_v<Variant, T &&>)
  AppError(T&& payload)  // NOLINT(google-explicit-constructor)
      : AppError(Variant(std::forward<T>(payload))) {}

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

  const Variant& variant() const noexcept { return v_; }
  template <class T> const T* get() const noexcept { return std::get_if<T>(&v_); }
  template <class T> bool is() const noexcept { return std::holds_alternative<T>(v_); }

  // The io kind when this is an Io error.
  std::optional<IoKind> io_kind() const noexcept;

  const char* kind() const noexcept;
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  nlohmann::json detail() const;
  nlohmann::json to_json() const;

  // True when the error means the maker's research service (or the way to it) is unavailable.
  bool is_brelm_unavailable() const;

 private:
  Variant v_;
  std::string message_;
};

// The text the OS gives for errno `err`, as "<strerror> (os error N)".
std::string os_error_text(int err);

}  // namespace zorv
