using System;
using System.Collections.Generic;
using System.Linq;
using Xunit;

namespace MemMappedFileIO.Tests
{
    /// <summary>Every failure the class reports: its exact message and type, and what stays usable.</summary>
    public sealed class FailureTests : WriterTest
    {
        private sealed record Case(bool NoStorage, Action<FailureTests, MMFWriter> Before,
                                   Action<FailureTests, MMFWriter, IntPtr> Call, string Message,
                                   long RunDatLength);

        private static readonly Action<FailureTests, MMFWriter> Nothing = (t, w) => { };
        private static readonly Action<FailureTests, MMFWriter> Opened =
            (t, w) => w.Open(t.Stem("run"), "dat", false);
        private static readonly Action<FailureTests, MMFWriter> Disposed = (t, w) => w.Dispose();
        private static readonly Action<FailureTests, MMFWriter> OpenedMissing =
            (t, w) => w.Open(t.Stem("no-such-dir/run"), "dat", false);

        private static readonly byte[] s_block = Pattern(100, 1);

        private static readonly Dictionary<string, Case> s_cases = new()
        {
            ["no storage: Open"] = new(true, Nothing, (t, w, d) => w.Open(t.Stem("run"), "dat", false), NoWriter, -1),
            ["no storage: Close"] = new(true, Nothing, (t, w, d) => w.Close(), NoWriter, -1),
            ["no storage: Append"] = new(true, Nothing, (t, w, d) => w.Append(d, 100), NoWriter, -1),
            ["no storage: TestAppend"] = new(true, Nothing, (t, w, d) => w.TestAppend(d, 100, 1), NoWriter, -1),
            ["disposed: Open"] = new(false, Disposed, (t, w, d) => w.Open(t.Stem("run"), "dat", false), NoWriter, -1),
            ["disposed: Open with null names"] = new(false, Disposed, (t, w, d) => w.Open(null!, null!, false), NoWriter, -1),
            ["disposed: Close"] = new(false, Disposed, (t, w, d) => w.Close(), NoWriter, -1),
            ["disposed: Append"] = new(false, Disposed, (t, w, d) => w.Append(d, 100), NoWriter, -1),
            ["disposed: Append of 0 bytes"] = new(false, Disposed, (t, w, d) => w.Append(d, 0), NoWriter, -1),
            ["disposed: Append span"] = new(false, Disposed, (t, w, d) => w.Append(s_block.AsSpan()), NoWriter, -1),
            ["disposed: Append empty span"] = new(false, Disposed, (t, w, d) => w.Append(ReadOnlySpan<byte>.Empty), NoWriter, -1),
            ["disposed: Append array"] = new(false, Disposed, (t, w, d) => w.Append(s_block, 0, 100), NoWriter, -1),
            ["disposed: Append null array"] = new(false, Disposed, (t, w, d) => w.Append(null!, 0, 1), NoWriter, -1),
            ["disposed: TestAppend"] = new(false, Disposed, (t, w, d) => w.TestAppend(d, 100, 2), NoWriter, -1),
            ["never opened: Append"] = new(false, Nothing, (t, w, d) => w.Append(d, 100), BlockError, -1),
            ["never opened: Append span"] = new(false, Nothing, (t, w, d) => w.Append(s_block.AsSpan(1)), BlockError, -1),
            ["never opened: Append array"] = new(false, Nothing, (t, w, d) => w.Append(s_block, 10, 20), BlockError, -1),
            ["never opened: TestAppend"] = new(false, Nothing, (t, w, d) => w.TestAppend(d, 100, 3), BlockError, -1),
            ["closed: Append"] = new(false, (t, w) => { w.Open(t.Stem("run"), "dat", false); w.Close(); },
                                     (t, w, d) => w.Append(d, 100), BlockError, 0),
            ["never opened: negative count"] = new(false, Nothing, (t, w, d) => w.Append(d, -5), AllocationError, -1),
            ["open: negative count"] = new(false, Opened, (t, w, d) => w.Append(d, -5), AllocationError, 0),
            ["open: TestAppend negative count"] = new(false, Opened, (t, w, d) => w.TestAppend(d, -5, 2), AllocationError, 0),
            ["open: null data"] = new(false, Opened, (t, w, d) => w.Append(IntPtr.Zero, 10), AllocationError, 0),
            ["open: TestAppend null data"] = new(false, Opened, (t, w, d) => w.TestAppend(IntPtr.Zero, 10, 2), AllocationError, 0),
            ["segment not created: Append"] = new(false, OpenedMissing, (t, w, d) => w.Append(d, 100), AllocationError, -1),
            ["segment not created: Append span"] = new(false, OpenedMissing, (t, w, d) => w.Append(s_block.AsSpan()), AllocationError, -1),
            ["segment not created: TestAppend"] = new(false, OpenedMissing, (t, w, d) => w.TestAppend(d, 100, 2), AllocationError, -1),
            ["unpaired surrogate in the name: Append"] = new(false, (t, w) => w.Open(t.Stem("run\uD800"), "dat", false),
                                                             (t, w, d) => w.Append(d, 100), AllocationError, -1),
        };

        // The rows whose failure has a platform cause: the inner exception's
        // errno (its HResult) and what its message, the writer's line, holds.
        // Every other row has no inner exception.
        private static readonly Dictionary<string, (int Errno, string[] Line)> s_causes = new()
        {
            ["segment not created: Append"] = (2, new[] { "no-such-dir/run.dat: No such file or directory", "(CreateFileW: open)" }),
            ["segment not created: Append span"] = (2, new[] { "no-such-dir/run.dat: No such file or directory", "(CreateFileW: open)" }),
            ["segment not created: TestAppend"] = (2, new[] { "no-such-dir/run.dat: No such file or directory", "(CreateFileW: open)" }),
            ["unpaired surrogate in the name: Append"] = (84, new[] { "Invalid or incomplete multibyte or wide character" }),
        };

        public static IEnumerable<object[]> Cases => s_cases.Keys.Select(k => new object[] { k });

        [Theory]
        [MemberData(nameof(Cases))]
        public void RaisesItsExactMessage(string name)
        {
            Case c = s_cases[name];
            if (c.NoStorage) Seam.Create = (limit, step) => IntPtr.Zero;
            var w = new MMFWriter(Limit, Step);
            Seam.Reset();
            c.Before(this, w);
            Exception raised = Assert.ThrowsAny<Exception>(() => Unmanaged.With(s_block, d => c.Call(this, w, d)));
            Assert.Equal(typeof(Exception), raised.GetType());
            Assert.Equal(c.Message, raised.Message);
            if (s_causes.TryGetValue(name, out var cause))
            {
                var io = Assert.IsType<System.IO.IOException>(raised.InnerException);
                Assert.Equal(cause.Errno, io.HResult);
                foreach (string part in cause.Line) Assert.Contains(part, io.Message);
                Assert.Null(io.InnerException);
            }
            else
            {
                Assert.Null(raised.InnerException);
            }
            if (c.Message != NoWriter)
            {
                // The failure left the writer in place: it closes, opens and writes again.
                w.Close();
                w.Open(Stem("again"), "dat", false);
                w.Append(s_block, 0, 10);
                w.Close();
                Assert.Equal(10, Length("again.dat"));
            }
            w.Dispose();
            Assert.Equal(c.RunDatLength, Length("run.dat"));
            Assert.Equal(c.RunDatLength < 0 ? 0 : 1, System.IO.Directory.GetFiles(Dir, "run*").Length);
        }

        [Fact]
        public void DisposeTwiceDoesNothingAndTheStaticStillAnswers()
        {
            var log = new DisposeLog();
            var w = new ProbeWriter(log);
            w.Open(Stem("run"), "dat", false);
            Unmanaged.With(s_block, d => w.Append(d, 100));
            w.Dispose();
            Assert.Equal(100, Length("run.dat"));
            w.Dispose();
            ((IDisposable)w).Dispose();
            Assert.Equal(3, log.Disposing);
            Assert.Equal(s_block, Read("run.dat"));
            Assert.Equal(65536, MMFWriter.GetSystemAllocationGranularity());
        }

        [Fact]
        public void DisposingAnUnopenedObjectTouchesNoFile()
        {
            new MMFWriter(Limit, Step).Dispose();
            Assert.Empty(System.IO.Directory.GetFileSystemEntries(Dir));
        }

        [Fact]
        public void ArrayRangeOutsideTheArrayIsRefusedAndWritesNothing()
        {
            using var w = new MMFWriter(Limit, Step);
            w.Open(Stem("run"), "dat", false);
            var bytes = Pattern(10, 2);
            Assert.Equal("AIData", Assert.Throws<ArgumentNullException>(() => w.Append(null!, 0, 0)).ParamName);
            (int offset, int count, string param)[] bad =
            {
                (-1, 1, "AIOffset"), (11, 0, "AIOffset"), (int.MinValue, 0, "AIOffset"),
                (0, 11, "AINumberOfBytesToAppend"), (5, 6, "AINumberOfBytesToAppend"),
                (0, -1, "AINumberOfBytesToAppend"), (10, 1, "AINumberOfBytesToAppend"),
                (1, int.MaxValue, "AINumberOfBytesToAppend"),
            };
            foreach (var (offset, count, param) in bad)
            {
                var e = Assert.Throws<ArgumentOutOfRangeException>(() => w.Append(bytes, offset, count));
                Assert.Equal(param, e.ParamName);
            }
            w.Append(bytes, 10, 0);  // the empty range at the end is fine
            w.Close();
            Assert.Equal(0, Length("run.dat"));
        }
    }
}
