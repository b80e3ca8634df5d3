#include "fonts/internal/woff2_decode.hpp"

#include <algorithm>
#include <mutex>

#include <woff2/output.h>

#include "core/log.hpp"
#include "platform/shared_library.hpp"

namespace zorv::fontdb::internal {

namespace {

constexpr const char* kWoff2Library = "libwoff2dec.so.1.0.2";
// woff2::ConvertWOFF2ToTTF(const uint8_t*, size_t, WOFF2Out*): the library has C++ entry points
// only, so the one used is looked up by its mangled name.
constexpr const char* kConvertSymbol = "_ZN5woff217ConvertWOFF2ToTTFEPKhmPNS_8WOFF2OutE";
using Convert = bool (*)(const std::uint8_t*, std::size_t, woff2::WOFF2Out*);

// The output the library's own WOFF2StringOut gives, written here: that class lives in a second
// library, while the interface it implements is all inline in the header. A growing string,
// written at any offset, bounded at the decoder's default size.
class StringOut final : public woff2::WOFF2Out {
 public:
  explicit StringOut(std::string& buf) : buf_(buf) {}

  bool Write(const void* data, std::size_t n) override { return Write(data, offset_, n); }
  bool Write(const void* data, std::size_t offset, std::size_t n) override {
    if (offset > woff2::kDefaultMaxSize || n > woff2::kDefaultMaxSize - offset) return false;
    const char* bytes = static_cast<const char*>(data);
    if (offset == buf_.size()) {
      buf_.append(bytes, n);
    } else {
      if (offset + n > buf_.size()) buf_.append(offset + n - buf_.size(), '\0');
      buf_.replace(offset, n, bytes, n);
    }
    offset_ = std::max(offset_, offset + n);
    return true;
  }
  std::size_t Size() override { return offset_; }

 private:
  std::string& buf_;
  std::size_t offset_ = 0;
};

Convert load_converter() {
  static Convert convert = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    void* fn = nullptr;
    const platform::LibrarySymbol symbols[] = {{kConvertSymbol, &fn}};
    if (auto failed = platform::load_library(kWoff2Library, symbols)) {
      log::logger("fonts")->warn("WOFF2 fonts cannot be read: {}", *failed);
      return;
    }
    convert = reinterpret_cast<Convert>(fn);
  });
  return convert;
}

}  // namespace

std::optional<std::string> decode_woff2(const std::uint8_t* data, std::size_t size) {
  const Convert convert = load_converter();
  if (!convert) return std::nullopt;
  std::string decoded;
  StringOut out(decoded);
  if (!convert(data, size, &out)) return std::nullopt;
  decoded.resize(out.Size());
  return decoded;
}

}  // namespace zorv::fontdb::internal
