using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.CompilerServices;
using System.Threading;
using System.Threading.Tasks;

namespace MemMappedFileIO
{
    /// <summary>
    /// A recording read back in order as one read-only, non-seekable stream:
    /// the committed bytes of every segment in counter order (the files as
    /// they stand when there is no record). A gap (a segment missing or too
    /// short) is an error, never skipped.
    /// </summary>
    /// <remarks>
    /// <para>Made by <see cref="Open(string, string, RecordingReadOptions)"/> for a finished recording, or by
    /// <see cref="Follow(string, string, RecordingFollowOptions)"/> for one being written: a read then waits for new
    /// bytes and the stream ends when the record says closed.
    /// <see cref="ReadAsync(Memory{byte}, CancellationToken)"/> of a follower
    /// waits on the reader's own thread, never holding a thread of the pool,
    /// and honours its token: a cancelled read raises
    /// <see cref="OperationCanceledException"/> and the next read goes on
    /// where it stopped.</para>
    /// <para><see cref="RecordingReadOptions"/> read a slice (by offset and
    /// length, or by time); <see cref="RecordingFollowOptions.FromEnd"/>
    /// follows from the live end. <see cref="Position"/> is the offset in the
    /// recording of the next byte read.</para>
    /// <para>One read at a time: a read or <see cref="Verify"/> made while
    /// another thread's runs raises <see cref="InvalidOperationException"/>.
    /// <see cref="Stream.Dispose()"/> from another thread ends a read that is
    /// waiting and releases the reader after it.</para>
    /// </remarks>
    public sealed class RecordingReader : Stream
    {
        private readonly NativeHandle m_Handle = new(NativeHandle.DestroyReader, NativeHandle.StopReader);
        private readonly bool m_Follow;
        private long m_Position;
        private IReadOnlyList<RecordingSegment>? m_Segments;
        private bool m_HasRecord;
        private FollowThread? m_Waiter;  // a follower's, made at its first ReadAsync

        private RecordingReader(bool follow)
        {
            m_Follow = follow;
        }

        /// <summary>Releases the reader of a stream dropped without Dispose.</summary>
        ~RecordingReader()
        {
            Dispose(false);
        }

        /// <summary>Opens a recording to read it from its start to its committed end.</summary>
        /// <exception cref="FileNotFoundException">No file of the recording exists.</exception>
        /// <exception cref="RecordingException">Its record cannot be read or does not fit its files (a segment missing or short).</exception>
        /// <exception cref="ArgumentException">A name holds a null character or an unpaired surrogate.</exception>
        // The shape callers had before the overload with options came: kept
        // as it was (the analyzer's rule is for new overload sets).
#pragma warning disable RS0027
        public static RecordingReader Open(string pathWithoutExtension, string extension,
                                           bool enumerateExtension = false) =>
            Open(pathWithoutExtension, extension, new RecordingReadOptions { EnumerateExtension = enumerateExtension });
#pragma warning restore RS0027

        /// <summary>
        /// Opens a recording to read all of it, or the slice the options name:
        /// by <see cref="RecordingReadOptions.Offset"/> and
        /// <see cref="RecordingReadOptions.Length"/> (nothing before the
        /// segment holding the offset is read), or by
        /// <see cref="RecordingReadOptions.Since"/> and
        /// <see cref="RecordingReadOptions.Until"/> (every byte appended in
        /// between, widened to the time points the record holds around them).
        /// </summary>
        /// <exception cref="ArgumentNullException">A name or the options are null.</exception>
        /// <exception cref="ArgumentOutOfRangeException">An offset past the recording's end, Since after Until, or a slice by time of a recording whose record holds no times.</exception>
        /// <exception cref="ArgumentException">Both a slice by offset and one by time, or a name holding a null character or an unpaired surrogate.</exception>
        /// <exception cref="FileNotFoundException">No file of the recording exists.</exception>
        /// <exception cref="RecordingException">Its record cannot be read or does not fit its files (a segment missing or short).</exception>
        public static unsafe RecordingReader Open(string pathWithoutExtension, string extension,
                                                  RecordingReadOptions options)
        {
            ArgumentNullException.ThrowIfNull(options);
            int enumerate = options.EnumerateExtension ? 1 : 0;
            bool byTime = options.Since is not null || options.Until is not null;
            if (byTime && (options.Offset != 0 || options.Length is not null))
            {
                throw new ArgumentException("A slice is by offset and length or by time, not both.", nameof(options));
            }
            if (byTime)
            {
                long since = options.Since is DateTimeOffset s ? UnixNanoseconds(s) : NativeMethods.NoTime;
                long until = options.Until is DateTimeOffset u ? UnixNanoseconds(u) : NativeMethods.NoTime;
                return Make(pathWithoutExtension, extension, false, (reader, p, e) =>
                    NativeMethods.mmf_reader_open_times(reader, p, e, enumerate, since, until));
            }
            long offset = options.Offset;
            long length = options.Length ?? NativeMethods.ToEnd;
            return Make(pathWithoutExtension, extension, false, (reader, p, e) =>
                NativeMethods.mmf_reader_open_slice(reader, p, e, enumerate, offset, length));
        }

        /// <summary>
        /// Opens a recording that is being written: reads wait for new bytes
        /// (at most <paramref name="pollInterval"/> between looks, 2 ms by
        /// default, sooner when the record changes) until the record says
        /// closed. A recording not begun yet is waited for up to
        /// <paramref name="waitForStart"/> (none by default).
        /// </summary>
        /// <exception cref="ArgumentOutOfRangeException">A negative interval.</exception>
        /// <exception cref="FileNotFoundException">No file of the recording exists (after waiting for it).</exception>
        /// <exception cref="RecordingException">Its record cannot be read or does not fit its files.</exception>
        public static RecordingReader Follow(string pathWithoutExtension, string extension,
                                             bool enumerateExtension = false,
                                             TimeSpan? pollInterval = null, TimeSpan? waitForStart = null) =>
            Follow(pathWithoutExtension, extension, new RecordingFollowOptions
            {
                EnumerateExtension = enumerateExtension,
                PollInterval = pollInterval,
                WaitForStart = waitForStart,
            });

        /// <summary>
        /// Opens a recording that is being written, as the options say: from
        /// its start, or with <see cref="RecordingFollowOptions.FromEnd"/> from
        /// its live end (only the bytes committed afterwards are read, as
        /// <c>tail -F</c> reads; <see cref="Position"/> tells where that is).
        /// </summary>
        /// <exception cref="ArgumentNullException">A name or the options are null.</exception>
        /// <exception cref="ArgumentOutOfRangeException">A negative interval.</exception>
        /// <exception cref="FileNotFoundException">No file of the recording exists (after waiting for it).</exception>
        /// <exception cref="RecordingException">Its record cannot be read or does not fit its files.</exception>
        public static unsafe RecordingReader Follow(string pathWithoutExtension, string extension,
                                                    RecordingFollowOptions options)
        {
            ArgumentNullException.ThrowIfNull(options);
            long poll = Milliseconds(options.PollInterval, "PollInterval");
            long start = options.WaitForStart is TimeSpan w && w == Timeout.InfiniteTimeSpan
                             ? long.MaxValue : Milliseconds(options.WaitForStart, "WaitForStart");
            int enumerate = options.EnumerateExtension ? 1 : 0;
            int flags = options.FromEnd ? NativeMethods.FollowFromEnd : 0;
            return Make(pathWithoutExtension, extension, true, (reader, p, e) =>
                NativeMethods.mmf_reader_follow_flags(reader, p, e, enumerate, poll, start, flags));
        }

        // Whole milliseconds, a part of one taken as one; 0 for none.
        private static long Milliseconds(TimeSpan? span, string name)
        {
            TimeSpan value = span ?? TimeSpan.Zero;
            if (value < TimeSpan.Zero) throw new ArgumentOutOfRangeException(name, value, "An interval cannot be negative.");
            return (long)Math.Ceiling(value.TotalMilliseconds);
        }

        private static long UnixNanoseconds(DateTimeOffset time) =>
            (time.UtcTicks - DateTimeOffset.UnixEpoch.UtcTicks) * 100;

        private static DateTimeOffset? FromUnixNanoseconds(long ns) =>
            ns > 0 ? DateTimeOffset.UnixEpoch.AddTicks(ns / 100) : null;

        private unsafe delegate int OpenCall(IntPtr reader, byte* path, byte* extension);

        private static unsafe RecordingReader Make(string path, string extension, bool follow, OpenCall open)
        {
            byte[] p8 = Causes.Utf8Name(path, "pathWithoutExtension");
            byte[] e8 = Causes.Utf8Name(extension, nameof(extension));
            var stream = new RecordingReader(follow);
            IntPtr reader = NativeMethods.mmf_reader_create();
            if (reader == IntPtr.Zero) throw new OutOfMemoryException();
            stream.m_Handle.Attach(reader);
            int result;
            fixed (byte* p = p8)
            fixed (byte* e = e8) result = open(reader, p, e);
            if (result != NativeMethods.Ok)
            {
                Exception failure = OpenFailure(reader, result, path);
                stream.Dispose();
                throw failure;
            }
            stream.m_Position = NativeMethods.mmf_reader_position(reader);
            stream.m_HasRecord = NativeMethods.mmf_reader_has_record(reader) != 0;
            if (!follow) stream.m_Segments = ListSegments(reader);
            return stream;
        }

        private static unsafe Exception OpenFailure(IntPtr reader, int result, string path)
        {
            string line = Causes.Line(&NativeMethods.mmf_reader_last_error_message, reader);
            if (result == NativeMethods.NotFound)
            {
                return new FileNotFoundException(line.Length == 0 ? "No file of the recording exists." : line,
                                                  path, Failure(reader, result));
            }
            if (result == NativeMethods.InvalidArgument)
            {
                return new ArgumentOutOfRangeException("options", line.Length == 0 ? "The slice does not fit the recording." : line);
            }
            return Failure(reader, result);
        }

        private static unsafe IReadOnlyList<RecordingSegment> ListSegments(IntPtr reader)
        {
            int count = NativeMethods.mmf_reader_segment_count(reader);
            var list = new RecordingSegment[Math.Max(0, count)];
            for (int i = 0; i < list.Length; ++i)
            {
                int counter = 0;
                long size = 0, length = 0, first = 0, last = 0;
                if (NativeMethods.mmf_reader_segment(reader, i, &counter, &size, &length) != NativeMethods.Ok) break;
                _ = NativeMethods.mmf_reader_segment_times(reader, i, &first, &last);
                list[i] = new RecordingSegment(counter, size, length, FromUnixNanoseconds(first), FromUnixNanoseconds(last));
            }
            return Array.AsReadOnly(list);
        }

        /// <summary>
        /// The segments as listed when opened, in counter order, with the
        /// times of their first and last byte where the record holds them.
        /// </summary>
        /// <exception cref="InvalidOperationException">The reader follows a recording being written (its segments are not known in advance).</exception>
        /// <exception cref="ObjectDisposedException">The reader was disposed.</exception>
        public IReadOnlyList<RecordingSegment> Segments
        {
            get
            {
                if (!m_Handle.HasObject) ThrowDisposed();
                return m_Segments ?? throw new InvalidOperationException("A follower lists no segments in advance: open the recording with Open.");
            }
        }

        /// <summary>Whether the recording has a commit record (a bare writer's files have none).</summary>
        public bool HasRecord => m_HasRecord;

        /// <summary>Whether reads wait for new bytes.</summary>
        public bool IsFollowing => m_Follow;

        /// <inheritdoc/>
        public override bool CanRead => m_Handle.HasObject;
        /// <inheritdoc/>
        public override bool CanSeek => false;
        /// <inheritdoc/>
        public override bool CanWrite => false;
        /// <summary>Not supported: a recording being followed has no length yet.</summary>
        public override long Length => throw new NotSupportedException("A recording stream has no length.");

        /// <summary>The offset in the recording of the next byte read: the slice's start (0 without one) plus the bytes read so far; cannot be set.</summary>
        public override long Position
        {
            get => m_Position;
            set => throw new NotSupportedException("A recording stream cannot seek.");
        }

        /// <inheritdoc/>
        public override int Read(byte[] buffer, int offset, int count)
        {
            ValidateBufferArguments(buffer, offset, count);
            return Read(new Span<byte>(buffer, offset, count));
        }

        /// <summary>Reads up to the span's length: the count read, 0 at the end of the recording.</summary>
        /// <exception cref="RecordingException">A segment is missing or short, the record is damaged, or a read failed.</exception>
        public override int Read(Span<byte> buffer)
        {
            IntPtr reader = m_Handle.Enter();
            if (reader == IntPtr.Zero) ThrowDisposed();
            int n;
            try
            {
                n = ReadEntered(reader, buffer);
            }
            finally
            {
                m_Handle.Exit();
                GC.KeepAlive(this);
            }
            m_Position += n;
            return n;
        }

        /// <inheritdoc/>
        public override int ReadByte()
        {
            Span<byte> one = stackalloc byte[1];
            return Read(one) == 1 ? one[0] : -1;
        }

        /// <inheritdoc/>
        public override Task<int> ReadAsync(byte[] buffer, int offset, int count, CancellationToken cancellationToken)
        {
            ValidateBufferArguments(buffer, offset, count);
            return ReadAsync(new Memory<byte>(buffer, offset, count), cancellationToken).AsTask();
        }

        /// <summary>
        /// Reads as <see cref="Read(Span{byte})"/> does; a following reader
        /// waits on a thread of its own, so that no thread of the pool is
        /// held by the wait. Cancelling the token ends the wait: the read
        /// raises <see cref="OperationCanceledException"/> (unless bytes came
        /// first, which it returns) and the stream goes on from there.
        /// </summary>
        /// <exception cref="RecordingException">A segment is missing or short, the record is damaged, or a read failed.</exception>
        /// <exception cref="InvalidOperationException">Another read of the reader is running.</exception>
        /// <exception cref="ObjectDisposedException">The reader was disposed.</exception>
        // The default of Stream's own declaration, kept for callers that hold
        // this type (the analyzer's rule is for new overload sets).
#pragma warning disable RS0027
        public override ValueTask<int> ReadAsync(Memory<byte> buffer, CancellationToken cancellationToken = default)
#pragma warning restore RS0027
        {
            if (cancellationToken.IsCancellationRequested) return ValueTask.FromCanceled<int>(cancellationToken);
            if (!m_Follow)
            {
                // The bytes are committed: a read from the page cache, no wait.
                try
                {
                    return new ValueTask<int>(Read(buffer.Span));
                }
                catch (Exception e)
                {
                    return ValueTask.FromException<int>(e);
                }
            }
            if (!m_Handle.HasObject) return ValueTask.FromException<int>(new ObjectDisposedException(nameof(RecordingReader)));
            FollowThread waiter = LazyInitializer.EnsureInitialized(ref m_Waiter, () => new FollowThread());
            Task<int>? read = waiter.Run(() => ReadCancellable(buffer, cancellationToken), cancellationToken);
            return read is null ? ValueTask.FromException<int>(NativeHandle.InUse()) : new ValueTask<int>(read);
        }

        /// <summary>
        /// The thread a follower's asynchronous reads wait on: one read at a
        /// time, handed over and completed through a task. It ends with the
        /// reader.
        /// </summary>
        private sealed class FollowThread
        {
            private readonly object m_Gate = new();
            private Func<int>? m_Work;                  // under m_Gate
            private TaskCompletionSource<int>? m_Done;  // under m_Gate
            private bool m_Busy;                        // under m_Gate
            private bool m_Ending;                      // under m_Gate

            internal FollowThread()
            {
                var thread = new Thread(Loop) { IsBackground = true, Name = "MemMappedFileIO follower" };
                thread.UnsafeStart();
            }

            // The task of the read, or null when one is running already.
            internal Task<int>? Run(Func<int> read, CancellationToken token)
            {
                var done = new TaskCompletionSource<int>(TaskCreationOptions.RunContinuationsAsynchronously);
                lock (m_Gate)
                {
                    if (m_Busy) return null;
                    if (m_Ending) return Task.FromException<int>(new ObjectDisposedException(nameof(RecordingReader)));
                    m_Busy = true;
                    m_Work = read;
                    m_Done = done;
                    Monitor.Pulse(m_Gate);
                }
                return done.Task;
            }

            internal void End()
            {
                lock (m_Gate)
                {
                    m_Ending = true;
                    Monitor.Pulse(m_Gate);
                }
            }

            private void Loop()
            {
                while (true)
                {
                    Func<int> work;
                    TaskCompletionSource<int> done;
                    lock (m_Gate)
                    {
                        while (m_Work is null && !m_Ending) Monitor.Wait(m_Gate);
                        if (m_Work is null) return;
                        work = m_Work;
                        done = m_Done!;
                        m_Work = null;
                        m_Done = null;
                    }
                    int n = 0;
                    Exception? failure = null;
                    try
                    {
                        n = work();
                    }
                    catch (Exception e)
                    {
                        failure = e;
                    }
                    lock (m_Gate) m_Busy = false;
                    if (failure is OperationCanceledException cancelled) done.SetCanceled(cancelled.CancellationToken);
                    else if (failure is not null) done.SetException(failure);
                    else done.SetResult(n);
                }
            }
        }

        private int ReadCancellable(Memory<byte> buffer, CancellationToken cancellationToken)
        {
            IntPtr reader = m_Handle.Enter();
            if (reader == IntPtr.Zero) ThrowDisposed();
            int n;
            try
            {
                using (cancellationToken.Register(static state => NativeMethods.mmf_reader_stop((IntPtr)state!), reader))
                {
                    n = ReadEntered(reader, buffer.Span);
                }
                // The registration is gone: a stop it made is undone for the
                // reads that follow.
                if (cancellationToken.IsCancellationRequested) NativeMethods.mmf_reader_resume(reader);
            }
            finally
            {
                m_Handle.Exit();
                GC.KeepAlive(this);
            }
            if (n == 0 && cancellationToken.IsCancellationRequested)
            {
                throw new OperationCanceledException(cancellationToken);
            }
            m_Position += n;
            return n;
        }

        private static unsafe int ReadEntered(IntPtr reader, Span<byte> buffer)
        {
            long n;
            fixed (byte* p = buffer) n = NativeMethods.mmf_reader_read(reader, p, buffer.Length);
            if (n < 0) throw Failure(reader, n);
            return (int)n;
        }

        /// <summary>
        /// Reads every segment of the recording and compares its CRC-32C with
        /// the one its record holds. A damaged segment is a finding in the
        /// result (<see cref="VerificationResult.BadSegment"/>, where its
        /// bytes start in the stream), not an exception; segments with no CRC
        /// to check against are counted as <see cref="VerificationResult.Unchecked"/>,
        /// never as good. The stream's position stays where it was.
        /// </summary>
        /// <exception cref="InvalidOperationException">The reader follows a recording being written.</exception>
        /// <exception cref="RecordingException">A segment cannot be read.</exception>
        public unsafe VerificationResult Verify()
        {
            if (m_Follow) throw new InvalidOperationException("Verify checks a finished recording: open it with Open, not Follow.");
            IntPtr reader = m_Handle.Enter();
            if (reader == IntPtr.Zero) ThrowDisposed();
            try
            {
                int checkedCount = 0, uncheckedCount = 0, badCounter = -1;
                long badStart = 0;
                int result = NativeMethods.mmf_reader_verify(reader, &checkedCount, &uncheckedCount, &badCounter, &badStart);
                if (result != NativeMethods.Ok && result != NativeMethods.BadChecksum) throw Failure(reader, result);
                if (result == NativeMethods.Ok)
                {
                    string summary = $"{checkedCount} segment{(checkedCount == 1 ? "" : "s")} checked" +
                                     (uncheckedCount > 0 ? $", {uncheckedCount} unchecked" : "");
                    return new VerificationResult(checkedCount, uncheckedCount, null, 0, 0, summary);
                }
                long length = 0;
                int count = NativeMethods.mmf_reader_segment_count(reader);
                for (int i = 0; i < count; ++i)
                {
                    int counter;
                    long l;
                    if (NativeMethods.mmf_reader_segment(reader, i, &counter, null, &l) == NativeMethods.Ok && counter == badCounter)
                    {
                        length = l;
                    }
                }
                return new VerificationResult(checkedCount, uncheckedCount, badCounter, badStart, length,
                                              Causes.Line(&NativeMethods.mmf_reader_last_error_message, reader));
            }
            finally
            {
                m_Handle.Exit();
                GC.KeepAlive(this);
            }
        }

        /// <summary>Not supported.</summary>
        public override void Flush() { }
        /// <summary>Not supported.</summary>
        public override long Seek(long offset, SeekOrigin origin) => throw new NotSupportedException("A recording stream cannot seek.");
        /// <summary>Not supported.</summary>
        public override void SetLength(long value) => throw new NotSupportedException("A recording stream is read-only.");
        /// <summary>Not supported.</summary>
        public override void Write(byte[] buffer, int offset, int count) => throw new NotSupportedException("A recording stream is read-only.");

        /// <inheritdoc/>
        protected override void Dispose(bool disposing)
        {
            m_Handle.Release();
            Volatile.Read(ref m_Waiter)?.End();
            base.Dispose(disposing);
        }

        private static unsafe Exception Failure(IntPtr reader, long result) =>
            RecordingException.From(result, reader, &NativeMethods.mmf_reader_last_errno,
                                    &NativeMethods.mmf_reader_last_error_message);

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static void ThrowDisposed() => throw new ObjectDisposedException(nameof(RecordingReader));
    }
}

namespace MemMappedFileIO
{
    /// <summary>What <see cref="RecordingReader.Open(string, string, RecordingReadOptions)"/> reads: all of a recording, or a slice.</summary>
    public sealed class RecordingReadOptions
    {
        private long m_Offset;
        private long? m_Length;

        /// <summary>Names run.dat0, run.dat1, … instead of run.dat, run1.dat, ….</summary>
        public bool EnumerateExtension { get; set; }

        /// <summary>The first byte of the slice, an offset in the recording (0).</summary>
        /// <exception cref="ArgumentOutOfRangeException">A negative offset.</exception>
        public long Offset
        {
            get => m_Offset;
            set => m_Offset = value >= 0 ? value : throw new ArgumentOutOfRangeException(nameof(Offset), value, "An offset cannot be negative.");
        }

        /// <summary>At most this many bytes from <see cref="Offset"/> on; null: up to the end. A length past the end reads up to it.</summary>
        /// <exception cref="ArgumentOutOfRangeException">A negative length.</exception>
        public long? Length
        {
            get => m_Length;
            set => m_Length = value is null or >= 0 ? value : throw new ArgumentOutOfRangeException(nameof(Length), value, "A length cannot be negative.");
        }

        /// <summary>Or a slice by time: the bytes appended from this time on (null: from the start).</summary>
        public DateTimeOffset? Since { get; set; }

        /// <summary>And up to this time (null: to the end).</summary>
        public DateTimeOffset? Until { get; set; }
    }

    /// <summary>How <see cref="RecordingReader.Follow(string, string, RecordingFollowOptions)"/> follows a recording being written.</summary>
    public sealed class RecordingFollowOptions
    {
        /// <summary>Names run.dat0, run.dat1, … instead of run.dat, run1.dat, ….</summary>
        public bool EnumerateExtension { get; set; }

        /// <summary>Longest wait between two looks at the record (null: 2 ms).</summary>
        public TimeSpan? PollInterval { get; set; }

        /// <summary>How long to wait for a recording not begun yet (null: not at all; <see cref="Timeout.InfiniteTimeSpan"/>: for ever).</summary>
        public TimeSpan? WaitForStart { get; set; }

        /// <summary>Start at the live end: only the bytes committed after the open are read (a recording not begun yet is read from its start).</summary>
        public bool FromEnd { get; set; }
    }

    /// <summary>A segment of a recording as listed by <see cref="RecordingReader.Segments"/>.</summary>
    /// <param name="Counter">Its counter (0 for run.dat, 1 for run1.dat, …).</param>
    /// <param name="Size">Its length on disk when listed (-1 for one retention removed).</param>
    /// <param name="Length">The bytes of the recording in it.</param>
    /// <param name="FirstTime">When its first byte was appended; null where the record holds no times.</param>
    /// <param name="LastTime">When its last byte was appended; null where unknown (the live segment, one recovery finished, a record without times).</param>
    public sealed record RecordingSegment(int Counter, long Size, long Length, DateTimeOffset? FirstTime,
                                          DateTimeOffset? LastTime);
}
