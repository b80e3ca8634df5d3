/*
 * Turns the JSON arguments of a quote into an Estimate with integer arithmetic. Decimal text
 * becomes a mantissa with a scale, and prices become whole numbers of the currency's smallest
 * unit. Estimate::build checks the currency first, since its decimal places set the unit for the
 * amounts, then the line items, the tax and the optional texts. A missing required part, a
 * malformed number or an overflow ends in a client error. Separate functions format the integers
 * as text again and turn profile facts into contact lines.
 */
#include "estimate/estimate.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "types/profile.hpp"

namespace zorv::estimate {

namespace {

using Json = nlohmann::json;

// Whole and fraction digits count together, so "1200.50" has six. The limit keeps a mantissa below
// 10^15, far inside Int.
constexpr std::size_t kMaxDigits = 15;
constexpr std::size_t kMaxItems = 200;
constexpr std::size_t kMaxLines = 6;

constexpr std::string_view kNeedsCurrency =
    "export_estimate needs \"currency\" - the three-letter ISO code the quote is in (EUR, GBP, JPY). Zorv stores no "
    "currency for a client, so there is nothing to fall back on, and assuming USD would put the wrong money on the "
    "page.";
constexpr std::string_view kNeedsItems =
    "export_estimate needs a non-empty \"lineItems\" array, each with description, quantity and unit_price. Zorv "
    "tracks no rates, hours or spend for a client, so there is nothing to derive line items FROM - they have to "
    "come from you or from what the person told you.";
constexpr std::string_view kSubtotalOverflow = "The line totals add up to more than this document can represent exactly.";
constexpr std::string_view kTotalOverflow =
    "The subtotal and tax add up to more than this document can represent exactly.";

// Throws, so code after a refused check can use the value it tested.
[[noreturn]] void refuse(std::string text) { throw AppError::client(400, std::move(text)); }

// The digits of a non-negative value.
std::string digits(Int value) {
  if (value == 0) return "0";
  std::string out;
  for (; value > 0; value /= 10) out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
  std::ranges::reverse(out);
  return out;
}

// p / d (d > 0) to the nearest integer, halves away from zero; nothing when 2|p| + d or 2d do
// not fit.
std::optional<Int> round_div(Int p, Int d) {
  Int magnitude = 0, doubled = 0, numerator = 0, denominator = 0;
  // The most negative Int has no positive counterpart, so negating it has to be checked.
  if (p < 0 && __builtin_mul_overflow(p, Int{-1}, &magnitude)) return std::nullopt;
  if (p >= 0) magnitude = p;
  if (__builtin_mul_overflow(magnitude, Int{2}, &doubled) || __builtin_add_overflow(doubled, d, &numerator) ||
      __builtin_mul_overflow(d, Int{2}, &denominator)) {
    return std::nullopt;
  }
  // (2|p| + d) / 2d is |p| / d plus a half, cut down. For 5 / 2 it is 12 / 4 = 3, and putting the
  // sign back afterwards gives -3 for -5 / 2.
  const Int q = numerator / denominator;
  return p < 0 ? -q : q;
}

// The JSON text of a value (numbers as JSON writes them: 1200.0 keeps its point).
std::string json_text(const Json& value) { return value.dump(); }

// The first present of the keys, or nullptr.
const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return nullptr;
  for (const std::string_view key : keys) {
    // A key that holds null counts as present and hides the later ones. The pointer refers into
    // the object and must not outlive it.
    if (const auto it = object.find(key); it != object.end()) return &*it;
  }
  return nullptr;
}

// The printed text of a quantity or rate: a string trimmed, anything else its JSON text.
std::string value_text(const Json& value) {
  return value.is_string() ? std::string(text::trim(value.get_ref<const std::string&>())) : json_text(value);
}

// A space is held back until another visible character follows, so none starts or ends the result:
// "  a   b " becomes "a b". Line breaks count as white space too, which keeps a value on one line.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const char32_t c = text::next_code_point(s, pos);
    if (text::is_white_space(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.append(s.substr(at, pos - at));
  }
  return out;
}

// Keys are written in lower case with underscores, the form grounded_contact gives a fact's key
// before it looks here.
struct ContactLabel {
  std::string_view label;
  std::initializer_list<std::string_view> keys;
};

const std::array<ContactLabel, 7>& contact_labels() {
  static const std::array<ContactLabel, 7> labels = {{
      {"Legal name", {"legal_name", "company", "company_name", "registered_name"}},
      {"Address", {"address", "registered_address", "postal_address", "billing_address"}},
      {"Contact", {"contact", "contact_name", "billing_contact"}},
      {"Email", {"email", "billing_email", "invoice_email", "contact_email"}},
      {"Phone", {"phone", "telephone", "contact_phone"}},
      {"Tax ID", {"vat", "vat_number", "tax_id", "tax_number", "company_number"}},
      {"PO", {"po_number", "purchase_order"}},
  }};
  return labels;
}

}  // namespace

// "-12.50" gives mantissa -1250 and scale 2; trailing zeros count in the scale. An error is the
// end of a sentence, such as "is empty", to which the caller adds the field's name.
std::expected<Decimal, std::string> parse_decimal(std::string_view raw) {
  const std::string_view t = text::trim(raw);
  if (t.empty()) return std::unexpected(std::string("is empty"));
  // "1,200" means 1200 in one country and 1.2 in another, so it isn't read either way.
  if (t.find(',') != std::string_view::npos) {
    return std::unexpected(fmt::format("uses a thousands separator (\"{}\"); pass the digits alone, like \"1200.50\"", t));
  }
  std::string_view body = t;
  bool negative = false;
  if (body.front() == '-' || body.front() == '+') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const std::size_t point = body.find('.');
  const std::string_view whole = body.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : body.substr(point + 1);
  const std::string joined = std::string(whole) + std::string(fraction);
  // ".5" and "5." pass. A lone point or sign fails as empty, and a second point or an exponent
  // fails as a non-digit.
  if (joined.empty() || !std::ranges::all_of(joined, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(fmt::format("is not a number (\"{}\")", t));
  }
  if (joined.size() > kMaxDigits) return std::unexpected(fmt::format("has more than 15 digits (\"{}\")", t));
  Int mantissa = 0;
  for (const char c : joined) mantissa = mantissa * 10 + (c - '0');  // at most 15 digits: no overflow
  return Decimal{negative ? -mantissa : mantissa, static_cast<std::uint32_t>(fraction.size())};
}

std::expected<Decimal, std::string> decimal_field(const Json* value) {
  if (!value || value->is_null()) return std::unexpected(std::string("was not given"));
  if (value->is_string()) return parse_decimal(value->get_ref<const std::string&>());
  // A JSON number is parsed from its decimal text, so 0.1 is one tenth exactly and not the binary
  // value next to it. Large values that print with an exponent are refused.
  if (value->is_number()) return parse_decimal(json_text(*value));
  return std::unexpected(fmt::format("is not a number ({})", json_text(*value)));
}

std::optional<Int> pow10(std::uint32_t n) {
  // 10^38 is the largest power of ten a signed 128-bit integer holds.
  if (n > 38) return std::nullopt;
  Int out = 1;
  for (std::uint32_t k = 0; k < n; ++k) out *= 10;
  return out;
}

// -123456 at 2 places gives "-1,234.56".
std::string format_amount(Int amount, std::uint32_t places) {
  const Int scale = pow10(places).value_or(1);
  // The magnitude as an unsigned value, so that the most negative amount has one too.
  const auto magnitude = amount < 0 ? static_cast<unsigned __int128>(-(amount + 1)) + 1 : static_cast<unsigned __int128>(amount);
  const auto whole = magnitude / static_cast<unsigned __int128>(scale);
  const auto fraction = magnitude % static_cast<unsigned __int128>(scale);
  std::string integer;
  {
    auto v = whole;
    int count = 0;
    // Digits come lowest first and are reversed after; a comma goes in before the fourth, the
    // seventh and so on. The body runs at least once so that 0 prints a digit.
    do {
      if (count > 0 && count % 3 == 0) integer.push_back(',');
      integer.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
      ++count;
    } while (v > 0);
    std::ranges::reverse(integer);
  }
  std::string out = amount < 0 ? "-" + integer : integer;
  if (places > 0) {
    std::string f = digits(static_cast<Int>(fraction));
    out += '.';
    // The remainder has no leading zeros as a number: 5 of 100 has to print as 05.
    out += std::string(places > f.size() ? places - f.size() : 0, '0') + f;
  }
  return out;
}

// Matches upper-case codes only, so build converts first. A code in neither list, known or not,
// gets 2.
std::uint32_t currency_places(std::string_view code) {
  static constexpr std::array<std::string_view, 17> kNone = {"BIF", "CLP", "DJF", "GNF", "ISK", "JPY",
                                                              "KMF", "KRW", "PYG", "RWF", "UGX", "UYI",
                                                              "VND", "VUV", "XAF", "XOF", "XPF"};
  static constexpr std::array<std::string_view, 7> kThree = {"BHD", "IQD", "JOD", "KWD", "LYD", "OMR", "TND"};
  if (std::ranges::find(kNone, code) != kNone.end()) return 0;
  if (std::ranges::find(kThree, code) != kThree.end()) return 3;
  return 2;
}

std::optional<std::string> text_field(const Json& args, std::initializer_list<std::string_view> keys) {
  // Only the first key present is looked at: if it is blank or not a string, the answer is nothing
  // even when a later key has text.
  const Json* value = first_present(args, keys);
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> text_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size() && out.size() < kMaxLines) {
    const std::size_t end = std::min(s.find('\n', start), s.size());
    std::string_view line = s.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    // A blank line isn't kept and doesn't use up one of the places; text after the sixth kept line
    // is dropped.
    if (!line.empty()) out.emplace_back(line);
    if (end == s.size()) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> grounded_contact(const std::vector<types::ProfileFact>& facts) {
  std::vector<std::string> out;
  for (const types::ProfileFact& fact : facts) {
    if (out.size() >= kMaxLines) break;
    std::string key = text::to_ascii_lowercase(fact.key);
    // "Billing-Email" and "billing email" both become "billing_email".
    std::ranges::replace(key, ' ', '_');
    std::ranges::replace(key, '-', '_');
    const auto label = std::ranges::find_if(contact_labels(), [&](const ContactLabel& l) {
      return std::ranges::find(l.keys, std::string_view(key)) != l.keys.end();
    });
    // A fact whose key is in no label's list is left out, so other profile data doesn't reach the
    // contact lines.
    if (label == contact_labels().end()) continue;
    const std::string value = collapse_white_space(value_text(fact.value));
    if (value.empty()) continue;
    out.push_back(fmt::format("{}: {}", label->label, value));
  }
  return out;
}

std::string Estimate::amount(Int value) const { return currency + " " + format_amount(value, places); }

// The client's name and contact lines come from the caller and never from args. The first problem
// found ends the build, so no partly filled estimate gets out.
Estimate Estimate::build(const Json& args, std::string client_name, std::vector<std::string> contact_lines) {
  // Arguments that aren't an object count as empty and so fail with the currency message.
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;
  Estimate e;

  const auto currency = a.find("currency");
  if (currency == a.end() || !currency->is_string() || text::trim(currency->get_ref<const std::string&>()).empty()) {
    refuse(std::string(kNeedsCurrency));
  }
  e.currency = text::to_ascii_uppercase(text::trim(currency->get_ref<const std::string&>()));
  if (e.currency.size() != 3 || !std::ranges::all_of(e.currency, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    refuse(fmt::format("\"{}\" is not a three-letter ISO currency code. Pass EUR, GBP, JPY and so on - a symbol is "
                       "ambiguous across countries.",
                       e.currency));
  }
  e.places = currency_places(e.currency);

  const Json* items = first_present(a, {"lineItems", "line_items", "items"});
  if (!items || !items->is_array() || items->empty()) refuse(std::string(kNeedsItems));
  if (items->size() > kMaxItems) {
    refuse(fmt::format("{} line items is more than one estimate should carry (max 200).", items->size()));
  }
  std::size_t n = 0;
  for (const Json& element : *items) {
    ++n;
    const Json* description = first_present(element, {"description", "desc", "name"});
    if (!description || !description->is_string() ||
        text::trim(description->get_ref<const std::string&>()).empty()) {
      refuse(fmt::format("Line item {} has no \"description\".", n));
    }
    LineItem item;
    item.description = std::string(text::trim(description->get_ref<const std::string&>()));
    // Doesn't return, since refuse throws; the uses of quantity and price below rely on that.
    auto item_error = [&](std::string_view key, std::string_view predicate) {
      refuse(fmt::format("Line item {} (\"{}\"): \"{}\" {}", n, item.description, key, predicate));
    };
    const Json* quantity_value = first_present(element, {"quantity", "qty"});
    const auto quantity = decimal_field(quantity_value);
    if (!quantity) item_error("quantity", quantity.error());
    const auto price = decimal_field(first_present(element, {"unit_price", "unitPrice", "price", "rate"}));
    if (!price) item_error("unit_price", price.error());
    if (price->scale > e.places) {
      item_error("unit_price", fmt::format("unit_price has {} decimal places, but this currency has {}. Re-state it, "
                                           "or price the unit differently (per 1000, say) - rounding it here would "
                                           "change the number on the document.",
                                           price->scale, e.places));
    }
    // The check above leaves a scale of at most 3, so pow10 has a value here. A price of 12.5 in
    // EUR is 125 at scale 1, times 10, stored as 1250.
    const Int factor = *pow10(e.places - price->scale);
    if (__builtin_mul_overflow(price->mantissa, factor, &item.unit_price)) {
      item_error("unit_price", "unit_price is too large to total exactly");
    }
    Int product = 0;
    const auto divisor = pow10(quantity->scale);
    std::optional<Int> total;
    // Quantity 1.5 at 1250 is 15 * 1250 = 18750, divided by 10 to 1875, or 18.75 EUR. The rounding
    // comes once, after the multiplication.
    if (divisor && !__builtin_mul_overflow(quantity->mantissa, item.unit_price, &product)) {
      total = round_div(product, *divisor);
    }
    if (!total) {
      refuse(fmt::format("Line item {} (\"{}\"): \"quantity\" and unit_price multiply to a number too large to total "
                         "exactly",
                         n, item.description));
    }
    item.total = *total;
    // Adds the rounded line totals, so the printed lines sum to the printed subtotal.
    if (__builtin_add_overflow(e.subtotal, item.total, &e.subtotal)) refuse(std::string(kSubtotalOverflow));
    if (const auto unit = element.find("unit"); unit != element.end() && unit->is_string() &&
                                                !text::trim(unit->get_ref<const std::string&>()).empty()) {
      item.unit = std::string(text::trim(unit->get_ref<const std::string&>()));
    }
    // Printed as given, so a string "2.50" keeps its zero. The pointer isn't null here, because
    // decimal_field refuses a missing value.
    item.quantity = value_text(*quantity_value);
    e.items.push_back(std::move(item));
  }

  const Json* rate_value = first_present(a, {"tax_rate", "taxRate"});
  if (rate_value && !rate_value->is_null()) {
    const auto rate = decimal_field(rate_value);
    if (!rate) refuse(fmt::format("\"tax_rate\" {}. It is a percentage, like 20 or 7.5.", rate.error()));
    const auto scale = pow10(rate->scale);
    Int denominator = 0;
    // The rate is a percentage, so its divisor is 100 times the power of ten of its scale: 7.5 is
    // 75 over 1000, and a subtotal of 20000 gives 1500.
    if (!scale || __builtin_mul_overflow(Int{100}, *scale, &denominator)) refuse("\"tax_rate\" is out of range.");
    Int product = 0;
    std::optional<Int> tax;
    // Tax is taken on the whole subtotal and not per line, so it is rounded once.
    if (!__builtin_mul_overflow(e.subtotal, rate->mantissa, &product)) tax = round_div(product, denominator);
    if (!tax) refuse("\"tax_rate\" applied to this subtotal overflows.");
    e.tax = *tax;
    e.tax_label = fmt::format("{} {}%", text_field(a, {"tax_label", "taxLabel"}).value_or("Tax"), value_text(*rate_value));
  }
  if (__builtin_add_overflow(e.subtotal, e.tax, &e.total)) refuse(std::string(kTotalOverflow));

  if (const auto from = text_field(a, {"from"})) e.from_lines = text_lines(*from);
  e.title = text_field(a, {"title"}).value_or("Estimate");
  e.reference = text_field(a, {"reference", "ref"});
  // A date given is taken as text and not checked; without one, today's date in UTC is used.
  e.issue_date = text_field(a, {"issue_date", "issueDate", "date"}).value_or(timefmt::date_ymd(clock().now_utc()));
  e.valid_until = text_field(a, {"valid_until", "validUntil"});
  e.notes = text_field(a, {"notes", "terms"});
  e.client_name = std::move(client_name);
  e.contact_lines = std::move(contact_lines);
  return e;
}

}  // namespace zorv::estimate
