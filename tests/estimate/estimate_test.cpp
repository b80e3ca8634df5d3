// The estimate model: currencies, decimals as strings and JSON numbers, aliases where the first
// present key decides, the item limit, tax forms and labels, the text fields, contact facts, the
// money format, overflow at the edges, and 2,000 random estimates against Python's decimal module.

#include "estimate/estimate.hpp"

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/python_oracle.hpp"
#include "types/profile.hpp"

namespace zorv::estimate {
namespace {

using Json = nlohmann::json;

// The build's refusal text; nullopt when it succeeded.
std::optional<std::string> refusal(const Json& args) {
  // Only AppError is caught, so an exception of another type leaves the helper and fails the
  // calling test.
  try {
    (void)Estimate::build(args, "Acme", {});
  } catch (const AppError& e) {
    // get returns null when the error holds another kind. The check then records a failure, and
    // the message is still returned, so the caller's comparison shows what was thrown.
    const auto* c = e.get<app_error::Client>();
    EXPECT_TRUE(c && c->status == 400) << e.message();
    return c ? c->text : e.message();
  }
  // Success is nullopt rather than an empty string, so a refusal with an empty text could not pass
  // for a built estimate.
  return std::nullopt;
}

// A braced list of items, always a JSON array (a Json parameter would take a single item as itself).
Json with_items(std::vector<Json> items, std::string currency = "EUR") {
  // nlohmann reads a braced list of pairs that start with strings as an object, which gives the
  // two keys here. The inner Json(...) uses parentheses because braces would wrap the vector in a
  // second array.
  return {{"currency", std::move(currency)}, {"lineItems", Json(std::move(items))}};
}

// Both values are Json, so a row can pass a number, text, a bool, an array or null. A null stays
// in the object as a present key, which differs from leaving the key out.
Json item(Json quantity, Json price) { return {{"description", "Day"}, {"quantity", quantity}, {"unit_price", price}}; }

// The code is trimmed and uppercased before it is judged: " gbp " becomes GBP, and "euro" is
// refused as "EURO". The rows also show that the shape of the code decides, since "xyz" is
// accepted with 2 places. A blank text or the number 978 gets the same refusal as a missing key.
TEST(EstimateModelTest, Currencies) {
  const std::string needs =
      "export_estimate needs \"currency\" - the three-letter ISO code the quote is in (EUR, GBP, JPY). Zorv stores no "
      "currency for a client, so there is nothing to fall back on, and assuming USD would put the wrong money on the "
      "page.";
  // Takes the code as the message quotes it, already uppercased, so the row for "euro" passes
  // "EURO".
  auto bad = [](std::string code) {
    return "\"" + code + "\" is not a three-letter ISO currency code. Pass EUR, GBP, JPY and so on - a symbol is "
           "ambiguous across countries.";
  };
  struct Case {
    Json currency;  // null: the key left out
    std::string code;
    std::uint32_t places;
    // An empty error marks a row that must build. In the refused rows code and places are not
    // looked at.
    std::string error;
  };
  const std::vector<Case> cases = {
      {" gbp ", "GBP", 2, ""},     {"jpy", "JPY", 0, ""},   {"KWD", "KWD", 3, ""}, {"xyz", "XYZ", 2, ""},
      {"Isk", "ISK", 0, ""},       {"tnd", "TND", 3, ""},   {"US$", "", 0, bad("US$")},
      {"\xE2\x82\xAC", "", 0, bad("\xE2\x82\xAC")},         {"euro", "", 0, bad("EURO")},
      {"EU", "", 0, bad("EU")},    {" ", "", 0, needs},     {978, "", 0, needs},   {nullptr, "", 0, needs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.currency.dump());
    // The item is valid in all rows, which leaves the currency as the one thing that can be
    // refused.
    Json args = {{"lineItems", {item(1, "1")}}};
    // A null row never reaches build as a JSON null; it stands for the absent key.
    if (!c.currency.is_null()) args["currency"] = c.currency;
    if (!c.error.empty()) {
      EXPECT_EQ(refusal(args), c.error);
      continue;
    }
    const Estimate e = Estimate::build(args, "Acme", {});
    EXPECT_EQ(e.currency, c.code);
    EXPECT_EQ(e.places, c.places);
  }
}

// Prices are judged by the text as written, not by their value. "12.500" is refused in EUR
// although it equals 12.50, and the JSON number 1200.0 is refused in JPY because its text keeps
// one decimal, while the integer 1200 passes.
TEST(EstimateModelTest, UnitPricesAndQuantities) {
  const std::string prefix = "Line item 1 (\"Day\"): ";
  // scale counts the decimals as written, trailing zeros included, so "12.500" in EUR expects
  // places(3, 2).
  auto places = [](int scale, int currency) {
    return "\"unit_price\" unit_price has " + std::to_string(scale) + " decimal places, but this currency has " +
           std::to_string(currency) +
           ". Re-state it, or price the unit differently (per 1000, say) - rounding it here would change the number "
           "on the document.";
  };
  struct Case {
    std::string currency;
    Json quantity, price;
    std::string unit_price;  // format_amount of the unit price, or "" for a refusal
    std::string error;       // after the prefix
  };
  // The digit limit is met at 15 nines and broken at 16, and zeros count towards it, as the tiny
  // quantity shows. Numbers are refused by their JSON text, so 1e16 is quoted as "1e+16". A bool
  // or an array appears in the message without quotes, a string with them.
  const std::vector<Case> cases = {
      {"EUR", 1, "1200.5", "1,200.50", ""},
      {"EUR", 1, " 1200.50 ", "1,200.50", ""},
      {"EUR", 1, 1200.5, "1,200.50", ""},
      {"EUR", 1, "1,200.50", "", "\"unit_price\" uses a thousands separator (\"1,200.50\"); pass the digits alone, like \"1200.50\""},
      {"EUR", 1, "1200.505", "", places(3, 2)},
      {"EUR", 1, "12.500", "", places(3, 2)},
      {"JPY", 1, 1200.0, "", places(1, 0)},
      {"JPY", 1, "1200.0", "", places(1, 0)},
      {"JPY", 1, 1200, "1,200", ""},
      {"KWD", 1, "0.125", "0.125", ""},
      {"EUR", 1, "1e5", "", "\"unit_price\" is not a number (\"1e5\")"},
      {"EUR", 1, 1e16, "", "\"unit_price\" is not a number (\"1e+16\")"},
      {"EUR", 1, "999999999999999", "999,999,999,999,999.00", ""},
      {"EUR", 1, "9999999999999999", "", "\"unit_price\" has more than 15 digits (\"9999999999999999\")"},
      {"EUR", "0.000000000000001", 1, "", "\"quantity\" has more than 15 digits (\"0.000000000000001\")"},
      {"EUR", 1, "-0", "0.00", ""},
      {"EUR", 1, "+7", "7.00", ""},
      {"EUR", 1, "-.5", "-0.50", ""},
      {"EUR", 1, "5.", "5.00", ""},
      {"EUR", 1, ".", "", "\"unit_price\" is not a number (\".\")"},
      {"EUR", 1, "-", "", "\"unit_price\" is not a number (\"-\")"},
      {"EUR", 1, "+-5", "", "\"unit_price\" is not a number (\"+-5\")"},
      {"EUR", 1, "1.2.3", "", "\"unit_price\" is not a number (\"1.2.3\")"},
      {"EUR", 1, "1 2", "", "\"unit_price\" is not a number (\"1 2\")"},
      {"EUR", 1, " ", "", "\"unit_price\" is empty"},
      {"EUR", 1, nullptr, "", "\"unit_price\" was not given"},
      {"EUR", 1, true, "", "\"unit_price\" is not a number (true)"},
      {"EUR", 1, Json::array({1}), "", "\"unit_price\" is not a number ([1])"},
      {"EUR", nullptr, 1, "", "\"quantity\" was not given"},
      {"EUR", "two", 1, "", "\"quantity\" is not a number (\"two\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.currency + " " + c.quantity.dump() + " x " + c.price.dump());
    // The currency has to come from the row, because the number of decimals allowed depends on it:
    // "0.125" passes in KWD and would be refused in EUR.
    const Json args = with_items({item(c.quantity, c.price)}, c.currency);
    if (!c.error.empty()) {
      EXPECT_EQ(refusal(args), prefix + c.error);
      continue;
    }
    const Estimate e = Estimate::build(args, "Acme", {});
    // The stored price is in minor units, so formatting it with the estimate's own places checks
    // both values together: 1200.5 in EUR is held as 120050 and prints as 1,200.50.
    EXPECT_EQ(format_amount(e.items[0].unit_price, e.places), c.unit_price);
  }
}

// Ties move away from zero on both sides: 2.5 x 0.03 = 0.075 gives 0.08, and -0.075 gives -0.08.
// The 1.005 rows need decimal arithmetic, since the nearest double lies just below 1.005 and would
// round to 1.00.
TEST(EstimateModelTest, LineTotalsRoundHalvesAwayFromZero) {
  struct Case {
    Json quantity, price;
    // quantity_text is the quantity as it will be shown: trimmed, but otherwise with the digits as
    // given, so " 12.5 " becomes "12.5" and 1.005 keeps its three decimals.
    std::string total, quantity_text;
  };
  const std::vector<Case> cases = {
      {2.5, "0.03", "0.08", "2.5"},       {-2.5, "0.03", "-0.08", "-2.5"}, {"0.333", "10.00", "3.33", "0.333"},
      {" 12.5 ", 95, "1,187.50", "12.5"}, {2, "1450.00", "2,900.00", "2"}, {"0", "-3", "0.00", "0"},
      {"1.005", "1", "1.01", "1.005"},   {"-1.005", "1", "-1.01", "-1.005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantity.dump() + " x " + c.price.dump());
    const Estimate e = Estimate::build(with_items({item(c.quantity, c.price)}), "Acme", {});
    EXPECT_EQ(format_amount(e.items[0].total, 2), c.total);
    EXPECT_EQ(e.items[0].quantity, c.quantity_text);
  }
  // 15 digits each total exactly.
  const Estimate big = Estimate::build(with_items({item("999999999999999", "999999999999999")}), "Acme", {});
  // (10^15 - 1)^2 = 10^30 - 2 x 10^15 + 1, and in cents that is about 10^32. This is far beyond 64
  // bits but inside the signed 128-bit range of about 1.7 x 10^38.
  EXPECT_EQ(big.amount(big.total), "EUR 999,999,999,999,998,000,000,000,000,001.00");
}

// A key that is present decides even when its value is unusable. A null "lineItems" hides a good
// "items", a numeric "description" hides "desc", and a null "quantity" hides "qty".
TEST(EstimateModelTest, ItemsAliasesAndLimits) {
  const std::string needs =
      "export_estimate needs a non-empty \"lineItems\" array, each with description, quantity and unit_price. Zorv "
      "tracks no rates, hours or spend for a client, so there is nothing to derive line items FROM - they have to "
      "come from you or from what the person told you.";
  // One row passes this object directly as "lineItems", to show that a single item is not taken
  // for a list of one.
  const Json ok = item(1, 1);
  struct Case {
    Json args;
    std::string error;  // "" when it builds
  };
  // nlohmann's default object sorts its keys, so the order in which a row writes them has no
  // effect and the precedence comes from build. The last rows pin it for prices: "unit_price"
  // before "unitPrice" before "price". The message says "unit_price" whichever alias held the
  // value.
  const std::vector<Case> cases = {
      {{{"currency", "EUR"}}, needs},
      {{{"currency", "EUR"}, {"lineItems", Json::array()}}, needs},
      {{{"currency", "EUR"}, {"lineItems", ok}}, needs},
      {{{"currency", "EUR"}, {"lineItems", nullptr}, {"items", {ok}}}, needs},
      {{{"currency", "EUR"}, {"line_items", {ok}}}, ""},
      {{{"currency", "EUR"}, {"items", {ok}}}, ""},
      {with_items(std::vector<Json>(200, ok)), ""},
      {with_items(std::vector<Json>(201, ok)), "201 line items is more than one estimate should carry (max 200)."},
      {with_items({ok, 7}), "Line item 2 has no \"description\"."},
      {with_items({{{"description", 5}, {"desc", "Day"}, {"quantity", 1}, {"unit_price", 1}}}),
       "Line item 1 has no \"description\"."},
      {with_items({{{"desc", " Day "}, {"qty", 1}, {"rate", 1}}}), ""},
      {with_items({{{"name", "Day"}, {"quantity", nullptr}, {"qty", 2}, {"price", 1}}}),
       "Line item 1 (\"Day\"): \"quantity\" was not given"},
      {with_items({{{"name", "Day"}, {"qty", 2}, {"unitPrice", "x"}, {"unit_price", 1}}}), ""},
      {with_items({{{"name", "Day"}, {"qty", 2}, {"unitPrice", "x"}, {"price", 1}}}),
       "Line item 1 (\"Day\"): \"unit_price\" is not a number (\"x\")"},
      {with_items({{{"description", "Day"}, {"quantity", 1}}}), "Line item 1 (\"Day\"): \"unit_price\" was not given"},
  };
  for (const Case& c : cases) {
    // The trace is cut at 200 characters because the rows with 200 and 201 items would otherwise
    // flood a failure report.
    SCOPED_TRACE(c.args.dump().substr(0, 200));
    if (c.error.empty()) {
      EXPECT_EQ(refusal(c.args), std::nullopt);
    } else {
      EXPECT_EQ(refusal(c.args), c.error);
    }
  }
  const Estimate e =
      Estimate::build(with_items({{{"description", "Day"}, {"quantity", 1}, {"unit_price", 1}, {"unit", " days "}},
                                  {{"description", "Day"}, {"quantity", 1}, {"unit_price", 1}, {"unit", " "}}}),
                      "Acme", {});
  // The unit is trimmed, and one that is blank after trimming counts as not given rather than as
  // an empty string.
  EXPECT_EQ(e.items[0].unit, "days");
  EXPECT_EQ(e.items[1].unit, std::nullopt);
}

// The label joins a name, by default "Tax", with the rate's text and a percent sign. Presence
// decides here too: a blank "tax_label" hides "taxLabel" and falls back to "Tax", and a null
// "tax_rate" hides "taxRate" and leaves the estimate untaxed.
TEST(EstimateModelTest, TaxRatesAndLabels) {
  auto unreadable = [](std::string predicate) {
    return "\"tax_rate\" " + predicate + ". It is a percentage, like 20 or 7.5.";
  };
  struct Case {
    Json tax;  // merged into the arguments
    // No label means no tax was asked for. A rate of 0 is different: it still carries "Tax 0%",
    // though both amounts are zero.
    std::optional<std::string> label;
    std::string tax_amount, total, error;
  };
  // The base is EUR 100.00, or 10,000 cents, so most rates can be read off directly. The 0.125 row
  // hits a tie: 10,000 x 0.125 / 100 = 12.5 cents, which rounds to 13. A negative rate is accepted
  // and lowers the total.
  const std::vector<Case> cases = {
      {Json::object(), std::nullopt, "EUR 0.00", "EUR 100.00", ""},
      {{{"tax_rate", nullptr}, {"taxRate", 20}}, std::nullopt, "EUR 0.00", "EUR 100.00", ""},
      {{{"tax_rate", 20}, {"tax_label", "VAT"}}, "VAT 20%", "EUR 20.00", "EUR 120.00", ""},
      {{{"taxRate", "7.5"}}, "Tax 7.5%", "EUR 7.50", "EUR 107.50", ""},
      {{{"tax_rate", 7.5}, {"tax_label", " "}, {"taxLabel", "GST"}}, "Tax 7.5%", "EUR 7.50", "EUR 107.50", ""},
      {{{"tax_rate", " 20 "}, {"taxLabel", "GST"}}, "GST 20%", "EUR 20.00", "EUR 120.00", ""},
      {{{"tax_rate", 0}}, "Tax 0%", "EUR 0.00", "EUR 100.00", ""},
      {{{"tax_rate", "-5"}}, "Tax -5%", "EUR -5.00", "EUR 95.00", ""},
      {{{"tax_rate", "0.125"}}, "Tax 0.125%", "EUR 0.13", "EUR 100.13", ""},
      {{{"tax_rate", true}}, std::nullopt, "", "", unreadable("is not a number (true)")},
      {{{"tax_rate", "20%"}}, std::nullopt, "", "", unreadable("is not a number (\"20%\")")},
      {{{"tax_rate", "VAT"}}, std::nullopt, "", "", unreadable("is not a number (\"VAT\")")},
      {{{"tax_rate", ""}}, std::nullopt, "", "", unreadable("is empty")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tax.dump());
    Json args = with_items({item(1, "100")});
    // update writes the row's keys over the base arguments at the top level; the item and the
    // currency stay as they are.
    args.update(c.tax);
    if (!c.error.empty()) {
      EXPECT_EQ(refusal(args), c.error);
      continue;
    }
    const Estimate e = Estimate::build(args, "Acme", {});
    EXPECT_EQ(e.tax_label, c.label);
    EXPECT_EQ(e.amount(e.tax), c.tax_amount);
    EXPECT_EQ(e.amount(e.total), c.total);
  }
  // Subtotal 10,000 minor units at 7.5 %.
  const Estimate e = Estimate::build([] {
    Json a = with_items({item(1, "100")});
    a["tax_rate"] = 7.5;
    return a;
  }(), "Acme", {});
  // Compares the raw integer, not formatted text: 10,000 x 7.5 / 100 = 750 cents.
  EXPECT_EQ(e.tax, 750);
}

TEST(EstimateModelTest, OverflowAtTheEdges) {
  // Two lines near 10^33 minor units each, then a 15-digit rate: the tax product cannot be held.
  Json args = with_items({item("999999999999999", "999999999999999"), item("999999999999999", "999999999999999")}, "KWD");
  // The rate's digits form an integer of about 10^15. Times a subtotal of about 2 x 10^33 that is
  // 2 x 10^48, past the 128-bit limit.
  args["tax_rate"] = "99999999999999.9";
  EXPECT_EQ(refusal(args), "\"tax_rate\" applied to this subtotal overflows.");
  // This rate has as many decimals but its digits amount to the integer 1, so the product stays
  // near 2 x 10^33. The size of the digits decides here, not the length of the text.
  args["tax_rate"] = "0.00000000000001";
  EXPECT_EQ(refusal(args), std::nullopt);
  // A subtotal near 10^32 with a 15-digit rate.
  Json near = with_items({item("100000000000000", "10000000000000")}, "KWD");  // 10^14 x 10^13 x 10^3 = 10^30
  // This second line is about 10^15 x 10^14 x 10^3 = 10^32 and outweighs the first. With the rate
  // below, the product reaches about 10^47.
  near["lineItems"].push_back(item("999999999999999", "99999999999999"));
  near["tax_rate"] = "999999999999999";
  EXPECT_EQ(refusal(near), "\"tax_rate\" applied to this subtotal overflows.");
  // 200 lines of the largest product still add up.
  EXPECT_EQ(refusal(with_items(std::vector<Json>(200, item("999999999999999", "999999999999999")), "KWD")),
            std::nullopt);
}

TEST(EstimateModelTest, TextFields) {
  Json args = with_items({item(1, 1)});
  args["from"] = "Studio North\n\n  12 Quay St \r\nLeeds\nline 4\n \nline 5\nline 6\nline 7\nline 8";
  // A blank "notes" still hides "terms", so the result has no notes instead of "Net 30".
  args["notes"] = "  ";
  args["terms"] = "Net 30";
  args["ref"] = " Q-7 ";
  args["issueDate"] = " 1 May ";
  // "issueDate" is present and comes first, so this value must not show up in the result.
  args["date"] = "ignored";
  args["validUntil"] = " June ";
  args["title"] = " Autumn ";
  const Estimate e = Estimate::build(args, "Acme", {"Email: a@b.c"});
  EXPECT_EQ(e.from_lines,
            (std::vector<std::string>{"Studio North", "12 Quay St", "Leeds", "line 4", "line 5", "line 6"}));
  EXPECT_EQ(e.notes, std::nullopt);
  EXPECT_EQ(e.reference, "Q-7");
  EXPECT_EQ(e.issue_date, "1 May");
  EXPECT_EQ(e.valid_until, "June");
  EXPECT_EQ(e.title, "Autumn");
  EXPECT_EQ(e.client_name, "Acme");
  EXPECT_EQ(e.contact_lines, std::vector<std::string>{"Email: a@b.c"});

  // With "notes" absent, "terms" supplies the text. The same build shows the defaults of the
  // fields left out.
  Json plain = with_items({item(1, 1)});
  plain["terms"] = " Net 30 ";
  const Estimate p = Estimate::build(plain, "Acme", {});
  EXPECT_EQ(p.notes, "Net 30");
  EXPECT_EQ(p.title, "Estimate");
  // The default date depends on the day of the run, so only its length is checked: ten characters,
  // as in 2026-12-28.
  EXPECT_EQ(p.issue_date.size(), 10u);
  EXPECT_TRUE(p.from_lines.empty());
  EXPECT_EQ(p.reference, std::nullopt);
}

// Fact keys match whatever their case and separators, as "Billing Email", "vat-number" and
// "PO_NUMBER" show, and the lines come out in the order of the facts. A blank value gives no line,
// and a website is not a contact line.
TEST(EstimateModelTest, GroundedContact) {
  auto fact = [](std::string key, Json value) { return types::ProfileFact{.key = std::move(key), .value = std::move(value)}; };
  // The values cover the clean-up: outer blanks are trimmed, the newline, spaces and tab inside
  // the address shrink to single spaces, and a JSON object is printed as compact JSON.
  const std::vector<types::ProfileFact> facts = {
      fact("Billing Email", " ap@acme.test "),
      fact("website", "acme.test"),
      fact("vat-number", " XX 999 "),
      fact("address", "1 High St\n  Leeds\tLS1"),
      fact("phone", "   "),
      fact("PO_NUMBER", Json{{"po", 7}}),
      fact("company", "Acme Ltd"),
      fact("contact name", "Ann"),
      fact("telephone", 1234),
      fact("email", "second@acme.test"),
  };
  EXPECT_EQ(grounded_contact(facts),
            (std::vector<std::string>{"Email: ap@acme.test", "Tax ID: XX 999", "Address: 1 High St Leeds LS1",
                                      "PO: {\"po\":7}", "Legal name: Acme Ltd", "Contact: Ann"}));
  EXPECT_TRUE(grounded_contact({fact("website", "x")}).empty());
}

// The fraction is padded to the currency's places, so -5 with 2 places is "-0.05" and 7 with 3
// places is "0.007". Commas group the whole part alone, and with 0 places there is no decimal
// point.
TEST(EstimateModelTest, FormatAmount) {
  struct Case {
    Int amount;
    std::uint32_t places;
    std::string text;
  };
  const std::vector<Case> cases = {
      {123456, 2, "1,234.56"}, {-5, 2, "-0.05"},         {1000000, 0, "1,000,000"}, {1500, 3, "1.500"},
      {0, 2, "0.00"},          {0, 0, "0"},              {-123456789, 2, "-1,234,567.89"}, {999, 0, "999"},
      {-1000, 0, "-1,000"},    {100000, 2, "1,000.00"},  {7, 3, "0.007"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_amount(c.amount, c.places), c.text);
  // Only the currency is set, so the expected two decimals also rely on the default value of
  // places.
  Estimate gbp;
  gbp.currency = "GBP";
  EXPECT_EQ(gbp.amount(-123456789), "GBP -1,234,567.89");
}

// Python's decimal module, rounding halves away from zero (ROUND_HALF_UP), computes the same
// estimates from the same texts; a tax product beyond the 128-bit range must be refused.
TEST(EstimateModelTest, ArithmeticMatchesPythonDecimal) {
  // The seed is fixed, so a failing estimate can be reproduced by its index. The standard fixes
  // the engine's output but not how the distribution maps it, so another standard library may
  // build different estimates.
  std::mt19937_64 rng(20261228);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Builds the number as text, so both sides read the same digits. Digits "045" with scale 2 give
  // "0.45"; leading zeros are kept, and a scale equal to the length gives a text that starts with
  // the point.
  auto number = [&](int max_digits, int max_scale) {
    const int n = pick(1, max_digits);
    // The scale is capped at the number of digits; without this n - scale would turn negative and
    // break substr.
    const int scale = std::min(pick(0, max_scale), n);
    std::string d;
    // A zero comes up in 28 % of the digits (1/5 + 4/5 x 1/10), which makes leading and trailing
    // zeros and small values frequent.
    for (int i = 0; i < n; ++i) d.push_back(static_cast<char>('0' + (pick(0, 4) == 0 ? 0 : pick(0, 9))));
    std::string s = scale == 0 ? d : d.substr(0, n - scale) + "." + d.substr(n - scale);
    if (pick(0, 4) == 0) s = "-" + s;
    return s;
  };
  const std::vector<std::string> currencies = {"EUR", "JPY", "KWD"};
  std::ostringstream input;
  std::vector<std::string> ours;
  for (int k = 0; k < 2000; ++k) {
    const std::string currency = currencies[k % 3];
    // Python receives this number instead of the currency, so it must match the places build uses
    // for the code.
    const int places = currency == "EUR" ? 2 : currency == "JPY" ? 0 : 3;
    Json items = Json::array();
    const int lines = pick(1, 5);
    // The bounds keep the items acceptable: 15 digits is the limit, and a price may not have more
    // decimals than the currency. What is left to refuse is the tax product.
    for (int i = 0; i < lines; ++i) items.push_back(item(number(15, 6), number(15, places)));
    Json args = with_items(items.get<std::vector<Json>>(), currency);
    // About a quarter of the estimates have no rate; they reach Python as null and expect a tax of
    // 0.
    if (pick(0, 3) != 0) args["tax_rate"] = number(15, 8);
    // dump writes compact JSON without line breaks, so one input line is one estimate.
    input << Json({{"places", places}, {"items", items}, {"rate", args.value("tax_rate", Json())}}).dump() << "\n";
    std::string line;
    // A refused estimate contributes its message as the line, so refusals are compared with Python
    // in the same way as amounts.
    try {
      const Estimate e = Estimate::build(args, "Acme", {});
      for (const LineItem& li : e.items) line += format_amount(li.total, places) + " ";
      // The order and the single spaces must match the script's print: line totals, subtotal, tax,
      // total.
      line += format_amount(e.subtotal, places) + " " + format_amount(e.tax, places) + " " +
              format_amount(e.total, places);
    } catch (const AppError& e) {
      const auto* c = e.get<app_error::Client>();
      line = c ? c->text : e.message();
    }
    ours.push_back(line);
  }
  // Precision 200 keeps the products exact, so rounding happens only in rnd. The tax mirrors
  // integer arithmetic: "7.5" has scale 1 and mantissa 75, so 10,000 x 75 / 1000 = 750. The
  // overflow test also counts the doubled product plus the divisor, so a product can be refused
  // although it fits by itself. The printed refusal must equal build's text.
  const std::string script = R"PY(
import sys, json
from decimal import Decimal, getcontext, ROUND_HALF_UP
getcontext().prec = 200
LIMIT = 2**127 - 1
def fmt(v, places):
    sign = '-' if v < 0 else ''
    whole, frac = divmod(abs(v), 10**places)
    return sign + f'{whole:,}' + (('.' + str(frac).zfill(places)) if places else '')
def rnd(x):
    return int(x.quantize(Decimal(1), rounding=ROUND_HALF_UP))
for line in sys.stdin:
    c = json.loads(line)
    places = c['places']
    totals = [rnd(Decimal(i['quantity'].strip()) * Decimal(i['unit_price'].strip()) * 10**places) for i in c['items']]
    sub = sum(totals)
    tax = 0
    if c['rate'] is not None:
        rate = Decimal(c['rate'])
        scale = max(0, -rate.as_tuple().exponent)
        mantissa = int(rate.scaleb(scale))
        product = sub * mantissa
        if abs(product) > LIMIT or 2 * abs(product) + 100 * 10**scale > LIMIT:
            print('"tax_rate" applied to this subtotal overflows.')
            continue
        tax = rnd(Decimal(product) / (100 * 10**scale))
    print(' '.join(fmt(t, places) for t in totals) + ' ' + fmt(sub, places) + ' ' + fmt(tax, places) + ' ' + fmt(sub + tax, places))
)PY";
  std::istringstream theirs(test::python_oracle(script, input.str()));
  int overflows = 0;
  for (std::size_t k = 0; k < ours.size(); ++k) {
    std::string line;
    // Stops at the first missing line, since later comparisons would only repeat that the script
    // ended early.
    ASSERT_TRUE(std::getline(theirs, line)) << k;
    EXPECT_EQ(ours[k], line) << "estimate " << k;
    overflows += line.find("overflows") != std::string::npos;
  }
  // The two bounds guard the random data: some estimates must overflow, yet fewer than half of the
  // 2,000, so both outcomes are really compared.
  EXPECT_GT(overflows, 0);
  EXPECT_LT(overflows, 1000);
}

}  // namespace
}  // namespace zorv::estimate
