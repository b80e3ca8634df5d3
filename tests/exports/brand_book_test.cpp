// The brand book: key forms, labels and fact paragraphs; the section table; the composed document
// (fields, swatches, specimens, other essentials, included and skipped sections, counters); and
// export_brand_book on a data root: the entity argument and its resolution, refusals that write
// nothing, the file name, font files that are no fonts, the cover picture, and the written file
// read by pdfinfo, pdfimages and qpdf. Real faces (DejaVu Sans, Liberation Serif) copied into a
// client's documents are checked in a fresh process whose fontconfig holds no system fonts, so
// that a specimen set in another face cannot pass for one set in the entity's own.

#include "exports/brand_book.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "board_render/brand_book.hpp"
#include "board_render/raster.hpp"
#include "board_render/rasterize.hpp"
#include "core/error.hpp"
#include "fonts/fontdb.hpp"
#include "memory/entity_files.hpp"
#include "memory/profile.hpp"
#include "platform/process.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "support/file_bytes.hpp"
#include "types/profile.hpp"
#include "types/registry.hpp"

namespace zorv::first_party_mcp::brand_book::brand_book_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Cases vary the key and the value; the other arguments are fixed. Two facts with one key
// therefore differ by value and by their place in the list, and that place decides which of them
// fills a field.
types::ProfileFact fact(const std::string& key, const Json& value) {
  return types::ProfileFact::create(key, value, "user", false, "2025-01-01T00:00:00Z");
}

// The document as one line per block: "# title", "entry label | paragraph | ... [swatch ...]",
// "specimen family (n lines)".
std::vector<std::string> outline(const Composed& c) {
  std::vector<std::string> out;
  for (const board_render::DocBlock& b : c.blocks) {
    // Heading and Section are probed with get_if, and what remains is taken with std::get as a
    // Specimen. A new block alternative would throw std::bad_variant_access there and fail the
    // test instead of being printed as something else.
    if (const auto* h = std::get_if<board_render::DocBlock::Heading>(&b.value)) {
      out.push_back("# " + h->text);
    } else if (const auto* s = std::get_if<board_render::DocBlock::Section>(&b.value)) {
      std::string line = s->label;
      // Paragraphs are printed before swatches, so the line does not show how the two were mixed
      // in the fact: ["#0A0A0A", "navy blue"] under Primary reads "Primary | navy blue [#0A0A0A
      // #0A0A0A]".
      for (const std::string& p : s->paragraphs) line += " | " + p;
      for (const auto& [label, colour] : s->swatches) line += " [" + label + " " + colour + "]";
      out.push_back(line);
    } else {
      const auto& sp = std::get<board_render::DocBlock::Specimen>(b.value);
      out.push_back("specimen " + sp.family + " (" + std::to_string(sp.lines.size()) + " lines)");
    }
  }
  return out;
}

// Builds the expected skipped list from the section table itself, in table order. A misspelt title
// in left_out removes nothing, so its case fails on the extra title. "Other essentials" is not in
// the table, which is why cases that include it do not pass it here.
std::vector<std::string> titles_except(std::initializer_list<std::string_view> left_out) {
  std::vector<std::string> out;
  for (const Section& s : sections()) {
    if (std::find(left_out.begin(), left_out.end(), s.title) == left_out.end()) out.emplace_back(s.title);
  }
  return out;
}

TEST(BrandBookText, KeysLabelsAndParagraphs) {
  struct KeyCase {
    std::string key, norm, human;
  };
  // norm_key trims, lowers ASCII letters and turns spaces and hyphens into underscores. humanize
  // trims, turns separators into spaces and raises the first letter, leaving the others as
  // written: "cTA-Placement" gives "cta_placement" and "CTA Placement". The first letter is raised
  // beyond ASCII too, so the accented e is a capital in the label but unchanged in the key. "_x"
  // becomes " x": its first character is then the space, so the x stays small.
  const std::vector<KeyCase> keys = {
      {"Brand Essence", "brand_essence", "Brand Essence"},
      {"brand-essence", "brand_essence", "Brand essence"},
      {"  tone_dos \t", "tone_dos", "Tone dos"},
      {"favourite_colour", "favourite_colour", "Favourite colour"},
      {"cTA-Placement", "cta_placement", "CTA Placement"},
      {"\xC3\xA9lan vital", "\xC3\xA9lan_vital", "\xC3\x89lan vital"},  // only ASCII is folded
      {"_x", "_x", " x"},
      {"", "", ""},
  };
  for (const KeyCase& c : keys) {
    EXPECT_EQ(norm_key(c.key), c.norm) << c.key;
    EXPECT_EQ(humanize(c.key), c.human) << c.key;
  }

  struct ValueCase {
    Json value;
    std::vector<std::string> paragraphs;
  };
  // Null, blank text and the word null, whatever its capitals here, give no paragraph, and nested
  // arrays flatten into one list. An object gives "Label: text" for a member with content, and an
  // array inside a member is joined by spaces. nlohmann sorts object keys by byte, so pace
  // precedes tone and "Z" comes ahead of "b_side"; "a-side" is null and drops out.
  const std::vector<ValueCase> values = {
      {nullptr, {}},
      {true, {"true"}},
      {false, {"false"}},
      {42, {"42"}},
      {-1.5, {"-1.5"}},
      {"  warm and dry  ", {"warm and dry"}},
      {"NULL", {}},
      {" Null ", {}},
      {"", {}},
      {"   ", {}},
      {Json::array(), {}},
      {Json::object(), {}},
      {Json::array({"a", nullptr, "null", Json::array({"b", 2}), false}), {"a", "b", "2", "false"}},
      {Json{{"tone", "warm"}, {"pace", "slow"}}, {"Pace: slow", "Tone: warm"}},
      {Json{{"b_side", Json::array({"x", "y"})}, {"a-side", nullptr}, {"Z", {{"k", 1}}}},
       {"Z: K: 1", "B side: x y"}},
  };
  for (const ValueCase& c : values) EXPECT_EQ(fact_paragraphs(c.value), c.paragraphs) << c.value.dump();
}

TEST(BrandBookText, TheSectionTable) {
  std::vector<std::string> titles;
  // One set serves the whole table, so a key used in two different sections is caught as well as
  // one repeated within a section.
  std::set<std::string_view> keys;
  std::size_t fields = 0;
  for (const Section& s : sections()) {
    titles.emplace_back(s.title);
    for (const Field& f : s.fields) {
      ++fields;
      // Facts reach a field by their normalised key, as the "Brand Essence" case of the compose
      // test shows. A table key that norm_key would change could not be matched that way.
      EXPECT_EQ(norm_key(f.key), f.key) << f.key;
      EXPECT_TRUE(keys.insert(f.key).second) << "twice: " << f.key;
      EXPECT_FALSE(f.label.empty()) << f.key;
    }
  }
  // Table order matters beyond this test: headings in the document and the skipped list both
  // follow it, whatever the order of the facts.
  EXPECT_EQ(titles, (std::vector<std::string>{"Positioning", "Values", "Audience", "Voice", "Logo", "Colour",
                                              "Typography", "Layout", "Photography", "Campaigns", "Do and do not",
                                              "Channels", "What must not change", "Compliance"}));
  // The total over the 14 sections is pinned, so adding or removing a field means changing this
  // number too.
  EXPECT_EQ(fields, 85u);
}

TEST(BrandBookCompose, FactsIntoSections) {
  struct Case {
    std::string name;
    std::vector<types::ProfileFact> facts;
    std::vector<std::string> families;
    std::vector<std::string> outline;
    std::vector<std::string> included;
    std::vector<std::string> skipped;
    // entries counts labelled blocks, from table fields and from other essentials alike; headings
    // and specimens are not in it. swatches counts colours and specimens counts families, so five
    // usable facts without a colour and one family give 5, 0, 1.
    std::size_t entries, swatches, specimens;
  };
  // Within Colour, a trimmed "#" with three or six hex digits becomes a swatch. "#12345" has five
  // digits and "#GGG" no hex digits, so both stay paragraphs, and "#fff" under Tagline is plain
  // text. When two facts normalise to one field, the first is tried. If it has text, the second is
  // dropped; if it gives none, the second moves to other essentials under a label made from its
  // own key, so "Brand-Mission" reads "Brand Mission".
  const std::vector<Case> cases = {
      {"hex values become swatches, colours in words stay words",
       {fact("palette_primary", Json::array({"#0A0A0A", "navy blue"}))},
       {},
       {"# Colour", "Primary | navy blue [#0A0A0A #0A0A0A]"},
       {"Colour"},
       titles_except({"Colour"}),
       1, 1, 0},
      {"short and padded hex values, a hex value outside Colour stays text",
       {fact("palette_secondary", Json::array({" #fff ", "#12345", "#GGG"})), fact("brand_tagline", "#fff")},
       {},
       {"# Positioning", "Tagline | #fff", "# Colour", "Secondary | #12345 | #GGG [#fff #fff]"},
       {"Positioning", "Colour"},
       titles_except({"Positioning", "Colour"}),
       2, 1, 0},
      {"only swatches: an entry without paragraphs",
       {fact("palette_primary", "#336699")},
       {},
       {"# Colour", "Primary [#336699 #336699]"},
       {"Colour"},
       titles_except({"Colour"}),
       1, 1, 0},
      {"a key with spaces and capitals fills its field; an unknown key goes to other essentials",
       {fact("favourite_colour", "green"), fact("Brand Essence", "Quiet luxury")},
       {},
       {"# Positioning", "Positioning | Quiet luxury", "# Other essentials", "Favourite colour | green"},
       {"Positioning", "Other essentials"},
       titles_except({"Positioning"}),
       2, 0, 0},
      {"two facts for one field: the first gives paragraphs, neither is another essential",
       {fact("brand-mission", "First"), fact("Brand Mission", "Second")},
       {},
       {"# Positioning", "Mission | First"},
       {"Positioning"},
       titles_except({"Positioning"}),
       1, 0, 0},
      {"two facts for one field: the first gives none, the second is another essential",
       {fact("brand_mission", "null"), fact("Brand-Mission", "Second")},
       {},
       {"# Other essentials", "Brand Mission | Second"},
       {"Other essentials"},
       titles_except({}),
       1, 0, 0},
      {"two facts with one unknown key are both listed",
       {fact("mood", "calm"), fact("mood", Json{{"tone", "warm"}, {"pace", "slow"}})},
       {},
       {"# Other essentials", "Mood | calm", "Mood | Pace: slow | Tone: warm"},
       {"Other essentials"},
       titles_except({}),
       2, 0, 0},
      {"readable fonts and no facts: only Typography",
       {},
       {"Alpha Sans", "Beta Serif"},
       {"# Typography", "specimen Alpha Sans (3 lines)", "specimen Beta Serif (3 lines)"},
       {"Typography"},
       titles_except({"Typography"}),
       0, 0, 2},
      {"specimens follow the typography fields; sections keep table order whatever the fact order",
       {fact("compliance_no_stock", true), fact("font_primary", "Alpha Sans"), fact("identity", "A studio"),
        fact("line_height", 1.4), fact("do", Json::array({"light", ""}))},
       {"Alpha Sans"},
       {"# Positioning", "Who they are | A studio", "# Typography", "Primary typeface | Alpha Sans",
        "Line height | 1.4", "specimen Alpha Sans (3 lines)", "# Do and do not", "Visual do | light", "# Compliance",
        "No stock assets | true"},
       {"Positioning", "Typography", "Do and do not", "Compliance"},
       titles_except({"Positioning", "Typography", "Do and do not", "Compliance"}),
       5, 0, 1},
      {"nothing usable",
       {fact("identity", "NULL"), fact("brand_values", ""), fact("mood", Json::array()), fact("x", nullptr)},
       {},
       {},
       {},
       titles_except({}),
       0, 0, 0},
  };
  for (const Case& c : cases) {
    // compose takes typefaces as family names and needs no font file, so the specimen cases can
    // use invented families.
    const Composed got = compose(c.facts, c.families);
    EXPECT_EQ(outline(got), c.outline) << c.name;
    EXPECT_EQ(got.included, c.included) << c.name;
    EXPECT_EQ(got.skipped, c.skipped) << c.name;
    EXPECT_EQ(got.entries, c.entries) << c.name;
    EXPECT_EQ(got.swatches, c.swatches) << c.name;
    EXPECT_EQ(got.specimens, c.specimens) << c.name;
  }
}

TEST(BrandBookCompose, FileStems) {
  // Slashes and colons become hyphens, and dots and spaces at the end are cut, so "..." has
  // nothing left and the id takes its place. Leading dots become one underscore each, which keeps
  // the file from being hidden: "...and Co" gives "___and Co". The id goes through the same rule,
  // so ".c9" gives "_c9". Con is a reserved device name on Windows and gets an underscore in
  // front.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"Acme & Co.", "c1"}, "Acme & Co"},
      {{"A/B: C", "c1"}, "A-B- C"},
      {{"...", "c1"}, "c1"},
      {{" . . ", "c1"}, "c1"},
      {{".studio", "c1"}, "_studio"},
      {{"...and Co", "c1"}, "___and Co"},
      {{"", ".c9"}, "_c9"},
      {{"Con", "c1"}, "_Con"},
  };
  for (const auto& [in, stem] : cases) EXPECT_EQ(file_stem(in.first, in.second), stem) << in.first;
}

// Runs a PDF tool and gives back its standard output. The check is an EXPECT because gtest's
// ASSERT macros need a void function. After a failed start the result is empty, so the caller's
// own checks fail as well.
std::string run(const std::string& program, std::vector<std::string> args) {
  process::Options opts;
  opts.args = std::move(args);
  auto r = process::run(program, opts);
  EXPECT_TRUE(r && r->ok()) << program << ": " << (r ? r->err + r->out : r.error().message());
  return r ? r->out : std::string();
}

// An empty result means the handler returned normally. Status -1 marks an AppError of another kind
// than Client; it equals no expected status, and its message still shows up in the failure output.
std::optional<std::pair<int, std::string>> refusal(const Json& args) {
  try {
    (void)h_export_brand_book(args);
  } catch (const AppError& e) {
    const auto* c = e.get<app_error::Client>();
    if (!c) return std::pair<int, std::string>{-1, e.message()};
    return std::pair<int, std::string>{c->status, c->text};
  }
  return std::nullopt;
}

// Per page of the file: (width, height) of its one image, its encoding, and its x resolution.
struct PdfImage {
  int page = 0;
  int width = 0, height = 0;
  std::string enc;
  int x_ppi = 0;
};

std::vector<PdfImage> pdf_images(const fs::path& pdf) {
  std::istringstream lines(run("pdfimages", {"-list", pdf.string()}));
  std::vector<PdfImage> out;
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    if (n++ < 2) continue;  // the header and its rule
    std::istringstream cols(line);
    PdfImage im;
    // The listing is split on blanks, so the columns between the wanted ones have to be read to
    // reach x-ppi. "object ID" is one heading over two values, hence both object and id.
    std::string num, type, color, comp, bpc, interp, object, id;
    cols >> im.page >> num >> type >> im.width >> im.height >> color >> comp >> bpc >> im.enc >> interp >> object >>
        id >> im.x_ppi;
    out.push_back(im);
  }
  return out;
}

// Writes its entities into the registry before a test body runs. c3 and c4 share the word Nova so
// that a search for it is ambiguous, and t1 is a talent, which lets the tests tell the two kinds
// of entity apart.
class BrandBookExport : public test::OrgFixture {
 protected:
  BrandBookExport() {
    arrange_with_clients("o1");
    types::Registry r = registry::load_registry_current();
    for (const auto& [id, name] : {std::pair{"c3", "Nova North"}, std::pair{"c4", "Nova South"}}) {
      types::Client c;
      c.id = id;
      c.name = name;
      c.org_id = "o1";
      r.clients.push_back(c);
    }
    types::Talent t;
    t.id = "t1";
    t.name = "Mara Quinn";
    t.org_id = "o1";
    r.talents.push_back(t);
    registry::save_registry_unchecked(r);
    // The project's own directory is made here but not its exports folder. The refusal test relies
    // on that: a folder that appears there means something was written.
    fs::create_directories(registry::project_dir_path("p1"));
  }

  // Builds a new profile from the list instead of adding to the stored one, so a test states the
  // facts in full. The ASSERT leaves this helper only, not the calling test.
  static void facts(const std::string& id, const std::vector<types::ProfileFact>& list) {
    types::ClientProfile p;
    p.facts = list;
    ASSERT_TRUE(memory::save_profile(id, p));
  }
  static fs::path documents(const std::string& id) {
    // The handler looks for font files in this folder, for clients and talents alike. It is
    // created on demand so that a test can drop files in straight away.
    const fs::path d = *memory::client_dir(id) / "documents";
    fs::create_directories(d);
    return d;
  }
  static void rename(const std::string& id, const std::string& name) {
    types::Registry r = registry::load_registry_current();
    for (types::Client& c : r.clients) {
      if (c.id == id) c.name = name;
    }
    registry::save_registry_unchecked(r);
  }
  // Gives the path without creating it, so that asking whether it exists stays meaningful.
  static fs::path exports() { return registry::project_dir_path("p1") / "exports"; }
};

TEST_F(BrandBookExport, TheEntityArgumentAndRefusals) {
  const std::string needs =
      "export_brand_book needs \"clientId\" - whose brand book this is. Ids come from list_clients.";
  // The whole text is pinned because it tells the caller what to do next, including that the
  // analysis is not a tool it can call.
  const std::string nothing =
      "Client c1's Brain holds no brand essentials, so there is nothing to put in a brand book and none was written. "
      "Two ways to fix it: write the essentials with set_fact - positioning, values, audience and tone are what a "
      "brand book is mostly made of - or ask the user to run the brand analysis on this client's Brain page, which "
      "reads their site and socials into facts wholesale. That analysis is a button in Zorv, not a tool you can "
      "call.";
  // Three facts are stored and none of them yields a paragraph. c1 therefore resolves but has
  // nothing to print, and the 404 below doubles as proof that an argument did find c1.
  facts("c1", {fact("identity", "NULL"), fact("brand_values", ""), fact("mood", Json::array())});
  struct Case {
    Json args;
    std::pair<int, std::string> error;
  };
  // The entity may come as clientId, client_id, client or entity. Blank and non-text values are
  // passed over: "" and " " lead on to client "c1", while "  ", 3 and null leave nothing and ask
  // for an id. Names match without regard to case, so "client C1" finds "Client c1". A client of
  // another organisation gets the same words as a name that does not exist.
  const std::vector<Case> cases = {
      {{{"projectId", "p1"}}, {400, needs}},
      {{{"projectId", "p1"}, {"clientId", "  "}, {"client_id", 3}, {"client", nullptr}}, {400, needs}},
      {{{"projectId", "p1"}, {"clientId", "Nobody"}},
       {400, "unknown_entity: no Client or Talent named \"Nobody\". Call list_clients or list_talents."}},
      {{{"projectId", "p1"}, {"entity", " Nova "}},
       {400, "ambiguous_entity: \"Nova\" matches more than one Client or Talent \xE2\x80\x94 pass the id from "
             "list_clients / list_talents."}},
      // c2 belongs to another organisation.
      {{{"projectId", "p1"}, {"clientId", "c2"}},
       {400, "unknown_entity: no Client or Talent named \"c2\". Call list_clients or list_talents."}},
      {{{"projectId", "p1"}, {"clientId", ""}, {"client_id", " "}, {"client", "c1"}}, {404, nothing}},
      {{{"projectId", "p1"}, {"entity", "client C1"}}, {404, nothing}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.args), std::optional(c.error)) << c.args.dump();
    // Checked inside the loop, so that the case that wrote something is the one named in the
    // failure.
    EXPECT_FALSE(fs::exists(exports())) << c.args.dump();
  }
  // The project comes first.
  const auto no_project = refusal({{"projectId", "nope"}});
  // This call names no entity either, which alone would be refused with the clientId text. Getting
  // the project's text instead shows which check runs first.
  ASSERT_TRUE(no_project);
  EXPECT_TRUE(no_project->second.starts_with("Zorv project \"nope\" not found")) << no_project->second;
}

TEST_F(BrandBookExport, TheFileAndTheReceipt) {
  // Four facts land in four table sections and favourite_colour in other essentials, so five
  // sections are included and 14 - 4 = 10 are skipped. The palette holds two hex values and one
  // colour in words, which makes two swatches but a single entry.
  facts("c1", {fact("Brand Essence", "Quiet luxury for night owls"),
               fact("palette_primary", Json::array({"#0A0A0A", "navy blue", "#f4c"})),
               fact("tone_personality", Json{{"tone", "warm"}, {"pace", "slow"}}),
               fact("font_primary", "Alpha Sans"),
               fact("favourite_colour", "green")});
  board_render::Raster picture;
  picture.width = picture.height = 4;
  // Four bytes for each of the 4 x 4 pixels, 64 in all. The buffer has to agree with width and
  // height, since the PNG is written from the three together.
  picture.pixels.assign(4 * 4 * 4, 200);
  test::spit(*memory::client_dir("c1") / "picture.png", picture.to_png());

  const Json r = h_export_brand_book({{"projectId", "p1"}, {"clientId", "c1"}});
  const fs::path pdf = exports() / "Client c1 - brand book.pdf";
  EXPECT_EQ(r["path"], pdf.string());
  // Fatal, because file_size on the next line throws when the file is missing.
  ASSERT_TRUE(fs::exists(pdf));
  EXPECT_EQ(r["bytes"], fs::file_size(pdf));
  EXPECT_EQ(r["fileId"], "p1");
  EXPECT_EQ(r["clientId"], "c1");
  EXPECT_EQ(r["clientName"], "Client c1");
  EXPECT_EQ(r["kind"], "client");
  EXPECT_EQ(r["sectionsIncluded"], Json({"Positioning", "Voice", "Colour", "Typography", "Other essentials"}));
  ASSERT_EQ(r["sectionsSkipped"].size(), 10u);
  EXPECT_EQ(r["sectionsSkipped"][0], Json({{"section", "Values"}, {"reason", "this Brain holds nothing for it"}}));
  EXPECT_EQ(r["sectionsSkipped"][9]["section"], "Compliance");
  EXPECT_EQ(r["entries"], 5);
  EXPECT_EQ(r["colourSwatches"], 2);
  // font_primary names a typeface but no font file was uploaded. Typography is still included
  // through that entry, while the number of specimens stays zero.
  EXPECT_EQ(r["typeSpecimens"], 0);
  EXPECT_EQ(r["typefacesSet"], Json::array());
  EXPECT_EQ(r["typefacesNotSet"],
            "No font file is on this Brain, so the typography section names the typefaces and cannot show them. "
            "Upload the .ttf/.otf to the client's documents and the book will be set in it.");
  EXPECT_EQ(r["coverImage"],
            "the picture on this client's Brain page. Zorv cannot tell whether that is their mark or a photograph of "
            "their work, so nothing in the document calls it a logo - do not call it one either");
  EXPECT_EQ(r["renderer"], "offline-svg");
  EXPECT_TRUE(r["note"].get<std::string>().starts_with("The document contains sectionsIncluded and NOTHING else."));
  // nlohmann::json iterates its keys sorted by byte, so the expected list is alphabetical with
  // capitals first: typeSpecimens precedes typefacesNotSet. The receipt is const, so the lookups
  // above cannot have added a key, and a new field in it has to be added here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "clientId", "clientName", "colourSwatches", "coverImage",
                                            "entries", "fileId", "kind", "note", "pages", "path", "renderer",
                                            "sectionsIncluded", "sectionsSkipped", "typeSpecimens", "typefacesNotSet",
                                            "typefacesSet"}));

  const int pages = r["pages"].get<int>();
  // The cover takes one page and the sections at least one more.
  EXPECT_GE(pages, 2);
  // Without a page range pdfinfo prints a single page size; with -f and -l it prints one line for
  // each page, which the loop then looks up.
  const std::string info = run("pdfinfo", {"-f", "1", "-l", std::to_string(pages), pdf.string()});
  EXPECT_NE(info.find("Pages:           " + std::to_string(pages) + "\n"), std::string::npos) << info;
  for (int p = 1; p <= pages; ++p) {
    // pdfinfo pads the page number to four places: three spaces before 1 to 9, two before 10 to
    // 99.
    const std::string label = "Page " + std::string(p < 10 ? "   " : "  ") + std::to_string(p) + " size:  ";
    EXPECT_NE(info.find(label + "595 x 842 pts (A4)"), std::string::npos) << info;
  }
  const std::vector<PdfImage> images = pdf_images(pdf);
  // A page of the book is one JPEG and nothing else, so the images must match the pages in number
  // and order.
  ASSERT_EQ(images.size(), static_cast<std::size_t>(pages));
  for (int p = 0; p < pages; ++p) {
    EXPECT_EQ(images[p].page, p + 1);
    EXPECT_EQ(images[p].enc, "jpeg");
    // A4 is 595 x 842 points. Drawn at scale 2 that is 1190 x 1684 pixels, and 72 points to the
    // inch times 2 gives the 144 ppi below.
    EXPECT_EQ(images[p].width, 1190);
    EXPECT_EQ(images[p].height, 1684);
    EXPECT_EQ(images[p].x_ppi, 144);
  }
  // run also expects exit status 0, so a qpdf warning, which has an exit status of its own, fails
  // here too.
  const std::string check = run("qpdf", {"--check", pdf.string()});
  EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;

  // A second export replaces the file; without the picture the receipt says so.
  fs::remove(*memory::client_dir("c1") / "picture.png");
  const Json again = h_export_brand_book({{"projectId", "p1"}, {"client_id", "c1"}});
  EXPECT_EQ(again["coverImage"], nullptr);
  EXPECT_EQ(again["bytes"], fs::file_size(pdf));
  // One entry in the folder means that the second export took the same name and that no temporary
  // file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(exports()), fs::directory_iterator()), 1);
}

TEST_F(BrandBookExport, NamesKindsAndFontFilesThatAreNoFonts) {
  facts("t1", {fact("font_primary", "Mara Display")});
  const fs::path docs = documents("t1");
  // Both files have a font's extension but no font inside, and .TTF in capitals shows that the
  // extension is matched without regard to case. notes.txt is not counted, hence "2 font file(s)"
  // in the message.
  test::spit(docs / "Mara-Display.otf", "not a font at all");
  test::spit(docs / "mara.TTF", std::string(4096, '\x01'));
  test::spit(docs / "notes.txt", "a document that is no font file");

  const Json talent = h_export_brand_book({{"projectId", "p1"}, {"client", "mara quinn"}});
  EXPECT_EQ(talent["kind"], "talent");
  // The receipt keeps the names clientId and clientName for a talent; kind is what tells the two
  // apart.
  EXPECT_EQ(talent["clientId"], "t1");
  EXPECT_EQ(fs::path(talent["path"].get<std::string>()), exports() / "Mara Quinn - brand book.pdf");
  EXPECT_EQ(talent["sectionsIncluded"], Json({"Typography"}));
  EXPECT_EQ(talent["typeSpecimens"], 0);
  EXPECT_EQ(talent["typefacesSet"], Json::array());
  EXPECT_EQ(talent["typefacesNotSet"],
            "2 font file(s) are on this Brain and none could be parsed, so no specimen was drawn rather than one drawn "
            "in the wrong face: Mara-Display.otf, mara.TTF");

  facts("c1", {fact("identity", "A studio")});
  // The stem rules again, this time through the whole export: for "..." the file is named after
  // the id c1, and slashes, colons and quotes turn into hyphens. clientName in the receipt keeps
  // the name as registered.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"...", "c1 - brand book.pdf"},
      {".studio", "_studio - brand book.pdf"},
      {"...and Co", "___and Co - brand book.pdf"},
      {"Acme/Ink: \"Two\"", "Acme-Ink- -Two- - brand book.pdf"},
  };
  for (const auto& [name, file] : names) {
    rename("c1", name);
    const Json r = h_export_brand_book({{"projectId", "p1"}, {"clientId", "c1"}});
    EXPECT_EQ(fs::path(r["path"].get<std::string>()), exports() / file) << name;
    EXPECT_EQ(r["clientName"], name);
    EXPECT_TRUE(fs::is_regular_file(exports() / file)) << name;
  }
}

// ---- real faces, in a fresh process without the system's fonts ----

constexpr const char* kInChild = "ZORV_BRAND_BOOK_FONTS_CHILD";
// The order counts: the first face gives runs 0 to 2 and the second runs 3 to 5 further down, and
// typefacesSet is expected in the same order.
const char* const kFaces[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                              "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf"};

struct TextRun {
  std::string family;
  float x = 0, y = 0, size = 0;
};

// The text elements of a page set in a named family.
std::vector<TextRun> family_runs(const std::string& svg) {
  // Relies on the attribute order the page writer uses: x, y and font-size first, font-family
  // last. Text without a family does not match. Should that order change, no runs are found and
  // the count of six fails.
  static const std::regex element(
      R"re(<text x="([0-9.]+)" y="([0-9.]+)" font-size="([0-9.]+)"[^>]* font-family="([^"]+)">)re");
  std::vector<TextRun> out;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element); it != std::sregex_iterator(); ++it) {
    out.push_back({(*it)[4], std::stof((*it)[1]), std::stof((*it)[2]), std::stof((*it)[3])});
  }
  return out;
}

// The mean absolute difference of the RGB channels of two equally sized rectangles at the
// page's scale 2.0: (x, y) the left end of a run's baseline in each raster.
double region_difference(const board_render::Raster& a, const TextRun& ra, const board_render::Raster& b,
                         const TextRun& rb) {
  // A run's rectangle is 440 points wide and 1.3 font sizes high, doubled into pixels. For size 20
  // that is 880 x 52 pixels, starting 40 above the baseline and ending 12 below it, which takes in
  // capitals and descenders. The height comes from ra alone, so both runs should have the same
  // size.
  const int w = 2 * 440;
  const int h = static_cast<int>(std::ceil(2 * 1.3f * ra.size));
  const int ax = static_cast<int>(2 * ra.x), ay = static_cast<int>(2 * (ra.y - ra.size));
  const int bx = static_cast<int>(2 * rb.x), by = static_cast<int>(2 * (rb.y - rb.size));
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        // Pixels are four bytes each, row by row; the fourth byte is left out of the sum. The
        // index is not checked, so both rectangles must lie inside their rasters.
        const auto pa = a.pixels[(static_cast<std::size_t>(ay + y) * a.width + ax + x) * 4 + ch];
        const auto pb = b.pixels[(static_cast<std::size_t>(by + y) * b.width + bx + x) * 4 + ch];
        sum += std::abs(static_cast<int>(pa) - static_cast<int>(pb));
      }
    }
  }
  return sum / (3.0 * w * h);
}

board_render::Raster decoded(const std::string& bytes) {
  return board_render::raster_from_image_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), board_render::Rgb{255, 255, 255});
}

// The raster as the PDF holds it: a JPEG at the book's quality, decoded again.
board_render::Raster as_in_pdf(const board_render::Raster& r) {
  // The page taken from the PDF has been through JPEG once. Sending the rasters it is compared
  // with through the same quality and background keeps compression noise out of the difference,
  // which is what makes a limit as low as 0.5 possible.
  return decoded(r.to_jpeg(92, board_render::Rgb{244, 244, 245}));
}

TEST_F(BrandBookExport, SpecimensAreSetInTheEntitysOwnFaces) {
  for (const char* face : kFaces) {
    if (!fs::exists(face)) GTEST_SKIP() << face << " is not installed (fonts-dejavu-core, fonts-liberation2)";
  }
  // The test runs in two roles. Without the variable it starts this same binary again with a bare
  // fontconfig and judges the outcome; with it, it goes on to the real checks.
  if (!std::getenv(kInChild)) {
    // The configuration names a cache folder and no font folder, so fontconfig finds no fonts at
    // all in the new process.
    const fs::path conf = root() / "no-system-fonts.conf";
    std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                        << "  <cachedir>" << (root() / "fc-cache").string() << "</cachedir>\n</fontconfig>\n";
    process::Options opts;
    opts.args = {"--gtest_filter=BrandBookExport.SpecimensAreSetInTheEntitysOwnFaces", "--gtest_brief=1"};
    // The gtest variables are given no value for the child. An inherited shard setting could
    // assign its one test to another shard, and an inherited output setting would write over the
    // parent's report.
    opts.env = {{kInChild, "1"},
                {"FONTCONFIG_FILE", conf.string()},
                {"GTEST_SHARD_INDEX", std::nullopt},
                {"GTEST_TOTAL_SHARDS", std::nullopt},
                {"GTEST_OUTPUT", std::nullopt}};
    const auto r = process::run(fs::read_symlink("/proc/self/exe").string(), opts);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->ok()) << r->out << r->err;
    // Exit status 0 is not enough, since a skipped test also ends with it. The summary line shows
    // that one test really ran and passed.
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out << r->err;
    return;
  }

  // The fresh process: the shared database holds the carried faces only.
  const fs::path docs = documents("c1");
  std::vector<std::vector<std::uint8_t>> contents;
  for (const char* face : kFaces) {
    fs::copy_file(face, docs / fs::path(face).filename());
    const std::string bytes = test::slurp(face);
    contents.emplace_back(bytes.begin(), bytes.end());
  }
  // c1 has no facts here, yet the export is not refused: readable typefaces alone are enough for a
  // book, with Typography as its one section.
  const Json r = h_export_brand_book({{"projectId", "p1"}, {"clientId", "c1"}});
  EXPECT_EQ(r["typefacesSet"], Json({"DejaVu Sans", "Liberation Serif"}));
  EXPECT_EQ(r["typefacesNotSet"], nullptr);
  EXPECT_EQ(r["typeSpecimens"], 2);
  EXPECT_EQ(r["entries"], 0);
  EXPECT_EQ(r["sectionsIncluded"], Json({"Typography"}));
  // Fatal, because the code below takes the cover for image 000 and the one content page for image
  // 001.
  ASSERT_EQ(r["pages"], 2);

  // The content page as the handler drew it, and its SVG rasterised again with this call's faces
  // and with the shared database alone.
  const Composed doc = compose({}, r["typefacesSet"].get<std::vector<std::string>>());
  // The SVG is built from the same blocks and the same client name as the handler's page. A
  // different title or family order would shift the text and spoil the comparison by pixels.
  const std::vector<std::string> svgs = board_render::document_pages_svg(doc.blocks, "Client c1", 2);
  ASSERT_EQ(svgs.size(), 1u);
  const fs::path out = root() / "pages";
  fs::create_directories(out);
  (void)run("pdfimages", {"-j", r["path"].get<std::string>(), (out / "page").string()});
  const board_render::Raster page = decoded(test::slurp(out / "page-001.jpg"));
  ASSERT_EQ(page.width, 1190u);
  // Kept in a variable so that the database it holds outlives the rasterising below.
  const fontdb::WithFaces own = fontdb::fontdb_with_faces(contents);
  const board_render::Raster same = as_in_pdf(
      board_render::rasterize_svg_with_fontdb(svgs[0], board_render::Rgb{255, 255, 255}, own.db, 2.0f));
  // The control: the same SVG drawn without the client's faces, so its text falls back to
  // something else. Were the handler to do the same, its page would match this raster and not the
  // one above.
  const board_render::Raster without =
      as_in_pdf(board_render::rasterize_svg(svgs[0], board_render::Rgb{255, 255, 255}, 2.0f));

  const std::vector<TextRun> runs = family_runs(svgs[0]);
  ASSERT_EQ(runs.size(), 6u);  // three lines per face
  for (const TextRun& run : runs) {
    // Differences are means on a scale of 0 to 255 over the whole rectangle, blank paper included.
    // The limits lie a factor of ten apart, so a page cannot pass both checks by being roughly
    // right.
    const double as_drawn = region_difference(page, run, same, run);
    const double in_other_faces = region_difference(page, run, without, run);
    EXPECT_LT(as_drawn, 0.5) << run.family << " at " << run.y;
    EXPECT_GT(in_other_faces, 5.0) << run.family << " at " << run.y;
  }
  // The same alphabet lines differ between the two faces.
  for (int line = 1; line <= 2; ++line) {
    EXPECT_EQ(runs[line].family, "DejaVu Sans");
    EXPECT_EQ(runs[3 + line].family, "Liberation Serif");
    const double faces = region_difference(page, runs[line], page, runs[3 + line]);
    EXPECT_GT(faces, 5.0) << "line " << line;
  }
}

}  // namespace
}  // namespace zorv::first_party_mcp::brand_book::brand_book_test
