#include "media_sync/media_import.hpp"

#include <array>
#include <atomic>
#include <utility>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "workspace/images.hpp"

namespace zorv::media_import {

namespace {

std::atomic<std::int64_t> download_timeout_ms{kDownloadTimeout.count()};

bool name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// One '-' for every character that is no name character, however many bytes it takes.
std::string sanitise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(name_char(c) ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    out.push_back('-');
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  const auto first = out.find_first_not_of("-.");
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of("-.");
  return out.substr(first, last - first + 1);
}

bool has_extension(std::string_view name) {
  return name.size() > 1 && name.find('.', 1) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> content_type_extension(std::string_view content_type) {
  const std::string value =
      text::to_ascii_lowercase(text::trim(content_type.substr(0, content_type.find(';'))));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTable = {{
      {"image/jpeg", "jpg"},
      {"image/jpg", "jpg"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"image/avif", "avif"},
  }};
  for (const auto& [type, ext] : kTable) {
    if (value == type) return std::string(ext);
  }
  return std::nullopt;
}

bool usable_content_type(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string download_file_name(std::string_view url, std::optional<std::string_view> hint,
                               std::optional<std::string_view> content_type) {
  const std::optional<std::string> ext =
      content_type ? content_type_extension(*content_type) : std::nullopt;
  std::string_view cut = url.substr(0, url.find_first_of("?#"));
  if (const auto slash = cut.rfind('/'); slash != std::string_view::npos) cut = cut.substr(slash + 1);
  std::string name = sanitise(cut);
  if (hint) {
    if (std::string from_hint = sanitise(*hint); !from_hint.empty()) name = std::move(from_hint);
  }
  if (name.empty()) name = "download-" + ids::uuid_v4().substr(0, 8);
  if (ext && !has_extension(name)) name += "." + *ext;
  return name;
}

std::string download_image(std::string_view scope_id, std::string_view url,
                           std::optional<std::string_view> hint) {
  const std::string trimmed(text::trim(url));
  const std::string lower = text::to_ascii_lowercase(trimmed);
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) {
    throw AppError::config("Not an http(s) URL: " + trimmed);
  }
  http::ClientOptions options;
  options.total_timeout = std::chrono::milliseconds(download_timeout_ms.load());
  const http::Client client(options);
  http::Request request;
  request.url = trimmed;
  auto response = client.send(std::move(request));
  if (!response) throw AppError::network(trimmed + " (" + response.error().text + ")");
  const int status = response->status();
  if (status < 200 || status > 299) {
    throw AppError::network("Image download failed (HTTP " + std::to_string(status) + ")");
  }
  std::optional<std::string> content_type;
  if (auto value = response->header("Content-Type"); value && usable_content_type(*value)) {
    content_type = std::string(*value);
  }
  auto body = response->read_all(kDownloadMaxBytes);
  if (!body) {
    if (body.error().kind == http::HttpErrorKind::TooLarge) {
      throw AppError::config("Image is too large to import");
    }
    throw AppError::network(body.error().text);
  }
  if (body->empty()) throw AppError::network("Image download was empty");
  const std::string name = download_file_name(trimmed, hint, content_type);
  auto stored = workspace::save_image(scope_id, name, *body);
  if (!stored) throw std::move(stored.error());
  return std::move(*stored);
}

void set_download_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  download_timeout_ms = (timeout ? *timeout : kDownloadTimeout).count();
}

}  // namespace zorv::media_import
