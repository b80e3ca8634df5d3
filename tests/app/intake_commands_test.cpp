// The intake commands through the dispatcher: which paths are admitted (picked, granted, already
// in the scope's image folder) and which are refused with nothing written (an unpicked file, a
// link out of a granted folder, a FIFO, a device, a file over the import limit), the intake
// names of every storing command, the attachment refusals, and two intakes racing for one name.

#include "app/intake_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "platform/shell.hpp"
#include "registry/projects.hpp"
#include "support/command_harness.hpp"
#include "support/fake_image_tool.hpp"
#include "workspace/fs_mounts.hpp"
#include "workspace/images.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using zorv::testing::FakeImageTool;

// The explicit length keeps the zero bytes inside the literal; without it the string would end at
// the first of them. The samples here hold only a file's opening bytes, enough to tell its type.
const std::string kIntakePng("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
const std::string kIntakeJpeg("\xff\xd8\xff\xe0\0\x10JFIF\0", 11);
// The literal is split because a hex escape takes in every hex digit after it, so the "f" of
// "ftyp" would become part of "\x18".
const std::string kIntakeHeic = std::string("\0\0\0\x18", 4) + "ftypheic" + std::string(8, '\0');
const std::string kIntakeMp3("\xff\xfb\x90\x64 audio frames", 17);

// Each test gets a dispatcher with the intake commands, a fake image tool and one granted folder,
// all on a temporary root. Sources are written with put or in_granted, sent through call, and
// checked on disk with images, names and read.
class IntakeCommandsTest : public test::OrgFixture {
 protected:
  IntakeCommandsTest() {
    arrange_with_clients("o1");
    register_intake_commands(harness_.dispatcher());
    // The tool is set for the whole process, so the one it replaces is kept for the destructor to
    // put back.
    previous_tool_ = workspace::set_image_tool(tool_);
    granted_ = root() / "granted";
    fs::create_directories(granted_);
    // Only this folder is granted; "outside" beside it under the same root is not.
    EXPECT_TRUE(workspace::save_fs_mounts({{"m1", granted_.string(), "2026-01-01T00:00:00Z"}}));
  }
  // Image tool, claim hook and picked files live outside the fixture and would carry over into the
  // next test. The racing test's hook also refers to a local of its body, which is gone by now.
  ~IntakeCommandsTest() override {
    workspace::set_image_tool(previous_tool_);
    workspace::set_intake_claim_hook_for_testing({});
    shell::forget_picked_files();
  }
  static fs::path images(const std::string& scope = "p1") {
    return workspace::chat_images_dir(scope).value();
  }
  // A folder that doesn't exist gives an empty set, because the open error ends the loop before
  // its first step. Subfolders are listed by name but not entered.
  static std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it)
      out.insert(it->path().filename().string());
    return out;
  }
  // The unnamed stream closes at the end of its statement, so the bytes are in the file before the
  // path is returned. An existing file is overwritten.
  fs::path put(const fs::path& path, const std::string& bytes) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path in_granted(const std::string& name, const std::string& bytes) const {
    return put(granted_ / name, bytes);
  }
  // A missing file reads as empty, so a comparison with expected bytes fails instead of throwing.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Going through unsigned char keeps each value in 0 to 255; a signed char would turn 0xff into
  // -1.
  static Json bytes_of(const std::string& s) {
    Json out = Json::array();
    for (unsigned char c : s) out.push_back(c);
    return out;
  }
  // Some refusals are an object with a message, others a bare JSON value. The latter is dumped, so
  // a string keeps its quotes.
  static std::string message(const test::CommandAnswer& a) {
    return a.value.is_object() ? a.value.value("message", "") : a.value.dump();
  }
  test::CommandAnswer call(const std::string& command, const std::string& scope,
                           const fs::path& path) {
    return harness_.call(command, {{"workspaceId", scope}, {"path", path.string()}});
  }

  test::CommandHarness harness_;
  std::shared_ptr<FakeImageTool> tool_ = std::make_shared<FakeImageTool>();
  std::shared_ptr<image_tool::ImageTool> previous_tool_;
  fs::path granted_;
};

const std::vector<std::string> kIntakePathCommands = {"import_image_path", "save_image_from_path_cmd",
                                                "save_media_from_path_cmd",
                                                "attach_file_from_path_cmd"};

TEST_F(IntakeCommandsTest, AdmittedPathsAreStored) {
  const fs::path picked = put(root() / "outside" / "picked.png", kIntakePng);
  // The pick is remembered under its canonical path, while the command below is given the path as
  // put built it.
  shell::remember_picked_files(std::vector<std::string>{fs::canonical(picked).string()});
  const fs::path granted = in_granted("granted.png", kIntakePng);
  // Neither picked nor granted: lying in the scope's own image folder is what admits it.
  const fs::path own = put(images() / "own.png", kIntakePng);
  for (const std::string& command : kIntakePathCommands) {
    for (const fs::path& path : {picked, granted, own}) {
      SCOPED_TRACE(command + " " + path.string());
      const auto a = call(command, "p1", path);
      ASSERT_TRUE(a.ok) << a.text;
      const fs::path stored(a.value.get<std::string>());
      // Each command is offered the same three files, so later rounds meet names already in use.
      // The test therefore checks folder and content, not the exact name.
      EXPECT_EQ(stored.parent_path(), images());
      EXPECT_EQ(read(stored), kIntakePng);
    }
  }
}

TEST_F(IntakeCommandsTest, RefusedPathsWriteNothing) {
  const fs::path outside = put(root() / "outside" / "secret.png", kIntakePng);
  // The link's own path is inside the grant; only its target is outside.
  fs::create_symlink(outside, granted_ / "link.png");
  const fs::path fifo = granted_ / "pipe.png";
  // Nobody writes to this FIFO, so an intake that simply opened it for reading would block the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = in_granted("big.png", kIntakePng);
  // 256 MiB plus 1 MiB, one over the limit. The file still begins as a PNG, so size is the only
  // thing left to refuse.
  fs::resize_file(big, (std::uint64_t{256} << 20) + (1 << 20));
  fs::create_directories(images());
  const std::string refused = "request rejected (403): Only a file you picked or a file in a folder "
                              "you granted can be imported.";
  struct Case {
    fs::path path;
    std::string command;
    std::string message;  // contained in the answer's message
  };
  std::vector<Case> cases;
  for (const std::string& command : kIntakePathCommands) {
    cases.push_back({outside, command, refused});
    // For the two system paths, which have no extension, the attach command answers that the kind
    // can't be attached, where the others give the 403.
    cases.push_back({"/etc/hostname", command, command == "attach_file_from_path_cmd"
                                                   ? "can't be attached"
                                                   : refused});
    cases.push_back({"/dev/zero", command,
                     command == "attach_file_from_path_cmd" ? "can't be attached" : refused});
    cases.push_back({granted_ / "link.png", command, refused});
    cases.push_back({fifo, command, "\"pipe.png\" is not a file."});
  }
  cases.push_back({big, "import_image_path",
                   "request rejected (400): The file is larger than the import limit of 256 MiB."});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.path.string());
    const auto a = call(c.command, "p1", c.path);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(message(a).find(c.message), std::string::npos) << a.text;
    // Checked after every case, so a stray file is reported under the command and path that left
    // it.
    EXPECT_TRUE(names(images()).empty());
  }
}

// A folder inside the grant replaced by a link out of it: the name resolves outside and is refused.
TEST_F(IntakeCommandsTest, AFolderLinkOutOfTheGrantIsRefused) {
  const fs::path outside = put(root() / "outside" / "secret.png", kIntakePng);
  const fs::path sub = granted_ / "sub";
  put(sub / "a.png", kIntakePng);
  const fs::path moved = granted_ / "sub-real";
  // The real folder stays in the grant under another name, and "sub" becomes a link to the outside
  // folder. The path sent below still begins with the granted folder.
  fs::rename(sub, moved);
  fs::create_directory_symlink(outside.parent_path(), sub);
  const auto a = call("import_image_path", "p1", sub / "secret.png");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(message(a).find("Only a file you picked"), std::string::npos) << a.text;
  // Holds when the image folder was never created as well as when it is empty.
  EXPECT_FALSE(fs::exists(images()) && !names(images()).empty());
}

TEST_F(IntakeCommandsTest, IntakeNames) {
  struct Case {
    std::string command;
    std::string scope;
    std::string name;
    std::string bytes;
    std::string stored;  // relative to the scope's image folder
  };
  // The order matters, since the cases share one folder per scope. The first a.png keeps its name,
  // the second becomes "a (2).png", and the third "a (3).png" although another command stores it.
  // planner-week1.png is imported into planner/, so the media command finds the name free at the
  // top. The "home" and client scopes have folders of their own, so numbering starts afresh there.
  const std::vector<Case> cases = {
      {"import_image_path", "p1", "a.png", kIntakePng, "a.png"},
      {"import_image_path", "p1", "a.png", kIntakePng, "a (2).png"},
      {"attach_file_from_path_cmd", "p1", "a.png", kIntakePng, "a (3).png"},
      {"import_image_path", "p1", "Cover.JPG", kIntakeJpeg, "Cover (upload).jpg"},
      {"import_image_path", "p1", "render_01.png", kIntakePng, "render_01 (upload).png"},
      {"import_image_path", "p1", "Render_01.png", kIntakePng, "Render_01.png"},
      {"import_image_path", "p1", "photo.jpg", kIntakeHeic, "photo.png"},
      {"save_image_from_path_cmd", "p1", "IMG_0001.jpg", kIntakeJpeg, "IMG_0001.jpg"},
      {"import_image_path", "p1", "planner-week1.png", kIntakePng, "planner/planner-week1.png"},
      {"save_media_from_path_cmd", "p1", "planner-week1.png", kIntakePng, "planner-week1.png"},
      {"save_media_from_path_cmd", "p1", "Clip.MOV", "moov", "Clip.mov"},
      {"save_media_from_path_cmd", "p1", "notes", "plain", "notes"},
      {"attach_file_from_path_cmd", "p1", "voice-memo.mp3", kIntakeMp3, "voice-memo.mp3"},
      {"attach_file_from_path_cmd", "p1", "notes.txt", "hello", "notes.txt"},
      {"attach_file_from_path_cmd", "p1", "shot.heic", kIntakeHeic, "shot.png"},
      {"import_image_path", "home", "a.png", kIntakePng, "a.png"},
      {"attach_file_from_path_cmd", "client:c1", "notes.txt", "hi", "notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.scope + " " + c.name);
    const fs::path source = in_granted(c.name, c.bytes);
    const auto a = call(c.command, c.scope, source);
    ASSERT_TRUE(a.ok) << a.text;
    const fs::path expected = images(c.scope) / c.stored;
    EXPECT_EQ(a.value.get<std::string>(), expected.string());
    // HEIC content is converted whatever the extension says: photo.jpg holds HEIC bytes and is
    // stored as photo.png with the fake tool's output. Everything else must arrive byte for byte.
    const bool converted = c.bytes == kIntakeHeic;
    EXPECT_EQ(read(expected), converted ? FakeImageTool::tiny_png() : c.bytes);
  }
  EXPECT_EQ(images("client:c1").filename(), "chat-images");

  // A name without an extension gets .png here, even though the bytes are no image.
  const auto bytes = harness_.call(
      "save_image", {{"workspaceId", "p1"}, {"fileName", "untitled"}, {"data", bytes_of("raw")}});
  ASSERT_TRUE(bytes.ok) << bytes.text;
  EXPECT_EQ(bytes.value.get<std::string>(), (images() / "untitled.png").string());
}

TEST_F(IntakeCommandsTest, RefusalsOfNamesAndAttachments) {
  // The file is in the granted folder and is a PNG, so the two dots in its name are the only
  // ground for refusal.
  const fs::path dots = in_granted("my..photo.png", kIntakePng);
  for (const std::string& command : kIntakePathCommands) {
    SCOPED_TRACE(command);
    const auto a = call(command, "p1", dots);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(message(a).find("Invalid name: "), std::string::npos) << a.text;
  }
  const auto via_bytes = harness_.call(
      "save_image", {{"workspaceId", "p1"}, {"fileName", "my..photo.png"}, {"data", bytes_of(kIntakePng)}});
  EXPECT_FALSE(via_bytes.ok);

  // A granted path that ends in ".." names a folder and has no file name to store under. The
  // message repeats it as sent, unresolved.
  const std::string up = (granted_ / "..").string();
  struct Case {
    std::string command;
    fs::path path;
    std::string message;
  };
  // shot.mp3 holds JPEG bytes, so its extension passes and its content does not; tool.sh is
  // refused for its kind.
  const std::vector<Case> cases = {
      {"import_image_path", up, "Not a file: " + up},
      {"save_image_from_path_cmd", up, "Not a file: " + up},
      {"attach_file_from_path_cmd", up, "Not a file: " + up},
      {"save_media_from_path_cmd", up, "request rejected (400): Not a file path"},
      {"attach_file_from_path_cmd", in_granted("shot.mp3", kIntakeJpeg),
       "\"shot.mp3\" doesn't look like a real audio file (its contents don't "
       "match the .mp3 extension)."},
      {"attach_file_from_path_cmd", in_granted("tool.sh", "#!/bin/sh"),
       "\"tool.sh\" can't be attached. Chat takes images, documents (md, "
       "txt, pdf), video, and audio."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.path.string());
    const auto a = call(c.command, "p1", c.path);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(message(a), c.message) << a.text;
  }
  EXPECT_TRUE(!fs::exists(images()) || names(images()).empty());
}

TEST_F(IntakeCommandsTest, RawFilesAreCopiedWithTheirPreview) {
  // The content is plain text, so the extension alone makes this a raw file.
  const fs::path raw = in_granted("IMG_0001.CR3", "raw bytes");
  const auto a = call("save_image_from_path_cmd", "p1", raw);
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value.get<std::string>(), (images() / "IMG_0001.CR3").string());
  EXPECT_EQ(read(images() / "IMG_0001.CR3"), "raw bytes");
  // The copy stays unconverted; the tool is asked once, for the preview, which is kept in the
  // project folder under the full file name plus .jpg.
  EXPECT_EQ(tool_->call_count(FakeImageTool::Op::RawPreview), 1u);
  EXPECT_TRUE(fs::exists(registry::project_dir_path("p1") / ".raw-previews" / "IMG_0001.CR3.jpg"));
}

// Two intakes of one name at once: each takes its own name, neither file is replaced.
TEST_F(IntakeCommandsTest, RacingIntakesOfOneNameKeepBothFiles) {
  std::atomic<int> in_hook{0};
  workspace::set_intake_claim_hook_for_testing([&](const fs::path&) {
    // The first choice of each thread waits for the other's: both have chosen the same free
    // name before either renames. A retry after a lost rename does not wait.
    if (++in_hook > 2) return;
    // The deadline lets a round go on if the other thread never reaches the hook, instead of
    // spinning for good.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (in_hook.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    // Reset before the threads start, so that the first two choices of every round wait for each
    // other.
    in_hook = 0;
    std::vector<std::string> answers(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        const std::string bytes = "file " + std::to_string(round) + "-" + std::to_string(t);
        auto stored = workspace::save_image("p1", "same.gif", bytes);
        // Each thread writes only its own element, so no lock is needed. An error's text takes the
        // place of the path, and reading it as a file below then fails the comparison.
        answers[t] = stored ? *stored : stored.error().message();
      });
    }
    // Both threads are joined before any assertion can leave the test; destroying a running thread
    // object would end the process.
    for (auto& th : threads) th.join();
    ASSERT_NE(answers[0], answers[1]);
    for (int t = 0; t < 2; ++t) {
      EXPECT_EQ(read(fs::path(answers[t])), "file " + std::to_string(round) + "-" + std::to_string(t));
    }
  }
  // Nothing is removed between rounds, so 20 rounds of two intakes must leave 40 files. One
  // replaced file would make the count fall short.
  std::size_t files = 0;
  for (const auto& n : names(images())) files += n.starts_with("same") ? 1 : 0;
  EXPECT_EQ(files, 2u * kRounds);
}

}  // namespace
}  // namespace zorv::app
