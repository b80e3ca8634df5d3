#pragma once
// Board run tests' set-up: a private data root with the settings services, an active
// organisation holding project `project_` and another holding `foreign_`, the OpenAI key behind
// a reader the test controls, and builders for workflow nodes and edges.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "imagegen/engines.hpp"
#include "registry/orgs.hpp"
#include "registry/projects.hpp"
#include "support/temp_root.hpp"
#include "types/board_records.hpp"
#include "types/free_json.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::node_graph::test {

inline constexpr const char* kOpenAiKey = "sk-proj-boardrunkey0123456789abcdef";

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

  void save_settings() { ASSERT_TRUE(workspace::save_settings(settings_)); }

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
  static types::BoardItem generation(std::string id, std::optional<std::string> model = "openai:gpt-image-2",
                                     std::optional<std::string> prompt = std::nullopt,
                                     const char* params = nullptr) {
    auto item = node(std::move(id), "generation");
    item.node->model = std::move(model);
    item.node->prompt = std::move(prompt);
    if (params) item.node->params = types::FreeJson(nlohmann::json::parse(params));
    return item;
  }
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
  static types::BoardEdge wire(std::string from, std::string to, std::string from_port = "out:image",
                               std::string to_port = "in:image") {
    return {"e-" + from + "-" + to + "-" + from_port, std::move(from), std::move(from_port), std::move(to),
            std::move(to_port)};
  }

  types::Settings settings_;
  std::string project_;
  std::string foreign_;
};

}  // namespace zorv::node_graph::test
