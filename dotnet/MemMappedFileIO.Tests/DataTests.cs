using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using Xunit;

namespace MemMappedFileIO.Tests
{
    /// <summary>Calls that return normally, and the bytes they leave on disk.</summary>
    public sealed class DataTests : WriterTest
    {
        private static readonly byte[] s_block = Pattern(100, 2);

        private static readonly Dictionary<string, (Action<MMFWriter, IntPtr> Call, byte[] Content)> s_cases = new()
        {
            ["Append of 0 bytes"] = ((w, d) => w.Append(d, 0), Array.Empty<byte>()),
            ["Append of 0 bytes from null"] = ((w, d) => w.Append(IntPtr.Zero, 0), Array.Empty<byte>()),
            ["Append of an empty span"] = ((w, d) => w.Append(ReadOnlySpan<byte>.Empty), Array.Empty<byte>()),
            ["Append of an empty array range"] = ((w, d) => w.Append(Array.Empty<byte>(), 0, 0), Array.Empty<byte>()),
            ["TestAppend with count 0"] = ((w, d) => w.TestAppend(d, 100, 0), Array.Empty<byte>()),
            ["TestAppend with count -3"] = ((w, d) => w.TestAppend(d, 100, -3), Array.Empty<byte>()),
            ["TestAppend of 0 bytes"] = ((w, d) => w.TestAppend(d, 0, 3), Array.Empty<byte>()),
            ["Append of 100 bytes"] = ((w, d) => w.Append(d, 100), s_block),
            ["TestAppend 3 times"] = ((w, d) => w.TestAppend(d, 100, 3), s_block.Concat(s_block).Concat(s_block).ToArray()),
            ["Close twice"] = ((w, d) => { w.Close(); w.Close(); }, Array.Empty<byte>()),
        };

        public static IEnumerable<object[]> Cases => s_cases.Keys.Select(k => new object[] { k });

        [Theory]
        [MemberData(nameof(Cases))]
        public void ReturnsNormally(string name)
        {
            var (call, content) = s_cases[name];
            using (var w = new MMFWriter(Limit, Step))
            {
                w.Open(Stem("run"), "dat", false);
                Unmanaged.With(s_block, d => call(w, d));
                w.Close();
            }
            Assert.Equal(content, Read("run.dat"));
        }

        [Fact]
        public void BeforeOpenNothingToWriteRaisesNothing()
        {
            using var idle = new MMFWriter(Limit, Step);
            Unmanaged.With(s_block, d =>
            {
                idle.TestAppend(d, 100, 0);
                idle.Append(d, 0);
            });
            idle.Append(ReadOnlySpan<byte>.Empty);
            idle.Close();
            Assert.Empty(System.IO.Directory.GetFileSystemEntries(Dir));
        }

        // One stream written three ways, in the same uneven pieces, with
        // rollovers: the address, the span and the array range overloads leave
        // the same bytes in the same segments.
        [Fact]
        public void SpanAndArrayOverloadsWriteTheSameBytesAsTheAddress()
        {
            byte[] data = Pattern(300_000, 3);
            int[] pieces = { 1, 99, 65_436, 4_096, 100_000, 0, 130_368 };
            Assert.Equal(data.Length, pieces.Sum());
            var ways = new (string Stem, Action<MMFWriter, int, int> Piece)[]
            {
                ("address", (w, at, n) => Unmanaged.With(data, d => w.Append(d + at, n))),
                ("span", (w, at, n) => w.Append(data.AsSpan(at, n))),
                ("array", (w, at, n) => w.Append(data, at, n)),
            };
            foreach (var (stem, piece) in ways)
            {
                using var w = new MMFWriter(65536, 65536);
                w.Open(Stem(stem), "dat", true);
                int at = 0;
                foreach (int n in pieces)
                {
                    piece(w, at, n);
                    at += n;
                }
                w.Close();
            }
            string[] Segments(string stem) =>
                System.IO.Directory.GetFiles(Dir, stem + ".dat*").Select(System.IO.Path.GetFileName)
                    .OrderBy(n => int.Parse(n!.AsSpan(stem.Length + 4))).ToArray()!;
            string[] names = Segments("address").Select(n => n.Substring("address.".Length)).ToArray();
            Assert.True(names.Length >= 3, "the stream rolls over");
            foreach (var (stem, _) in ways)
            {
                Assert.Equal(names.Select(n => $"{stem}.{n}"), Segments(stem));
                Assert.Equal(data, names.SelectMany(n => Read($"{stem}.{n}")).ToArray());
            }
        }

        [Fact]
        public void SpanOverUnmanagedMemoryIsWrittenInPlace()
        {
            IntPtr block = Marshal.AllocHGlobal(1000);
            try
            {
                byte[] expected = Pattern(1000, 4);
                Marshal.Copy(expected, 0, block, 1000);
                using var w = new MMFWriter(Limit, Step);
                w.Open(Stem("run"), "bin", false);
                unsafe
                {
                    w.Append(new ReadOnlySpan<byte>((void*)block, 1000));
                }
                w.Close();
                Assert.Equal(expected, Read("run.bin"));
            }
            finally
            {
                Marshal.FreeHGlobal(block);
            }
        }

        [Fact]
        public void NamesCountOnAndStartAgainAfterClose()
        {
            using var w = new MMFWriter(65536, 65536);
            byte[] data = Pattern(65536 + 10, 5);
            w.Open(Stem("run"), "dat", false);
            w.Append(data);  // fills run.dat, 10 bytes into run1.dat
            w.Close();
            w.Open(Stem("run"), "dat", false);  // empties run.dat again
            w.Append(data, 0, 7);
            w.Close();
            Assert.Equal(data.AsSpan(0, 7).ToArray(), Read("run.dat"));
            Assert.Equal(data.AsSpan(65536).ToArray(), Read("run1.dat"));
            Assert.Equal("Grüße-日本.dat", System.IO.Path.GetFileName(OpenAndName(w, "Grüße-日本")));
        }

        private string OpenAndName(MMFWriter w, string stem)
        {
            w.Open(Stem(stem), "dat", false);
            w.Close();
            return System.IO.Directory.GetFiles(Dir, "Gr*").Single();
        }

        [Fact]
        public void GranularityNeedsNoObject()
        {
            Assert.Equal(65536, MMFWriter.GetSystemAllocationGranularity());
        }

        // Random blocks, most within a granule (the call without the GC
        // transition), some across granules and segments (the regular
        // call), through the span and the address overloads: the segments
        // hold exactly the stream.
        [Fact]
        public unsafe void RandomAppendsLandExactlyAcrossGranulesAndSegments()
        {
            var random = new Random(4000);
            byte[] stream = Pattern(3 << 20, 9);
            var w = new MMFWriter(5 * Step + 123, Step);
            w.Open(Stem("rnd"), "dat", false);
            int at = 0;
            for (int i = 0; i < 4000 && at < stream.Length; ++i)
            {
                int n = Math.Min(stream.Length - at, i % 97 == 0 ? random.Next(1, 3 * (int)Step) : random.Next(1, 600));
                if (i % 2 == 0)
                {
                    w.Append(stream.AsSpan(at, n));
                }
                else
                {
                    fixed (byte* p = &stream[at]) w.Append((IntPtr)p, n);
                }
                at += n;
            }
            w.Dispose();
            var written = new List<byte>();
            for (int c = 0; File.Exists(Path.Combine(Dir, c == 0 ? "rnd.dat" : $"rnd{c}.dat")); ++c)
            {
                written.AddRange(File.ReadAllBytes(Path.Combine(Dir, c == 0 ? "rnd.dat" : $"rnd{c}.dat")));
            }
            Assert.True(written.Count > 5 * Step, "the appends rolled over");
            Assert.Equal(stream.AsSpan(0, at).ToArray(), written.ToArray());
        }

        // A segment cut under the writer's view (another process truncates
        // it) never ends the process: the next appends, of the call without
        // the GC transition and of the regular one, succeed or raise the
        // writer's failure, and the writer still closes.
        [Fact]
        public void ACutSegmentFailsTheAppendInsteadOfEndingTheProcess()
        {
            using var w = new MMFWriter(Limit, Step);
            w.Open(Stem("cut"), "dat", false);
            w.Append(Pattern(100, 3));
            using (var cutter = System.Diagnostics.Process.Start("truncate", new[] { "-s", "0", Path.Combine(Dir, "cut.dat") }))
            {
                cutter.WaitForExit();
                Assert.Equal(0, cutter.ExitCode);
            }
            Assert.Equal(0, new FileInfo(Path.Combine(Dir, "cut.dat")).Length);
            foreach (int n in new[] { 16, 16, 3 * (int)Step })
            {
                try
                {
                    w.Append(Pattern(n, 4));
                }
                catch (Exception e) when (e.GetType() == typeof(Exception))
                {
                    Assert.Equal(AllocationError, e.Message);
                }
            }
            w.Close();
        }
    }
}
