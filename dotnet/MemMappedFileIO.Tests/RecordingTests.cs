using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;
using Xunit;

namespace MemMappedFileIO.Tests
{
    /// <summary>Waits for the lock a recorder holds on its record, by taking it (F_OFD_SETLKW) and letting it go.</summary>
    internal static class RecordLock
    {
        [StructLayout(LayoutKind.Sequential)]
        private struct Flock
        {
            public short Type;
            public short Whence;
            public long Start;
            public long Length;
            public int Pid;
        }

        [DllImport("libc", SetLastError = true)]
        private static extern int open([MarshalAs(UnmanagedType.LPUTF8Str)] string path, int flags);

        [DllImport("libc", SetLastError = true)]
        private static extern int fcntl(int fd, int command, ref Flock lk);

        [DllImport("libc")]
        private static extern int close(int fd);

        internal static void WaitForRelease(string record)
        {
            const int ReadWrite = 2, SetLockWait = 38 /* F_OFD_SETLKW */, WriteLock = 1;
            int fd = open(record, ReadWrite);
            Assert.True(fd >= 0, $"open {record}: errno {Marshal.GetLastPInvokeError()}");
            var lk = new Flock { Type = WriteLock };
            Assert.Equal(0, fcntl(fd, SetLockWait, ref lk));
            close(fd);  // lets go of the lock
        }
    }

    /// <summary>Recorder, RecordingReader and Recording.Recover over the native recording layer.</summary>
    public sealed class RecordingTests : WriterTest
    {
        private static RecorderOptions Small(Durability durability = Durability.None) =>
            new() { MaximumFileSize = 4 * Step, FileSizeIncreaseSteps = Step, Durability = durability };

        private static byte[] ReadAll(Stream s)
        {
            var copy = new MemoryStream();
            s.CopyTo(copy);
            return copy.ToArray();
        }

        [Theory]
        [InlineData(Durability.None, false, null)]
        [InlineData(Durability.Segment, true, null)]
        [InlineData(Durability.Periodic, false, true)]
        public void RecordsAcrossSegmentsAndReadsBackInOrder(Durability durability, bool enumerate, bool? prefetch)
        {
            byte[] data = Pattern(11 * (int)Step + 123, 3);
            RecorderOptions o = Small(durability);
            o.EnumerateExtension = enumerate;
            o.Prefetch = prefetch;
            using (var r = new Recorder(Stem("run"), "dat", o))
            {
                // A segment rolls over between appends: blocks of 10,000
                // bytes, through each overload in turn.
                for (int at = 0, i = 0; at < data.Length; at += 10000, ++i)
                {
                    int n = Math.Min(10000, data.Length - at);
                    if (i % 3 == 0) r.Append(data.AsSpan(at, n));
                    else if (i % 3 == 1) r.Append(new ReadOnlyMemory<byte>(data, at, n));
                    else r.Append(data, at, n);
                    if (i == 20) r.Sync();
                }
                Assert.True(r.SegmentCounter >= 2);
                Assert.Equal(data.Length, r.Total);
                r.Close();
            }
            Assert.True(File.Exists(Path.Combine(Dir, enumerate ? "run.dat0" : "run.dat")));
            using var reader = RecordingReader.Open(Stem("run"), "dat", enumerate);
            Assert.True(reader.CanRead && !reader.CanSeek && !reader.CanWrite);
            Assert.Throws<NotSupportedException>(() => reader.Length);
            Assert.Throws<NotSupportedException>(() => reader.Seek(0, SeekOrigin.Begin));
            Assert.Throws<NotSupportedException>(() => reader.Write(data, 0, 1));
            Assert.Equal(data, ReadAll(reader));
            Assert.Equal(data.Length, reader.Position);
            Assert.Equal(0, reader.Read(new byte[10]));
        }

        [Fact]
        public void RotateStartsTheNextSegmentAndFailuresNameTheirCause()
        {
            using (var r = new Recorder(Stem("run"), "dat", Small()))
            {
                r.Append("abc"u8);
                r.Rotate();
                Assert.Equal(1, r.SegmentCounter);
                r.Append("de"u8);
                // A second recorder on the same names is refused while this one lives.
                var busy = Assert.Throws<RecordingException>(() => new Recorder(Stem("run"), "dat", Small()));
                Assert.Equal(RecordingError.Busy, busy.Error);
                Assert.Equal(RecordingError.Busy,
                             Assert.Throws<RecordingException>(() => Recording.Recover(Stem("run"), "dat")).Error);
            }
            Assert.Equal("abc"u8.ToArray(), Read("run.dat"));
            Assert.Equal("de"u8.ToArray(), Read("run1.dat"));

            var missing = Assert.Throws<RecordingException>(() => new Recorder(Stem("no-dir/run"), "dat"));
            Assert.Equal(RecordingError.IoError, missing.Error);
            Assert.Equal(2, missing.HResult);  // ENOENT
            Assert.Contains("no-dir/run", missing.Message);
            // A missing recording is the file-system's FileNotFoundException,
            // naming the stem, with the reader's failure inside.
            var none = Assert.Throws<FileNotFoundException>(() => RecordingReader.Open(Stem("none"), "dat"));
            Assert.Equal(Stem("none"), none.FileName);
            Assert.Equal(RecordingError.NotFound, Assert.IsType<RecordingException>(none.InnerException).Error);
            Assert.Throws<FileNotFoundException>(() => RecordingReader.Open(Stem("none"), "dat", new RecordingReadOptions { Offset = 1 }));
            Assert.Throws<ArgumentNullException>(() => new Recorder(null!, "dat"));
            Assert.Throws<ArgumentException>(() => new Recorder(Stem("bad\uD800"), "dat"));
            Assert.Throws<ArgumentException>(() => new Recorder(Stem("run2"), "dat",
                                                               new RecorderOptions { Durability = (Durability)9 }));

            var closed = new Recorder(Stem("closed"), "dat", Small());
            closed.Close();
            Assert.Equal(RecordingError.NotOpen, Assert.Throws<RecordingException>(() => closed.Append("x"u8)).Error);
            closed.Dispose();
            Assert.Throws<ObjectDisposedException>(() => closed.Append("x"u8));
            Assert.Throws<ObjectDisposedException>(() => closed.Total);
        }

        // Every entry of the test directory with what it holds: a link as
        // its target and the target's bytes.
        private SortedDictionary<string, string> Snapshot()
        {
            var entries = new SortedDictionary<string, string>(StringComparer.Ordinal);
            foreach (string path in Directory.GetFileSystemEntries(Dir))
            {
                var info = new FileInfo(path);
                string held = Convert.ToBase64String(File.ReadAllBytes(path));
                entries[info.Name] = info.LinkTarget is string target ? $"-> {target}: {held}" : held;
            }
            return entries;
        }

        private static RecorderOptions Small(RecorderMode mode)
        {
            RecorderOptions o = Small();
            o.Mode = mode;
            return o;
        }

        // The default mode never starts over an existing recording (its
        // record, or segment 0 alone): an IOException that names the other
        // two modes, and every byte stays.
        [Theory]
        [InlineData(false)]
        [InlineData(true)]
        public void NewModeRefusesAnExistingRecordingAndLeavesIt(bool segmentZeroAlone)
        {
            byte[] data = Pattern(5 * (int)Step, 5);
            if (segmentZeroAlone)
            {
                File.WriteAllBytes(Path.Combine(Dir, "run.dat"), data);
            }
            else
            {
                using var r = new Recorder(Stem("run"), "dat", Small());
                r.Append(data);
            }
            var before = Snapshot();
            foreach (RecorderOptions? options in new[] { null, Small(RecorderMode.New) })
            {
                var refused = Assert.Throws<RecordingException>(() => new Recorder(Stem("run"), "dat", options));
                Assert.IsAssignableFrom<IOException>(refused);
                Assert.Equal(RecordingError.Exists, refused.Error);
                Assert.Contains("continue it or replace it", refused.Message);
                Assert.Equal(before, Snapshot());
            }
        }

        // Continue appends after the recording (with its own sizes only);
        // Replace removes the recording's own files, never a file beside
        // them or what a link points to, and starts a new one.
        [Fact]
        public void ContinueAppendsAfterTheRecordingAndReplaceRemovesOnlyItsOwnFiles()
        {
            byte[] data = Pattern(9 * (int)Step, 6);
            using (var r = new Recorder(Stem("run"), "dat", Small())) r.Append(data);
            using (var r = new Recorder(Stem("run"), "dat", Small(RecorderMode.Continue))) r.Append("more"u8);
            using (var reader = RecordingReader.Open(Stem("run"), "dat"))
            {
                Assert.Equal(data.Concat("more"u8.ToArray()).ToArray(), ReadAll(reader));
            }
            RecorderOptions otherSize = Small(RecorderMode.Continue);
            otherSize.MaximumFileSize = 8 * Step;
            var mismatch = Assert.Throws<ArgumentException>(() => new Recorder(Stem("run"), "dat", otherSize));
            Assert.Contains("segment size limit", mismatch.Message);

            File.WriteAllBytes(Path.Combine(Dir, "run.txt"), "beside it"u8.ToArray());
            File.WriteAllBytes(Path.Combine(Dir, "victim"), "pointed at"u8.ToArray());
            File.CreateSymbolicLink(Path.Combine(Dir, "run9.dat"), Path.Combine(Dir, "victim"));
            var kept = Snapshot().Where(e => e.Key is "run.txt" or "victim" or "run9.dat").ToList();
            Assert.Equal(3, kept.Count);
            using (var r = new Recorder(Stem("run"), "dat", Small(RecorderMode.Replace)))
            {
                var held = Assert.Throws<RecordingException>(() => new Recorder(Stem("run"), "dat", Small(RecorderMode.Replace)));
                Assert.Equal(RecordingError.Busy, held.Error);
                r.Append("fresh"u8);
            }
            var after = Snapshot();
            Assert.Equal(new[] { "run.dat", "run.dat.mmfrec", "run.txt", "run9.dat", "victim" }, after.Keys);
            foreach (var (name, held) in kept) Assert.Equal(held, after[name]);
            Assert.Equal("fresh"u8.ToArray(), Read("run.dat"));
            using (var reader = RecordingReader.Open(Stem("run"), "dat"))
            {
                Assert.Equal("fresh"u8.ToArray(), ReadAll(reader));
            }
        }

        // A recorder killed with SIGKILL leaves its last segment a growth
        // step long; recovery cuts it to exactly the bytes it committed.
        [Fact]
        public void KilledRecorderIsRecoveredExactly()
        {
            using var child = Child.Start("record", Dir, "53");
            long committed = long.Parse(child.StandardOutput.ReadLine()!);
            child.Kill();
            child.WaitForExit();
            Assert.Equal(128 + 9, child.ExitCode);
            // The kernel may drop the dead recorder's lock on the record a
            // moment after its parent learns of the death: wait for that.
            RecordLock.WaitForRelease(Path.Combine(Dir, "killed.dat.mmfrec"));
            Assert.Equal(530000, committed);
            string last = Directory.GetFiles(Dir, "killed*.dat").OrderBy(p => p.Length).ThenBy(p => p, StringComparer.Ordinal).Last();
            long before = new FileInfo(last).Length;

            RecoveryResult r = Recording.Recover(Stem("killed"), "dat");
            Assert.True(r.HadRecord);
            Assert.False(r.WasClosed);
            Assert.Equal(committed, r.Total);
            Assert.Equal(before, r.LengthBefore);
            Assert.Equal(r.LengthBefore - r.Committed, r.BytesCut);
            Assert.True(r.BytesCut > 0);
            Assert.Equal(r.Committed, new FileInfo(last).Length);
            Assert.NotEmpty(r.Summary);

            using (var reader = RecordingReader.Open(Stem("killed"), "dat"))
            {
                byte[] back = ReadAll(reader);
                Assert.Equal(committed, back.Length);
                for (int i = 0; i < back.Length; ++i)
                {
                    if (back[i] != (byte)((long)i * 7 / 5)) Assert.Fail($"byte {i} differs");
                }
                // Recovery wrote the CRCs the killed recorder had not: every segment checks.
                VerificationResult verified = reader.Verify();
                Assert.True(verified.IsComplete, verified.Summary);
                Assert.Equal(Directory.GetFiles(Dir, "killed*.dat").Length, verified.Checked);
            }
            RecoveryResult again = Recording.Recover(Stem("killed"), "dat");
            Assert.True(again.WasClosed);
            Assert.Equal(0, again.BytesCut);
            Assert.False(Recording.Recover(Stem("nothing"), "dat").HadRecord);
        }

        // A closed recording checks in full; one flipped byte names its
        // segment and where that segment's bytes start in the stream, and
        // the stream's position stays as it was.
        [Theory]
        [InlineData(0, 0)]
        [InlineData(2, 4999)]
        [InlineData(4, -1)]  // the last byte of the last segment
        public void VerifyNamesTheSegmentAFlippedByteIsIn(int segment, int offset)
        {
            byte[] data = Pattern(4 * 40000 + 777, 9);
            using (var r = new Recorder(Stem("run"), "dat", Small()))
            {
                for (int at = 0; at < data.Length; at += 40000)
                {
                    r.Append(data.AsSpan(at, Math.Min(40000, data.Length - at)));
                    r.Rotate();
                }
            }
            string Name(int c) => c == 0 ? "run.dat" : $"run{c}.dat";
            using var reader = RecordingReader.Open(Stem("run"), "dat");
            var buffer = new byte[100];
            Assert.Equal(100, reader.Read(buffer));
            VerificationResult good = reader.Verify();
            Assert.True(good.IsIntact && good.IsComplete, good.Summary);
            Assert.Equal(6, good.Checked);  // and the empty one the last Rotate began
            Assert.Equal((null, 0), (good.BadSegment, good.Unchecked));

            byte[] bytes = Read(Name(segment));
            bytes[offset >= 0 ? offset : bytes.Length - 1] ^= 0x10;
            File.WriteAllBytes(Path.Combine(Dir, Name(segment)), bytes);
            VerificationResult bad = reader.Verify();
            Assert.False(bad.IsIntact || bad.IsComplete);
            Assert.Equal(segment, bad.BadSegment);
            Assert.Equal(Enumerable.Range(0, segment).Sum(c => Length(Name(c))), bad.BadStart);
            Assert.Equal(Length(Name(segment)), bad.BadLength);
            Assert.Equal(6, bad.Checked);
            Assert.Contains(Name(segment), bad.Summary);
            Assert.Equal(100, reader.Position);
            Assert.Equal(data.Length - 100, ReadAll(reader).Length);
        }

        // What has nothing to check against is unchecked, never good: a
        // recording of the version-1 recorder (tests/recording/data/version1).
        // A following reader and a disposed one refuse.
        [Fact]
        public void VerifyReportsWhatItCannotCheck()
        {
            string fixture = Path.Combine(MendedFaultTests.SourceDir(), "..", "tests", "recording", "data", "version1");
            foreach (string name in new[] { "run.dat", "run1.dat", "run2.dat", "run.dat.mmfrec" })
            {
                File.Copy(Path.Combine(fixture, name), Path.Combine(Dir, name));
            }
            var reader = RecordingReader.Open(Stem("run"), "dat");
            VerificationResult v1 = reader.Verify();
            Assert.Equal((0, 3, null), (v1.Checked, v1.Unchecked, v1.BadSegment));
            Assert.True(v1.IsIntact);
            Assert.False(v1.IsComplete);
            Assert.Contains("3 unchecked", v1.Summary);
            reader.Dispose();
            Assert.Throws<ObjectDisposedException>(() => reader.Verify());
            using var follower = RecordingReader.Follow(Stem("run"), "dat");
            Assert.Throws<InvalidOperationException>(() => follower.Verify());
        }

        // A follower sees every byte while the recording is written, and its
        // stream ends when the recorder closes.
        [Fact]
        public async Task FollowReadsWhileRecordingAndEndsAtTheClose()
        {
            byte[] data = Pattern(9 * (int)Step + 77, 4);
            var recorder = new Recorder(Stem("live"), "dat", Small());
            using var follower = RecordingReader.Follow(Stem("live"), "dat", pollInterval: TimeSpan.FromMilliseconds(1));
            Assert.True(follower.IsFollowing);
            var copy = new MemoryStream();
            Task reading = follower.CopyToAsync(copy);
            for (int at = 0; at < data.Length; at += 5000)
            {
                recorder.Append(data.AsSpan(at, Math.Min(5000, data.Length - at)));
            }
            recorder.Dispose();
            await reading;
            Assert.Equal(data, copy.ToArray());
        }

        // Cancelling a read that waits for bytes raises and leaves the stream
        // usable: the next read goes on where it stopped.
        [Fact]
        public async Task CancelledFollowReadRaisesAndTheStreamGoesOn()
        {
            using var recorder = new Recorder(Stem("live"), "dat", Small());
            recorder.Append("first"u8);
            using var follower = RecordingReader.Follow(Stem("live"), "dat");
            var buffer = new byte[100];
            Assert.Equal(5, await follower.ReadAsync(buffer));
            using var cancel = new CancellationTokenSource();
            ValueTask<int> waiting = follower.ReadAsync(buffer, cancel.Token);
            cancel.Cancel();
            await Assert.ThrowsAnyAsync<OperationCanceledException>(async () => await waiting);
            Assert.True(follower.CanRead);

            recorder.Append("second"u8);
            Assert.Equal(6, await follower.ReadAsync(buffer));
            Assert.Equal("second"u8.ToArray(), buffer.AsSpan(0, 6).ToArray());
            Assert.Equal(11, follower.Position);
            await Assert.ThrowsAnyAsync<OperationCanceledException>(
                async () => Assert.Equal(0, await follower.ReadAsync(buffer, new CancellationToken(true))));
        }

        // Dispose from another thread ends a read that waits for bytes.
        [Fact]
        public async Task DisposeEndsAWaitingFollowRead()
        {
            using var recorder = new Recorder(Stem("live"), "dat", Small());
            var follower = RecordingReader.Follow(Stem("live"), "dat");
#pragma warning disable CA2022  // the count is the point: 0 once the read is ended
            Task<int> waiting = follower.ReadAsync(new byte[10], 0, 10);
#pragma warning restore CA2022
            follower.Dispose();
            try
            {
                Assert.Equal(0, await waiting);  // ended by the stop
            }
            catch (ObjectDisposedException)
            {
                // or the read began after the release
            }
            Assert.False(follower.CanRead);
        }

        // Slices by offset and length: from any byte, across a segment's end,
        // past the recording's end (a short read); Position is the offset in
        // the recording. An offset past the end, and both kinds of slice at
        // once, are refused naming the options.
        [Fact]
        public void OpenReadsASliceByOffsetAndLength()
        {
            byte[] data = Pattern(9 * (int)Step + 77, 11);
            using (var r = new Recorder(Stem("run"), "dat", Small()))
            {
                for (int at = 0; at < data.Length; at += 5000) r.Append(data.AsSpan(at, Math.Min(5000, data.Length - at)));
            }
            long first;
            using (var all = RecordingReader.Open(Stem("run"), "dat"))
            {
                Assert.True(all.HasRecord);
                Assert.True(all.Segments.Count >= 3);
                Assert.Equal(data.Length, all.Segments.Sum(x => x.Length));
                first = all.Segments[0].Length;
            }
            foreach (var (offset, length) in new (long, long?)[] { (first - 3, 10), (data.Length - 4, null), (5, 1L << 40), (0, 7), (data.Length, null) })
            {
                using var slice = RecordingReader.Open(Stem("run"), "dat", new RecordingReadOptions { Offset = offset, Length = length });
                Assert.Equal(offset, slice.Position);
                long end = length is long l ? Math.Min(data.Length, offset + l) : data.Length;
                Assert.Equal(data.AsSpan((int)offset, (int)(end - offset)).ToArray(), ReadAll(slice));
                Assert.Equal(end, slice.Position);
            }
            Assert.Equal("options", Assert.Throws<ArgumentOutOfRangeException>(
                () => RecordingReader.Open(Stem("run"), "dat", new RecordingReadOptions { Offset = data.Length + 1 })).ParamName);
            Assert.Equal("options", Assert.Throws<ArgumentException>(
                () => RecordingReader.Open(Stem("run"), "dat", new RecordingReadOptions { Offset = 1, Since = DateTimeOffset.UtcNow })).ParamName);
            Assert.Equal("Offset", Assert.Throws<ArgumentOutOfRangeException>(() => new RecordingReadOptions { Offset = -1 }).ParamName);
            Assert.Equal("Length", Assert.Throws<ArgumentOutOfRangeException>(() => new RecordingReadOptions { Length = -1 }).ParamName);
        }

        // A slice by time holds every byte appended between its bounds, and
        // the segments carry the times of their first and last bytes, in
        // order. A recording whose record holds no times refuses a slice by
        // time and lists none.
        [Fact]
        public void OpenReadsASliceByTimeAndListsSegmentTimes()
        {
            byte[] data = Pattern(12 * (int)Step, 12);
            int third = data.Length / 3;
            DateTimeOffset before = DateTimeOffset.UtcNow.AddMilliseconds(-1);
            DateTimeOffset since, until;
            using (var r = new Recorder(Stem("run"), "dat", Small()))
            {
                for (int at = 0; at < third; at += 4096) r.Append(data.AsSpan(at, Math.Min(4096, third - at)));
                since = DateTimeOffset.UtcNow;
                for (int at = third; at < 2 * third; at += 4096) r.Append(data.AsSpan(at, Math.Min(4096, 2 * third - at)));
                until = DateTimeOffset.UtcNow.AddTicks(10);
                for (int at = 2 * third; at < data.Length; at += 4096) r.Append(data.AsSpan(at, Math.Min(4096, data.Length - at)));
            }
            using (var slice = RecordingReader.Open(Stem("run"), "dat", new RecordingReadOptions { Since = since, Until = until }))
            {
                long start = slice.Position;
                byte[] got = ReadAll(slice);
                Assert.Equal(data.AsSpan((int)start, got.Length).ToArray(), got);
                Assert.True(start <= third, $"starts at {start}");
                Assert.True(start + got.Length >= 2 * third, $"ends at {start + got.Length}");
            }
            using (var all = RecordingReader.Open(Stem("run"), "dat"))
            {
                DateTimeOffset previous = before;
                foreach (RecordingSegment segment in all.Segments)
                {
                    Assert.NotNull(segment.FirstTime);
                    Assert.NotNull(segment.LastTime);
                    Assert.True(previous <= segment.FirstTime && segment.FirstTime <= segment.LastTime, segment.ToString());
                    previous = segment.LastTime!.Value;
                }
            }
            Assert.Throws<ArgumentOutOfRangeException>(
                () => RecordingReader.Open(Stem("run"), "dat", new RecordingReadOptions { Since = until, Until = since }));

            string fixture = Path.Combine(MendedFaultTests.SourceDir(), "..", "tests", "recording", "data", "version1");
            foreach (string name in new[] { "run.dat", "run1.dat", "run2.dat", "run.dat.mmfrec" })
            {
                File.Copy(Path.Combine(fixture, name), Path.Combine(Dir, "v1" + name.Substring(3)));
            }
            using (var old = RecordingReader.Open(Stem("v1"), "dat"))
            {
                Assert.All(old.Segments, x => Assert.Null(x.FirstTime));
            }
            Assert.Throws<ArgumentOutOfRangeException>(
                () => RecordingReader.Open(Stem("v1"), "dat", new RecordingReadOptions { Since = before }));
        }

        // Following from the end passes over what was committed before the
        // open and reads what comes after, across a rollover.
        [Fact]
        public async Task FollowFromTheEndReadsOnlyWhatComesAfter()
        {
            byte[] data = Pattern(6 * (int)Step + 5, 13);
            int head = 4 * (int)Step + 100;
            var recorder = new Recorder(Stem("live"), "dat", Small());
            for (int at = 0; at < head; at += 5000) recorder.Append(data.AsSpan(at, Math.Min(5000, head - at)));
            using var follower = RecordingReader.Follow(Stem("live"), "dat", new RecordingFollowOptions { FromEnd = true });
            Assert.Equal(head, follower.Position);
            Assert.Throws<InvalidOperationException>(() => follower.Segments);
            var copy = new MemoryStream();
            Task reading = follower.CopyToAsync(copy);
            for (int at = head; at < data.Length; at += 5000) recorder.Append(data.AsSpan(at, Math.Min(5000, data.Length - at)));
            recorder.Dispose();
            await reading;
            Assert.Equal(data.AsSpan(head).ToArray(), copy.ToArray());
            Assert.Equal(data.Length, follower.Position);
        }

        // Options out of range are refused where they are set, naming the
        // option; a part of a millisecond is a whole one, never 0.
        [Fact]
        public void RecorderOptionsOutOfRangeNameTheOption()
        {
            var cases = new (string Name, Action Set)[]
            {
                ("MaximumFileSize", () => _ = new RecorderOptions { MaximumFileSize = -1 }),
                ("FileSizeIncreaseSteps", () => _ = new RecorderOptions { FileSizeIncreaseSteps = -1 }),
                ("FlushInterval", () => _ = new RecorderOptions { FlushInterval = TimeSpan.Zero }),
                ("FlushInterval", () => _ = new RecorderOptions { FlushInterval = TimeSpan.FromMilliseconds(-1) }),
                ("FlushBytes", () => _ = new RecorderOptions { FlushBytes = 0 }),
                ("PollInterval", () => RecordingReader.Follow(Stem("x"), "dat", new RecordingFollowOptions { PollInterval = TimeSpan.FromTicks(-1) })),
            };
            foreach (var (name, set) in cases)
            {
                Assert.Equal(name, Assert.Throws<ArgumentOutOfRangeException>(set).ParamName);
            }
            var options = Small(Durability.Periodic);
            options.FlushInterval = TimeSpan.FromMilliseconds(0.4);
            using var r = new Recorder(Stem("periodic"), "dat", options);
            r.Append("x"u8);
        }

        // Remove takes the record and every segment, never while a recorder
        // holds the recording.
        [Fact]
        public void RemoveTakesARecordingAwayButNotALiveOne()
        {
            using (var r = new Recorder(Stem("run"), "dat", Small()))
            {
                for (int i = 0; i < 60; ++i) r.Append(Pattern(5000, i));
                Assert.Equal(RecordingError.Busy,
                             Assert.Throws<RecordingException>(() => Recording.Remove(Stem("run"), "dat")).Error);
            }
            File.WriteAllText(Path.Combine(Dir, "run.txt"), "beside");
            Recording.Remove(Stem("run"), "dat");
            Assert.Equal(new[] { "run.txt" }, Directory.GetFiles(Dir).Select(Path.GetFileName).ToArray());
            Assert.Throws<FileNotFoundException>(() => RecordingReader.Open(Stem("run"), "dat"));
        }

        // await using closes a recorder, a writer's stream and a reader, as
        // using does.
        [Fact]
        public async Task AwaitUsingClosesRecordersAndWriters()
        {
            await using (var r = new Recorder(Stem("rec"), "dat", Small()))
            {
                r.Append("abc"u8);
            }
            Assert.True(Recording.Recover(Stem("rec"), "dat").WasClosed);
            // MMFWriter's surface is fixed: its stream is the way to await using.
            await using (var w = new MMFWriterStream(new MMFWriter(Limit, Step)))
            {
                w.Writer.Open(Stem("w"), "dat", false);
                w.Write("xyz"u8);
            }
            Assert.Equal("xyz"u8.ToArray(), Read("w.dat"));
            await using (var reader = RecordingReader.Open(Stem("rec"), "dat"))
            {
                Assert.Equal("abc"u8.ToArray(), ReadAll(reader));
            }
        }

        // Followers waiting for bytes hold no thread of the pool: with the
        // pool capped below their number, other work still runs.
        [Fact]
        public async Task WaitingFollowersHoldNoPoolThread()
        {
            ThreadPool.GetMaxThreads(out int workers, out int ports);
            ThreadPool.GetMinThreads(out int minWorkers, out int minPorts);
            int cap = Math.Max(Environment.ProcessorCount, minWorkers);
            using var recorder = new Recorder(Stem("live"), "dat", Small());
            var followers = new List<RecordingReader>();
            var reads = new List<Task<int>>();
            Assert.True(ThreadPool.SetMaxThreads(cap, ports));
            try
            {
                for (int i = 0; i < cap + 8; ++i)
                {
                    var f = RecordingReader.Follow(Stem("live"), "dat");
                    followers.Add(f);
                    reads.Add(f.ReadAsync(new byte[10]).AsTask());
                }
                // Each pool thread would be held by a follower's wait before
                // this work item ran; the bound is a failure's only.
                Task<int> other = Task.Run(() => 42);
                // Waited for here, on this thread: an await would need a thread
                // of the pool to go on.
                Assert.True(((IAsyncResult)other).AsyncWaitHandle.WaitOne(TimeSpan.FromSeconds(60)),
                            "the pool is held by waiting followers");
                Assert.Equal(42, await other);
                recorder.Append("0123456789"u8);
                foreach (int n in await Task.WhenAll(reads)) Assert.Equal(10, n);
            }
            finally
            {
                foreach (var f in followers) f.Dispose();
                ThreadPool.SetMaxThreads(workers, ports);
            }
        }

        // A live segment opens and reads in .NET's own ways, whose FileStream
        // takes flock locks, while a second writer is still refused as held
        // by another writer.
        [Fact]
        public void DotNetReadsALiveSegmentAndASecondWriterIsRefused()
        {
            using var recorder = new Recorder(Stem("live"), "dat", Small());
            recorder.Append("live bytes"u8);
            string segment = Path.Combine(Dir, "live.dat");
            Assert.Equal("live bytes"u8.ToArray(), File.ReadAllBytes(segment).AsSpan(0, 10).ToArray());
            using (FileStream read = File.OpenRead(segment))
            {
                Assert.Equal((byte)'l', (byte)read.ReadByte());
            }
            using (var shared = new FileStream(segment, FileMode.Open, FileAccess.Read, FileShare.ReadWrite))
            {
                Assert.Equal((byte)'l', (byte)shared.ReadByte());
            }
            using var second = new MMFWriter(Limit, Step);
            second.Open(Stem("live"), "dat", false);
            Exception refused = Assert.ThrowsAny<Exception>(() => second.Append("x"u8));
            var cause = Assert.IsType<IOException>(refused.InnerException);
            Assert.Contains("held by another writer", cause.Message);
            recorder.Append("!"u8);
        }
    }
}
