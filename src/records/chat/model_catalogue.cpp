/*
 * Serves a constant table of chat models as owned rows. Both public functions walk the same table
 * from the top and copy what they hand out, so callers can change or keep a result without
 * touching the table. Nothing here changes after compilation, so no lock is needed.
 */
#include "chat/model_catalogue.hpp"

namespace zorv::chat {

namespace {

// Views into string literals, which live as long as the program, so the table needs no allocation
// and can be constexpr.
struct Row {
  std::string_view id, name, provider;
};

// Row order is part of the result: models() returns it unchanged and find_model takes the first
// match, so a second row with the same id could not be reached by lookup. The provider is stored
// apart and not derived from the id, so a new row must keep the two in step.
constexpr Row kRows[] = {
    {"anthropic/claude-fable-5.1", "Claude Fable 5.1", "anthropic"},
    {"anthropic/claude-fable-5", "Claude Fable 5", "anthropic"},
    {"anthropic/claude-opus-5", "Claude Opus 5", "anthropic"},
    {"anthropic/claude-sonnet-5", "Claude Sonnet 5", "anthropic"},
    {"anthropic/claude-opus-4.8", "Claude Opus 4.8", "anthropic"},
    {"anthropic/claude-opus-4.7", "Claude Opus 4.7", "anthropic"},
    {"anthropic/claude-sonnet-4.6", "Claude Sonnet 4.6", "anthropic"},
    {"openai/gpt-6-dorez-pro", "GPT-6 Dorez Pro", "openai"},
    {"openai/gpt-6-dorez", "GPT-6 Dorez", "openai"},
    {"openai/gpt-5.6-sol-pro", "GPT-5.6 Sol Pro", "openai"},
    {"openai/gpt-5.6-terra-pro", "GPT-5.6 Terra Pro", "openai"},
    {"openai/gpt-5.6-luna-pro", "GPT-5.6 Luna Pro", "openai"},
    {"openai/gpt-5.6-sol", "GPT-5.6 Sol", "openai"},
    {"openai/gpt-5.6-terra", "GPT-5.6 Terra", "openai"},
    {"openai/gpt-5.6-luna", "GPT-5.6 Luna", "openai"},
    {"zhipu/glm-5.3", "GLM-5.3", "zhipu"},
    {"zhipu/glm-5.3-flash", "GLM-5.3 Flash", "zhipu"},
    {"google/gemini-3.1-pro-preview", "Gemini 3.1 Pro", "google"},
    {"google/gemini-3.8-flash", "Gemini 3.8 Flash", "google"},
    {"google/gemini-3.7-flash", "Gemini 3.7 Flash", "google"},
    {"google/gemini-3.5-flash-lite", "Gemini 3.5 Flash Lite", "google"},
    {"deepseek/deepseek-v4.1-flash", "DeepSeek V4.1 Flash", "deepseek"},
    {"qwen/qwen3.8-2.4t-a95b", "Qwen3.8 2.4T", "qwen"},
    {"meta/muse-spark-1.3", "Muse Spark 1.3", "meta"},
    {"meta/muse-glimmer-30b", "Muse Glimmer 30B", "meta"},
    {"moonshot/kimi-k3", "Kimi K3", "moonshot"},
    {"moonshot/kimi-k2.7-code", "Kimi K2.7 Code", "moonshot"},
    {"moonshot/kimi-k2.6", "Kimi K2.6", "moonshot"},
    {"xai/grok-4.6", "Grok 4.6", "xai"},
    {"xai/grok-4.5", "Grok 4.5", "xai"},
};

ModelRow to_row(const Row& r) {
  return ModelRow{std::string(r.id), std::string(r.name), std::string(r.provider)};
}

}  // namespace

std::vector<ModelRow> models() {
  std::vector<ModelRow> out;
  out.reserve(std::size(kRows));
  for (const Row& r : kRows) out.push_back(to_row(r));
  return out;
}

std::optional<ModelRow> find_model(std::string_view id) {
  for (const Row& r : kRows) {
    if (r.id == id) return to_row(r);
  }
  return std::nullopt;
}

}  // namespace zorv::chat
