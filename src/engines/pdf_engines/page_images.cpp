#include "pdf_ingest/internal/page_images.hpp"

#include <cstddef>
#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <utility>
#include <vector>

// qpdf 11 asks its users to state which of its smart-pointer transitions they follow.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/Constants.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>


namespace zorv::pdf_ingest::internal {
namespace {

// qpdf reports damage by throwing (QPDFExc, std::logic_error for a misused object, bad_alloc
// for a hostile size) or, with warnings suppressed, by handing back null objects. Every call into
// it goes through here: what it throws becomes the caller's `fallback`.
template <class F, class T>
auto guarded(F&& f, T fallback) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception&) {
    return fallback;
  } catch (...) {
    return fallback;
  }
}

// Where pipeStreamData's output goes: keeps the first `keep` bytes and stops the decoding, by
// throwing once, when `need` bytes have arrived. qpdf catches what a pipeline throws and reports
// the stream as not decoded; `cut` tells that apart from a real decoding failure.
class SampleSink final : public Pipeline {
 public:
  struct Cut : std::exception {
    const char* what() const noexcept override { return "enough samples"; }
  };

  SampleSink(std::uint64_t need, std::uint64_t keep) : Pipeline("samples", nullptr), need_(need), keep_(keep) {
    // Grown as data arrives: a small stream that claims a large image costs only what it decodes to.
    data_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(keep_, std::uint64_t{1} << 20)));
  }

  void write(unsigned char const* data, size_t len) override {
    if (cut_) return;
    const std::uint64_t room = need_ - seen_;
    const std::uint64_t take = std::min<std::uint64_t>(len, room);
    if (data_.size() < keep_) {
      const std::uint64_t kept = std::min<std::uint64_t>(take, keep_ - data_.size());
      data_.insert(data_.end(), data, data + kept);
    }
    seen_ += take;
    if (seen_ >= need_) {
      cut_ = true;
      throw Cut{};
    }
  }
  void finish() override {}

  bool cut() const { return cut_; }
  std::vector<std::uint8_t>& data() { return data_; }

 private:
  std::uint64_t need_;
  std::uint64_t keep_;
  std::uint64_t seen_ = 0;
  bool cut_ = false;
  std::vector<std::uint8_t> data_;
};

bool is_name(QPDFObjectHandle h, const char* name) { return h.isName() && h.getName() == name; }

std::vector<std::string> filter_names(QPDFObjectHandle filter) {
  std::vector<std::string> out;
  if (filter.isName()) {
    out.push_back(filter.getName());
  } else if (filter.isArray()) {
    const int n = filter.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle item = filter.getArrayItem(i);
      if (item.isName()) out.push_back(item.getName());
    }
  }
  return out;
}

bool has_filter(const std::vector<std::string>& filters, std::string_view name) {
  for (const auto& f : filters)
    if (f == name) return true;
  return false;
}

// Whether qpdf can decode every filter the stream names with its parameters. pipeStreamData
// tells that only when it runs to the end (a stopped decoding reads as "not filtered"), and hands
// over the raw bytes when it cannot decode: an empty stream with the same filters and parameters
// answers it without decoding anything.
bool qpdf_decodes(QPDFObjectHandle& stream) {
  QPDFObjectHandle dict = stream.getDict();
  QPDFObjectHandle probe = QPDFObjectHandle::newStream(stream.getOwningQPDF(), std::string());
  probe.replaceStreamData(std::string(), dict.getKey("/Filter"), dict.getKey("/DecodeParms"));
  class Discard final : public Pipeline {
   public:
    Discard() : Pipeline("probe", nullptr) {}
    void write(unsigned char const*, size_t) override {}
    void finish() override {}
  } discard;
  bool filtered = false;
  return probe.pipeStreamData(&discard, &filtered, 0, qpdf_dl_all, true, false) && filtered;
}

// a * b, or nothing on overflow.
std::optional<std::uint64_t> times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

enum class Layout : std::uint8_t { Rgb8, Grey8, Grey1, Unsupported };

std::optional<std::string> color_space_name(QPDFObjectHandle colour_space);

// One image stream lifted: its pixels (or JPEG file), or the reason it gives none.
using Lifted = std::pair<std::optional<LiftedPixels>, ImageSkipReason>;
Lifted skip(ImageSkipReason r) { return {std::nullopt, r}; }
Lifted pixels_of(LiftedPixels p) { return {std::move(p), ImageSkipReason::Unreadable}; }

Lifted lift(QPDFObjectHandle& stream) {
  QPDFObjectHandle dict = stream.getDict();
  QPDFObjectHandle w = dict.getKey("/Width");
  QPDFObjectHandle h = dict.getKey("/Height");
  if (!w.isInteger() || !h.isInteger()) return skip(ImageSkipReason::Unreadable);
  const long long wv = w.getIntValue();
  const long long hv = h.getIntValue();
  if (wv <= 0 || hv <= 0) return skip(ImageSkipReason::Unreadable);
  const auto width = static_cast<std::uint32_t>(wv);
  const auto height = static_cast<std::uint32_t>(hv);
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels < kMinImagePixels) return skip(ImageSkipReason::TooSmall);

  QPDFObjectHandle mask = dict.getKey("/ImageMask");
  if (mask.isBool() && mask.getBoolValue()) return skip(ImageSkipReason::Mask);

  const std::vector<std::string> filters = filter_names(dict.getKey("/Filter"));
  if (has_filter(filters, "/DCTDecode")) {
    std::shared_ptr<Buffer> raw = stream.getRawStreamData();
    if (!raw || raw->getSize() == 0) return skip(ImageSkipReason::Unreadable);
    if (raw->getSize() > kMaxImageBytes) return skip(ImageSkipReason::TooLarge);
    LiftedPixels jpeg;
    jpeg.jpeg.assign(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    return pixels_of(std::move(jpeg));
  }
  if (has_filter(filters, "/CCITTFaxDecode") || has_filter(filters, "/JBIG2Decode") ||
      has_filter(filters, "/JPXDecode")) {
    return skip(ImageSkipReason::UnsupportedFilter);
  }

  // Bit depth and colour space decide how many bytes the pixels take, and so where decoding may
  // stop; their own outcomes still come after a decoding failure.
  QPDFObjectHandle bpc_obj = dict.getKey("/BitsPerComponent");
  const std::uint32_t bpc = bpc_obj.isInteger() ? static_cast<std::uint32_t>(bpc_obj.getIntValue()) : 8;
  QPDFObjectHandle cs_obj = dict.getKey("/ColorSpace");
  const std::optional<std::string> cs = cs_obj.isNull() ? std::nullopt : color_space_name(cs_obj);

  std::uint64_t components = 1;
  if (cs == "DeviceRGB") components = 3;
  if (cs == "DeviceCMYK") components = 4;
  const std::optional<std::uint64_t> samples = times(pixels, components);
  if (!samples || *samples > kMaxImageSamples) return skip(ImageSkipReason::TooLarge);

  Layout layout = Layout::Unsupported;
  std::uint64_t need = *samples;
  if (cs == "DeviceRGB" && bpc == 8) {
    layout = Layout::Rgb8;
  } else if (cs == "DeviceGray" && bpc == 8) {
    layout = Layout::Grey8;
  } else if (cs == "DeviceGray" && bpc == 1) {
    layout = Layout::Grey1;
    need = (std::uint64_t{width} + 7) / 8 * height;
  }
  // An image that will be refused for its colour space is still decoded, as far as its pixels
  // would reach, to tell a stream that cannot be decoded apart; its bytes are not kept.
  if (!filters.empty() && !qpdf_decodes(stream)) return skip(ImageSkipReason::Unreadable);
  SampleSink sink(need, layout == Layout::Unsupported ? 0 : need);
  bool decoded = false;
  try {
    decoded = stream.pipeStreamData(&sink, nullptr, 0, qpdf_dl_all, true, false);
  } catch (const SampleSink::Cut&) {
  }
  if (!decoded && !sink.cut()) return skip(ImageSkipReason::Unreadable);

  if (!cs) return skip(ImageSkipReason::UnsupportedColour);
  std::vector<std::uint8_t>& data = sink.data();
  LiftedPixels out;
  out.width = width;
  out.height = height;
  switch (layout) {
    case Layout::Rgb8:
    case Layout::Grey8:
      if (data.size() < need) return skip(ImageSkipReason::Unreadable);
      data.resize(static_cast<std::size_t>(need));
      out.pixels = std::move(data);
      out.bands = layout == Layout::Rgb8 ? 3 : 1;
      return pixels_of(std::move(out));
    case Layout::Grey1: {
      if (data.size() < need) return skip(ImageSkipReason::Unreadable);
      const std::size_t row = (std::size_t{width} + 7) / 8;
      std::vector<std::uint8_t> grey(static_cast<std::size_t>(pixels));
      for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* in = data.data() + y * row;
        std::uint8_t* out = grey.data() + y * width;
        for (std::size_t x = 0; x < width; ++x) out[x] = (in[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
      }
      out.pixels = std::move(grey);
      out.bands = 1;
      return pixels_of(std::move(out));
    }
    case Layout::Unsupported:
      break;
  }
  return skip(ImageSkipReason::UnsupportedColour);
}

// The page's own resource dictionary when it is written in the page, and the resource
// dictionaries that the page and its ancestors name by reference. Nothing when the /Parent chain
// loops or names something that is not a dictionary.
struct Resources {
  std::optional<QPDFObjectHandle> own;
  std::vector<QPDFObjectHandle> referred;
};

std::optional<Resources> page_resources(QPDFObjectHandle page) {
  Resources out;
  QPDFObjectHandle res = page.getKey("/Resources");
  if (res.isDictionary() && !res.isIndirect()) out.own = res;
  std::set<QPDFObjGen> seen;
  QPDFObjectHandle node = page;
  while (true) {
    QPDFObjectHandle r = node.getKey("/Resources");
    if (r.isIndirect()) out.referred.push_back(r);
    QPDFObjectHandle parent = node.getKey("/Parent");
    if (!parent.isIndirect()) break;
    if (!seen.insert(parent.getObjGen()).second) return std::nullopt;
    if (!parent.isDictionary()) return std::nullopt;
    node = parent;
  }
  return out;
}

// The "XObject" entry of a resource dictionary when it is a dictionary written there.
std::optional<QPDFObjectHandle> direct_xobjects(QPDFObjectHandle resources) {
  if (!resources.isDictionary()) return std::nullopt;
  QPDFObjectHandle x = resources.getKey("/XObject");
  if (x.isDictionary() && !x.isIndirect()) return x;
  return std::nullopt;
}

// The image XObject behind one value of an XObject dictionary, or nothing when the value is passed
// over (not a reference, already handled, not a readable stream, not an image).
std::optional<QPDFObjectHandle> image_object(QPDFObjectHandle value, const std::set<QPDFObjGen>& handled) {
  if (!value.isIndirect() || handled.count(value.getObjGen()) != 0) return std::nullopt;
  if (!value.isStream()) return std::nullopt;
  if (!is_name(value.getDict().getKey("/Subtype"), "/Image")) return std::nullopt;
  return value;
}

std::optional<std::string> color_space_name(QPDFObjectHandle colour_space) {
  return guarded(
      [&]() -> std::optional<std::string> {
        // qpdf resolves references as the object is used; one that cannot be resolved (or that
        // loops) reads as null, which names nothing.
        if (colour_space.isName()) {
          const std::string name = colour_space.getName();
          // Compared with ASCII names only, so the bytes are kept as they stand.
          return name.substr(1);
        }
        if (!colour_space.isArray() || colour_space.getArrayNItems() < 2) return std::nullopt;
        if (!is_name(colour_space.getArrayItem(0), "/ICCBased")) return std::nullopt;
        QPDFObjectHandle profile = colour_space.getArrayItem(1);
        if (!profile.isStream()) return std::nullopt;
        QPDFObjectHandle n = profile.getDict().getKey("/N");
        if (!n.isInteger()) return std::nullopt;
        if (n.getIntValue() == 1) return "DeviceGray";
        if (n.getIntValue() == 3) return "DeviceRGB";
        return std::nullopt;
      },
      std::optional<std::string>());
}

}  // namespace

std::vector<ImageSkipReason> lift_page_images(std::string_view bytes, const std::vector<std::uint32_t>& pages,
                                              const FinishImage& finish) {
  if (pages.empty()) return {};
  QPDF doc;
  std::vector<QPDFObjectHandle> all;
  const bool loaded = guarded(
      [&] {
        doc.setSuppressWarnings(true);
        doc.processMemoryFile("document", bytes.data(), bytes.size());
        all = doc.getAllPages();
        return true;
      },
      false);
  if (!loaded) return {};

  std::vector<ImageSkipReason> skipped;
  std::size_t images = 0;
  std::set<QPDFObjGen> handled;
  for (const std::uint32_t number : pages) {
    if (images >= kMaxImages) break;
    if (number == 0 || number > all.size()) continue;
    const std::vector<QPDFObjectHandle> dicts = guarded(
        [&] {
          std::vector<QPDFObjectHandle> found;
          const std::optional<Resources> res = page_resources(all[number - 1]);
          if (!res) return found;
          if (res->own)
            if (auto x = direct_xobjects(*res->own)) found.push_back(*x);
          for (const QPDFObjectHandle& r : res->referred) {
            // A referred dictionary that cannot be read is passed over, the others still count.
            if (auto x = guarded([&] { return direct_xobjects(r); }, std::optional<QPDFObjectHandle>()))
              found.push_back(*x);
          }
          return found;
        },
        std::vector<QPDFObjectHandle>());
    for (QPDFObjectHandle dict : dicts) {
      if (images >= kMaxImages) break;
      const std::vector<QPDFObjectHandle> values = guarded(
          [&] {
            std::vector<QPDFObjectHandle> v;
            for (auto item : dict.ditems()) v.push_back(item.second);
            return v;
          },
          std::vector<QPDFObjectHandle>());
      for (const QPDFObjectHandle& value : values) {
        if (images >= kMaxImages) break;
        std::optional<QPDFObjectHandle> image =
            guarded([&] { return image_object(value, handled); }, std::optional<QPDFObjectHandle>());
        if (!image) continue;
        handled.insert(image->getObjGen());
        Lifted lifted = guarded([&] { return lift(*image); }, skip(ImageSkipReason::Unreadable));
        std::optional<ImageSkipReason> reason = lifted.second;
        if (lifted.first) reason = finish(std::move(*lifted.first), number);
        if (reason) {
          skipped.push_back(*reason);
        } else {
          ++images;
        }
      }
    }
  }
  return skipped;
}

}  // namespace zorv::pdf_ingest::internal
