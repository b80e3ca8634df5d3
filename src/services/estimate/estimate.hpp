#pragma once
// zorv::estimate model: a quote document for one client, built from a request's arguments, the
// client's name and the contact lines grounded in the client's billing facts. Every figure comes
// from the request; the arithmetic is exact on signed 128-bit counts of the currency's minor
// units, each product, power of ten, doubling and sum checked for overflow, never wrapped and
// never done in floating point. What cannot be represented exactly is refused with a message
// that says how to restate it. Values only; no state; any thread.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::types {
struct ProfileFact;
}  // namespace zorv::types

namespace zorv::estimate {

using Int = __int128;

// mantissa / 10^scale, with the scale counting the digits written after the point ("1200.50"
// is 120050 at scale 2).
struct Decimal {
  Int mantissa = 0;
  std::uint32_t scale = 0;
  bool operator==(const Decimal&) const = default;
};

// The value, or the predicate a caller puts after the key's name: "is empty", "uses a
// thousands separator (...)", "is not a number (...)", "has more than 15 digits (...)".
std::expected<Decimal, std::string> parse_decimal(std::string_view text);

// A JSON argument value (nullptr when the key is missing): a string parsed, a number parsed from
// its JSON text (1200.0 stays "1200.0", so its decimal place counts); "was not given" for a
// missing key or null, "is not a number (<JSON text>)" for anything else.
std::expected<Decimal, std::string> decimal_field(const nlohmann::json* value);

// 10^n, or nothing above 10^38.
std::optional<Int> pow10(std::uint32_t n);

// The amount in minor units as "-1,234.56": "," before every group of three integer digits,
// "." and exactly `places` fraction digits when places is not 0.
std::string format_amount(Int amount, std::uint32_t places);

// Minor-unit digits of an upper-cased three-letter code: 0, 3, or 2 for every other code.
std::uint32_t currency_places(std::string_view code);

// The first of the keys present in `args` decides: its trimmed string when that is not blank,
// else nothing, whatever later keys hold.
std::optional<std::string> text_field(const nlohmann::json& args, std::initializer_list<std::string_view> keys);

// Lines at "\n" (a "\r" before it dropped), trimmed, blank ones dropped, the first 6 kept.
std::vector<std::string> text_lines(std::string_view text);

// "Label: value" for each billing fact of the profile in its order (keys lower-cased, " " and
// "-" as "_", looked up among the seven labels' keys), values with white space collapsed, empty
// ones skipped; at most 6 lines.
std::vector<std::string> grounded_contact(const std::vector<types::ProfileFact>& facts);

struct LineItem {
  Int unit_price = 0;  // minor units
  Int total = 0;       // minor units
  std::optional<std::string> unit;
  std::string description;
  std::string quantity;  // as printed
};

struct Estimate {
  Int subtotal = 0;
  Int tax = 0;
  Int total = 0;
  std::optional<std::string> reference;
  std::optional<std::string> valid_until;
  std::optional<std::string> tax_label;  // present exactly when a tax rate was given
  std::optional<std::string> notes;
  std::string currency;
  std::string client_name;
  std::vector<std::string> contact_lines;
  std::vector<std::string> from_lines;
  std::string title;
  std::string issue_date;
  std::vector<LineItem> items;
  std::uint32_t places = 2;

  // "EUR 1,234.56".
  std::string amount(Int value) const;

  // Every check in order; the first failure throws AppError::Client 400 with its text. The
  // default issue date is today's UTC date of zorv::clock().
  static Estimate build(const nlohmann::json& args, std::string client_name, std::vector<std::string> contact_lines);
};

}  // namespace zorv::estimate
