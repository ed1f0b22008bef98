// spool_bench: what the export's spool holds during a partner outage, and what it costs
// the hub's flash. For 2, 50 and 2,000 device events a second with the shipped settings
// (batch_size 100, batch_interval 10 s, a 64 MiB spool), batches of realistic ~300-byte
// meter reports are gzipped as the stream makes them and handed to the real Backlog with
// the partner away, on a simulated clock; the spool's flushes are counted through its
// SpoolIo instead of being made.
//
// Printed per rate:
//   before  the previous release's spool (one file per batch, written under a temporary
//           name, fdatasync of the file and fsync of the directory per batch, at most
//           10,000 files or 64 MiB), from the sizes of the same batches;
//   after   this release's spool, measured: bytes, files and flushes per hour.
// The hours an outage can last before the oldest events are dropped are the limit that
// binds first. Then the start-up cost with a full spool: the time Backlog::Load takes
// to list a spool at the previous release's limit (10,000 files) and one filled to 64 MiB
// by this release (page cache warm; a cold flash adds its seek per file). Figures, not
// assertions.
//
//   spool_bench [--dir D]   (default: a fresh directory under /tmp, removed afterwards)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "src/export/backlog.h"
#include "src/export/export_counters.h"
#include "src/export/spool.h"
#include "vesklib/log/logger.h"
#include "vesklib/transport/compressor.h"
#include "vesklib/utils/time_source.h"

namespace lumetra::bench {
namespace {

namespace fs = std::filesystem;
using exporter::Backlog;
using exporter::Batch;
using exporter::SpoolDir;
using exporter::SpoolIo;
using exporter::SpoolLimits;

constexpr uint64_t kBatchSize = 100;
constexpr uint64_t kIntervalS = 10;
constexpr uint64_t kMaxBytes = 64ull << 20;
constexpr uint64_t kOldMaxFiles = 10000;
constexpr int kOldFlushesPerBatch = 2;

// A meter report of about 300 bytes, as the stream writes it; `n` makes its uid, value
// and time differ as a real home's do.
std::string Envelope(uint64_t n) {
  uint64_t h = n * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  const uint64_t g = h * 0xBF58476D1CE4E5B9ull;
  char text[480];
  std::snprintf(text, sizeof text,
                R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":%llu.%llu,"tags":null,)"
                R"("props":{"unit":"W"},"ver":"","ctime":"2026-12-17T%02llu:%02llu:%02llu.%03llu+01:00",)"
                R"("uid":"%08llx-%04llx-4%03llx-a%03llx-%012llx",)"
                R"("topic":"/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:%llu_1"})",
                static_cast<unsigned long long>(900 + h % 2000), static_cast<unsigned long long>(h % 10),
                static_cast<unsigned long long>(n / 3600 % 24), static_cast<unsigned long long>(n / 60 % 60),
                static_cast<unsigned long long>(n % 60), static_cast<unsigned long long>(h % 1000),
                static_cast<unsigned long long>(g >> 32), static_cast<unsigned long long>((g >> 16) & 0xffff),
                static_cast<unsigned long long>((g >> 4) & 0xfff), static_cast<unsigned long long>(h & 0xfff),
                static_cast<unsigned long long>(g & 0xffffffffffffull), static_cast<unsigned long long>(n % 40 + 1));
  return text;
}

std::string Body(vesk::transport::MsgCompressor& gz, uint64_t first, uint64_t count) {
  std::string json = "[";
  for (uint64_t n = first; n < first + count; ++n) {
    if (n > first) json += ',';
    json += Envelope(n);
  }
  json += ']';
  return *gz.CompressBinMsg(json);
}

// How the stream batches `rate` events a second: the size trigger makes batches of
// kBatchSize when a tick's worth is more; else one batch per tick.
struct Shape {
  uint64_t events_per_batch;
  double batch_seconds;
};
Shape ShapeAt(double rate) {
  const double per_tick = rate * kIntervalS;
  if (per_tick <= kBatchSize) return {static_cast<uint64_t>(per_tick), static_cast<double>(kIntervalS)};
  return {kBatchSize, kBatchSize / rate};
}

struct Flushes {
  std::atomic<uint64_t> count{0};
  SpoolIo Io() {
    SpoolIo io = SpoolIo::Posix();
    io.sync_file = [this](const std::string&) {
      ++count;
      return 0;
    };
    io.sync_dir = [this](const std::string&) {
      ++count;
      return 0;
    };
    return io;
  }
};

struct PerHour {
  double bytes = 0;
  double files = 0;
  double flushes = 0;
  double batches = 0;
};

// This release: batches through the Backlog with the partner away for `hours` of the
// simulated clock, measured.
PerHour After(const std::string& dir, double rate, double hours) {
  fs::remove_all(dir);
  const Shape shape = ShapeAt(rate);
  vesk::SimulatedTime time;
  Flushes flushes;
  exporter::ExportCounters counters;
  Backlog backlog(SpoolDir(dir, flushes.Io()), SpoolLimits{}, 20, counters, time);
  backlog.SetMergeLimit(kBatchSize);
  if (!backlog.Load().ok()) return {};
  vesk::transport::MsgCompressor gz;
  const auto step = std::chrono::duration_cast<vesk::TimeSource::Clock::duration>(
      std::chrono::duration<double>(shape.batch_seconds));
  const uint64_t batches = static_cast<uint64_t>(hours * 3600 / shape.batch_seconds);
  uint64_t next = 0;
  for (uint64_t i = 0; i < batches; ++i) {
    backlog.Add(Batch{"events", "partner", Body(gz, next, shape.events_per_batch)}, false);
    next += shape.events_per_batch;
    time.Advance(step);
    backlog.SyncIfDue();  // the upload task's turn: it flushes what is due
  }
  const auto stats = counters.Snapshot();
  return PerHour{static_cast<double>(stats.SpoolBytes) / hours, static_cast<double>(stats.SpoolFiles) / hours,
                 static_cast<double>(flushes.count.load()) / hours, batches / hours};
}

// The previous release, from the sizes of the same batches: one file per batch.
PerHour Before(double rate, double hours) {
  const Shape shape = ShapeAt(rate);
  vesk::transport::MsgCompressor gz;
  const uint64_t batches = static_cast<uint64_t>(hours * 3600 / shape.batch_seconds);
  uint64_t bytes = 0;
  uint64_t next = 0;
  for (uint64_t i = 0; i < batches; ++i) {
    bytes += exporter::EncodeSpoolFile(Batch{"events", "partner", Body(gz, next, shape.events_per_batch)}).size();
    next += shape.events_per_batch;
  }
  return PerHour{bytes / hours, batches / hours, kOldFlushesPerBatch * batches / hours, batches / hours};
}

double HoursHeld(const PerHour& p, uint64_t max_files) {
  return std::min(kMaxBytes / p.bytes, static_cast<double>(max_files) / p.files);
}

// Milliseconds Backlog::Load takes over the spool in `dir` (best of three), and its file count.
std::pair<double, uint64_t> LoadTime(const std::string& dir) {
  double best = 1e18;
  uint64_t files = 0;
  for (int round = 0; round < 3; ++round) {
    exporter::ExportCounters counters;
    Backlog backlog(SpoolDir(dir), SpoolLimits{}, 20, counters);
    const auto start = std::chrono::steady_clock::now();
    if (!backlog.Load().ok()) return {-1, 0};
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    files = counters.Snapshot().SpoolFiles;
  }
  return {best, files};
}

// A spool as the previous release left it at its file limit: 10,000 files of one batch.
void FillBefore(const std::string& dir, double rate) {
  fs::remove_all(dir);
  SpoolDir spool(dir);
  (void)spool.Open();
  vesk::transport::MsgCompressor gz;
  std::vector<std::string> files;
  for (uint64_t i = 0; i < 64; ++i) {
    files.push_back(exporter::EncodeSpoolFile(Batch{"events", "partner", Body(gz, i * 100, ShapeAt(rate).events_per_batch)}));
  }
  for (uint64_t seq = 1; seq <= kOldMaxFiles; ++seq) (void)spool.Append(seq, files[seq % files.size()]);
}

// A spool this release filled to its byte limit at `rate`.
void FillAfter(const std::string& dir, double rate) {
  fs::remove_all(dir);
  const Shape shape = ShapeAt(rate);
  Flushes flushes;
  exporter::ExportCounters counters;
  vesk::SimulatedTime time;
  Backlog backlog(SpoolDir(dir, flushes.Io()), SpoolLimits{}, 20, counters, time);
  backlog.SetMergeLimit(kBatchSize);
  (void)backlog.Load();
  vesk::transport::MsgCompressor gz;
  std::vector<std::string> bodies;
  for (uint64_t i = 0; i < 64; ++i) bodies.push_back(Body(gz, i * 100, shape.events_per_batch));
  for (uint64_t i = 0; counters.Snapshot().SpoolDropped == 0; ++i) {
    backlog.Add(Batch{"events", "partner", bodies[i % bodies.size()]}, false);
  }
}

int Run(std::string dir) {
  vesk::log::SetLevel(vesk::log::Level::kError);
  const bool own_dir = dir.empty();
  if (own_dir) {
    char tmpl[] = "/tmp/lumetra-spool-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
  }
  const std::string spool = dir + "/spool";

  std::printf("Outage held by the 64 MiB spool (batch_size 100, batch_interval 10 s, ~300-byte events)\n\n");
  std::printf("| events/s | events/batch | before: bytes/h | before: files/h | before: hours held (limit) | "
              "after: bytes/h | after: files/h | after: hours held (limit) | before: fsyncs/h | after: fsyncs/h |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const double rate : {2.0, 50.0, 2000.0}) {
    // Enough simulated time for a steady figure, without gzipping more than ~4,000 batches.
    const double hours = rate <= 2 ? 4.0 : rate <= 50 ? 2.0 : 0.05;
    const PerHour before = Before(rate, hours);
    const PerHour after = After(spool, rate, hours);
    const double held_before = HoursHeld(before, kOldMaxFiles);
    const double held_after = HoursHeld(after, SpoolLimits{}.max_batches);
    std::printf("| %.0f | %llu | %.0f | %.0f | %.1f (%s) | %.0f | %.0f | %.1f (%s) | %.0f | %.0f |\n", rate,
                static_cast<unsigned long long>(ShapeAt(rate).events_per_batch), before.bytes, before.files,
                held_before, kMaxBytes / before.bytes < kOldMaxFiles / before.files ? "bytes" : "files", after.bytes,
                after.files, held_after,
                kMaxBytes / after.bytes < SpoolLimits{}.max_batches / after.files ? "bytes" : "files", before.flushes,
                after.flushes);
  }

  std::printf("\nStart-up with a full spool (Backlog::Load: list and examine every file; best of 3, cache warm)\n\n");
  std::printf("| spool | files | load ms |\n|---|---|---|\n");
  for (const double rate : {2.0, 50.0}) {
    FillBefore(spool, rate);
    auto [ms, files] = LoadTime(spool);
    std::printf("| before, %.0f events/s: 10,000 files of one batch | %llu | %.1f |\n", rate,
                static_cast<unsigned long long>(files), ms);
    FillAfter(spool, rate);
    std::tie(ms, files) = LoadTime(spool);
    std::printf("| after, %.0f events/s: filled to 64 MiB | %llu | %.1f |\n", rate,
                static_cast<unsigned long long>(files), ms);
  }
  if (own_dir) fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace lumetra::bench

int main(int argc, char** argv) {
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
  }
  return lumetra::bench::Run(dir);
}
