/*
 * Sends a brand's images and one instruction to the expert chain as a single user message and
 * returns the text of the answer. The images are read first and the account check follows, so time
 * spent on files cannot leave that check outdated when the provider is chosen and the request goes
 * out.
 */
#include "brand_analyzer/image_analysis.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brand_analyzer/account_waits.hpp"
#include "brand_analyzer/brand_records.hpp"
#include "brand_analyzer/expert_chain.hpp"
#include "llm/stream.hpp"
#include "workspace/image_read.hpp"

namespace zorv::brand_analyzer {

std::expected<std::string, AppError> BrandAnalyzer::analyze_images(
    std::string_view key, std::span<const std::string> image_paths, std::uint64_t generation,
    const CancelToken& cancel) const {
  nlohmann::json parts = nlohmann::json::array();
  parts.push_back({{"type", "text"}, {"text", std::string(kImageAnalysisInstruction)}});
  // The min keeps first() inside the span: 14 paths give the first 10, 3 give all 3. A skipped
  // path still uses up its place.
  for (const std::string& path : image_paths.first(std::min(image_paths.size(), kMaxAnalysedImages))) {
    auto url = workspace::read_image_base64(path);
    // An image that cannot be read is left out without an error; when none can be read, the
    // instruction goes out alone.
    if (!url) continue;
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(*url)}}}});
  }
  if (auto ok = account_still_current(generation); !ok) return std::unexpected(std::move(ok.error()));
  const auto provider = brand_provider(key);
  if (!provider) return std::unexpected(provider.error());
  const std::vector<nlohmann::json> messages = {{{"role", "user"}, {"content", std::move(parts)}}};
  auto reply = chat_experts(key, kImageAnalysisSystem, messages, generation,
                            kImageAnalysisTemperature, false, *provider, cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->content);
}

}  // namespace zorv::brand_analyzer
