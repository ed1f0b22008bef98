#include "src/export/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::exporter {

namespace {

constexpr std::string_view kMagic = "lumetra-spool/1";
constexpr std::string_view kSuffix = ".batch";
constexpr std::string_view kTempSuffix = ".tmp";
// The header line is short; anything longer is not one of ours.
constexpr size_t kMaxHeader = 128;

uint32_t Crc(std::string_view a, std::string_view b, std::string_view c) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::string_view part : {a, b, c}) {
    // zlib takes lengths as uInt; a part above 4 GB never reaches a spool.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size()));
  }
  return static_cast<uint32_t>(crc);
}

std::string ErrnoText(const std::string& what, const std::string& path) {
  return vesk::StrCat(what, " ", path, ": ", std::strerror(errno));
}

bool ReadNumber(std::string_view& text, uint64_t& out, int base = 10) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  if (ec != std::errc() || ptr == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(ptr - text.data()));
  return true;
}

bool ParseSeq(std::string_view name, uint64_t& seq) {
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return ReadNumber(name, seq) && name.empty();
}

std::expected<std::string, int> PosixReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

int PosixSyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  int rc = 0;
  if (::fdatasync(fd) != 0) rc = errno;
  ::close(fd);
  return rc;
}

int PosixSyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = 0;
  if (::fsync(fd) != 0) rc = errno;
  ::close(fd);
  return rc;
}

}  // namespace

SpoolIo SpoolIo::Posix() { return SpoolIo{PosixReadFile, PosixSyncDir, PosixSyncFile}; }

bool ReadErrorMayPass(int err) { return err == EMFILE || err == ENFILE || err == EIO || err == ENOMEM; }

std::string EncodeSpoolFile(const Batch& b) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", Crc(b.msg_type, b.partner_id, b.body));
  std::string out = vesk::StrCat(kMagic, " ", b.msg_type.size(), " ", b.partner_id.size(), " ", b.body.size(), " ", crc, "\n");
  out.reserve(out.size() + b.msg_type.size() + b.partner_id.size() + b.body.size());
  out += b.msg_type;
  out += b.partner_id;
  out += b.body;
  return out;
}

namespace {

// Takes one record off the front of `bytes`.
vesk::Result<Batch> TakeRecord(std::string_view& bytes) {
  const size_t eol = bytes.substr(0, kMaxHeader).find('\n');
  if (eol == std::string_view::npos) {
    return vesk::Fail(bytes.empty() ? "the file is empty" : "no header line");
  }
  std::string_view header = bytes.substr(0, eol);
  if (!header.starts_with(kMagic) || header.size() == kMagic.size() || header[kMagic.size()] != ' ') {
    return vesk::Fail("not a spool file header");
  }
  header.remove_prefix(kMagic.size());
  uint64_t lengths[3] = {};
  for (uint64_t& n : lengths) {
    if (header.empty() || header.front() != ' ') return vesk::Fail("malformed header");
    header.remove_prefix(1);
    if (!ReadNumber(header, n)) return vesk::Fail("malformed header");
  }
  uint64_t crc = 0;
  if (header.empty() || header.front() != ' ') return vesk::Fail("malformed header");
  header.remove_prefix(1);
  if (!ReadNumber(header, crc, 16) || !header.empty()) return vesk::Fail("malformed header");

  std::string_view rest = bytes.substr(eol + 1);
  if (lengths[0] > rest.size() || lengths[1] > rest.size() || lengths[2] > rest.size() ||
      lengths[0] + lengths[1] + lengths[2] > rest.size()) {
    return vesk::Fail(vesk::StrCat("expected ", lengths[0] + lengths[1] + lengths[2], " bytes after the header, found ",
                                   rest.size()));
  }
  Batch b;
  b.msg_type.assign(rest.substr(0, lengths[0]));
  b.partner_id.assign(rest.substr(lengths[0], lengths[1]));
  b.body.assign(rest.substr(lengths[0] + lengths[1], lengths[2]));
  if (Crc(b.msg_type, b.partner_id, b.body) != crc) return vesk::Fail("checksum mismatch");
  bytes = rest.substr(lengths[0] + lengths[1] + lengths[2]);
  return b;
}

}  // namespace

vesk::Result<Batch> DecodeSpoolFile(std::string_view bytes) {
  auto batch = TakeRecord(bytes);
  if (batch && !bytes.empty()) return vesk::Fail(vesk::StrCat(bytes.size(), " bytes after the batch"));
  return batch;
}

SpoolRecords DecodeSpoolRecords(std::string_view bytes) {
  SpoolRecords out;
  do {
    auto batch = TakeRecord(bytes);
    if (!batch) {
      out.damage = batch.error().message();
      break;
    }
    out.batches.push_back(std::move(*batch));
  } while (!bytes.empty());
  return out;
}

std::string SpoolDir::PathOf(uint64_t seq) const {
  char name[40];
  std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(seq));
  return vesk::StrCat(dir_, "/", name, kSuffix);
}

void SpoolDir::SyncDir(const std::string& dir) const {
  if (const int err = io_.sync_dir(dir); err != 0) {
    vesk::log::Warn("<export> Can't flush the spool directory ", dir, ": ", std::strerror(err));
  }
}

vesk::Result<std::vector<SpoolDir::Entry>> SpoolDir::Open() const {
  std::error_code ec;
  const bool created = std::filesystem::create_directories(dir_, ec);
  if (ec) return vesk::Fail(vesk::StrCat("can't create ", dir_, ": ", ec.message()));
  if (created) {
    // The new directory's own entry lives in its parent: both go to the disk, so files
    // written into it later do not vanish with it after a power cut.
    SyncDir(dir_);
    const std::filesystem::path parent = std::filesystem::path(dir_).lexically_normal().parent_path();
    SyncDir(parent.empty() ? std::string(".") : parent.string());
  }
  // Batches are the home's data: only the service's own user may read the directory.
  if (::chmod(dir_.c_str(), 0700) != 0) return vesk::Fail(ErrnoText("can't set the mode of", dir_));

  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return vesk::Fail(ErrnoText("can't read", dir_));
  std::vector<Entry> entries;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const std::string path = vesk::StrCat(dir_, "/", name);
    if (name.ends_with(kTempSuffix)) {
      ::unlink(path.c_str());  // a write that a crash interrupted; its batch was never spooled
      continue;
    }
    Entry entry;
    if (!ParseSeq(name, entry.seq)) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entry.bytes = static_cast<uint64_t>(st.st_size);
    entry.mtime_s = static_cast<int64_t>(st.st_mtime);
    entries.push_back(entry);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  return entries;
}

vesk::Status SpoolDir::Write(uint64_t seq, std::string_view bytes) const {
  const std::string path = PathOf(seq);
  const std::string temp = path + std::string(kTempSuffix);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return vesk::Error(ErrnoText("can't create", temp));
  auto fail = [&](const char* what) {
    std::string text = ErrnoText(what, temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return vesk::Error(std::move(text));
  };
  // The umask may only have narrowed the mode; make it exactly owner read and write.
  if (::fchmod(fd, 0600) != 0) return fail("can't set the mode of");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("can't write");
    done += static_cast<size_t>(n);
  }
  // On the disk before the rename makes it visible, so a power cut leaves the old state
  // or the whole file, never a named file with missing contents.
  if (::fdatasync(fd) != 0) return fail("can't flush");
  if (::close(fd) != 0) {
    std::string text = ErrnoText("can't close", temp);
    ::unlink(temp.c_str());
    return vesk::Error(std::move(text));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string text = ErrnoText("can't rename", temp);
    ::unlink(temp.c_str());
    return vesk::Error(std::move(text));
  }
  // The rename is an entry of the directory: without this a power cut may leave the
  // complete file unnamed.
  SyncDir(dir_);
  return {};
}

std::expected<SpoolRecords, SpoolReadError> SpoolDir::Read(uint64_t seq) const {
  const std::string path = PathOf(seq);
  auto bytes = io_.read_file(path);
  if (!bytes) {
    return std::unexpected(
        SpoolReadError{vesk::StrCat("can't read ", path, ": ", std::strerror(bytes.error())), ReadErrorMayPass(bytes.error())});
  }
  SpoolRecords records = DecodeSpoolRecords(*bytes);
  if (!records.damage.empty()) records.damage = vesk::StrCat(path, ": ", records.damage);
  if (records.batches.empty()) return std::unexpected(SpoolReadError{records.damage, false});
  return records;
}

vesk::Status SpoolDir::Append(uint64_t seq, std::string_view bytes) const {
  const std::string path = PathOf(seq);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return vesk::Error(ErrnoText("can't open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string text = ErrnoText("can't examine", path);
    ::close(fd);
    return vesk::Error(std::move(text));
  }
  // A new file: the umask may only have narrowed the mode; make it exactly owner read and write.
  if (st.st_size == 0 && ::fchmod(fd, 0600) != 0) {
    std::string text = ErrnoText("can't set the mode of", path);
    ::close(fd);
    return vesk::Error(std::move(text));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string text = ErrnoText("can't write", path);
      // The batches before stay readable: a record cut short (a full disk) is taken off
      // again, and an empty new file goes.
      if (st.st_size == 0) {
        ::unlink(path.c_str());
      } else if (::ftruncate(fd, st.st_size) != 0) {
        vesk::log::Warn("<export> Can't take a cut-short batch off ", path, ": ", std::strerror(errno));
      }
      ::close(fd);
      return vesk::Error(std::move(text));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return vesk::Error(ErrnoText("can't close", path));
  return {};
}

void SpoolDir::Sync(const std::vector<uint64_t>& seqs, bool with_dir) const {
  for (uint64_t seq : seqs) {
    const std::string path = PathOf(seq);
    // ENOENT: delivered and removed meanwhile; nothing left to keep.
    if (const int err = io_.sync_file(path); err != 0 && err != ENOENT) {
      vesk::log::Warn("<export> Can't flush the spool file ", path, ": ", std::strerror(err));
    }
  }
  if (with_dir) SyncDir(dir_);
}

void SpoolDir::Remove(uint64_t seq) const { ::unlink(PathOf(seq).c_str()); }

}  // namespace lumetra::exporter
