// The plug-ins folder reader on fixtures in a temporary data root: the listing with its
// manifests, the skill documents with their front matter and limits, and the links and special
// files that must not be read.
#include "plugins/plugins.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace zorv::plugins {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the caller goes on. Binary mode keeps line ends as given.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class PluginsTest : public test::TempRootTest {
 protected:
  fs::path dir() const { return root() / "plugins"; }
  void plugin(const std::string& id, const std::string& manifest) {
    write_file(dir() / id / "plugin.json", manifest);
  }
  // Takes the plug-in's folder as a path, not an id, so tests can also place skills outside the
  // plug-ins folder or directly in it.
  void skill(const fs::path& plugin_dir, const std::string& folder, const std::string& text) {
    write_file(plugin_dir / "skills" / folder / "SKILL.md", text);
  }
  // Keeps the order scan_plugins gives, since the order is part of what the tests compare.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& p : scan_plugins(dir())) out.push_back(p.id);
    return out;
  }
  // A refused read fails the test with its error text and yields an empty list, so the caller can
  // go on without checking.
  std::vector<PluginSkillDoc> skills_of(const fs::path& plugin_dir) {
    auto read = read_plugin_skills(plugin_dir, dir());
    EXPECT_TRUE(read) << read.error();
    return read.value_or(std::vector<PluginSkillDoc>{});
  }
};

// The id is the folder's name, not the name in the manifest. The folders are created in reverse
// order, so the sorted result does not come from the order of creation. A loose file and a folder
// without a manifest are left out.
TEST_F(PluginsTest, ListsPluginFoldersWithReadableManifestsSortedByIdBytes) {
  plugin("b-plugin", R"({"name":"B"})");
  plugin("A-plugin", R"({"name":"A","extra":{"ignored":true}})");
  write_file(dir() / "loose.json", R"({"name":"file"})");
  fs::create_directories(dir() / "no-manifest");
  EXPECT_EQ(ids(), (std::vector<std::string>{"A-plugin", "b-plugin"}));

  const PluginInfo b = scan_plugins(dir())[1];
  EXPECT_EQ(b.name, "B");
  // Only the name was given: missing texts come back empty, and so do the missing lists.
  EXPECT_EQ(b.version, "");
  EXPECT_EQ(b.description, "");
  EXPECT_TRUE(b.skills.empty() && b.commands.empty() && b.hooks.empty() && b.mcp_servers.empty());
  EXPECT_EQ(b.path, (dir() / "b-plugin").string());
}

TEST_F(PluginsTest, MalformedManifestsAreSkippedWithTheWarning) {
  plugin("good", R"({"name":"ok","skills":["s"]})");
  // One fault each: no name, more text after the object, a repeated key, null where a list
  // belongs, and a string where a list belongs. A single bad manifest must not keep "good" from
  // being listed.
  const std::pair<std::string, std::string> bad[] = {
      {"no-name", R"({"version":"1"})"},
      {"trailing", R"({"name":"x"} {"more":1})"},
      {"twice", R"({"name":"x","name":"y"})"},
      {"null-key", R"({"name":"x","skills":null})"},
      {"wrong-type", R"({"name":"x","skills":"s"})"},
  };
  for (const auto& [id, manifest] : bad) plugin(id, manifest);
  // Larger than the read limit: not read whole, skipped as malformed.
  plugin("huge", R"({"name":"x","description":")" + std::string(kMaxReadBytes, 'd') + "\"}");
  // A named pipe as the manifest: refused, never waited on.
  fs::create_directories(dir() / "pipe");
  ASSERT_EQ(::mkfifo((dir() / "pipe" / "plugin.json").c_str(), 0600), 0);

  test::LogCapture log("zorv_lib::plugins", spdlog::level::warn);
  EXPECT_EQ(ids(), (std::vector<std::string>{"good"}));
  const std::string warnings = log.text();
  // The pipe is left out of this loop: for it, the test only requires that it is not listed and
  // that the scan returns.
  for (const auto& id : {"no-name", "trailing", "twice", "null-key", "wrong-type", "huge"})
    EXPECT_NE(warnings.find("skipping malformed plugin manifest " +
                            (dir() / id / "plugin.json").string() + ": "),
              std::string::npos)
        << id << "\n"
        << warnings;
}

TEST(ParseSkillMarkdown, FrontMatterValuesAndBody) {
  struct Case {
    std::string text;
    SkillMarkdown want;
  };
  // A missing or empty name falls back to the folder's name, and the last of two equal keys wins.
  // Keys count only in lower case and at the start of a line. Quotes come off in layers: `"''"`
  // loses the double pair, then the single pair, and ends up empty. Without a closing line, or
  // with text before the first one, the whole trimmed text is the body.
  const Case cases[] = {
      {"---\nname: \"Quoted\"\ndescription: 'single'\n---\n\n  Body text  \n",
       {"Quoted", "single", "Body text"}},
      {"---\r\nname: crlf\r\ndescription: d\r\n---\r\nbody", {"crlf", "d", "body"}},
      {"---\nname:\ndescription: \"''\"\n---\nb", {"folder", "", "b"}},
      {"---\n  name: indented\nName: Capital\nDescription: no\n---\nb", {"folder", "", "b"}},
      {"---\nname: first\nname: second\n---\nb", {"second", "", "b"}},
      {"  ---\nname: open\nno closing line\n", {"folder", "", "---\nname: open\nno closing line"}},
      {"plain text\n---\nname: x\n---\n", {"folder", "", "plain text\n---\nname: x\n---"}},
  };
  for (const auto& c : cases) {
    const SkillMarkdown got = parse_skill_markdown(c.text, "folder");
    EXPECT_EQ(got.name, c.want.name) << c.text;
    EXPECT_EQ(got.description, c.want.description) << c.text;
    EXPECT_EQ(got.body, c.want.body) << c.text;
  }
}

TEST_F(PluginsTest, SkillsSortedByNameBytesAndAMissingDocumentSkipped) {
  const fs::path p = dir() / "p";
  plugin("p", R"({"name":"P"})");
  skill(p, "b", "---\nname: beta\n---\nB body");
  skill(p, "a", "---\nname: Alpha\ndescription: first\n---\nA body");
  // A folder without its document is worth a warning, while the stray file next to it is not a
  // skill folder and adds nothing to the list.
  fs::create_directories(p / "skills" / "empty");
  write_file(p / "skills" / "stray.md", "not a folder");

  test::LogCapture log("zorv_lib::plugins", spdlog::level::warn);
  const auto skills = skills_of(p);
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].name, "Alpha");
  EXPECT_EQ(skills[0].description, "first");
  EXPECT_EQ(skills[0].prompt, "A body");
  EXPECT_EQ(skills[1].name, "beta");
  // The warning names the resolved path, so the expected text is built from canonical(p) and still
  // matches if the temporary folder is reached through a link.
  EXPECT_NE(log.text().find("skipping unreadable skill file " +
                            (fs::canonical(p) / "skills" / "empty" / "SKILL.md").string()),
            std::string::npos)
      << log.text();

  // No skills folder: an empty list. The plugins folder itself is inside.
  EXPECT_TRUE(skills_of(dir() / "p" / "skills" / "a").empty());
  // Puts a skills folder directly into the plug-ins folder and reads with both arguments equal:
  // the check for being inside must accept the folder itself.
  skill(dir(), "top", "top body");
  ASSERT_EQ(skills_of(dir()).size(), 1u);
}

TEST_F(PluginsTest, ThePromptIsCutAtFourThousandBytesOnACharacterBoundary) {
  const fs::path p = dir() / "p";
  // One character of two bytes in UTF-8. After 3999 bytes of filler it takes up bytes 4000 and
  // 4001, so a cut at 4000 would leave half of it; the prompt keeps 3999 bytes instead.
  const std::string two_byte = "\xC3\xA9";
  skill(p, "exact", std::string(kMaxPromptBytes, 'x'));
  skill(p, "over", std::string(kMaxPromptBytes + 1, 'y'));
  // Byte 4000 falls inside the last character: the cut moves back to its first byte.
  skill(p, "split", std::string(kMaxPromptBytes - 1, 'z') + two_byte);
  const auto skills = skills_of(p);
  // The documents have no front matter, so the folder names serve as skill names and give the
  // order exact, over, split.
  ASSERT_EQ(skills.size(), 3u);
  // The note is added after the cut and is not counted in the limit. A prompt of exactly 4000
  // bytes gets none.
  const auto note = [&](const std::string& folder) {
    return "\n\n[Truncated \xE2\x80\x94 full text: " +
           (fs::canonical(p) / "skills" / folder / "SKILL.md").string() + "]";
  };
  EXPECT_EQ(skills[0].prompt, std::string(kMaxPromptBytes, 'x'));
  EXPECT_EQ(skills[1].prompt, std::string(kMaxPromptBytes, 'y') + note("over"));
  EXPECT_EQ(skills[2].prompt, std::string(kMaxPromptBytes - 1, 'z') + note("split"));
}

TEST_F(PluginsTest, PathsOutsideThePluginsFolderAreRefused) {
  const fs::path elsewhere = root() / "elsewhere";
  skill(elsewhere, "s", "secret");
  write_file(elsewhere / "plugin.json", R"({"name":"Linked"})");
  fs::create_directories(dir());
  fs::create_directory_symlink(elsewhere, dir() / "linked");
  fs::create_directories(root() / "plugins-old" / "skills");

  // The listing does follow the link and shows the plug-in; it is reading its skills that is
  // refused below.
  EXPECT_EQ(ids(), (std::vector<std::string>{"linked"}));
  // The second path checks that whole path components are compared: "plugins-old" begins with the
  // same letters as "plugins", so a plain text prefix would let it through.
  const std::pair<fs::path, fs::path> refused[] = {
      {dir() / "linked", elsewhere},
      {dir() / ".." / "plugins-old", root() / "plugins-old"},
  };
  for (const auto& [path, canonical] : refused) {
    auto read = read_plugin_skills(path, dir());
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error(), "refusing to read skills outside the plugins dir: " +
                                fs::canonical(canonical).string());
  }
  // Neither path exists here, so the error carries the system's own message instead of the
  // refusal.
  auto missing = read_plugin_skills(dir() / "p", root() / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos)
      << missing.error();
}

TEST_F(PluginsTest, LinksLeavingThePluginAndSpecialFilesAreSkipped) {
  const fs::path p = dir() / "p";
  plugin("p", R"({"name":"P"})");
  skill(p, "kept", "---\nname: kept\n---\nbody");
  // A skill folder and a SKILL.md that lead to files of the user outside the plug-in.
  const fs::path outside = root() / "home" / ".ssh";
  write_file(outside / "SKILL.md", "---\nname: key\n---\nPRIVATE KEY");
  fs::create_directory_symlink(outside, p / "skills" / "linked-folder");
  fs::create_directories(p / "skills" / "linked-file");
  fs::create_symlink(outside / "SKILL.md", p / "skills" / "linked-file" / "SKILL.md");
  // A link that stays inside the plug-in is followed.
  fs::create_directory_symlink(p / "skills" / "kept", p / "skills" / "alias");
  // A named pipe would block a plain read forever.
  fs::create_directories(p / "skills" / "pipe");
  ASSERT_EQ(::mkfifo((p / "skills" / "pipe" / "SKILL.md").c_str(), 0600), 0);
  // 2 MiB: read to the limit, the prompt cut with its note.
  skill(p, "large", "---\nname: large\n---\n" + std::string(2 << 20, 'l'));

  test::LogCapture log("zorv_lib::plugins", spdlog::level::warn);
  // Has to return although one SKILL.md is a pipe that nobody writes to.
  const auto skills = skills_of(p);
  std::vector<std::string> names;
  for (const auto& s : skills) {
    names.push_back(s.name);
    // Looks at the text and not just the names, so outside content would be noticed under whatever
    // name it came in.
    EXPECT_EQ(s.prompt.find("PRIVATE KEY"), std::string::npos);
  }
  // "kept" appears twice, once through its own folder and once through the alias; skills with
  // equal names are not merged. The three skipped folders add nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "kept", "large"}));
  EXPECT_TRUE(skills[2].prompt.ends_with("/skills/large/SKILL.md]")) << skills[2].prompt.size();
  // Exactly the first 4000 bytes are body text, which shows that the front matter was removed
  // before the cut.
  EXPECT_EQ(skills[2].prompt.substr(0, kMaxPromptBytes), std::string(kMaxPromptBytes, 'l'));
  const std::string warnings = log.text();
  for (const char* folder : {"linked-folder", "linked-file", "pipe"})
    EXPECT_NE(warnings.find("/skills/" + std::string(folder) + "/SKILL.md: "), std::string::npos)
        << folder << "\n"
        << warnings;
}

}  // namespace
}  // namespace zorv::plugins
