#include "crash_report/transport.hpp"

#include <charconv>
#include <cstdint>

#include "core/text.hpp"
#include "net/url.hpp"

namespace zorv::transport {

std::optional<Endpoint> endpoint_from_dsn(std::string_view dsn, std::string_view client) {
  const std::string_view text = text::trim(dsn);
  if (text.empty()) return std::nullopt;
  auto parsed = url::parse(text);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
  if (parsed->username().empty()) return std::nullopt;

  // The project is the last path segment; what comes before it is the service's own path.
  const std::string_view path = parsed->path();
  const std::size_t slash = path.rfind('/');
  const std::string_view project = path.substr(slash + 1);
  std::uint64_t project_id = 0;
  if (project.empty() || project.find_first_not_of("0123456789") != std::string_view::npos ||
      std::from_chars(project.data(), project.data() + project.size(), project_id).ec != std::errc{})
    return std::nullopt;

  Endpoint endpoint;
  endpoint.envelope_url = std::string(parsed->scheme()) + "://" + std::string(parsed->host());
  if (parsed->port()) endpoint.envelope_url += ":" + std::to_string(*parsed->port());
  endpoint.envelope_url += std::string(path.substr(0, slash + 1)) + "api/" + std::to_string(project_id) + "/envelope/";
  endpoint.auth_header = "Sentry sentry_key=" + std::string(parsed->username()) +
                         ", sentry_version=" + std::to_string(kProtocolVersion);
  if (!client.empty()) endpoint.auth_header += ", sentry_client=" + std::string(client);
  if (!parsed->password().empty()) endpoint.auth_header += ", sentry_secret=" + std::string(parsed->password());
  return endpoint;
}

}  // namespace zorv::transport
