// mmf_dotnet_bench: write throughput of the C# MMFWriter beside FileStream and
// beside the bare P/Invoke call of the native writer, and the per-call cost
// of the managed-to-native boundary.
//
//   mmf_dotnet_bench [--dir=/dev/shm] [--total=512M] [--reps=3]
//                    [--blocks=16,100,64K,1M] [--calls=50000000]
//                    [--native-csv=FILE] [--out=PREFIX]
//
// Each cell writes --total bytes in blocks of one size into one file, timed
// from open to close (the trim included, no flush); the median of --reps
// repetitions is reported in GB/s (10^9 bytes per second). The writers take
// consecutive blocks of a 16 MiB source buffer, as the native benchmark
// (mmf_bench) does; --native-csv adds that benchmark's rows, measured with
// the same total, directory and blocks, to the table. Writes PREFIX.md.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using MemMappedFileIO;

var options = args.Select(a => a.Split('=', 2)).ToDictionary(a => a[0], a => a.Length > 1 ? a[1] : "");
string Opt(string key, string fallback) => options.TryGetValue(key, out string? v) ? v : fallback;
string dir = Opt("--dir", "/dev/shm");
long total = Sizes.Parse(Opt("--total", "512M"));
int reps = int.Parse(Opt("--reps", "3"), CultureInfo.InvariantCulture);
long[] blocks = Opt("--blocks", "16,100,64K,1M").Split(',').Select(Sizes.Parse).ToArray();
long calls = Sizes.Parse(Opt("--calls", "50000000"));
string? nativeCsv = options.ContainsKey("--native-csv") ? Opt("--native-csv", "") : null;
string outPrefix = Opt("--out", "dotnet");

string loadAtStart = LoadAverage();
const long Step = 16L << 20;          // growth step of the mmf rows, as in mmf_bench
const long LargeLimit = 1L << 62;     // no rollover
byte[] source = new byte[16 << 20];
new Random(1).NextBytes(source);
var sourceHandle = GCHandle.Alloc(source, GCHandleType.Pinned);
IntPtr sourceAddress = sourceHandle.AddrOfPinnedObject();
string stem = Path.Combine(dir, $"mmf-dotnet-bench-{Environment.ProcessId}");

// One writer per row: open, append blocks until total, close.
var rows = new (string Name, Func<long, double> Run)[]
{
    ("MMFWriter.Append(IntPtr, long)", block => Time(block, span: false)),
    ("MMFWriter.Append(ReadOnlySpan<byte>)", block => Time(block, span: true)),
    ("mmf_append by P/Invoke (no facade)", block => TimeRaw(block)),
    ("FileStream.Write, 4 KiB buffer", block => TimeStream(block, 4096)),
    ("FileStream.Write, 1 MiB buffer", block => TimeStream(block, 1 << 20)),
};

var results = new Dictionary<(string, long), double>();
foreach (var (name, run) in rows)
{
    foreach (long block in blocks)
    {
        run(Math.Min(block, 4096));  // warm up: JIT, page cache
        var gbps = Enumerable.Range(0, reps).Select(_ => run(block)).Order().ToArray();
        results[(name, block)] = gbps[gbps.Length / 2];
        Console.Error.WriteLine($"  {name,-40} {Sizes.Name(block),7}: {gbps[gbps.Length / 2]:F3} GB/s");
    }
}

// The boundary: calls that reach the native side and return at once.
var boundary = new List<(string, double)>();
{
    using var idle = new MMFWriter(LargeLimit, Step);  // never opened: Append(…, 0) returns 0
    boundary.Add(("empty managed loop (baseline)", PerCall(calls, () => { })));
    boundary.Add(("mmf_append(NULL writer, data, 0) by P/Invoke", PerCall(calls, () => Native.mmf_append(IntPtr.Zero, sourceAddress, 0))));
    boundary.Add(("MMFWriter.Append(IntPtr, 0) on an unopened writer", PerCall(calls, () => idle.Append(sourceAddress, 0))));
    boundary.Add(("MMFWriter.Append(ReadOnlySpan<byte>.Empty) on an unopened writer", PerCall(calls, () => idle.Append(ReadOnlySpan<byte>.Empty))));
    boundary.Add(("MMFWriter.GetSystemAllocationGranularity() (asks the system at every call)", PerCall(calls / 1000, () => MMFWriter.GetSystemAllocationGranularity())));
}
foreach (var (name, ns) in boundary) Console.Error.WriteLine($"  {name,-64} {ns:F2} ns/call");

// The native benchmark's rows, same total, directory and blocks.
var native = new List<(string Name, Dictionary<long, double> Gbps)>();
if (nativeCsv != null)
{
    foreach (string line in File.ReadLines(nativeCsv).Skip(1))
    {
        string[] f = line.Split(',');
        string name = f[0].Trim('"');
        var row = native.FirstOrDefault(r => r.Name == name);
        if (row.Name == null) native.Add(row = (name, new Dictionary<long, double>()));
        row.Gbps[long.Parse(f[2], CultureInfo.InvariantCulture)] = double.Parse(f[4], CultureInfo.InvariantCulture);
    }
}

var md = new StringBuilder();
md.AppendLine("# The C# MMFWriter beside FileStream and the native writer");
md.AppendLine();
md.AppendLine($"{RuntimeInformation.FrameworkDescription}, {RuntimeInformation.OSDescription}, {Environment.ProcessorCount} CPUs; " +
              $"directory {dir}; {Sizes.Name(total)} per cell, median of {reps}; growth step 16 MiB, no rollover. " +
              $"Load average at the start and at the end: {loadAtStart} / {LoadAverage()}.");
md.AppendLine();
md.AppendLine("## Write throughput, GB/s (ratio to the native MemMapFileIO row where there is one)");
md.AppendLine();
md.AppendLine("| writer | " + string.Join(" | ", blocks.Select(Sizes.Name)) + " |");
md.AppendLine("|---|" + string.Concat(blocks.Select(_ => "---:|")));
var reference = native.FirstOrDefault(r => r.Name == "MemMapFileIO").Gbps;
string Cell(double gbps, long block) =>
    reference != null && reference.TryGetValue(block, out double r) && r > 0
        ? $"{gbps:F2} ({gbps / r:F2}×)" : $"{gbps:F2}";
foreach (var (name, _) in rows)
{
    md.AppendLine($"| C# {name} | " + string.Join(" | ", blocks.Select(b => Cell(results[(name, b)], b))) + " |");
}
foreach (var (name, gbps) in native)
{
    md.AppendLine($"| C++ {name} (mmf_bench) | " + string.Join(" | ", blocks.Select(b => gbps.TryGetValue(b, out double g) ? Cell(g, b) : "")) + " |");
}
md.AppendLine();
md.AppendLine("## Per-call cost of the boundary, ns per call");
md.AppendLine();
md.AppendLine("| call | ns |");
md.AppendLine("|---|---:|");
foreach (var (name, ns) in boundary) md.AppendLine($"| {name} | {ns:F2} |");
md.AppendLine();
md.AppendLine("## Time per append, ns (from the throughput above)");
md.AppendLine();
md.AppendLine("| writer | " + string.Join(" | ", blocks.Select(Sizes.Name)) + " |");
md.AppendLine("|---|" + string.Concat(blocks.Select(_ => "---:|")));
foreach (var (name, _) in rows.Take(3))
{
    md.AppendLine($"| C# {name} | " + string.Join(" | ", blocks.Select(b => $"{b / results[(name, b)]:F1}")) + " |");
}
foreach (var (name, gbps) in native.Where(r => r.Name is "MemMapFileIO" or "MMFWriter"))
{
    md.AppendLine($"| C++ {name} | " + string.Join(" | ", blocks.Select(b => gbps.TryGetValue(b, out double g) ? $"{b / g:F1}" : "")) + " |");
}
File.WriteAllText(outPrefix + ".md", md.ToString());
Console.Write(md.ToString());
sourceHandle.Free();
return 0;

// The two facade rows differ only in the overload the loop calls.
double Time(long block, bool span)
{
    var clock = Stopwatch.StartNew();
    using (var w = new MMFWriter(LargeLimit, Step))
    {
        w.Open(stem, "dat", false);
        long offset = 0;
        for (long written = 0; written < total;)
        {
            long n = Math.Min(block, total - written);
            if (span)
            {
                w.Append(source.AsSpan((int)offset, (int)n));
            }
            else
            {
                w.Append(sourceAddress + (nint)offset, n);
            }
            written += n;
            offset += n;
            if (offset + block > source.Length) offset = 0;
        }
        w.Close();
    }
    return Finish(clock);
}

double TimeRaw(long block)
{
    var clock = Stopwatch.StartNew();
    IntPtr w = Native.mmf_create(LargeLimit, Step);
    IntPtr path = Marshal.StringToHGlobalUni(stem);
    IntPtr ext = Marshal.StringToHGlobalUni("dat");
    if (Native.mmf_open_utf16(w, path, ext, 0) != 0) throw new InvalidOperationException("open failed");
    Marshal.FreeHGlobal(path);
    Marshal.FreeHGlobal(ext);
    long offset = 0;
    for (long written = 0; written < total;)
    {
        long n = Math.Min(block, total - written);
        if (Native.mmf_append(w, sourceAddress + (nint)offset, n) != 0) throw new InvalidOperationException("append failed");
        written += n;
        offset += n;
        if (offset + block > source.Length) offset = 0;
    }
    Native.mmf_close(w);
    Native.mmf_destroy(w);
    return Finish(clock);
}

double TimeStream(long block, int buffer)
{
    var clock = Stopwatch.StartNew();
    using (var s = new FileStream(stem + ".dat", FileMode.Create, FileAccess.Write, FileShare.Read, buffer))
    {
        long offset = 0;
        for (long written = 0; written < total;)
        {
            int n = (int)Math.Min(block, total - written);
            s.Write(source, (int)offset, n);
            written += n;
            offset += n;
            if (offset + block > source.Length) offset = 0;
        }
    }
    return Finish(clock);
}

double Finish(Stopwatch clock)
{
    double seconds = clock.Elapsed.TotalSeconds;
    File.Delete(stem + ".dat");
    return total / seconds / 1e9;
}

// The 1, 5 and 15 minute load averages: how busy the machine was.
static string LoadAverage() =>
    File.Exists("/proc/loadavg") ? string.Join(' ', File.ReadAllText("/proc/loadavg").Split(' ').Take(3)) : "?";

static double PerCall(long n, Action call)
{
    for (long i = 0; i < Math.Min(n, 1_000_000); ++i) call();  // warm up
    var clock = Stopwatch.StartNew();
    for (long i = 0; i < n; ++i) call();
    return clock.Elapsed.TotalNanoseconds / n;
}

static class Sizes
{
    public static long Parse(string s)
    {
        s = s.Trim();
        long unit = char.ToUpperInvariant(s[^1]) switch { 'K' => 1L << 10, 'M' => 1L << 20, 'G' => 1L << 30, _ => 1 };
        return long.Parse(unit == 1 ? s : s[..^1], CultureInfo.InvariantCulture) * unit;
    }

    public static string Name(long n) =>
        n >= 1 << 30 && n % (1 << 30) == 0 ? $"{n >> 30} GiB" :
        n >= 1 << 20 && n % (1 << 20) == 0 ? $"{n >> 20} MiB" :
        n >= 1 << 10 && n % (1 << 10) == 0 ? $"{n >> 10} KiB" : $"{n} B";
}

// The C interface called directly, for the rows without the facade.
static class Native
{
    [DllImport("MemMappedFileIO", ExactSpelling = true)]
    public static extern IntPtr mmf_create(long maximumFileSize, long fileSizeIncreaseSteps);
    [DllImport("MemMappedFileIO", ExactSpelling = true)]
    public static extern int mmf_open_utf16(IntPtr writer, IntPtr path, IntPtr extension, int enumerate);
    [DllImport("MemMappedFileIO", ExactSpelling = true)]
    public static extern long mmf_append(IntPtr writer, IntPtr data, long count);
    [DllImport("MemMappedFileIO", ExactSpelling = true)]
    public static extern void mmf_close(IntPtr writer);
    [DllImport("MemMappedFileIO", ExactSpelling = true)]
    public static extern void mmf_destroy(IntPtr writer);
}
