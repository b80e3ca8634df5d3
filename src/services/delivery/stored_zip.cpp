/*
 * Packs files into a ZIP archive without compression and exports a delivery into such an archive.
 * Each entry goes out as a local header, the file's bytes and a patch of the header's checksum,
 * and leaves a record from which the central directory is built once the entries are done. All of
 * it is written to a temporary file beside the target, which is synced, closed and only then
 * renamed. Failures while the entries are written travel as exceptions to one handler that removes
 * the temporary.
 */
#include "delivery/stored_zip.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <system_error>

#include <zlib.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "delivery/c2pa.hpp"
#include "delivery/delivery_export.hpp"
#include "delivery/names.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_file.hpp"
#include "store/scratch.hpp"
#include "store/temp_intents.hpp"

namespace zorv::delivery {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
// In a 32-bit field this value means that the real number is in the ZIP64 data, so it can't stand
// for itself.
constexpr std::uint32_t kU32Max = 0xFFFFFFFFu;
// DOS dates count years from 1980 in the bits from 9 up, months from bit 5 and days from bit 0.
// With a fixed date the archive's bytes depend on the entries' names, contents and order alone.
constexpr std::uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint16_t kDosTime0 = 0;
// High byte 3 names Unix as the host, which makes readers take the upper half of the external
// attributes as a file mode; low byte 63 is format version 6.3.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 63;
constexpr std::uint32_t kModeRegular644 = 0100644;
constexpr std::uint16_t kUtf8Flag = 0x0800;

void zip_ok(const fsutil::Status& s) {
  if (!s) throw s.error();
}

AppError zip_io_error(int e, const std::string& what) {
  return AppError(app_error::Io{io_kind_from_errno(e), e, what + ": " + os_error_text(e)});
}

// ZIP numbers are little-endian: 0x1234 goes out as 34 12 on every host.
void put16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint16_t name_flags(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return kUtf8Flag;
  }
  return 0;
}

struct Written {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint64_t offset = 0;
};

// The local header of a stored entry; the CRC (and, without ZIP64, the sizes) are written in place
// after the data.
std::string local_header(const Written& e, bool zip64) {
  std::string h;
  put32(h, 0x04034b50);
  put16(h, zip64 ? 45 : 10);
  put16(h, name_flags(e.name));
  put16(h, 0);  // stored
  put16(h, kDosTime0);
  put16(h, kDosDate1980);
  put32(h, e.crc);
  put32(h, zip64 ? kU32Max : static_cast<std::uint32_t>(e.size));
  put32(h, zip64 ? kU32Max : static_cast<std::uint32_t>(e.size));
  put16(h, static_cast<std::uint16_t>(e.name.size()));
  put16(h, zip64 ? 20 : 0);
  h += e.name;
  if (zip64) {
    put16(h, 0x0001);
    put16(h, 16);
    put64(h, e.size);
    put64(h, e.size);
  }
  return h;
}

// The ZIP64 extra field holds just the values whose 32-bit slot carries the marker, sizes before
// offset. A 100-byte entry at offset 5000000000 gets 8 bytes of data, so a 12-byte extra field,
// and keeps its sizes in the normal slots.
std::string central_record(const Written& e) {
  const bool big = e.size > kZip64EntryAbove;
  const bool far = e.offset >= kU32Max;
  std::string extra;
  if (big || far) {
    std::string data;
    if (big) {
      put64(data, e.size);
      put64(data, e.size);
    }
    if (far) put64(data, e.offset);
    put16(extra, 0x0001);
    put16(extra, static_cast<std::uint16_t>(data.size()));
    extra += data;
  }
  std::string h;
  put32(h, 0x02014b50);
  put16(h, kMadeByUnix);
  put16(h, big || far ? 45 : 10);
  put16(h, name_flags(e.name));
  put16(h, 0);
  put16(h, kDosTime0);
  put16(h, kDosDate1980);
  put32(h, e.crc);
  put32(h, big ? kU32Max : static_cast<std::uint32_t>(e.size));
  put32(h, big ? kU32Max : static_cast<std::uint32_t>(e.size));
  put16(h, static_cast<std::uint16_t>(e.name.size()));
  put16(h, static_cast<std::uint16_t>(extra.size()));
  put16(h, 0);  // comment
  put16(h, 0);  // disk
  put16(h, 0);  // internal attributes
  put32(h, kModeRegular644 << 16);
  put32(h, far ? kU32Max : static_cast<std::uint32_t>(e.offset));
  h += e.name;
  h += extra;
  return h;
}

// One value at its marker, such as a count of 65535, is enough to add the ZIP64 record and its
// locator, and then the counts, size and offset in the old end record all become markers.
std::string end_records(std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size) {
  std::string b;
  const bool zip64 = count >= 0xFFFF || cd_offset >= kU32Max || cd_size >= kU32Max;
  if (zip64) {
    const std::uint64_t record_at = cd_offset + cd_size;
    put32(b, 0x06064b50);
    // The bytes that follow this field in the record: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(b, 44);
    put16(b, kMadeByUnix);
    put16(b, 45);
    put32(b, 0);
    put32(b, 0);
    put64(b, count);
    put64(b, count);
    put64(b, cd_size);
    put64(b, cd_offset);
    put32(b, 0x07064b50);
    put32(b, 0);
    put64(b, record_at);
    put32(b, 1);
  }
  put32(b, 0x06054b50);
  put16(b, 0);
  put16(b, 0);
  put16(b, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put16(b, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put32(b, zip64 ? kU32Max : static_cast<std::uint32_t>(cd_size));
  put32(b, zip64 ? kU32Max : static_cast<std::uint32_t>(cd_offset));
  put16(b, 0);
  return b;
}

// at_ is the append position and the archive's length so far. The offsets in the headers come from
// it, so bytes must go through write or write_at.
class ZipFile {
 public:
  ZipFile(fs::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  void write(std::string_view bytes) {
    zip_ok(fsutil::write_whole(fd_, bytes, path_));
    at_ += bytes.size();
  }
  // Writes `bytes` at `offset`, then carries on at the end.
  void write_at(std::uint64_t offset, std::string_view bytes) {
    seek(offset);
    zip_ok(fsutil::write_whole(fd_, bytes, path_));
    // Without the way back, the next write would land inside the entry just patched.
    seek(at_);
  }
  std::uint64_t at() const { return at_; }
  const Fd& fd() const { return fd_; }
  int close() { return fd_.close(); }

 private:
  void seek(std::uint64_t offset) {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      throw zip_io_error(errno, "cannot seek in " + path_.string());
    }
  }
  fs::path path_;
  Fd fd_;
  std::uint64_t at_ = 0;
};

Written add_entry(ZipFile& zip, const ZipEntry& entry, std::string& buf, const CancelToken& cancel) {
  if (!is_portable_delivery_name(entry.name)) throw not_portable_error();
  // The size has to be known before any data is written, because it decides whether the header has
  // the 20 extra bytes, and these can't be put in later.
  struct stat st {};
  if (::stat(entry.source.c_str(), &st) != 0) throw zip_io_error(errno, "cannot read the size of " + entry.source.string());
  Written w;
  w.name = entry.name;
  w.size = static_cast<std::uint64_t>(st.st_size);
  w.offset = zip.at();
  const bool zip64 = w.size > kZip64EntryAbove;
  zip.write(local_header(w, zip64));
  Fd in = [&] {
    auto fd = fsutil::open_for_reading(entry.source);
    if (!fd) throw std::move(fd.error());
    return std::move(*fd);
  }();
  uLong crc = ::crc32(0L, Z_NULL, 0);
  std::uint64_t copied = 0;
  for (;;) {
    cancel.check();
    const ssize_t got = ::read(in.get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw zip_io_error(errno, "cannot read " + entry.source.string());
    }
    if (got == 0) break;
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(got));
    zip.write(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    copied += static_cast<std::uint64_t>(got);
  }
  // The header and its ZIP64 choice rest on the size taken first, so a source that grew or shrank
  // ends the archive.
  if (copied != w.size) {
    throw AppError::io(IoKind::InvalidData, entry.source.string() + " changed size while it was archived");
  }
  w.crc = static_cast<std::uint32_t>(crc);
  // CRC and sizes in the local header's own fields (offset 14): no data descriptor follows.
  std::string fields;
  put32(fields, w.crc);
  put32(fields, zip64 ? kU32Max : static_cast<std::uint32_t>(w.size));
  put32(fields, zip64 ? kU32Max : static_cast<std::uint32_t>(w.size));
  // 14 is the signature's 4 bytes plus version, flags, method, time and date at 2 each. An entry
  // at 1000 gets its 12 bytes at 1014 to 1025.
  zip.write_at(w.offset + 14, fields);
  return w;
}


}  // namespace

void write_stored_zip(const fs::path& path, const std::vector<ZipEntry>& entries, const CancelToken& cancel) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) throw not_portable_error();
  fs::path tmp;
  Fd fd;
  // The archive's folder is the user's, which no start-up sweep visits: the temporary is recorded
  // before it exists, so that the next start removes what a crash left.
  fsutil::TempFileIntent intent;
  for (;;) {
    std::error_code ec;
    tmp = fs::absolute(folder / (".tmp" + ids::random_alnum(6)), ec);
    if (ec) throw AppError::from_error_code(ec);
    auto recorded = fsutil::TempFileIntent::record(tmp);
    if (!recorded) throw std::move(recorded.error());
    intent = std::move(*recorded);
    auto created = fsutil::create_new_file(tmp, 0644);
    if (created) {
      fd = std::move(*created);
      if (fsutil::Status s = intent.created(fd.get()); !s) {
        (void)fd.close();
        ::unlink(tmp.c_str());
        intent.done();
        throw std::move(s.error());
      }
      break;
    }
    // No file of ours exists under this name, so the record is closed before the error is judged;
    // a taken name leads to another random one.
    intent.done();
    if (created.error().io_kind() != IoKind::AlreadyExists) throw std::move(created.error());
  }
  ZipFile zip(tmp, std::move(fd));
  try {
    std::set<std::string, std::less<>> names;
    std::vector<Written> written;
    std::string buf(kChunk, '\0');
    for (const auto& entry : entries) {
      if (!names.insert(entry.name).second) {
        throw AppError::io(IoKind::AlreadyExists, "the archive already holds an entry named " + text::debug_quote(entry.name));
      }
      written.push_back(add_entry(zip, entry, buf, cancel));
    }
    const std::uint64_t cd_offset = zip.at();
    std::string cd;
    for (const auto& w : written) cd += central_record(w);
    zip.write(cd);
    zip.write(end_records(written.size(), cd_offset, cd.size()));
    // Sync and close come before the rename, so that a late write error is found before the
    // archive gets its name.
    zip_ok(fsutil::sync_file(zip.fd(), tmp));
    if (const int e = zip.close()) throw zip_io_error(e, "cannot write " + tmp.string());
    zip_ok(fsutil::rename_no_replace(tmp, path));
    intent.done();
  } catch (...) {
    std::error_code ec;
    // The record stays open while the temporary is still seen, so that the next start can remove
    // it.
    if (fsutil::remove_file_durable(tmp) || !fs::exists(tmp, ec)) intent.done();
    throw;
  }
}

fs::path export_delivery_zip(std::string_view project_id, const std::vector<std::string>& names,
                             const DeliveryPreset& preset, const fs::path& dest, std::string_view stem,
                             const CancelToken& cancel) {
  {
    std::error_code ec;
    if (!fs::is_directory(dest, ec)) throw AppError::client(400, "That folder doesn't exist anymore.");
  }
  if (!is_portable_delivery_name(stem)) throw not_portable_error();
  // This picks a name and reserves nothing; if another file takes it during the export, the rename
  // in write_stored_zip fails instead of replacing it.
  auto archive = delivery_output_path(dest, std::string(stem) + ".zip");
  if (!archive) throw std::move(archive.error());
  // Must outlive write_stored_zip, which reads the exported files from this folder.
  const fsutil::ScratchDir staging = fsutil::new_scratch_dir("delivery-zip");
  const auto files = export_delivery_for_archive(project_id, names, preset, staging.path(), cancel);
  std::vector<ZipEntry> entries;
  entries.reserve(files.size());
  for (const auto& f : files) {
    entries.push_back(ZipEntry{f.filename().empty() ? std::string("file.bin") : display_file_name(f), f});
  }
  write_stored_zip(*archive, entries, cancel);
  return *archive;
}

}  // namespace zorv::delivery
