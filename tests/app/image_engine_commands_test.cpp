// The engine catalog and the engine status through the dispatcher: answers' bytes, the chosen
// engine id, the back-end refusals and checks, and no key text in any answer.
#include "app/image_engine_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "app/dispatcher.hpp"
#include "app/services.hpp"
#include "comfy/backend.hpp"
#include "comfy/endpoints.hpp"
#include "imagegen/engines.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each test gets a new fixture, and so its own harness. Tests drive the commands by saving
// settings and secrets first and then calling through the dispatcher, comparing the answer text
// byte for byte where its order matters.
class ImageEngineCommands : public test::TempRootTest {
 protected:
  ImageEngineCommands() {
    install_services();
    register_image_engine_commands(harness.dispatcher());
  }
  // Replaces the whole settings record: everything except these two fields goes back to its
  // default. A failed ASSERT_TRUE leaves only this helper, so the calling test would still go on
  // to its own checks.
  static void settings(const std::string& backend, std::optional<std::string> engine) {
    types::Settings s;
    s.render_backend = backend;
    s.render_engine = std::move(engine);
    ASSERT_TRUE(workspace::save_settings(s));
  }
  // An unreachable or refused engine is still an ok answer with "reachable" false, so a.ok is
  // expected for those too. EXPECT rather than ASSERT lets the text come back for the caller's
  // comparison.
  std::string status(const Json& args) {
    const auto a = harness.call("comfy_status_cmd", args);
    EXPECT_TRUE(a.ok) << a.text;
    return a.text;
  }
  // The ordered JSON type keeps the keys as written here. Plain Json would sort them and put
  // "checkpoints" first, and the comparison with the answer's bytes would fail.
  static std::string answer(const std::string& message, bool reachable = false) {
    return nlohmann::ordered_json{{"reachable", reachable},
                                  {"version", nullptr},
                                  {"checkpoints", Json::array()},
                                  {"message", message}}
        .dump();
  }

  test::CommandHarness harness;
};

TEST_F(ImageEngineCommands, TheCatalogKeepsItsOrderAndNoKeys) {
  ASSERT_TRUE(account::set_secret(imagegen::kFalKeyAccount, "fal-secret-1"));
  ASSERT_TRUE(account::set_secret(comfy::kCloudKeyAccount, "cloud-secret-1"));
  const auto a = harness.call("list_image_engines_cmd", Json::object());
  ASSERT_TRUE(a.ok) << a.text;
  // Comparing the raw prefix pins the field order and the first two entries, which the parsed
  // value would not show because its object keys are sorted.
  EXPECT_TRUE(a.text.starts_with(
      R"([{"id":"comfy","label":"ComfyUI","available":true,"hint":"Workflows & checkpoints"},)"
      R"({"id":"openai:gpt-image-2",)"))
      << a.text;
  ASSERT_EQ(a.value.size(), 4u);
  EXPECT_EQ(a.value[3]["available"], true);
  // Both stored keys end in "secret-1", so one search of the text covers the two of them.
  EXPECT_EQ(a.text.find("secret-1"), std::string::npos);
}

TEST_F(ImageEngineCommands, TheEngineIdComesFromTheArgumentTheSettingsOrComfy) {
  // With the cloud back end and no keys stored, the refusal tells which engine id was picked: the
  // sign-in message means comfy, the missing API key message means a fal engine.
  const std::string cloud_refused = answer(std::string(comfy::kNoCloudSignIn));
  const std::string fal_missing =
      answer(std::string(imagegen::kFalName) + ": add the API key in Settings \u2192 AI models");
  struct Case {
    const char* name;
    std::optional<std::string> render_engine;
    Json args;
    std::string want;
  };
  // Null, empty and all-blank ids count as absent, first for the argument and then for the
  // setting, and comfy is the last resort. An id with other text is not trimmed: " comfy" is
  // unknown, while "   " falls through.
  const Case cases[] = {
      {"absent, no setting", std::nullopt, Json::object(), cloud_refused},
      {"null, blank setting", "   ", {{"engine", nullptr}}, cloud_refused},
      {"blank, empty setting", "", {{"engine", "   "}}, cloud_refused},
      {"absent, the setting", "fal:fal-ai/flux-pro/v1.1", Json::object(), fal_missing},
      {"the argument wins", "comfy", {{"engine", "fal:x"}}, fal_missing},
      {"zorv", std::nullopt, {{"engine", "zorv:auto"}},
       answer("Runs on Zorv's servers \u2014 nothing to connect here.")},
      {"a blank in front is not comfy", std::nullopt, {{"engine", " comfy"}},
       answer("Unknown engine")},
  };
  for (const Case& c : cases) {
    settings("cloud", c.render_engine);
    EXPECT_EQ(status(c.args), c.want) << c.name;
  }
}

TEST_F(ImageEngineCommands, AResolvedBackEndGoesToTheStatusCheck) {
  // The Comfy Cloud check goes to a loopback port nobody listens on.
  comfy::Endpoints cloud;
  const auto closed_port = test::closed_loopback_port();
  cloud.cloud_mcp_url = "https://127.0.0.1:" + std::to_string(closed_port.port()) + "/mcp";
  comfy::set_endpoints_for_testing(cloud);
  {
    // A configured local server that does not answer.
    types::Settings s;
    s.render_backend = "comfyui";
    // With no engine in the settings and none in the argument, the id resolves to comfy, which
    // leads on to the local server's check.
    s.render_engine = std::nullopt;
    s.comfyui_url = "127.0.0.1:" + std::to_string(closed_port.port()) + "/";
    ASSERT_TRUE(workspace::save_settings(s));
    EXPECT_EQ(status(Json::object()),
              answer("Can't reach ComfyUI at http://" + s.comfyui_url.substr(0, s.comfyui_url.size() - 1) +
                     ". Is it running?"));
  }
  // RunPod's requirements are checked in order, the key before the endpoint: storing the key alone
  // moves the answer from the first refusal to the second.
  settings("runpod", "comfy");
  EXPECT_EQ(status(Json::object()), answer(std::string(comfy::kNoRunPodKey)));
  ASSERT_TRUE(account::set_secret(comfy::kRunPodKeyAccount, "runpod-secret-1"));
  EXPECT_EQ(status(Json::object()), answer(std::string(comfy::kNoRunPodEndpoint)));
  settings("cloud", "comfy");
  // Once a key is stored, the sign-in refusal gives way to a real connection attempt, which the
  // override above sends to the closed port.
  ASSERT_TRUE(account::set_secret(comfy::kCloudKeyAccount, "cloud-secret-1"));
  const std::string text = status({{"engine", "comfy"}});
  // Only the start is compared, since the text in the parentheses comes from the failed
  // connection. The search for the key below still covers the whole answer.
  EXPECT_TRUE(text.starts_with(
      R"({"reachable":false,"version":null,"checkpoints":[],"message":"Comfy Cloud: stream )"
      R"(interrupted: can't reach 127.0.0.1 ()"))
      << text;
  EXPECT_EQ(text.find("secret-1"), std::string::npos);
  comfy::set_endpoints_for_testing(std::nullopt);
}

TEST_F(ImageEngineCommands, AnUnreadableSettingsFileMeansTheDefaultRecord) {
  // The temporary stream is closed at the end of this statement, so the broken text is on disk
  // before the first call. That call shows the default engine; the second names comfy itself, so
  // the default back end shows as well.
  std::ofstream(root() / "settings.json") << "{broken";
  EXPECT_EQ(status(Json::object()),
            answer(std::string(imagegen::kFalName) +
                   ": add the API key in Settings \u2192 AI models"))
      << "the default record's engine";
  EXPECT_EQ(status({{"engine", "comfy"}}), answer(std::string(comfy::kNoCloudSignIn)))
      << "the default record's back end";
}

// The fixture registers its family directly; this test goes through the application's own
// registration instead, so a family left out there is noticed. The handlers are looked up, not
// run.
TEST(ImageEngineCommandFamily, TheApplicationServesAllThree) {
  test::CommandHarness harness;
  register_command_families(harness.dispatcher());
  EXPECT_TRUE(harness.dispatcher().has_handler("list_image_engines_cmd"));
  EXPECT_TRUE(harness.dispatcher().has_handler("comfy_status_cmd"));
  EXPECT_TRUE(harness.dispatcher().has_handler("start_comfyui_cmd"));
}

TEST_F(ImageEngineCommands, AnEngineThatIsNotTextIsRefused) {
  // A number is an error answer, unlike null, which counts as no engine given.
  const auto a = harness.call("comfy_status_cmd", {{"engine", 5}});
  EXPECT_FALSE(a.ok) << a.text;
}

// The user's start script, written to record what it was started with: its parent, process
// group and session, and which descriptors it holds (by number, tested without opening any;
// each with its target), into "started.txt" once it has run.
class StartComfyui : public ImageEngineCommands {
 protected:
  // The shell override outlives the test object, so it is cleared here even when a test stops
  // early at a failed assertion.
  ~StartComfyui() override { set_comfyui_shell_for_testing(std::nullopt); }

  fs::path recording_script(const fs::path& at) const {
    fs::create_directories(at.parent_path());
    const fs::path out = root() / "started.txt";
    const std::string target = "'" + out.string() + "'";
    // The script cuts its stat line after the last ") ", so a command name with blanks can't shift
    // the fields: index 2 is then the process group and 3 the session. It writes to a ".tmp" name
    // and renames it, so whoever sees "started.txt" sees it complete.
    zorv::test::spit(at, R"sh(stat=$(cat /proc/$$/stat)
fields=(${stat##*) })
lines=("ppid $PPID" "pgid ${fields[2]}" "sid ${fields[3]}")
for ((i = 0; i < 1024; i++)); do
  if [ -e /proc/$$/fd/$i ]; then lines+=("fd $i $(readlink /proc/$$/fd/$i)"); fi
done
)sh" + std::string("printf '%s\\n' \"${lines[@]}\" > ") + target + ".tmp\nmv " + target +
                             ".tmp " + target + "\n");
    return at;
  }
  static void script_setting(std::optional<std::string> script) {
    types::Settings s;
    s.comfyui_start_script = std::move(script);
    ASSERT_TRUE(workspace::save_settings(s));
  }
  // The lines the script wrote, once it has written them (within 30 s).
  std::vector<std::string> recorded() const {
    const fs::path out = root() / "started.txt";
    // If the file never appears, the result is an empty list, which the callers' size checks turn
    // into a failure.
    for (int i = 0; i < 3000 && !fs::exists(out); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Children of this process that ended and were not reaped.
  static int zombie_children() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat;
      std::getline(in, stat);
      // The command name may itself hold blanks or parentheses, so parsing starts from the last
      // one. From "812 (a b) Z 640", skipping two characters leaves "Z 640": the state and the
      // parent. A process that ended after the listing gives an empty line and is skipped.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == ::getpid() && state == 'Z') ++n;
    }
    return n;
  }
};

TEST_F(StartComfyui, TheScriptRunsInTheInstancesGroupWithOnlyItsStandardStreams) {
  // The blank in the file name shows that the path reaches the shell as one argument.
  const fs::path script = recording_script(root() / "scripts" / "start comfy.sh");
  script_setting(script.string());
  // A descriptor this process holds without close-on-exec: the script must not get it.
  const int held = ::open((root() / "held").c_str(), O_RDWR | O_CREAT, 0600);
  // A number below 3 would be taken for a standard stream in the check of the script's
  // descriptors.
  ASSERT_GE(held, 3);
  const auto a = harness.call("start_comfyui_cmd", Json::object());
  ::close(held);
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, Json(script.string()).dump());

  const std::vector<std::string> lines = recorded();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0], "ppid " + std::to_string(::getpid())) << "no child of the instance";
  EXPECT_EQ(lines[1], "pgid " + std::to_string(::getpgrp()));
  EXPECT_EQ(lines[2], "sid " + std::to_string(::getsid(0)));
  std::set<std::string> fds;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::string word, number, target;
    // Extraction stops at the blank after the number, so the rest of the line keeps it in front of
    // the target. That gives entries such as "1 /dev/null", and is why the script's own path is
    // compared with a leading blank.
    fields >> word >> number;
    std::getline(fields, target);
    // bash keeps the script it reads open on a high descriptor of its own.
    if (target == " " + fs::canonical(script).string()) continue;
    fds.insert(number + target);
  }
  std::error_code ec;
  const std::string own_stdin = fs::read_symlink("/proc/self/fd/0", ec).string();
  // Standard input is expected to be the one this process has, while both outputs go to /dev/null.
  // The held descriptor would show up here as an extra entry.
  EXPECT_EQ(fds, (std::set<std::string>{"0 " + own_stdin, "1 /dev/null", "2 /dev/null"}));
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(StartComfyui, TheDefaultScriptLivesInTheDataRootsWorkflowsFolder) {
  const fs::path script = recording_script(root() / "workflows" / "start-comfyui.sh");
  // A blank setting counts as unset, so the script under the data root is chosen.
  script_setting("   ");
  const auto a = harness.call("start_comfyui_cmd", Json::object());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, Json(script.string()).dump());
  EXPECT_GE(recorded().size(), 3u);
}

TEST_F(StartComfyui, NothingAtThePathOrNoShellIsAStreamError) {
  const std::string none =
      "stream interrupted: No ComfyUI start script found. Set one in Settings \u2192 Rendering, or start ComfyUI "
      "yourself.";
  // A configured script that is missing is not replaced by the default one.
  recording_script(root() / "workflows" / "start-comfyui.sh");
  script_setting((root() / "missing.sh").string());
  auto a = harness.call("start_comfyui_cmd", Json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["kind"], "stream");
  EXPECT_EQ(a.value["message"], none);
  // With the default script gone and no setting either, the answer is the same message as for a
  // configured path that is missing.
  fs::remove(root() / "workflows" / "start-comfyui.sh");
  script_setting(std::nullopt);
  a = harness.call("start_comfyui_cmd", Json::object());
  EXPECT_EQ(a.value["message"], none);

  script_setting(recording_script(root() / "start.sh").string());
  // The script exists this time, so the failure comes from starting the shell, and its system
  // error has to find its way back into the answer.
  set_comfyui_shell_for_testing(root() / "no-such-shell");
  a = harness.call("start_comfyui_cmd", Json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["kind"], "stream");
  EXPECT_EQ(a.value["message"], "stream interrupted: Couldn't start ComfyUI: " + os_error_text(ENOENT));
  // This file exists but may not be executed, so the reason changes from ENOENT to EACCES.
  set_comfyui_shell_for_testing(root() / "start.sh");  // not executable
  a = harness.call("start_comfyui_cmd", Json::object());
  EXPECT_EQ(a.value["message"], "stream interrupted: Couldn't start ComfyUI: " + os_error_text(EACCES));
  // Failed starts must leave no unreaped child behind, and none of the attempts above may have run
  // a script.
  EXPECT_EQ(zombie_children(), 0);
  EXPECT_FALSE(fs::exists(root() / "started.txt"));
}

}  // namespace
}  // namespace zorv::app
