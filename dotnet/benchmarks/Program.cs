// BenchmarkDotNet benchmarks of MemMappedFileIO from C#.
//
//   dotnet run -c Release -- [BenchmarkDotNet options, e.g. --filter '*Write*']
//
// WriteBenchmarks: each operation writes 64 MiB in blocks of 16 B, 100 B, 4 KiB or
// 1 MiB into a fresh file under MMF_BENCH_DIR (default /dev/shm), timed from
// open to close, by MMFWriter.Append, by the bare P/Invoke call of the native
// writer (MMFWriter also with the prefetch thread), by FileStream with a 1 MiB buffer, by RandomAccess.Write and by a
// MemoryMappedFile view accessor. GB/s and the process's CPU time per
// operation stand beside the time. GuardBenchmarks: the cost per call of the
// guard that keeps a release from freeing the writer under a call.
using System;
using System.Collections.Concurrent;
using System.Diagnostics;
using System.IO;
using System.IO.MemoryMappedFiles;
using System.Linq;
using System.Runtime.InteropServices;
using BenchmarkDotNet.Attributes;
using BenchmarkDotNet.Columns;
using BenchmarkDotNet.Configs;
using BenchmarkDotNet.Engines;
using BenchmarkDotNet.Jobs;
using BenchmarkDotNet.Reports;
using BenchmarkDotNet.Running;
using BenchmarkDotNet.Toolchains.InProcess.Emit;
using Microsoft.Win32.SafeHandles;
using MemMappedFileIO;

// In process: the CPU column reads what the benchmarks measured.
var config = DefaultConfig.Instance
    .AddJob(Job.Default.WithToolchain(InProcessEmitToolchain.Instance).AsDefault())
    .AddColumn(new RateColumn(), new CpuColumn())
    .WithOptions(ConfigOptions.DisableOptimizationsValidator);
BenchmarkSwitcher.FromAssembly(typeof(WriteBenchmarks).Assembly).Run(args, config);

/// <summary>64 MiB per operation, from open to close.</summary>
[SimpleJob(RunStrategy.Monitoring, launchCount: 1, warmupCount: 1, iterationCount: 7, invocationCount: 1)]
public class WriteBenchmarks
{
    public const long Total = 64L << 20;
    private readonly byte[] m_Source = new byte[16 << 20];
    private string m_Dir = "";
    private int m_Next;

    [Params(16, 100, 4096, 1 << 20)]
    public int Block { get; set; }

    [GlobalSetup]
    public void Setup()
    {
        new Random(1).NextBytes(m_Source);
        m_Dir = Path.Combine(Environment.GetEnvironmentVariable("MMF_BENCH_DIR") ?? "/dev/shm",
                             $"mmf-bdn-{Environment.ProcessId}");
        Directory.CreateDirectory(m_Dir);
    }

    [GlobalCleanup]
    public void Cleanup() => Directory.Delete(m_Dir, recursive: true);

    private string NextPath(string ext)
    {
        string path = Path.Combine(m_Dir, $"f{m_Next++}");
        File.Delete(path + "." + ext);
        return path;
    }

    // The blocks in turn from the 16 MiB source, as the native benchmark takes
    // them; a block size that does not divide it starts again at its start.
    private ReadOnlySpan<byte> BlockAt(long offset) =>
        m_Source.AsSpan((int)(offset % (m_Source.Length - m_Source.Length % Block)), Block);

    [Benchmark(Description = "MMFWriter.Append(span)")]
    public void MMFWriterAppend()
    {
        using var cpu = Cpu.Measure(nameof(MMFWriterAppend), Block);
        string stem = NextPath("dat");
        using var w = new MMFWriter(1L << 62, 16L << 20);
        w.Open(stem, "dat", false);
        for (long at = 0; at < Total; at += Block) w.Append(BlockAt(at));
        w.Close();
        File.Delete(stem + ".dat");
    }

    [Benchmark(Description = "MMFWriter.Append(span), prefetch on")]
    public void MMFWriterAppendPrefetch()
    {
        using var cpu = Cpu.Measure(nameof(MMFWriterAppendPrefetch), Block);
        string stem = NextPath("dat");
        WriterDefaults.Prefetch = true;
        var w = new MMFWriter(1L << 62, 16L << 20);
        WriterDefaults.Prefetch = false;
        using (w)
        {
            w.Open(stem, "dat", false);
            for (long at = 0; at < Total; at += Block) w.Append(BlockAt(at));
            w.Close();
        }
        File.Delete(stem + ".dat");
    }

    [Benchmark(Description = "mmf_append by P/Invoke (no facade)")]
    public unsafe void RawAppend()
    {
        using var cpu = Cpu.Measure(nameof(RawAppend), Block);
        string stem = NextPath("dat");
        IntPtr w = Native.mmf_create(1L << 62, 16L << 20);
        byte[] path = System.Text.Encoding.UTF8.GetBytes(stem + "\0");
        byte[] ext = "dat\0"u8.ToArray();
        fixed (byte* p = path)
        fixed (byte* e = ext) Native.mmf_open_utf8(w, p, e, 0);
        fixed (byte* source = m_Source)
        {
            for (long at = 0; at < Total; at += Block)
            {
                if (Native.mmf_append(w, source + at % (m_Source.Length - m_Source.Length % Block), Block) != 0) throw new IOException("append failed");
            }
        }
        Native.mmf_destroy(w);
        File.Delete(stem + ".dat");
    }

    [Benchmark(Description = "FileStream.Write, 1 MiB buffer")]
    public void FileStreamWrite()
    {
        using var cpu = Cpu.Measure(nameof(FileStreamWrite), Block);
        string path = NextPath("fs") + ".fs";
        using (var fs = new FileStream(path, FileMode.CreateNew, FileAccess.Write, FileShare.None, 1 << 20))
        {
            for (long at = 0; at < Total; at += Block) fs.Write(BlockAt(at));
        }
        File.Delete(path);
    }

    [Benchmark(Description = "RandomAccess.Write")]
    public void RandomAccessWrite()
    {
        using var cpu = Cpu.Measure(nameof(RandomAccessWrite), Block);
        string path = NextPath("ra") + ".ra";
        using (SafeFileHandle h = File.OpenHandle(path, FileMode.CreateNew, FileAccess.Write))
        {
            for (long at = 0; at < Total; at += Block) RandomAccess.Write(h, BlockAt(at), at);
        }
        File.Delete(path);
    }

    [Benchmark(Description = "MemoryMappedFile view accessor")]
    public void ViewAccessorWrite()
    {
        using var cpu = Cpu.Measure(nameof(ViewAccessorWrite), Block);
        string path = NextPath("mm") + ".mm";
        using (var file = MemoryMappedFile.CreateFromFile(path, FileMode.CreateNew, null, Total))
        using (MemoryMappedViewAccessor view = file.CreateViewAccessor(0, Total))
        {
            for (long at = 0; at < Total; at += Block)
            {
                view.WriteArray(at, m_Source, (int)(at % (m_Source.Length - m_Source.Length % Block)), Block);
            }
        }
        File.Delete(path);
    }
}

/// <summary>The guard's cost per call: an append of nothing on a writer that is not open, with and without the facade.</summary>
public class GuardBenchmarks
{
    private MMFWriter m_Writer = null!;
    private IntPtr m_Native;

    [GlobalSetup]
    public void Setup()
    {
        m_Writer = new MMFWriter(1L << 30, 1L << 20);
        m_Native = Native.mmf_create(1L << 30, 1L << 20);
        m_Address = m_Native;
    }

    [GlobalCleanup]
    public void Cleanup()
    {
        m_Writer.Dispose();
        Native.mmf_destroy(m_Native);
    }

    // Both calls reach the native append with a count of 0, which returns at once.
    [Benchmark(Baseline = true, Description = "mmf_append(w, p, 0) by P/Invoke")]
    public long Raw() => Native.mmf_append(m_Native, 1, 0);

    [Benchmark(Description = "MMFWriter.Append(p, 0): guard, call, test")]
    public void Facade() => m_Writer.Append(1, 0);

    // The append path as it was before the guard: test the address, call,
    // keep the object alive, test the result.
    private IntPtr m_Address;

    [Benchmark(Description = "the same path without the guard")]
    public void Unguarded()
    {
        IntPtr writer = m_Address;
        if (writer == IntPtr.Zero) throw new ObjectDisposedException("writer");
        long result = Native.mmf_append(writer, 1, 0);
        GC.KeepAlive(this);
        if (result != 0) throw new IOException("append failed");
    }
}

/// <summary>CPU time of the process per operation, by benchmark and block size.</summary>
internal static class Cpu
{
    internal static readonly ConcurrentDictionary<(string, int), (double Seconds, long Ops)> Totals = new();

    internal static Scope Measure(string method, int block) => new(method, block);

    internal readonly struct Scope : IDisposable
    {
        private readonly string m_Method;
        private readonly int m_Block;
        private readonly TimeSpan m_Start;

        internal Scope(string method, int block)
        {
            m_Method = method;
            m_Block = block;
            m_Start = Process.GetCurrentProcess().TotalProcessorTime;
        }

        public void Dispose()
        {
            double seconds = (Process.GetCurrentProcess().TotalProcessorTime - m_Start).TotalSeconds;
            Totals.AddOrUpdate((m_Method, m_Block), (seconds, 1), (_, t) => (t.Seconds + seconds, t.Ops + 1));
        }
    }
}

/// <summary>A column of the write benchmarks only.</summary>
internal abstract class WriteColumn : IColumn
{
    public abstract string Id { get; }
    public abstract string ColumnName { get; }
    public abstract string Legend { get; }
    public abstract int PriorityInCategory { get; }
    public bool AlwaysShow => true;
    public ColumnCategory Category => ColumnCategory.Custom;
    public bool IsNumeric => true;
    public UnitType UnitType => UnitType.Dimensionless;
    public bool IsAvailable(Summary summary) => true;
    public bool IsDefault(Summary summary, BenchmarkCase benchmarkCase) => false;
    public string GetValue(Summary summary, BenchmarkCase benchmarkCase) => GetValue(summary, benchmarkCase, SummaryStyle.Default);

    public string GetValue(Summary summary, BenchmarkCase benchmarkCase, SummaryStyle style) =>
        benchmarkCase.Descriptor.Type == typeof(WriteBenchmarks) ? Value(summary, benchmarkCase) : "-";

    protected abstract string Value(Summary summary, BenchmarkCase benchmarkCase);
}

/// <summary>GB/s (10^9 bytes per second) of the median operation.</summary>
internal sealed class RateColumn : WriteColumn
{
    public override string Id => "Rate";
    public override string ColumnName => "GB/s";
    public override string Legend => "bytes written per second, 10^9, at the median time";
    public override int PriorityInCategory => 0;

    protected override string Value(Summary summary, BenchmarkCase benchmarkCase)
    {
        var stats = summary[benchmarkCase]?.ResultStatistics;
        return stats == null ? "?" : (WriteBenchmarks.Total / stats.Median).ToString("0.00");  // bytes per ns = GB/s
    }
}

/// <summary>CPU time per operation (the process's, all threads), beside the wall time.</summary>
internal sealed class CpuColumn : WriteColumn
{
    public override string Id => "Cpu";
    public override string ColumnName => "CPU/op";
    public override string Legend => "CPU time of the process per operation (user + system, every thread)";
    public override int PriorityInCategory => 1;

    protected override string Value(Summary summary, BenchmarkCase benchmarkCase)
    {
        int block = (int)benchmarkCase.Parameters["Block"];
        return Cpu.Totals.TryGetValue((benchmarkCase.Descriptor.WorkloadMethod.Name, block), out var t) && t.Ops > 0
                   ? $"{t.Seconds / t.Ops * 1000:0.0} ms"
                   : "?";
    }
}

internal static unsafe class Native
{
    [DllImport("MemMappedFileIO", ExactSpelling = true)]
    public static extern IntPtr mmf_create(long maximumFileSize, long fileSizeIncreaseSteps);
    [DllImport("MemMappedFileIO", ExactSpelling = true)]
    public static extern int mmf_open_utf8(IntPtr writer, byte* path, byte* extension, int enumerate);
    [DllImport("MemMappedFileIO", ExactSpelling = true)]
    public static extern long mmf_append(IntPtr writer, nint data, long count);
    [DllImport("MemMappedFileIO", ExactSpelling = true)]
    public static extern long mmf_append(IntPtr writer, byte* data, long count);
    [DllImport("MemMappedFileIO", ExactSpelling = true)]
    public static extern void mmf_destroy(IntPtr writer);
}
