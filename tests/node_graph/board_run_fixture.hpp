/*
 * Builds a small project world on disk and drives board runs against it. BoardRunTest prepares
 * organisations, projects, settings and the key reader, and its static builders make the items and
 * edges of a board. With BoardWalkTest a test usually puts a board, queues a reply on `api_` and
 * calls `walk`. It then reads the effects back through helpers that go to the stored data rather
 * than to fixture members. The overrides for keys, endpoints and provider addresses live outside
 * the fixture object, so each TearDown has to undo what its SetUp installed.
 */
#pragma once
// Board run tests' set-up: a private data root with the settings services, an active
// organisation holding project `project_` and another holding `foreign_`, the OpenAI key behind
// a reader the test controls, and builders for workflow nodes and edges. BoardWalkTest adds the
// OpenAI Images fake over TLS (the engines' test host table) and runs whole agent walks.

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "comfy/endpoints.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "imagegen/cloud_engine_fixture.hpp"
#include "imagegen/engines.hpp"
#include "llm/provider.hpp"
#include "node_graph/board_run_plan.hpp"
#include "node_graph/board_run_walk.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "support/fake_http.hpp"
#include "usage/render_spend.hpp"
#include "workflows/workflow_runs.hpp"
#include "registry/orgs.hpp"
#include "registry/projects.hpp"
#include "support/temp_root.hpp"
#include "types/board_records.hpp"
#include "types/free_json.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::node_graph::board_run_test {

inline constexpr const char* kOpenAiKey = "sk-proj-boardrunkey0123456789abcdef";

// For other accounts the result is a success holding an empty optional, meaning that no key is
// set, which is different from a failed read.
inline std::expected<std::optional<std::string>, AppError> openai_key_reader(std::string_view account) {
  if (account == imagegen::kOpenAiKeyAccount) return std::optional<std::string>(kOpenAiKey);
  return std::optional<std::string>();
}

// "404 text" for a client error, "kind: message" for any other.
inline std::string error_text(const AppError& e) {
  if (const auto* client = e.get<app_error::Client>()) return std::to_string(client->status) + " " + client->text;
  return std::string(e.kind()) + ": " + e.message();
}

class BoardRunTest : public zorv::test::TempRootTest {
 protected:
  // The organisations come first because the settings need the id of the active one. `foreign_`
  // goes under the organisation that is not active, which lets tests check that runs there are
  // refused.
  void SetUp() override {
    workspace::install_settings_services();
    const auto mine = registry::create_org("Mine");
    const auto other = registry::create_org("Other");
    settings_.active_org_id = mine.id;
    settings_.render_engine = "openai:gpt-image-2";
    save_settings();
    project_ = registry::create_project_inner("Board Runs", mine.id, false).id;
    foreign_ = registry::create_project_inner("Elsewhere", other.id, false).id;
    imagegen::set_secret_reader_for_testing(&openai_key_reader);
  }
  void TearDown() override { imagegen::set_secret_reader_for_testing(nullptr); }

  // ASSERT_TRUE needs a function returning void. A failed save is reported but ends only this
  // helper, not its caller.
  void save_settings() { ASSERT_TRUE(workspace::save_settings(settings_)); }

  // The item's own kind is fixed to "node"; the argument becomes the node kind, such as
  // "generation", "input" or "output". The size is one the board store accepts.
  static types::BoardItem node(std::string id, std::string kind) {
    types::BoardItem item;
    item.id = std::move(id);
    item.kind = "node";
    item.w = 200;
    item.h = 120;
    item.node.emplace();
    item.node->nodeKind = std::move(kind);
    return item;
  }
  // `params` is JSON text: null leaves the field unset, and malformed text throws from the parser.
  // Passing nullopt as the model makes a node without one.
  static types::BoardItem generation(std::string id, std::optional<std::string> model = "openai:gpt-image-2",
                                     std::optional<std::string> prompt = std::nullopt,
                                     const char* params = nullptr) {
    auto item = node(std::move(id), "generation");
    item.node->model = std::move(model);
    item.node->prompt = std::move(prompt);
    if (params) item.node->params = types::FreeJson(nlohmann::json::parse(params));
    return item;
  }
  // The text sits on the board item itself, while the input type and label belong to its node.
  static types::BoardItem text_input(std::string id, std::optional<std::string> text,
                                     std::optional<std::string> label = std::nullopt) {
    auto item = node(std::move(id), "input");
    item.node->inputType = "text";
    item.node->label = std::move(label);
    item.text = std::move(text);
    return item;
  }
  static types::BoardItem image_input(std::string id, std::optional<std::string> src,
                                      std::optional<std::string> label = std::nullopt) {
    auto item = node(std::move(id), "input");
    item.node->inputType = "image";
    item.node->label = std::move(label);
    item.src = std::move(src);
    return item;
  }
  // The default ports join image to image, so a text connection has to name both ports.
  static types::BoardEdge wire(std::string from, std::string to, std::string from_port = "out:image",
                               std::string to_port = "in:image") {
    // Braced initialisers are evaluated left to right, so the id is built before the strings are
    // moved from. Wiring "t" to "g" from "out:text" gives "e-t-g-out:text"; the target port is not
    // part of the id.
    return {"e-" + from + "-" + to + "-" + from_port, std::move(from), std::move(from_port), std::move(to),
            std::move(to_port)};
  }

  types::Settings settings_;
  std::string project_;
  std::string foreign_;
};

using imagegen::test::png_bytes;
using imagegen::test::jpeg_bytes;
using imagegen::test::json_reply;

// Wraps the raw bytes in the reply shape {"data": [{"b64_json": "..."}]}, one entry per image in
// the given order. An empty list gives an empty data array.
inline nlohmann::json b64_images(std::initializer_list<std::string> images) {
  nlohmann::json data = nlohmann::json::array();
  for (const auto& bytes : images) data.push_back({{"b64_json", hash::base64_encode(bytes)}});
  return {{"data", data}};
}

class BoardWalkTest : public BoardRunTest {
 protected:
  // The base set-up runs first, then requests are redirected to the local server. The certificate
  // stream is a temporary, closed at the end of its statement, so the file is complete before its
  // path is handed over. Only the OpenAI address is replaced; the other providers keep their
  // defaults.
  void SetUp() override {
    BoardRunTest::SetUp();
    std::ofstream(ca_) << imagegen::test::cloud_certificate().cert_pem;
    comfy::Endpoints e;
    e.ca_file = ca_.string();
    comfy::set_endpoints_for_testing(std::move(e));
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenAI] = api_.url("/v1");
    llm::set_default_bases(bases);
  }
  // Undone in the reverse order of SetUp, with the base last.
  void TearDown() override {
    llm::set_default_bases(std::nullopt);
    comfy::set_endpoints_for_testing(std::nullopt);
    BoardRunTest::TearDown();
  }

  std::filesystem::path images() const { return registry::project_dir_path(project_) / "images"; }
  // Creates the folder when needed and writes in binary mode, so the bytes stay unchanged on every
  // platform.
  void put_image(const std::string& name, const std::string& bytes = png_bytes()) {
    std::filesystem::create_directories(images());
    std::ofstream(images() / name, std::ios::binary) << bytes;
  }
  // The files of the images folder, sorted.
  std::vector<std::string> stored() const {
    std::vector<std::string> out;
    // A folder that was never created counts as empty, so a test for "nothing stored" holds either
    // way.
    if (!std::filesystem::exists(images())) return out;
    for (const auto& e : std::filesystem::directory_iterator(images())) out.push_back(e.path().filename().string());
    // Directory iteration has no set order, and tests compare the whole list.
    std::sort(out.begin(), out.end());
    return out;
  }
  void put(std::vector<types::BoardItem> items, std::vector<types::BoardEdge> edges) {
    types::Board board;
    board.items = std::move(items);
    board.edges = std::move(edges);
    zorv::test::put_board(project_, std::move(board));
  }

  // The whole agent walk of `target` on the stored board: the outcome, or the thrown error.
  std::expected<BoardRunOutcome, AppError> walk(const std::string& target, const std::string& run_id = "agent-1") {
    // Only AppError becomes a returned error; another exception escapes and fails the test.
    try {
      auto steps = plan_board_run(board::load_board(project_), target);
      // Has to come before the next line, which moves `steps` away. An error thrown while planning
      // or preparing ends the walk before the run function has received this context.
      auto ctx = make_agent_run_ctx(target, steps, std::string("Walker"), run_provenance(project_, steps));
      auto run = prepare_board_run(project_, std::move(steps), settings_, std::nullopt);
      return run_agent_board_walk(run_id, std::move(run), ctx, account_boundary::generation());
    } catch (const AppError& e) {
      return std::unexpected(e);
    }
  }

  // The first board item with the id.
  types::BoardItem item(const std::string& id) const {
    // The loop binds to a member of the returned board, which keeps a temporary board alive until
    // the loop ends.
    for (auto& i : board::load_board(project_).items)
      if (i.id == id) return i;
    ADD_FAILURE() << "no item " << id;
    return {};
  }
  // Meant for items that carry a node. An empty result means that no state has been written to it.
  std::optional<std::string> state(const std::string& id) const { return item(id).node->state; }

  std::vector<workflows::WorkflowRun> history() const { return workflows::list_runs(project_, std::nullopt); }

  // Every spend line of the project, oldest first.
  std::vector<nlohmann::json> spend() const {
    std::vector<nlohmann::json> out;
    const auto dir = usage::renders_dir(project_);
    // Without a renders folder there has been no spending, so the list is empty.
    if (!dir || !std::filesystem::exists(*dir)) return out;
    for (const auto& f : std::filesystem::directory_iterator(*dir)) {
      std::ifstream in(f.path());
      // Each non-empty line is a JSON document of its own; one that does not parse throws and
      // fails the test.
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // The prompt text of the n-th engine request (a generations body or an edits form).
  std::string prompt_sent(std::size_t n) const {
    // `n` counts from zero, and `at` throws if that request was never made.
    const auto r = api_.requests().at(n);
    for (const auto& part : r.parts)
      if (part.name == "prompt") return part.content;
    // Reached when no form part is called "prompt", so the body is taken to be JSON.
    return nlohmann::json::parse(r.body).at("prompt").get<std::string>();
  }
  std::size_t references_sent(std::size_t n) const {
    std::size_t count = 0;
    const auto r = api_.requests().at(n);
    // The comparison adds 1 or 0, so a request without form parts gives 0.
    for (const auto& part : r.parts) count += part.name == "image[]";
    return count;
  }

  // Initialised during construction, so root() must already work before SetUp runs. The file
  // itself is written in SetUp.
  std::filesystem::path ca_ = root() / "ca.pem";
  // Uses the same certificate that SetUp writes to `ca_`, which is what lets the engine's TLS
  // client verify this server.
  zorv::test::FakeHttpServer api_{imagegen::test::cloud_certificate()};
};

}  // namespace zorv::node_graph::board_run_test
