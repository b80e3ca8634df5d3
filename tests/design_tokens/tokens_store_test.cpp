// The design-token store on real project folders: the name rule, alias references, name globs,
// resolution through missing links and loops, the file's forms and recovery, the CSS text, the
// two edits entry by entry, values that would break out of a stylesheet declaration, overlapping
// edits of one project, and the save across kills.

#include "design_tokens/tokens_store.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "registry/projects.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::tokens_store {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Rules for names, references, globs and formatting are tested on tokens built in memory; the
// fixture's tests go through the file of project p1 under a temporary root. An edit takes a list
// of JSON entries and gives one result per entry in the same order: a refused entry does not stop
// those after it, and later entries see what earlier ones changed. The helpers unwrap the outer
// result, so tests compare the entries' results directly. Raw file text is compared where the
// written form, or the absence of a write, matters.
class TokensStoreTest : public test::TempRootTest {
 protected:
  static fs::path file() { return fs::path(registry::project_dir_str("p1")) / kTokensFile; }
  // Writes directly, without the store's save. The temporary stream is closed at the end of the
  // statement, so the text is on disk before the next read.
  static void write_file(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A missing file reads as empty text, because a stream that failed to open yields no characters.
  static std::string file_text() {
    std::ifstream in(file(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Loads the file again on each call, so it shows the state on disk at that moment. A load may
  // also repair the file from a backup.
  static std::vector<DesignToken> tokens() { return load_store("p1").value().tokens; }
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& t : tokens()) out.push_back(t.name);
    return out;
  }
  static std::vector<Json> create(std::vector<Json> entries) { return create_tokens("p1", entries).value(); }
  static std::vector<Json> set(std::vector<Json> entries) { return set_tokens("p1", entries).value(); }
  static Json token(std::string name, std::string type, Json value) {
    return Json{{"name", std::move(name)}, {"type", std::move(type)}, {"value", std::move(value)}};
  }
  // Returns a reference into the list, so the list must outlive its use. find(tokens(),
  // "--b").alias_of works because the temporary list lives until the end of the whole expression.
  // An absent name throws, which keeps it apart from a wrong value.
  static const DesignToken& find(const std::vector<DesignToken>& list, std::string_view name) {
    for (const auto& t : list)
      if (t.name == name) return t;
    throw std::runtime_error("no token " + std::string(name));
  }
  // Every refusal by create_tokens compared here has this prefix. set_tokens uses it for self
  // aliases and loops and gives its other refusals as bare text, so the expected texts differ
  // between the two.
  static std::string rejected(const std::string& text) { return "request rejected (400): " + text; }
};

TEST(TokenRules, NamesReferencesAndPatterns) {
  // After the two dashes at least one ASCII letter, digit, "_" or "-" must follow: "---" has one,
  // "--" has none. The two-byte letter in the second list fails because only ASCII counts.
  for (const char* ok : {"--color-primary", "--space_4", "--0", "---"}) EXPECT_TRUE(valid_token_name(ok)) << ok;
  for (const char* bad : {"--", "-color", "--c\xC3\xB4te", "--a b", "--a.b", ""})
    EXPECT_FALSE(valid_token_name(bad)) << bad;

  // A value is an alias only if the whole text is one var() with a valid name, apart from blanks.
  // A fallback after a comma or a surrounding calc() makes it an ordinary value, "VAR" is not
  // recognised, and a number or null cannot be a reference.
  const struct {
    Json value;
    std::optional<std::string> target;
  } refs[] = {
      {"var(--a)", "--a"},      {"  var(  --a  )  ", "--a"}, {"var(--a,red)", std::nullopt},
      {"var(--a, #fff)", std::nullopt}, {"var(--)", std::nullopt}, {"var(-a)", std::nullopt},
      {"VAR(--a)", std::nullopt}, {"calc(var(--a))", std::nullopt}, {12, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& r : refs) EXPECT_EQ(alias_target(r.value), r.target) << r.value.dump();

  // Case is ignored, also for the accented letter in the last row. Both ends count: "*-500"
  // refuses "--gray-5000", and "--c*r*d" takes "--card" but not "--cards". Without a star, "--a"
  // matches "--a--a", which starts and ends with it, but not "--ab". An empty pattern matches as
  // "*" does.
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } globs[] = {
      {"--COLOR-*", "--color-red", true},   {"*-500", "--gray-500", true},  {"*-500", "--gray-500a", false},
      {"*-500", "--gray-5000", false},      {"*brand*", "--x-brand-y", true}, {"--a", "--a--a", true},
      {"--a", "--ab", false},               {"--a", "--A", true},           {"", "--anything", true},
      {"*", "--x", true},                   {"**", "--x", true},            {"--c*r*d", "--card", true},
      {"--c*r*d", "--cards", false},        {"*\xC3\x89T\xC3\x89", "--\xC3\xA9t\xC3\xA9", true},
  };
  for (const auto& g : globs) EXPECT_EQ(glob_match(g.pattern, g.name), g.match) << g.pattern << " " << g.name;
}

TEST(TokenRules, ResolveFollowsLinksAndReportsMissingLinksAndLoops) {
  // Derives alias_of from the value with alias_target, so the links in these lists come from the
  // values themselves.
  const auto t = [](std::string name, Json value) {
    return DesignToken{.name = name, .type = "color", .value = types::FreeJson(value), .alias_of = alias_target(value)};
  };
  // --a leads over --b to --c and gives "#000". A null value is a proper end of a chain and not a
  // missing token, so --n resolves to null.
  const std::vector<DesignToken> chain = {t("--a", "var(--b)"), t("--b", "var(--c)"), t("--c", "#000"),
                                          t("--n", nullptr)};
  EXPECT_EQ(resolve(chain, "--a").value(), "#000");
  EXPECT_EQ(resolve(chain, "--n").value(), nullptr);

  // The error names the link that is missing, --b, and not the token that was asked for.
  const auto missing = resolve({t("--a", "var(--b)")}, "--a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "request rejected (404): No token named \"--b\" in this file.");
  // A loop is a Config error and not a refused request: the edits turn down any change that would
  // close one, so it points to the stored data and not to the caller.
  const auto loop = resolve({t("--a", "var(--b)"), t("--b", "var(--a)")}, "--a");
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().is<app_error::Config>());
  EXPECT_EQ(loop.error().message(), "token alias cycle involving \"--a\" \u2014 the store is corrupted");
}

TEST(TokenRules, FormatWritesOneDeclarationPerToken) {
  const std::vector<DesignToken> list = {
      {.name = "--color-red", .type = "color", .value = types::FreeJson(Json("#ff0000"))},
      {.name = "--weight-bold", .type = "fontWeight", .value = types::FreeJson(Json(700))},
      {.name = "--alias", .type = "color", .value = types::FreeJson(Json("var(--color-red)")), .alias_of = "--color-red"},
      {.name = "--n", .type = "other", .value = types::FreeJson(Json(nullptr))},
      {.name = "--list", .type = "other", .value = types::FreeJson(Json::array({1, 2}))}};
  // Text is written without quotes, everything else as compact JSON, such as 700, null and [1,2].
  // The alias keeps its var() reference instead of the resolved colour, so the link still works in
  // the stylesheet.
  const std::string body =
      "  --color-red: #ff0000;\n  --weight-bold: 700;\n  --alias: var(--color-red);\n  --n: null;\n  --list: [1,2];\n}\n";
  // Only the exact word "tailwind" gives the @theme block. Other format names, even "Tailwind",
  // fall back to :root without an error.
  EXPECT_EQ(format_tokens(list, "tailwind"), "@theme {\n" + body);
  EXPECT_EQ(format_tokens(list, "Tailwind"), ":root {\n" + body);
  EXPECT_EQ(format_tokens({}, "css"), ":root {\n}\n");
}

TEST_F(TokensStoreTest, FileFormsAndRecovery) {
  EXPECT_TRUE(tokens().empty());  // no file
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(resolved_map("p1").value().empty());

  write_file("{}");
  EXPECT_TRUE(tokens().empty());

  // An extra member is read past and dropped by the next save; null value kept; key order.
  write_file(R"({"version":3,"tokens":[{"extra":1,"aliasOf":null,"value":null,"type":"other","name":"--n"}]})");
  ASSERT_EQ(tokens().size(), 1u);
  EXPECT_EQ(tokens()[0].value.value(), nullptr);
  ASSERT_EQ(create({{{"name", "--a"}, {"type", "color"}, {"value", "#fff"}, {"description", ""}},
                    {{"name", "--b"}, {"type", "color"}, {"value", "var(--a)"}}})[1]["result"],
            "created");
  // --n keeps its explicit null, since null is a value here, while an absent description or alias
  // leaves out its key. The empty description given for --a is kept. The file ends without a line
  // break.
  EXPECT_EQ(file_text(),
            "{\n  \"tokens\": [\n"
            "    {\n      \"name\": \"--n\",\n      \"type\": \"other\",\n      \"value\": null\n    },\n"
            "    {\n      \"name\": \"--a\",\n      \"type\": \"color\",\n      \"value\": \"#fff\",\n"
            "      \"description\": \"\"\n    },\n"
            "    {\n      \"name\": \"--b\",\n      \"type\": \"color\",\n      \"value\": \"var(--a)\",\n"
            "      \"aliasOf\": \"--a\"\n    }\n  ]\n}");

  // A token without value makes the file unparsable: the newest parsable backup is used.
  const std::string saved = file_text();
  // Backups from earlier saves go first, so the one planted next is the only source for the
  // recovery.
  for (const auto& b : fsutil::newest_backups(file())) fs::remove(b);
  std::ofstream(file().string() + ".bak.20990101T000000000", std::ios::binary) << saved;
  write_file(R"({"tokens":[{"name":"--a","type":"color"}]})");
  EXPECT_EQ(names(), (std::vector<std::string>{"--n", "--a", "--b"}));
  // The load does more than read the backup: it also puts the text back into the main file.
  EXPECT_EQ(file_text(), saved);
  // Without any backup the unparsable file reads as empty.
  for (const auto& b : fsutil::newest_backups(file())) fs::remove(b);
  write_file(R"({"tokens":[{"name":7,"type":"color","value":1}]})");
  EXPECT_TRUE(tokens().empty());

  // Filters: types first (exact case), then the glob.
  write_file(saved);
  const auto listed = [](std::vector<std::string> types, std::optional<std::string> pattern) {
    std::vector<std::string> out;
    // Kept in a variable because, before C++23, a range-for directly over value() of a temporary
    // result can run over an object that is already destroyed.
    const auto kept = list_tokens("p1", types, pattern).value();
    for (const auto& t : kept) out.push_back(t.name);
    return out;
  };
  // Types are compared in exact case, so "Color" finds nothing, while an empty list of types means
  // no filter at all. In the last call --n passes by its type "other" and is then dropped by the
  // glob, which ignores case.
  EXPECT_EQ(listed({"color"}, std::nullopt), (std::vector<std::string>{"--a", "--b"}));
  EXPECT_TRUE(listed({"Color"}, std::nullopt).empty());
  EXPECT_EQ(listed({}, std::nullopt), (std::vector<std::string>{"--n", "--a", "--b"}));
  EXPECT_EQ(listed({"color", "other"}, "*B"), (std::vector<std::string>{"--b"}));

  EXPECT_FALSE(load_store("../x"));  // unsafe project id: nothing read
}

TEST_F(TokensStoreTest, CreateAppliesEntriesInOrderAndReportsEachRefusal) {
  // Exactly at the description cap, so this one must pass; the next text has 1025 characters of
  // two bytes each and must not.
  const std::string d1024(1024, 'x');
  std::string d1025_multibyte;
  for (int i = 0; i < 1025; ++i) d1025_multibyte += "\xC3\xA9";
  // The first and third entries are the same. The first fails because --a does not exist yet, the
  // second creates it, and the third then succeeds. The order of entries thus decides which
  // aliases are possible within one call.
  const auto results = create({
      token("--b", "color", "var(--a)"),                           // target not yet there
      token(" --a ", "color", "#f00"),                             // trimmed
      token("--b", "color", "var(--a)"),                           // now it is
      token("--a", "color", "#0f0"),                               // duplicate
      token("--", "color", "1"),                                   // name rule
      token("--a.b", "color", "1"),                                // name rule
      token("--t", "Color", "1"),                                  // type case
      {{"name", "--v"}, {"type", "other"}},                        // no value
      token("--e", "other", ""),                                   // empty text is a value
      {{"name", "--d"}, {"type", "other"}, {"value", 1}, {"description", d1024}},
      {{"name", "--d2"}, {"type", "other"}, {"value", 1}, {"description", d1025_multibyte}},
      token("--self", "color", "var(--self)"),
      "not an object",
  });
  // Each result carries the trimmed name. An entry that is no object is reported under an empty
  // name and fails the name rule, and the call goes on to give a result for it like for the
  // others.
  const std::vector<Json> want = {
      json_err("--b", rejected("alias target \"--a\" does not exist \u2014 create it first (order matters).")),
      json_ok("--a", "created"),
      json_ok("--b", "created"),
      json_err("--a", rejected("a token named \"--a\" already exists \u2014 use set_tokens to update it.")),
      json_err("--", rejected("\"--\" is not a CSS custom property name (\"--\" + letters, digits, \"_\" or \"-\").")),
      json_err("--a.b", rejected("\"--a.b\" is not a CSS custom property name (\"--\" + letters, digits, \"_\" or \"-\").")),
      json_err("--t", rejected("token type \"Color\" is not one of color, spacing, radius, fontFamily, fontSize, "
                               "fontWeight, lineHeight, letterSpacing, container, breakpoint, opacity, shadow, "
                               "border, other.")),
      json_err("--v", rejected("token \"--v\" needs a value.")),
      json_ok("--e", "created"),
      json_ok("--d", "created"),
      json_err("--d2", rejected("token \"--d2\" description exceeds the 1024-character cap.")),
      json_err("--self", rejected("\"--self\" cannot alias itself.")),
      json_err("", rejected("\"\" is not a CSS custom property name (\"--\" + letters, digits, \"_\" or \"-\").")),
  };
  ASSERT_EQ(results.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(results[i], want[i]) << i;
  // The stored order is the order of creation, and refused entries leave no gap or trace.
  EXPECT_EQ(names(), (std::vector<std::string>{"--a", "--b", "--e", "--d"}));
  EXPECT_EQ(find(tokens(), "--b").alias_of, "--a");
}

TEST_F(TokensStoreTest, ACallWhereNothingAppliesWritesNothing) {
  // Even the first edit of a project must not bring the file into being when its only entry is
  // refused.
  EXPECT_EQ(create({token("--", "color", "1")})[0]["result"], "error");
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_EQ(create({token("--a", "color", "1")})[0]["result"], "created");
  const std::string before = file_text();
  // Equal text alone would not reveal a rewrite with the same content; the number of backups is
  // compared to catch that.
  const auto backups = fsutil::newest_backups(file()).size();
  EXPECT_EQ(set({{{"name", "--zz"}}, {{"value", 1}}})[1], json_err("", "each entry needs \"name\" \u2014 the token's full CSS variable name."));
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(fsutil::newest_backups(file()).size(), backups);
}

TEST_F(TokensStoreTest, SetUpdatesRenamesAndDeletesInSequence) {
  // --c0 refers to --a with blanks inside the var(), so the rename below has to find its aliases
  // by meaning and not by exact text.
  ASSERT_EQ(create({token("--a", "color", "#fff"), token("--b", "color", "var(--a)"),
                    token("--c0", "color", " var( --a ) "), token("--x", "color", "#000")})
                .size(),
            4u);
  // Each entry works on the names left by the one before. After the first, --b and --c0 point at
  // --brand and --a is gone, so the second entry finds nothing. Pointing --brand at --b would then
  // close a loop, since --b already leads to --brand.
  const auto results = set({
      {{"name", "--a"}, {"newName", "--brand"}},                     // rewires --b and --c0
      {{"name", "--a"}, {"value", "#111"}},                          // gone under its old name
      {{"name", "--brand"}, {"newName", "--x"}},                     // taken
      {{"name", "--x"}, {"value", nullptr}},                         // null refused
      {{"name", "--x"}, {"delete", "true"}, {"description", "d"}},   // a text "true" does not delete
      {{"name", "--x"}, {"description", ""}},                        // clears it
      {{"name", "--x"}, {"value", "var(--x)"}},                      // self alias
      {{"name", "--brand"}, {"value", "var(--b)"}},                  // --b aliases --brand: loop
      {{"name", "--x"}, {"newName", "--bad.name"}},
      {{"name", "--brand"}, {"description", std::string(1025, 'd')}},
  });
  // A rename is reported under the name the entry asked for, --a, not under the new one.
  const std::vector<Json> want = {
      json_ok("--a", "renamed"),
      json_err("--a", "no token named \"--a\" in this file."),
      json_err("--brand", "a token named \"--x\" already exists."),
      json_err("--x", "value cannot be null \u2014 pass \"delete\": true to remove the token."),
      json_ok("--x", "updated"),
      json_ok("--x", "updated"),
      json_err("--x", rejected("\"--x\" cannot alias itself.")),
      json_err("--brand", rejected("aliasing \"--brand\" \u2192 \"--b\" would create a cycle.")),
      json_err("--x", "\"--bad.name\" is not a CSS custom property name (\"--\" + letters, digits, \"_\" or \"-\")."),
      json_err("--brand", "description exceeds the 1024-character cap."),
  };
  ASSERT_EQ(results.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(results[i], want[i]) << i;
  const auto list = tokens();
  // The renamed token keeps its place: --brand stands where --a was.
  EXPECT_EQ(names(), (std::vector<std::string>{"--brand", "--b", "--c0", "--x"}));
  EXPECT_EQ(find(list, "--b").value.value(), "var(--brand)");
  // The rename writes the reference anew, so the blanks of " var( --a ) " are gone.
  EXPECT_EQ(find(list, "--c0").value.value(), "var(--brand)");
  EXPECT_EQ(find(list, "--c0").alias_of, "--brand");
  // It was set to "d" and then cleared by the empty text. In set_tokens an empty description
  // removes the field, whereas create_tokens stores it as empty text.
  EXPECT_FALSE(find(list, "--x").description);

  // Renaming to its own name rewrites the values of its aliases; a plain entry still rewrites
  // the file; deleting an aliased token leaves the alias dangling.
  ASSERT_EQ(set({{{"name", "--b"}, {"value", "  var(--brand)"}}})[0]["result"], "updated");
  EXPECT_EQ(set({{{"name", "--brand"}, {"newName", "--brand"}}})[0], json_ok("--brand", "renamed"));
  // The two blanks in front, stored as given by the set above, have been removed by the rename.
  EXPECT_EQ(find(tokens(), "--b").value.value(), "var(--brand)");
  EXPECT_EQ(set({{{"name", "--brand"}, {"delete", true}}})[0], json_ok("--brand", "deleted"));
  const auto broken = resolved_map("p1");
  // One dangling link is enough to fail the whole map; tokens that could still be resolved are not
  // returned in part.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "request rejected (404): No token named \"--brand\" in this file.");
}

TEST_F(TokensStoreTest, ARenameCannotCloseALoopThroughTheLinksItMoves) {
  ASSERT_EQ(create({token("--a", "color", "#fff"), token("--b", "color", "var(--a)")}).size(), 2u);
  // --b follows --a; renaming --a to --c while pointing it at --b would make --b → --c → --b.
  EXPECT_EQ(set({{{"name", "--a"}, {"newName", "--c"}, {"value", "var(--b)"}}})[0],
            json_err("--a", rejected("aliasing \"--c\" \u2192 \"--b\" would create a cycle.")));
  EXPECT_TRUE(resolved_map("p1").has_value());
  // The refused entry is dropped as a whole: the rename, harmless by itself, is not applied
  // without its value.
  EXPECT_EQ(names(), (std::vector<std::string>{"--a", "--b"}));
}

TEST_F(TokensStoreTest, ValuesThatBreakOutOfTheirDeclarationAndOversizedEntriesAreRefused) {
  ASSERT_EQ(create({token("--ok", "color", "#fff")})[0]["result"], "created");
  const std::string before = file_text();
  const std::string escape = "token \"{}\" value cannot contain ;, {, }, a line break, /* or url(.";
  const auto refusal = [&](const std::string& name) {
    // Replaces only the first "{}", which marks the place of the name. The later "{, }" belongs to
    // the message and is not matched, because a comma and a blank stand between the braces.
    std::string t = escape;
    t.replace(t.find("{}"), 2, name);
    return t;
  };
  // format_tokens writes text unescaped, so "red; color: blue" would come out as two declarations.
  // Objects and arrays are refused by what their JSON text holds: {"k":"v"} brings braces and
  // ["a;b"] a semicolon.
  const Json bad_values[] = {"red; color: blue", "x}body{", "{", "a\nb", "a\rb", "1 /* c */", "url(https://x)",
                             Json{{"k", "v"}}, Json::array({"a;b"})};
  for (const Json& v : bad_values) {
    EXPECT_EQ(create({token("--n", "other", v)})[0], json_err("--n", rejected(refusal("--n")))) << v.dump();
    EXPECT_EQ(set({{{"name", "--ok"}, {"value", v}}})[0], json_err("--ok", refusal("--ok"))) << v.dump();
  }
  // Two dashes and 255 letters make 257 bytes, one above the cap; the last line of this test uses
  // 254 letters, which is exactly 256.
  EXPECT_EQ(create({token("--" + std::string(255, 'n'), "other", 1)})[0]["message"],
            rejected("name exceeds the 256-byte cap."));
  EXPECT_EQ(create({token("--v", "other", std::string(4097, 'v'))})[0]["message"],
            rejected("value exceeds the 4096-byte cap."));
  EXPECT_EQ(set({{{"name", "--ok"}, {"value", std::string(4097, 'v')}}})[0]["message"], "value exceeds the 4096-byte cap.");
  EXPECT_EQ(set({{{"name", "--ok"}, {"newName", "--" + std::string(255, 'n')}}})[0]["message"],
            "newName exceeds the 256-byte cap.");
  // Covers all refusals so far, by create and by set: none may have changed a byte.
  EXPECT_EQ(file_text(), before);
  // At the caps the entries pass.
  EXPECT_EQ(create({token("--" + std::string(254, 'n'), "other", std::string(4096, 'v'))})[0]["result"], "created");
}

TEST_F(TokensStoreTest, OverlappingEditsOfOneProjectKeepBothChanges) {
  ASSERT_EQ(create({token("--base", "color", "#000")})[0]["result"], "created");
  constexpr int kRounds = 12;
  // Both threads read, change and save the same file. Without a lock around the whole sequence, a
  // save could be based on a list that lacks the other thread's latest change, and a token or a
  // description would be lost.
  std::thread creator([] {
    for (int i = 0; i < kRounds; ++i)
      EXPECT_EQ(create_tokens("p1", {token("--c" + std::to_string(i), "color", "#fff")}).value()[0]["result"],
                "created");
  });
  std::thread setter([] {
    for (int i = 0; i < kRounds; ++i)
      EXPECT_EQ(set_tokens("p1", {{{"name", "--base"}, {"description", "round " + std::to_string(i)}}}).value()[0]["result"],
                "updated");
  });
  creator.join();
  setter.join();
  const auto list = tokens();
  // The base token and twelve created ones, thirteen in all; a lost update would make the list
  // shorter.
  EXPECT_EQ(list.size(), 1u + kRounds);
  // The rounds of one thread follow each other, so the last description, "round 11", must win
  // however the two threads interleave.
  EXPECT_EQ(find(list, "--base").description, "round " + std::to_string(kRounds - 1));
}

TEST_F(TokensStoreTest, ASaveReadsAsTheOldOrTheNewStoreAtEveryKill) {
  const TokenStore old{{{.name = "--a", .type = "color", .value = types::FreeJson(Json("#fff"))}}};
  // store_text gives the text in the store's own written form, so the file planted before each run
  // is one that loads without repair.
  const std::string old_text = store_text(old);
  test::CrashSweep sweep;
  sweep.setup = [&] {
    // Removes backups along with the file, so a run cannot recover from what an earlier run left
    // behind.
    fs::remove_all(file().parent_path());
    write_file(old_text);
  };
  sweep.operation = [&] {
    // The new token is an alias of --a, so it can be created only if the edit has read the old
    // store correctly.
    const auto r = create_tokens("p1", {token("--b", "color", "var(--a)")});
    if (!r) throw r.error();
  };
  // Reads through the normal load, so a recovery from a backup counts as a good outcome. A
  // completed save must show both tokens; an interrupted one may show the old list or the new one,
  // but not an empty or partial list.
  sweep.check = [&](const test::CrashPoint& at) {
    const auto now = names();
    if (at.completed) {
      EXPECT_EQ(now, (std::vector<std::string>{"--a", "--b"}));
    } else {
      EXPECT_TRUE(now == std::vector<std::string>{"--a"} || now == (std::vector<std::string>{"--a", "--b"}))
          << "step " << at.step;
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
}

}  // namespace
}  // namespace zorv::tokens_store
