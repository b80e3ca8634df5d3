// export_estimate: the client id and its lookup in the active workspace (before the estimate's own
// checks), contact lines from the client's billing facts, file names from the title or the
// client's name, output paths refused with nothing written, the result's keys, and the written
// file read by pdfinfo, pdfimages and qpdf for A4 and Letter.

#include "exports/estimate_export.hpp"

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "core/error.hpp"
#include "exports/install.hpp"
#include "memory/profile.hpp"
#include "platform/process.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "tools/dispatch.hpp"

namespace zorv::app::estimate_export_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Checks the estimate export from three sides: which requests it refuses, how it names the file,
// and what the result and the PDF contain. Most tests start from one valid request and override a
// few keys, then call the handler directly or, for the page checks, through the command harness.
// The fixture prepares an organisation, installs the handlers and creates the project folder that
// the paths are compared with. External PDF programs read the written files back.
std::string run(std::string_view program, std::vector<std::string> args) {
  process::Options opts;
  opts.args = std::move(args);
  auto r = process::run(program, opts);
  // EXPECT is used because a fatal ASSERT can't return from a function with a result. After a
  // failure the caller goes on with whatever output there is, or an empty string when the program
  // gave no result at all.
  EXPECT_TRUE(r && r->ok()) << program << ": " << (r ? r->err + r->out : r.error().message());
  return r ? r->out : std::string();
}

// Gives nullopt when the export is accepted, which means that a file has then been written. A
// client error becomes its status and text; another AppError gets status -1, so it can't match an
// expected 400 or 404. Exceptions of other types pass through and fail the test.
std::optional<std::pair<int, std::string>> refusal(const Json& args) {
  try {
    (void)first_party_mcp::h_export_estimate(args);
  } catch (const AppError& e) {
    const auto* c = e.get<app_error::Client>();
    if (!c) return std::pair<int, std::string>{-1, e.message()};
    return std::pair<int, std::string>{c->status, c->text};
  }
  return std::nullopt;
}

Json quote(Json extra = Json::object()) {
  Json args = {{"projectId", "p1"},
               {"clientId", "c1"},
               {"currency", "EUR"},
               {"lineItems",
                {{{"description", "Studio day"}, {"quantity", 2}, {"unit", "days"}, {"unit_price", "1450.00"}},
                 {{"description", "Retouching"}, {"quantity", "12.5"}, {"unit", "hours"}, {"unit_price", 95}}}},
               {"tax_rate", 20},
               {"tax_label", "VAT"}};
  // update replaces whole top-level values: a new lineItems array displaces both default rows, and
  // a null stays in the request as null instead of removing the key.
  args.update(extra);
  return args;
}

// The constructor registers the tool commands and installs the export handlers, and the destructor
// resets the handler families because they are not held by the fixture object and would otherwise
// carry over into the next test.
class EstimateExportTest : public test::OrgFixture {
 protected:
  EstimateExportTest() {
    arrange_with_clients("o1");
    register_mcp_tool_commands(harness_.dispatcher());
    first_party_mcp::install_export_handlers();
    project_ = registry::project_dir_path("p1");
    fs::create_directories(project_);
  }
  ~EstimateExportTest() override { first_party_mcp::reset_handler_families(); }

  // Renames c1 by loading, editing and saving the whole registry, so the next export reads the new
  // name from the store. Without a c1 the registry is saved back unchanged.
  static void name_client(const std::string& name) {
    types::Registry r = registry::load_registry_current();
    for (types::Client& c : r.clients) {
      if (c.id == "c1") c.name = name;
    }
    registry::save_registry_unchecked(r);
  }

  test::CommandHarness harness_;
  fs::path project_;
};

TEST_F(EstimateExportTest, TheClientComesFirstAndMustBeInTheWorkspace) {
  const std::string needs =
      "export_estimate needs \"clientId\" - an id from list_clients. The client's name and any billing details their "
      "Brain holds are the ONLY part of this document Zorv can ground; every figure has to come from you or from "
      "what the person told you.";
  auto missing = [](std::string id) {
    return "No client \"" + id + "\" in this workspace - call list_clients for the ids. Nothing was written.";
  };
  struct Case {
    Json args;
    std::optional<std::pair<int, std::string>> error;
  };
  // Ids are trimmed, and an empty or non-string clientId gives way to client_id. The "nope" row
  // also carries a null currency and bad line items, yet expects 404, which pins the client lookup
  // ahead of the estimate's checks. "Legal" is quoted back in lower case.
  const std::vector<Case> cases = {
      {quote({{"clientId", "  c1  "}}), std::nullopt},
      {quote({{"clientId", ""}, {"client_id", "c1"}}), std::nullopt},
      {quote({{"clientId", 7}, {"client_id", " c1"}}), std::nullopt},
      {quote({{"clientId", " "}}), std::pair(400, needs)},
      {quote({{"clientId", "c2"}}), std::pair(404, missing("c2"))},
      {quote({{"clientId", "nope"}, {"currency", nullptr}, {"lineItems", "bad"}}), std::pair(404, missing("nope"))},
      {quote({{"currency", nullptr}}),
       std::pair(400, std::string("export_estimate needs \"currency\" - the three-letter ISO code the quote is in (EUR, "
                                  "GBP, JPY). Zorv stores no currency for a client, so there is nothing to fall back "
                                  "on, and assuming USD would put the wrong money on the page."))},
      {quote({{"pageSize", "Legal"}}),
       std::pair(400, std::string("\"legal\" is not a page size - pass \"a4\" (default) or \"letter\"."))},
      {quote({{"outputPath", "../x.pdf"}}),
       std::pair(400, std::string("\"../x.pdf\" must be a relative path inside the file's own directory."))},
      {quote({{"outputPath", "/tmp/x.pdf"}}),
       std::pair(400, std::string("\"/tmp/x.pdf\" must be a relative path inside the file's own directory."))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The snapshot is taken per case because the accepted requests at the top of the table leave
    // files behind.
    const auto before = test::file_tree(project_);
    EXPECT_EQ(refusal(c.args), c.error);
    if (c.error) EXPECT_EQ(test::file_tree(project_), before);
  }
  // The tree comparison covers the project folder alone, so the place "../x.pdf" would resolve to
  // is checked separately.
  EXPECT_FALSE(fs::exists(project_.parent_path() / "x.pdf"));
}

TEST_F(EstimateExportTest, FileNamesComeFromTheTitleOrTheClient) {
  struct Case {
    std::string client_name;
    Json extra;
    std::string relative;
  };
  // Each unsuitable character becomes one underscore, so "Acme & Co." gives three between the
  // words and one at the end. The two accented letters take four bytes but give two underscores,
  // so replacement goes by character. The title " Estimate " falls back to the client's name after
  // trimming, while lower-case "estimate" is kept as a title. An empty name ends up as "node".
  const std::vector<Case> cases = {
      {"Acme & Co.", Json::object(), "exports/Acme___Co_-estimate.pdf"},
      {"Acme & Co.", {{"title", "Q3 Campaign"}}, "exports/Q3_Campaign-estimate.pdf"},
      {"Acme & Co.", {{"title", "estimate"}}, "exports/estimate-estimate.pdf"},
      {"Acme & Co.", {{"title", " Estimate "}}, "exports/Acme___Co_-estimate.pdf"},
      {"\xC3\xA9\xC3\xA9", Json::object(), "exports/__-estimate.pdf"},
      {"", Json::object(), "exports/node-estimate.pdf"},
      {"Acme", {{"outputPath", " quotes/acme.pdf "}}, "quotes/acme.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    name_client(c.client_name);
    const Json result = first_party_mcp::h_export_estimate(quote(c.extra));
    EXPECT_EQ(fs::path(result["path"].get<std::string>()), project_ / c.relative);
    // The result carries the client's name as stored; the replacement of characters applies to the
    // file name alone.
    EXPECT_EQ(result["client"], Json({{"id", "c1"}, {"name", c.client_name}}));
    EXPECT_EQ(result["bytes"], test::slurp(project_ / c.relative).size());
  }
}

TEST_F(EstimateExportTest, TheResultAndTheFileForA4AndLetter) {
  // The stored keys differ in case and separators from the labels expected below: "Billing Email"
  // becomes "Email" with its value trimmed, "vat-number" becomes "Tax ID", and "website" gives no
  // contact line.
  types::ClientProfile profile;
  for (const auto& [key, value] : {std::pair{"Billing Email", " ap@acme.test "}, std::pair{"website", "acme.test"},
                                   std::pair{"vat-number", "XX 999"}}) {
    profile.facts.push_back(types::ProfileFact::create(key, value, "test", false, "2026-01-01T00:00:00Z"));
  }
  const auto saved = memory::save_profile("c1", profile);
  ASSERT_TRUE(saved) << saved.error().message();
  struct Case {
    Json extra;
    std::string size;
    std::pair<int, int> pixels;
    int pages;
  };
  Json many = Json::array();
  // Forty rows are enough to push the estimate onto a second page. They also use the short keys
  // qty and price and leave out the unit, so those spellings are covered too.
  for (int k = 0; k < 40; ++k) many.push_back({{"description", "Row " + std::to_string(k)}, {"qty", 1}, {"price", "1"}});
  // The expected pixels are three times the page size in points: 595 x 3 = 1785 and 842 x 3 = 2526
  // for A4, 612 x 3 = 1836 and 792 x 3 = 2376 for Letter. The last row also uses the page_size
  // spelling and a null tax rate, which must be accepted.
  const std::vector<Case> cases = {
      {Json::object(), "595 x 842 pts (A4)", {1785, 2526}, 1},
      {{{"pageSize", " Letter "}}, "612 x 792 pts (letter)", {1836, 2376}, 1},
      {{{"page_size", "a4"}, {"lineItems", many}, {"tax_rate", nullptr}}, "595 x 842 pts (A4)", {1785, 2526}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto [ok, result] =
        harness_.call_tool("zorv-design", "export_estimate", quote(c.extra), account_boundary::generation());
    ASSERT_TRUE(ok) << result;
    EXPECT_EQ(result["pages"], c.pages);
    EXPECT_EQ(result["document"], "estimate");
    EXPECT_EQ(result["fileId"], "p1");
    EXPECT_EQ(result["figuresFrom"], "request");
    EXPECT_EQ(result["groundedFrom"],
              Json({{"clientName", "Zorv registry"}, {"contactLines", {"Email: ap@acme.test", "Tax ID: XX 999"}}}));
    EXPECT_TRUE(result["note"].get<std::string>().starts_with("Every figure on this document came from this request"));
    const std::string path = result["path"].get<std::string>();
    // Giving pdfinfo a page range makes it print one numbered size line per page, which the loop
    // below searches for.
    const std::string info = run("pdfinfo", {"-f", "1", "-l", std::to_string(c.pages), path});
    for (int page = 1; page <= c.pages; ++page) {
      EXPECT_NE(info.find("Page    " + std::to_string(page) + " size:  " + c.size), std::string::npos) << info;
    }
    std::istringstream list(run("pdfimages", {"-list", path}));
    int images = 0;
    for (std::string line; std::getline(list, line);) {
      std::istringstream fields(line);
      std::string page, num, type, color, comp, bpc, enc;
      int w = 0, h = 0;
      // The heading and the dashed rule of the listing fail to parse as numbers and are skipped,
      // as are entries of another type such as masks.
      if (!(fields >> page >> num >> type >> w >> h >> color >> comp >> bpc >> enc) || type != "image") continue;
      ++images;
      EXPECT_EQ(std::pair(w, h), c.pixels) << line;
      EXPECT_EQ(enc, "jpeg");
    }
    // Each page is expected to be one full-page JPEG, so the image count must equal the page
    // count.
    EXPECT_EQ(images, c.pages);
    run("qpdf", {"--check", path});
  }
  // Numbers and strings are mixed in the request but come back as formatted strings: quantity 2 as
  // "2", and price 95 as "95.00".
  const Json result = first_party_mcp::h_export_estimate(quote());
  EXPECT_EQ(result["currency"], "EUR");
  EXPECT_EQ(result["lineItems"],
            Json({{{"description", "Studio day"}, {"quantity", "2"}, {"unit", "days"}, {"unitPrice", "1,450.00"},
                   {"total", "2,900.00"}},
                  {{"description", "Retouching"}, {"quantity", "12.5"}, {"unit", "hours"}, {"unitPrice", "95.00"},
                   {"total", "1,187.50"}}}));
  // 2 x 1450.00 = 2900.00 and 12.5 x 95 = 1187.50, together 4087.50; 20% of that is 817.50, and
  // the sum is 4905.00.
  EXPECT_EQ(result["subtotal"], "EUR 4,087.50");
  EXPECT_EQ(result["tax"], Json({{"label", "VAT 20%"}, {"amount", "EUR 817.50"}}));
  EXPECT_EQ(result["total"], "EUR 4,905.00");
}

}  // namespace
}  // namespace zorv::app::estimate_export_test
