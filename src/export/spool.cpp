/*
 * Stores batches as checksummed records in files named by sequence number. EncodeSpoolFile builds
 * a record from a text header line and three raw parts, and TakeRecord undoes it for both
 * decoders. Write replaces a whole file, Append adds bytes at its end, and Read returns the
 * batches up to the first damage. Open comes first: it creates the directory, clears interrupted
 * writes and lists what is there. Append leaves flushing to Sync, so a caller that needs an
 * appended batch to survive a power cut must call both.
 */
#include "src/export/spool.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "vesklib/log/logger.h"
#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::exporter {

namespace {

constexpr std::string_view kMagic = "lumetra-spool/1";
constexpr std::string_view kSuffix = ".batch";
constexpr std::string_view kTempSuffix = ".tmp";
// The header line is short; anything longer is not one of ours.
constexpr size_t kMaxHeader = 128;

// The parts are summed as one run of bytes, so the result is the CRC-32 of their concatenation.
// EncodeSpoolFile and TakeRecord must pass them in the same order.
uint32_t Crc(std::string_view a, std::string_view b, std::string_view c) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::string_view part : {a, b, c}) {
    // zlib takes lengths as uInt; a part above 4 GB never reaches a spool.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size()));
  }
  return static_cast<uint32_t>(crc);
}

// The error number comes in as an argument, so a Close between the failure and this call cannot
// change what is reported.
std::string ErrnoText(const std::string& what, const std::string& path, int err) {
  return vesk::StrCat(what, " ", path, ": ", std::strerror(err));
}

// Takes the digits off the front of `text` and leaves the rest for the caller to check. With no
// digit there, or a value beyond 64 bits, it returns false and `text` stays as it was.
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

}  // namespace

// The functions keep a reference to `fs`, which must outlive the SpoolIo. Errors are handed back
// as errno values, and O_NOFOLLOW makes opening fail when the last part of the path is a symbolic
// link.
SpoolIo SpoolIo::On(vesk::FileSystem& fs) {
  auto read_file = [&fs](const std::string& path) -> std::expected<std::string, int> {
    auto fd = fs.Open(path, O_RDONLY | O_NOFOLLOW, 0);
    if (!fd) return std::unexpected(fd.error());
    std::string bytes;
    char buf[64 * 1024];
    for (;;) {
      auto n = fs.Read(*fd, buf, sizeof buf);
      if (!n) {
        fs.Close(*fd);
        return std::unexpected(n.error());
      }
      // Only a read of zero bytes means the end; a short read is appended and the loop goes on.
      if (*n == 0) break;
      bytes.append(buf, *n);
    }
    fs.Close(*fd);
    return bytes;
  };
  auto sync_file = [&fs](const std::string& path) {
    auto fd = fs.Open(path, O_RDONLY | O_NOFOLLOW, 0);
    if (!fd) return fd.error();
    // Flushing works on the file, not on the descriptor that wrote it, so a fresh read-only one
    // will do. The result is held over the Close.
    const int rc = fs.SyncData(*fd);
    fs.Close(*fd);
    return rc;
  };
  auto sync_dir = [&fs](const std::string& dir) { return fs.SyncDir(dir); };
  return SpoolIo{std::move(read_file), std::move(sync_dir), std::move(sync_file)};
}

SpoolIo SpoolIo::Posix() { return On(vesk::RealFileSystem()); }

// A shortage of descriptors or memory, or an I/O error, can clear while the file stays intact.
// Others, such as ENOENT or EACCES, count as lasting.
bool ReadErrorMayPass(int err) { return err == EMFILE || err == ENFILE || err == EIO || err == ENOMEM; }

// For parts of 4, 6 and 100 bytes the header reads "lumetra-spool/1 4 6 100 " and eight hex
// digits. Lengths, not separators, mark the parts, so a body may hold newlines or zero bytes. Even
// with three 20-digit lengths the line takes 88 bytes, within kMaxHeader.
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
  // The space must follow the magic directly, so "lumetra-spool/10" is refused rather than read as
  // version 1.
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
  // Each length is checked alone before the sum, which could otherwise wrap: 2^64 - 1 plus 2 gives
  // 1 and would pass.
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
  // Moved on only after the checksum matched; on a failure `bytes` still starts at the bad record.
  bytes = rest.substr(lengths[0] + lengths[1] + lengths[2]);
  return b;
}

}  // namespace

vesk::Result<Batch> DecodeSpoolFile(std::string_view bytes) {
  auto batch = TakeRecord(bytes);
  if (batch && !bytes.empty()) return vesk::Fail(vesk::StrCat(bytes.size(), " bytes after the batch"));
  return batch;
}

// Stops at the first bad record, since its lengths can't be relied on to find the next: with the
// second of three damaged, only the first is returned. The body runs at least once, so empty input
// is reported as damage too.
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

// Twenty digits hold the largest 64-bit number, so names sort as their numbers do: 7 becomes
// 00000000000000000007.batch.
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
  auto created = fs_->MakeDirs(dir_);
  if (!created) return vesk::Fail(vesk::StrCat("can't create ", dir_, ": ", std::strerror(created.error())));
  if (*created) {
    // The new directory's own entry lives in its parent: both go to the disk, so files
    // written into it later do not vanish with it after a power cut.
    SyncDir(dir_);
    const std::filesystem::path parent = std::filesystem::path(dir_).lexically_normal().parent_path();
    // A relative path of one part, such as "spool", has an empty parent, which stands for the
    // current directory.
    SyncDir(parent.empty() ? std::string(".") : parent.string());
  }
  // Batches are the home's data: only the service's own user may read the directory.
  if (int err = fs_->ChmodPath(dir_, 0700); err != 0) return vesk::Fail(ErrnoText("can't set the mode of", dir_, err));

  auto names = fs_->List(dir_);
  if (!names) return vesk::Fail(ErrnoText("can't read", dir_, names.error()));
  std::vector<Entry> entries;
  for (const std::string& name : *names) {
    const std::string path = vesk::StrCat(dir_, "/", name);
    if (name.ends_with(kTempSuffix)) {
      fs_->Unlink(path);  // a write that a crash interrupted; its batch was never spooled
      continue;
    }
    Entry entry;
    // Files with other names are skipped and left in place. Contents are not read here, so damage
    // shows only in Read.
    if (!ParseSeq(name, entry.seq)) continue;
    auto st = fs_->Stat(path);
    if (!st || !st->is_regular) continue;
    entry.bytes = st->size;
    entry.mtime_s = st->mtime_s;
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  return entries;
}

vesk::Status SpoolDir::Write(uint64_t seq, std::string_view bytes) const {
  return vesk::ReplaceFileAtomically(*fs_, PathOf(seq), bytes, 0600);
}

// A partly damaged file is still a success: its good batches come back with `damage` set. It is an
// error when the file can't be read, or when no batch could be decoded; the latter is marked as
// not passing, since reading the same bytes again gives the same result.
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

// Adds the bytes whole or tries to restore the old length: if a 120-byte record stops after 50
// bytes in a 300-byte file, the file is cut from 350 back to 300. That length is taken at the
// start, so nothing else may append to the file meanwhile.
vesk::Status SpoolDir::Append(uint64_t seq, std::string_view bytes) const {
  const std::string path = PathOf(seq);
  auto opened = fs_->Open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  if (!opened) return vesk::Error(ErrnoText("can't open", path, opened.error()));
  const int fd = *opened;
  auto st = fs_->StatFd(fd);
  if (!st) {
    fs_->Close(fd);
    return vesk::Error(ErrnoText("can't examine", path, st.error()));
  }
  // A new file: the umask may only have narrowed the mode; make it exactly owner read and write.
  if (st->size == 0) {
    if (int err = fs_->Chmod(fd, 0600); err != 0) {
      fs_->Close(fd);
      return vesk::Error(ErrnoText("can't set the mode of", path, err));
    }
  }
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = fs_->Write(fd, bytes.substr(done));
    // A write that takes nothing is treated as a full disk; going on would loop forever.
    if (!n || *n == 0) {
      std::string text = ErrnoText("can't write", path, n ? ENOSPC : n.error());
      // The batches before stay readable: a record cut short (a full disk) is taken off
      // again, and an empty new file goes.
      if (st->size == 0) {
        fs_->Unlink(path);
      } else if (int err = fs_->Truncate(fd, st->size); err != 0) {
        vesk::log::Warn("<export> Can't take a cut-short batch off ", path, ": ", std::strerror(err));
      }
      fs_->Close(fd);
      return vesk::Error(std::move(text));
    }
    done += *n;
  }
  // Some file systems report a delayed write failure only at close, so its result counts too.
  if (int err = fs_->Close(fd); err != 0) return vesk::Error(ErrnoText("can't close", path, err));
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
  // Flushing a file does not secure its name; after files were created or removed the directory
  // must be flushed as well.
  if (with_dir) SyncDir(dir_);
}

// The result is dropped, so removing a missing file is no error. Until the directory is flushed, a
// power cut can bring the file back.
void SpoolDir::Remove(uint64_t seq) const { fs_->Unlink(PathOf(seq)); }

}  // namespace lumetra::exporter
