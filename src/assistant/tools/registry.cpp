#include "tools/registry.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "first_party_mcp/tables.hpp"

// The snapshot's bytes, placed by the generated .incbin unit (cmake/embed_incbin.cmake).
extern "C" const char zorv_registry_snapshot_begin[];
extern "C" const char zorv_registry_snapshot_end[];

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;

// The document around the artifacts; its other members are not read.
struct RegistrySnapshotDoc {
  std::vector<RegistryArtifact> artifacts;
};

}  // namespace
}  // namespace zorv::first_party_mcp

template <> struct zorv::json::Describe<zorv::first_party_mcp::RegistrySnapshotDoc> {
  using D = zorv::first_party_mcp::RegistrySnapshotDoc;
  static constexpr std::string_view name = "RegistrySnapshot";
  static constexpr auto fields = ::zorv::json::field_table(field("artifacts", &D::artifacts));
};

namespace zorv::first_party_mcp {

namespace {

// One view: built under the mutex on first use, then read through the published pointer.
// Built values are kept for the life of the process, so a reset for tests never leaves a
// reference dangling.
template <class T> struct RegistryViewSlot {
  std::mutex mu;
  std::atomic<const T*> ready{nullptr};
  std::vector<std::unique_ptr<const T>> kept;
};

RegistryViewSlot<std::vector<RegistryArtifact>> g_typed_view;
RegistryViewSlot<std::vector<Json>> g_raw_view;

std::mutex g_snapshot_mu;
std::optional<std::string> g_snapshot_override;

std::string current_snapshot_text() {
  std::lock_guard lk(g_snapshot_mu);
  if (g_snapshot_override) return *g_snapshot_override;
  return std::string(embedded_snapshot_text());
}

template <class T, class Build> const T& registry_view(RegistryViewSlot<T>& slot, Build build) {
  if (const T* built = slot.ready.load(std::memory_order_acquire)) return *built;
  std::lock_guard lk(slot.mu);
  if (const T* built = slot.ready.load(std::memory_order_relaxed)) return *built;
  auto made = build(current_snapshot_text());
  if (!made) throw std::move(made.error());
  slot.kept.push_back(std::make_unique<const T>(std::move(*made)));
  const T* built = slot.kept.back().get();
  slot.ready.store(built, std::memory_order_release);
  return *built;
}

template <class T> void drop_registry_view(RegistryViewSlot<T>& slot) {
  std::lock_guard lk(slot.mu);
  slot.ready.store(nullptr, std::memory_order_release);
}

bool has_status_text(const Json& artifact) {
  const auto it = artifact.find("status");
  return it != artifact.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A built-in tool entry that the dispatcher serves: kind "mcp-tool" and a tool-class row for its
// (server, title) pair.
bool is_served_tool_entry(const Json& artifact) {
  const auto kind = artifact.find("kind");
  const auto server = artifact.find("server");
  const auto title = artifact.find("title");
  if (kind == artifact.end() || !kind->is_string() || *kind != "mcp-tool") return false;
  if (server == artifact.end() || !server->is_string()) return false;
  if (title == artifact.end() || !title->is_string()) return false;
  return tool_scope(server->get_ref<const std::string&>(), title->get_ref<const std::string&>())
      .has_value();
}

}  // namespace

std::string_view embedded_snapshot_text() {
  return std::string_view(zorv_registry_snapshot_begin,
                          static_cast<std::size_t>(zorv_registry_snapshot_end -
                                                   zorv_registry_snapshot_begin));
}

std::expected<std::vector<RegistryArtifact>, AppError> artifacts_from_text(
    std::string_view snapshot) {
  if (!json::parse_value(snapshot)) return std::unexpected(AppError::config(std::string(kSnapshotParseFailure)));
  // Read from the text, not from a parsed value, so that a member given twice fails.
  auto doc = json::from_text<RegistrySnapshotDoc>(snapshot);
  if (!doc) return std::unexpected(AppError::config(std::string(kSnapshotDecodeFailure)));
  return std::move(doc->artifacts);
}

std::expected<std::vector<Json>, AppError> raw_artifacts_from_text(std::string_view snapshot) {
  auto parsed = json::parse_value(snapshot);
  if (!parsed) return std::unexpected(AppError::config(std::string(kSnapshotParseFailure)));
  std::vector<Json> out;
  if (!parsed->is_object()) return out;
  const auto list = parsed->find("artifacts");
  if (list == parsed->end() || !list->is_array()) return out;
  out.reserve(list->size());
  for (Json& element : *list) {
    if (element.is_object() && !has_status_text(element) && is_served_tool_entry(element)) {
      element["status"] = "live";
    }
    out.push_back(std::move(element));
  }
  return out;
}

const std::vector<RegistryArtifact>& artifacts() {
  return registry_view(g_typed_view, [](const std::string& text) { return artifacts_from_text(text); });
}

const std::vector<Json>& raw_artifacts() {
  return registry_view(g_raw_view, [](const std::string& text) { return raw_artifacts_from_text(text); });
}

void replace_snapshot_for_testing(std::optional<std::string> snapshot) {
  {
    std::lock_guard lk(g_snapshot_mu);
    g_snapshot_override = std::move(snapshot);
  }
  drop_registry_view(g_typed_view);
  drop_registry_view(g_raw_view);
}

}  // namespace zorv::first_party_mcp
