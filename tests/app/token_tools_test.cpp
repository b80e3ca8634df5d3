// The design-token tools through mcp_call_tool_cmd: formats and filters of get_tokens, resolved
// rows of get_variables, the counts and refusals of set_tokens and create_tokens; every
// stylesheet answered is parsed by css-tree 3.2.1 (tests/peers) and holds exactly one
// declaration per token, and values that would break out of theirs never reach the file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/design_tools_fixture.hpp"
#include "design_tokens/tokens_store.hpp"
#include "registry/projects.hpp"
#include "support/mcp_peer.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

// css-tree's reading of a stylesheet: {errors, blocks: [{owner, declarations}], topLevel}.
Json parse_css(const std::string& stylesheet) {
  // Feeds the stylesheet to the Node peer script and returns the JSON it prints. Every failure
  // handled here comes back as an object with a "missing" key holding the reason, which
  // expect_declarations turns into a test failure, not a skip.
  const std::string node = test::node_path();
  const std::string script = test::peer_file("css_declarations_peer.mjs");
  if (node.empty() || script.empty() || test::peer_file("node_modules/css-tree/package.json").empty())
    return {{"missing", "node or the css-tree peer (scripts/setup)"}};
  // mkstemp writes the chosen name over the X's, so the path has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/zorv-css-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {{"missing", "mkstemp"}};
  (void)::write(fd, stylesheet.data(), stylesheet.size());
  ::close(fd);
  // The stylesheet goes in through a redirect, which leaves the pipe free for reading the output.
  // Standard error is merged into it, so a crash message from the script ends up in the text that
  // is read.
  const std::string command = "'" + node + "' '" + script + "' < '" + path + "' 2>&1";
  // pclose as the deleter closes the stream and waits for the child on every way out of the
  // function.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  ::unlink(path);
  // With exceptions turned off, output that is not JSON gives a discarded value; the raw text is
  // then returned under "missing" so the failed assertion shows what the script printed.
  Json parsed = Json::parse(out, nullptr, false);
  return parsed.is_discarded() ? Json{{"missing", out}} : parsed;
}

class TokenToolsTest : public test::DesignToolsFixture {
 protected:
  static std::string tokens_file() {
    // Reads the raw stored file, so a test can compare its bytes instead of relying on what the
    // tools report.
    return read_file(std::filesystem::path(registry::project_dir_str("p1")) / tokens_store::kTokensFile);
  }
  // Exactly one block owned by `owner`, with one declaration per token, name and value as given.
  static void expect_declarations(const Json& result, const std::string& owner,
                                  const std::vector<std::pair<std::string, std::string>>& want) {
    // The ASSERT lines leave this helper only; the calling test carries on after a failure here.
    const Json css = parse_css(result["stylesheet"]);
    ASSERT_FALSE(css.contains("missing")) << css["missing"];
    EXPECT_EQ(css["errors"], Json::array()) << result["stylesheet"];
    EXPECT_EQ(css["topLevel"], 1);
    ASSERT_EQ(css["blocks"].size(), 1u) << css.dump();
    EXPECT_EQ(css["blocks"][0]["owner"], owner);
    // JSON arrays compare element by element in order, so `want` must list the tokens in the order
    // the stylesheet declares them, and an extra or missing declaration fails too.
    Json declared = Json::array();
    for (const auto& [name, value] : want) declared.push_back(Json{{"property", name}, {"value", value}});
    EXPECT_EQ(css["blocks"][0]["declarations"], declared) << result["stylesheet"];
  }
};

TEST_F(TokenToolsTest, GetTokensFormatsFiltersAndItsNote) {
  // A project without tokens is a normal answer with a count of 0, not an error. The whole object
  // is compared, so any added key would fail this check.
  const Json empty = design("get_tokens", Json::object());
  EXPECT_EQ(empty, (Json{{"fileId", "p1"},
                         {"count", 0},
                         {"tokens", Json::array()},
                         {"note", "The file's design-token store (tokens.json). Aliases are values of exactly "
                                  "var(--name); get_variables returns the resolved map."}}));
  // An empty store still gives a complete block with its closing brace, for both stylesheet
  // formats.
  EXPECT_EQ(design("get_tokens", {{"format", "css"}})["stylesheet"], ":root {\n}\n");
  EXPECT_EQ(design("get_tokens", {{"format", "tailwind"}})["stylesheet"], "@theme {\n}\n");

  // These five serve all the filters below. "--gray-5000" is there to catch a pattern that matches
  // a prefix, the value 16 is a number and not a string, and "--brand-x" can alias
  // "--color-primary" because that entry comes earlier in the same call.
  const Json created = design("create_tokens", {{"tokens",
                                                 {{{"name", "--color-primary"}, {"type", "color"}, {"value", "#ff0000"}},
                                                  {{"name", "--gray-500"}, {"type", "color"}, {"value", "#777"}},
                                                  {{"name", "--gray-5000"}, {"type", "color"}, {"value", "#000"}},
                                                  {{"name", "--space-4"}, {"type", "spacing"}, {"value", 16}},
                                                  {{"name", "--brand-x"}, {"type", "other"}, {"value", "var(--color-primary)"},
                                                   {"description", "the brand"}}}}});
  ASSERT_EQ(created["created"], 5) << created.dump();

  // Returns the listed names in answer order, so the filter cases check the order as well as the
  // selection.
  const auto names = [&](Json args) {
    std::vector<std::string> out;
    const Json listed = design("get_tokens", std::move(args));
    for (const auto& t : listed["tokens"]) out.push_back(t["name"]);
    return out;
  };
  using V = std::vector<std::string>;
  // A `types` that is a plain string filters nothing, while in an array the non-string 7 is
  // ignored and "Color" matches no type because case counts. Name patterns ignore case and must
  // cover the whole name: "*-500" finds "--gray-500" but not "--gray-5000". A blank namePattern
  // gives way to name_pattern.
  const struct {
    Json args;
    V want;
  } filters[] = {
      {{{"types", "color"}}, {"--color-primary", "--gray-500", "--gray-5000", "--space-4", "--brand-x"}},
      {{{"types", {"color", 7}}}, {"--color-primary", "--gray-500", "--gray-5000"}},
      {{{"types", {"Color"}}}, {}},
      {{{"namePattern", "--COLOR-*"}}, {"--color-primary"}},
      {{{"namePattern", "*-500"}}, {"--gray-500"}},
      {{{"namePattern", "*brand*"}}, {"--brand-x"}},
      {{{"namePattern", "--GRAY-500"}}, {"--gray-500"}},
      {{{"namePattern", "   "}, {"name_pattern", "--space-*"}}, {"--space-4"}},
  };
  for (const auto& f : filters) EXPECT_EQ(names(f.args), f.want) << f.args.dump();
  // aliasOf is derived from the value: "var(--color-primary)" yields "--color-primary", next to
  // the unresolved value itself.
  EXPECT_EQ(design("get_tokens", {{"namePattern", "--brand-x"}})["tokens"][0],
            (Json{{"name", "--brand-x"}, {"type", "other"}, {"value", "var(--color-primary)"},
                  {"description", "the brand"}, {"aliasOf", "--color-primary"}}));

  // Spaces around the format are trimmed before it is matched, and the answer reports the trimmed
  // name. The note belongs to the JSON form and is absent here.
  const Json css = design("get_tokens", {{"format", " css "}});
  EXPECT_EQ(css["format"], "css");
  EXPECT_EQ(css["count"], 5);
  EXPECT_FALSE(css.contains("note"));
  // The number 16 is written as plain 16 with no unit, and the alias stays a var() reference
  // instead of being resolved.
  expect_declarations(css, ":root", {{"--color-primary", "#ff0000"}, {"--gray-500", "#777"}, {"--gray-5000", "#000"},
                                     {"--space-4", "16"}, {"--brand-x", "var(--color-primary)"}});
  expect_declarations(design("get_tokens", {{"format", "tailwind"}, {"types", {"spacing"}}}), "@theme",
                      {{"--space-4", "16"}});
  // An empty format counts as not given and falls back to the JSON list.
  EXPECT_EQ(design("get_tokens", {{"format", ""}})["count"], 5);
  EXPECT_TRUE(design("get_tokens", {{"format", ""}}).contains("tokens"));
  // Format names are case-sensitive, and the message quotes the rejected text unchanged.
  for (const char* bad : {"CSS", "JSON", "scss"})
    EXPECT_EQ(design("get_tokens", {{"format", bad}})["error"],
              std::string("format must be json | css | tailwind (got \"") + bad + "\").");

  // An unreadable token file is reported before a bad format.
  const auto file = std::filesystem::path(registry::project_dir_str("p1")) / tokens_store::kTokensFile;
  // A directory under the token file's name makes reading fail whatever the user's permissions.
  // "CSS" is also a bad format, so the error that comes back shows which check runs first.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  const Json unreadable = design("get_tokens", {{"format", "CSS"}});
  EXPECT_FALSE(unreadable["error"].get<std::string>().starts_with("format")) << unreadable;
}

TEST_F(TokenToolsTest, GetVariablesResolvesChainsAndFailsOnABrokenOne) {
  // The targets come first because an alias to a token that does not exist yet is refused. The
  // result is a two-step chain: --a to --b to --c.
  ASSERT_EQ(design("create_tokens", {{"tokens",
                                      {{{"name", "--c"}, {"type", "color"}, {"value", "#000"}},
                                       {{"name", "--b"}, {"type", "color"}, {"value", "var(--c)"}},
                                       {{"name", "--a"}, {"type", "color"}, {"value", "var(--b)"}, {"description", "d"}}}}})["created"],
            3);
  const Json vars = canvas("get_variables", Json::object());
  EXPECT_EQ(vars["count"], 3);
  EXPECT_EQ(vars["themes"], Json::array());
  // A plain token resolves to its own value and has no aliasOf key.
  EXPECT_EQ(vars["variables"][0], (Json{{"name", "--c"}, {"type", "color"}, {"value", "#000"}, {"resolvedValue", "#000"}}));
  // resolvedValue follows the chain to its end, "#000", while aliasOf names just the next step,
  // "--b".
  EXPECT_EQ(vars["variables"][2], (Json{{"name", "--a"}, {"type", "color"}, {"value", "var(--b)"}, {"resolvedValue", "#000"},
                                        {"aliasOf", "--b"}, {"description", "d"}}));
  EXPECT_EQ(vars["note"],
            "Variables are the file's design tokens (zorv-design get_tokens/create_tokens/set_tokens manage them); "
            "resolvedValue follows var(--\u2026) alias chains to the concrete value. Single default theme \u2014 no "
            "theme axes exist in this build.");

  // Deleting a token that another aliases leaves the alias; the resolved map then fails.
  const Json del = design("set_tokens", {{"tokens", {{{"name", "--c"}, {"delete", true}}}}});
  EXPECT_EQ(del["applied"], 1);
  // The whole call fails on one broken chain: no partial map is returned, and the error names the
  // missing target "--c", not the tokens that point at it.
  EXPECT_EQ(canvas("get_variables", Json::object())["error"],
            "No token named \"--c\" in this file.");
}

TEST_F(TokenToolsTest, EditsCountTheirResultsAndRefuseBadCalls) {
  // Each case fails before any entry is looked at, so the answer is one top-level error and not a
  // list of results. The second set_tokens case passes a single object where an array is needed
  // and gets the same message as a missing `tokens`.
  const struct {
    std::string tool;
    Json args;
    std::string error;
  } refusals[] = {
      {"set_tokens", Json::object(),
       "set_tokens requires tokens \u2014 an array of {name, newName?, value?, description?, delete?}."},
      {"set_tokens", {{"tokens", {{"name", "--a"}}}},
       "set_tokens requires tokens \u2014 an array of {name, newName?, value?, description?, delete?}."},
      {"set_tokens", {{"tokens", Json::array()}}, "set_tokens needs at least one entry."},
      {"create_tokens", {{"tokens", "x"}}, "create_tokens requires tokens \u2014 an array of {type, name, value, description?}."},
      {"create_tokens", {{"tokens", Json::array()}}, "create_tokens needs at least one token entry."},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(design(r.tool, r.args)["error"], r.error) << r.tool << " " << r.args.dump();

  // Reverse order: the alias entry is refused, the plain one created; `created` counts it only.
  const Json created = design("create_tokens", {{"tokens",
                                                 {{{"name", "--alias"}, {"type", "color"}, {"value", "var(--base)"}},
                                                  {{"name", "--base"}, {"type", "color"}, {"value", "#fff"}}}}});
  EXPECT_EQ(created["created"], 1);
  // Results keep the order of the request, so the refused alias is at index 0 even though its
  // target was created later in the same call.
  EXPECT_EQ(created["results"][0]["result"], "error");
  EXPECT_EQ(created["note"],
            "Names are full CSS custom property names (--color-primary); a value of exactly var(--name) aliases an "
            "existing token. Duplicate names are rejected \u2014 set_tokens updates.");

  // `applied` counts every result but "error": the first change stays and is saved.
  const Json set = design("set_tokens", {{"tokens",
                                          {{{"name", "--base"}, {"value", "#000"}},
                                           {{"name", "--nope"}, {"value", "#111"}}}}});
  EXPECT_EQ(set["applied"], 1);
  // A failed entry carries its own message inside the results and the call as a whole still
  // succeeds.
  EXPECT_EQ(set["results"][1], (Json{{"name", "--nope"}, {"result", "error"}, {"message", "no token named \"--nope\" in this file."}}));
  EXPECT_EQ(set["note"],
            "Renames rewire dependent aliases; alias cycles are rejected per entry without rolling back the entries "
            "that applied.");
  // Read back with a separate call to show that the change was saved despite the failing entry
  // after it.
  EXPECT_EQ(design("get_tokens", Json::object())["tokens"][0]["value"], "#000");
}

TEST_F(TokenToolsTest, ValuesThatWouldBreakTheStylesheetNeverReachTheFile) {
  ASSERT_EQ(design("create_tokens", {{"tokens", {{{"name", "--ok"}, {"type", "color"}, {"value", "#fff"}}}}})["created"], 1);
  // Taken after the one good token is stored, so the comparison at the end covers both the
  // rejected creations and the rejected updates.
  const std::string before = tokens_file();
  const std::string injected[] = {"red; } body { display: none", "x}", "a\nb", "#fff /* c", "url(https://example.com/x)"};
  for (const std::string& v : injected) {
    // Creation is tried with a new name, so a refusal can come from the value alone and not from a
    // duplicate.
    const Json c = design("create_tokens", {{"tokens", {{{"name", "--evil"}, {"type", "color"}, {"value", v}}}}});
    EXPECT_EQ(c["created"], 0) << v;
    EXPECT_EQ(c["results"][0]["message"],
              "request rejected (400): token \"--evil\" value cannot contain ;, {, }, a line break, /* or url(.");
    // The same value is then tried as an update of the existing "--ok", since set_tokens is a
    // second way into the store and must refuse it too.
    const Json s = design("set_tokens", {{"tokens", {{{"name", "--ok"}, {"value", v}}}}});
    EXPECT_EQ(s["applied"], 0) << v;
  }
  // Byte equality also rules out a rewrite that kept the tokens but changed the file.
  EXPECT_EQ(tokens_file(), before);
  // The stylesheet built afterwards still parses to the single original declaration.
  expect_declarations(design("get_tokens", {{"format", "css"}}), ":root", {{"--ok", "#fff"}});
}

}  // namespace
}  // namespace zorv::app
