#pragma once
// Shop-research jobs: the job record (FastmossJobRequest) made from a client's TikTok handle and
// web site (the market guessed from the site's domain), its request body, and its one
// delivery to the research service ("/brelm/fastmoss/jobs") for the account that made it. A
// delivery is fire and forget: tried once, its problems only logged (target
// "zorv_lib::fastmoss_jobs"), never reported to the brand analysis that started it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"

namespace zorv::research {
class ResearchContext;
}

namespace zorv::research::fastmoss_jobs {

inline constexpr std::string_view kJobsPath = "/brelm/fastmoss/jobs";
inline constexpr std::chrono::seconds kDeliveryTimeout{15};
inline constexpr std::string_view kLogTarget = "zorv_lib::fastmoss_jobs";

struct FastmossJobRequest {
  std::string handle;  // the normalised TikTok handle, never empty
  std::string market;  // a market code, "US" when nothing better is known
  std::string client;  // "zorv_client_id": the client the research is for
  bool operator==(const FastmossJobRequest&) const = default;
};

// The TikTok handle of a name or a link: trimmed; a text that (ASCII lower-cased) begins with
// "http://" or "https://" or holds "tiktok.com/" is a link, whose first path segment after any
// "tiktok.com" or "www.tiktok.com" (ASCII case ignored) is the candidate; then every leading "@"
// removed and trimmed again. Letter case kept. Empty: none.
std::optional<std::string> normalize_tiktok_handle(std::string_view text);

// The market of a web site's host by its suffix (".co.uk", ".org.uk", ".uk" give "UK"; ".com.au"
// and ".au" "AU"; and so on for ID, TH, VN, PH, MY, SG, JP, BR, MX); "US" for anything else.
std::string market_from_website(std::optional<std::string_view> website);

// The job of a TikTok text that gives a handle, with the web site's market; none otherwise.
std::optional<FastmossJobRequest> job_from_handles(std::string_view client,
                                                   std::optional<std::string_view> tiktok,
                                                   std::optional<std::string_view> website);

// job_from_handles; a job is posted by emit on the research task set with a copy of the
// context. Returns at once and never fails.
void enqueue(const ResearchContext& context, std::string_view client,
             std::optional<std::string_view> tiktok, std::optional<std::string_view> website);

// {"handle", "market", "zorv_client_id"} in that (sorted) order, each the field's text.
nlohmann::ordered_json body_json(const FastmossJobRequest& job);

// Posts body_json(job) once with the context's session token, within kDeliveryTimeout. Silent
// when the context has no session token and for a 2xx or 404 answer; everything else (the
// context's checks before sending and after the answer, a generation that moves during the
// request, a transport failure, any other status) is the warning
// "FastMoss job enqueue failed (brand analysis unchanged): {}". `cancel` (the research task
// set's) ends the request silently. Blocks the calling thread; throws nothing.
void emit(const ResearchContext& context, const FastmossJobRequest& job,
          const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::research::fastmoss_jobs
