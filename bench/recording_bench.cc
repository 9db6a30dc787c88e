// Recording benchmark: what the commit record costs over the bare writer,
// what each durability mode costs, and how closely a follower keeps up with
// a recorder writing at full speed.
//
//   recording_bench [--dir DIR] [--total SIZE] [--reps N] [--out PREFIX] [--smoke]
//
// Rows 1: the bare MemMapFileIO against the Recorder (durability none) at
// 16 B, 100 B, 4 KiB and 1 MiB appends; GB/s is the median and the best of
// the repetitions, bare and recorder runs interleaved in alternating order,
// timed from open to close.
// Rows 2: the Recorder at 1 MiB appends into 64 MiB segments in each
// durability mode. Rows 3: a follower thread reading the live recording
// while the recorder writes 4 KiB appends: both rates, and the lag from a
// commit to the follower having read it (sampled at every MiB). Rows 4: the
// segments' CRC-32C in the record against none, at 16 B and 1 MiB appends.
//
//   recording_bench --checksum-only   runs rows 4 alone.
// The figures are for reading; nothing passes or fails on them.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Format.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/RecordingReader.h"

namespace {

namespace rec = MemMappedFileIO::recording;
using Clock = std::chrono::steady_clock;

// main fills these settings from the command line, lets --smoke override total and reps, then
// passes them read-only to the row functions. Each of those times its runs through BareRun,
// RecorderRun or its own threads, clears the files after every run, and adds its results to the
// one Lines object that main finally writes out.
struct Config {
  std::string dir = "/var/tmp";
  std::int64_t total = std::int64_t{1} << 30;
  int reps = 5;
  std::string out;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Widens byte by byte without decoding UTF-8, so an ASCII path maps exactly. Only the bare writer
// needs it; the recorder takes the stem as a std::string.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Takes a copy, so the sort leaves the caller's order alone. The vector must not be empty. An even
// count gives the upper of the two middle values: for 1, 2, 3, 4 the index is 2 and the result 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One timed run of the bare writer; returns GB/s.
double BareRun(const std::string& stem, std::int64_t limit, std::int64_t block, std::int64_t total,
               const std::vector<unsigned char>& data) {
  const auto start = Clock::now();
  MemMappedFileIO::MemMapFileIO w(limit, 16 << 20);
  w.OpenWriterW(U16(stem).c_str(), u"dat", false);
  // Every append sends the first block bytes of data, so data must hold at least that many; the
  // callers' 1 MiB vectors match the largest block.
  for (std::int64_t at = 0; at < total; at += block) {
    if (w.Append(data.data(), block) != 0) {
      std::fprintf(stderr, "bare append failed\n");
      std::exit(1);
    }
  }
  w.Close();
  // Decimal gigabytes: 1 GiB written in 0.5 s gives about 2.147, not 2.
  return static_cast<double>(total) / Seconds(Clock::now() - start) / 1e9;
}

// Mirrors BareRun's append loop and 16 MiB growth step, so that the two rates differ by the
// recorder's own work. Checksums are on unless the caller turns them off, so the overhead and
// durability rows include them.
double RecorderRun(const std::string& stem, std::int64_t limit, std::int64_t block,
                   std::int64_t total, const std::vector<unsigned char>& data,
                   rec::Durability durability, bool checksums = true) {
  const auto start = Clock::now();
  rec::Recorder r;
  rec::RecorderOptions o;
  o.checksums = checksums;
  o.maximumFileSize = limit;
  o.fileSizeIncreaseSteps = 16 << 20;
  o.durability = durability;
  // The interval and the byte count are repeated in the label of the periodic row in
  // DurabilityRows; change them together.
  o.flushInterval = std::chrono::milliseconds(100);
  o.flushBytes = std::int64_t{64} << 20;
  if (r.Replace({stem, "dat", false}, o) != rec::Result::kOk) {
    std::fprintf(stderr, "recorder open failed: %s\n", r.LastError().message.c_str());
    std::exit(1);
  }
  for (std::int64_t at = 0; at < total; at += block) {
    if (r.Append(data.data(), block) != 0) {
      std::fprintf(stderr, "recorder append failed\n");
      std::exit(1);
    }
  }
  // Close is checked and timed like the appends, so a run that fails while finishing ends the
  // program instead of yielding a rate.
  if (r.Close() != rec::Result::kOk) {
    std::fprintf(stderr, "recorder close failed: %s\n", r.LastError().message.c_str());
    std::exit(1);
  }
  return static_cast<double>(total) / Seconds(Clock::now() - start) / 1e9;
}

// Serves the bare runs too, since they write under the same stem and extension. The result is
// dropped, so a failed removal does not stop the benchmark.
void Clean(const std::string& stem) { (void)rec::RemoveRecordingFiles({stem, "dat", false}); }

// The shifts drop any remainder, so only whole multiples are named exactly: 4096 gives "4 KiB",
// but 1536 would give "1 KiB".
std::string BlockName(std::int64_t b) {
  if (b >= (1 << 20)) return std::to_string(b >> 20) + " MiB";
  if (b >= 1024) return std::to_string(b >> 10) + " KiB";
  return std::to_string(b) + " B";
}

// Both vectors grow together, so index i is the same row in each, and main relies on that when it
// writes the files. An empty CSV string marks a line that belongs to the table alone, such as a
// heading.
struct Lines {
  std::vector<std::string> md;
  std::vector<std::string> csv;
  void Add(const std::string& m, const std::string& c) {
    std::printf("%s\n", m.c_str());
    // Runs can take long, so each row is flushed to show at once even when stdout is a pipe or a
    // file.
    std::fflush(stdout);
    md.push_back(m);
    csv.push_back(c);
  }
};

// The format must consume exactly one double. The buffer keeps at most 63 characters, and snprintf
// cuts off the rest.
std::string Fmt(const char* format, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, a);
  return buf;
}

// One row of two variants' runs: the medians, their ratio, the bests and
// theirs (the second over the first); `tag` starts the CSV line.
void AddPairRow(Lines* lines, const char* tag, std::int64_t block, const std::vector<double>& first,
                const std::vector<double>& second) {
  // The first variant is the divisor: medians of 2.0 and 1.5 print a ratio of 0.750, and a ratio
  // above 1 means the second was faster.
  const double a = Median(first), b = Median(second);
  const double ba = *std::max_element(first.begin(), first.end());
  const double bb = *std::max_element(second.begin(), second.end());
  // The CSV line omits both ratios, which can be worked out from its four-decimal rates.
  lines->Add("| " + BlockName(block) + " | " + Fmt("%.3f", a) + " | " + Fmt("%.3f", b) + " | " +
                 Fmt("%.3f", b / a) + " | " + Fmt("%.3f", ba) + " | " + Fmt("%.3f", bb) + " | " +
                 Fmt("%.3f", bb / ba) + " |",
             std::string(tag) + "," + std::to_string(block) + "," + Fmt("%.4f", a) + "," +
                 Fmt("%.4f", b) + "," + Fmt("%.4f", ba) + "," + Fmt("%.4f", bb));
}

// The 1 TiB segment limit keeps a run of the default size in one segment, so rollovers do not
// enter this comparison.
void OverheadRows(const Config& c, Lines* lines) {
  lines->Add(
      "| block | bare writer GB/s | recorder GB/s | recorder / bare | best bare | best recorder | "
      "best recorder / best bare |",
      "");
  lines->Add("|---|---:|---:|---:|---:|---:|---:|", "");
  const std::vector<unsigned char> data(1 << 20, 0x5a);
  const std::string stem = c.dir + "/recbench-ovh";
  // The total is rounded down to whole blocks, so the bytes appended equal the bytes the rate is
  // based on. With the default 1 GiB, the 100 B run starts from 268435456 and writes 268435400.
  for (const std::int64_t block :
       {std::int64_t{16}, std::int64_t{100}, std::int64_t{4096}, std::int64_t{1} << 20}) {
    std::vector<double> bare, recd;
    // Small blocks take long per byte: a quarter of the total keeps the
    // run short and still spans many growth steps.
    const std::int64_t total = (block < 4096 ? c.total / 4 : c.total) / block * block;
    for (int i = 0; i < c.reps; ++i) {
      // The order alternates, so that neither side always runs after the
      // other's files were removed.
      for (int k = 0; k < 2; ++k) {
        // Even repetitions run bare then recorder, odd ones recorder then bare; either way each
        // side gets one run per repetition.
        if ((k == 0) == (i % 2 == 0)) {
          bare.push_back(BareRun(stem, std::int64_t{1} << 40, block, total, data));
        } else {
          recd.push_back(
              RecorderRun(stem, std::int64_t{1} << 40, block, total, data, rec::Durability::kNone));
        }
        Clean(stem);
      }
    }
    AddPairRow(lines, "overhead", block, bare, recd);
  }
}

// Rows 4: each finished segment's CRC-32C (read back from the page cache
// by the recorder's checksum thread) against none, 64 MiB segments, durability none;
// the two interleaved in alternating order.
void ChecksumRows(const Config& c, Lines* lines) {
  // The blank line ends the previous Markdown table, so the next heading starts a new one.
  lines->Add("", "");
  lines->Add(
      "| block (64 MiB segments) | no CRC GB/s | CRC GB/s | CRC / no CRC | best no CRC | best CRC "
      "| best CRC / best no CRC |",
      "");
  lines->Add("|---|---:|---:|---:|---:|---:|---:|", "");
  std::vector<unsigned char> data(1 << 20);
  // Keeps the low byte of each product: 0, 131, 6, 137 and so on. As 131 is odd, all 256 byte
  // values occur before the pattern repeats.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131);
  const std::string stem = c.dir + "/recbench-crc";
  for (const std::int64_t block : {std::int64_t{16}, std::int64_t{1} << 20}) {
    std::vector<double> off, on;
    const std::int64_t total = (block < 4096 ? c.total / 4 : c.total) / block * block;
    for (int i = 0; i < c.reps; ++i) {
      for (int k = 0; k < 2; ++k) {
        // The first repetition runs without CRC first (true != true is false), the second with CRC
        // first, and so on in turn.
        const bool crc = (k == 0) != (i % 2 == 0);
        (crc ? on : off)
            .push_back(RecorderRun(stem, std::int64_t{64} << 20, block, total, data,
                                   rec::Durability::kNone, crc));
        Clean(stem);
      }
    }
    AddPairRow(lines, "checksum", block, off, on);
  }
}

void DurabilityRows(const Config& c, Lines* lines) {
  lines->Add("", "");
  lines->Add("| durability (1 MiB appends, 64 MiB segments) | GB/s | vs none |", "");
  lines->Add("|---|---:|---:|", "");
  const std::vector<unsigned char> data(1 << 20, 0x33);
  const std::string stem = c.dir + "/recbench-dur";
  struct Mode {
    const char* name;
    rec::Durability d;
  };
  // The kNone entry must stay first: its median becomes the divisor for every row, and a mode
  // placed before it would divide by the initial zero.
  const Mode modes[] = {{"none", rec::Durability::kNone},
                        {"segment", rec::Durability::kSegment},
                        {"periodic (100 ms or 64 MiB)", rec::Durability::kPeriodic}};
  double none = 0;
  for (const Mode& m : modes) {
    std::vector<double> runs;
    // Half the repetitions, but at least one: 5 gives 2 runs, of which Median returns the faster,
    // and 1 gives 1.
    for (int i = 0; i < std::max(1, c.reps / 2); ++i) {
      runs.push_back(RecorderRun(stem, std::int64_t{64} << 20, 1 << 20, c.total, data, m.d));
      Clean(stem);
    }
    const double g = Median(runs);
    if (m.d == rec::Durability::kNone) none = g;
    lines->Add(
        std::string("| ") + m.name + " | " + Fmt("%.3f", g) + " | " + Fmt("%.3f", g / none) + " |",
        std::string("durability,") + m.name + "," + Fmt("%.4f", g));
  }
}

// A writer thread stamps the time at which each MiB has been appended, while this thread follows
// the recording and stamps when its position passes the same mark. The difference is one lag
// sample. Each repetition starts with fresh stamps and a fresh recording.
void FollowRows(const Config& c, Lines* lines) {
  lines->Add("", "");
  lines->Add(
      "| follow (4 KiB appends, 256 MiB segments) | writer GB/s | follower GB/s | lag median | "
      "lag p99 | lag max | end after close |",
      "");
  lines->Add("|---|---:|---:|---:|---:|---:|---:|", "");
  const std::string stem = c.dir + "/recbench-fol";
  const std::vector<unsigned char> data(4096, 0x77);
  const std::int64_t total = c.total / 4096 * 4096;
  const std::int64_t mib = std::int64_t{1} << 20;
  const auto marks = static_cast<std::size_t>(total / mib);

  std::vector<double> writerRates, followerRates, medians, p99s, maxes, ends;
  for (int rep = 0; rep < std::max(1, c.reps / 2); ++rep) {
    // One slot more than there are marks, so that the index is the MiB number itself; slot 0 stays
    // unused.
    std::vector<std::atomic<std::int64_t>> committedAt(marks + 1);
    std::atomic<bool> open{false};
    std::atomic<std::int64_t> closedAt{0};
    const auto origin = Clock::now();
    // Both threads measure from the same origin on the same steady clock, which makes their stamps
    // comparable.
    auto nowNs = [&] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count();
    };
    double writerRate = 0;
    std::thread writer([&] {
      rec::Recorder r;
      rec::RecorderOptions o;
      o.maximumFileSize = std::int64_t{256} << 20;
      o.fileSizeIncreaseSteps = 16 << 20;
      if (r.Replace({stem, "dat", false}, o) != rec::Result::kOk) std::exit(1);
      // Set only after Replace has succeeded, so the follower does not try to open a recording
      // that is not there yet.
      open.store(true);
      // Starts after the open, unlike in RecorderRun, so this rate leaves out the opening but
      // includes Close.
      const auto start = Clock::now();
      std::size_t next = 1;
      for (std::int64_t at = 0; at < total; at += 4096) {
        if (r.Append(data.data(), 4096) != 0) std::exit(1);
        // An append is far smaller than a MiB, so it can reach one mark at most. The first is
        // reached at offset 1044480, where 1044480 + 4096 is exactly 1 MiB.
        if (at + 4096 >= static_cast<std::int64_t>(next) * mib) {
          committedAt[next].store(nowNs(), std::memory_order_relaxed);
          ++next;
        }
      }
      (void)r.Close();
      closedAt.store(nowNs());
      writerRate = static_cast<double>(total) / Seconds(Clock::now() - start) / 1e9;
    });
    while (!open.load()) std::this_thread::yield();
    rec::Reader reader;
    if (reader.Follow({stem, "dat", false}) != rec::Result::kOk) std::exit(1);
    std::vector<unsigned char> buffer(4 << 20);
    std::vector<double> lags;
    std::size_t seen = 1;
    const auto start = Clock::now();
    for (;;) {
      const std::int64_t n = reader.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
      // Zero and negative results both end the loop; the comparison of Position with total after
      // the join shows whether everything was read.
      if (n <= 0) break;
      const std::int64_t t = nowNs();
      // A 4 MiB buffer can carry one Read past several marks. Going from 0 to 3.5 MiB adds three
      // samples, all with the same arrival time t.
      while (seen <= marks && reader.Position() >= static_cast<std::int64_t>(seen) * mib) {
        lags.push_back(static_cast<double>(t - committedAt[seen].load()) / 1e3);
        ++seen;
      }
    }
    const double followerRate =
        static_cast<double>(reader.Position()) / Seconds(Clock::now() - start) / 1e9;
    // Taken before the join, so that waiting for the writer thread does not count towards the end
    // figure.
    const std::int64_t endNs = nowNs();
    // The join must come before writerRate is read, as it is a plain double set by the writer
    // thread; it also ensures that closedAt has been stored.
    writer.join();
    if (reader.Position() != total) {
      std::fprintf(stderr, "follower read %lld of %lld bytes\n",
                   static_cast<long long>(reader.Position()), static_cast<long long>(total));
    }
    std::sort(lags.begin(), lags.end());
    writerRates.push_back(writerRate);
    followerRates.push_back(followerRate);
    medians.push_back(lags[lags.size() / 2]);
    // With 1024 samples the median is index 512, the p99 index 1013 and the maximum index 1023.
    // With the 16 samples of a smoke run, p99 is index 15, the same as the maximum.
    p99s.push_back(lags[lags.size() * 99 / 100]);
    maxes.push_back(lags.back());
    ends.push_back(static_cast<double>(endNs - closedAt.load()) / 1e3);
    Clean(stem);
  }
  // Each figure is the median over the repetitions of that run's own figure. The end time goes
  // into the table only, not into the CSV.
  lines->Add("| follower beside the recorder | " + Fmt("%.3f", Median(writerRates)) + " | " +
                 Fmt("%.3f", Median(followerRates)) + " | " + Fmt("%.0f µs", Median(medians)) +
                 " | " + Fmt("%.0f µs", Median(p99s)) + " | " + Fmt("%.0f µs", Median(maxes)) +
                 " | " + Fmt("%.0f µs", Median(ends)) + " |",
             "follow," + Fmt("%.4f", Median(writerRates)) + "," +
                 Fmt("%.4f", Median(followerRates)) + "," + Fmt("%.1f", Median(medians)) + "," +
                 Fmt("%.1f", Median(p99s)) + "," + Fmt("%.1f", Median(maxes)));
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  bool smoke = false;
  bool checksumOnly = false;
  {
    CLI::App app("What the commit record and each durability mode cost, and a follower's lag.",
                 "recording_bench");
    std::string total;
    app.add_option("--dir", c.dir, "Directory of the recordings (/var/tmp)");
    app.add_option("--total", total, "Bytes per run (1G); whole bytes, optionally K, M, G or T")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
              // CLI11 takes an empty string as acceptance and other text as the error message.
              // Zero is refused along with unreadable sizes.
              const std::optional<std::int64_t> v = mmfwrite::ParseSize(text);
              return v && *v > 0 ? std::string() : "'" + text + "' is not a positive size";
            },
            "SIZE"));
    app.add_option("--reps", c.reps, "Repetitions, median reported (5)")
        ->check(CLI::Range(1, 1000));
    app.add_option("--out", c.out, "Prefix of the .md and .csv files (none)");
    app.add_flag("--smoke", smoke, "16 MiB, one repetition");
    app.add_flag("--checksum-only", checksumOnly, "only the checksum rows");
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      // Asking for help exits with 0; every real command line error becomes 2, whatever code CLI11
      // gives it.
      return app.exit(e) == 0 ? 0 : 2;
    }
    // The validator has already parsed this text, so the optional holds a value here. An empty
    // string means the option was not given, and the default stays.
    if (!total.empty()) c.total = *mmfwrite::ParseSize(total);
  }
  // Applied after parsing, so --smoke wins over --total and --reps wherever they stand on the
  // command line.
  if (smoke) {
    c.total = 16 << 20;
    c.reps = 1;
  }
  std::printf("recording_bench: %s, %lld bytes per run, %d repetitions\n\n", c.dir.c_str(),
              static_cast<long long>(c.total), c.reps);
  Lines lines;
  if (!checksumOnly) {
    OverheadRows(c, &lines);
    DurabilityRows(c, &lines);
    FollowRows(c, &lines);
  }
  ChecksumRows(c, &lines);
  if (!c.out.empty()) {
    std::FILE* md = std::fopen((c.out + ".md").c_str(), "w");
    std::FILE* csv = std::fopen((c.out + ".csv").c_str(), "w");
    for (std::size_t i = 0; i < lines.md.size(); ++i) {
      // Each file is tested on its own, so if one cannot be opened the other is still written.
      if (md != nullptr) std::fprintf(md, "%s\n", lines.md[i].c_str());
      if (csv != nullptr && !lines.csv[i].empty()) std::fprintf(csv, "%s\n", lines.csv[i].c_str());
    }
    if (md != nullptr) std::fclose(md);
    if (csv != nullptr) std::fclose(csv);
  }
  return 0;
}
