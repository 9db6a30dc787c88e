using System;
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
    /// <para>Made by <see cref="Open"/> for a finished recording, or by
    /// <see cref="Follow"/> for one being written: a read then waits for new
    /// bytes and the stream ends when the record says closed.
    /// <see cref="ReadAsync(Memory{byte}, CancellationToken)"/> waits on the
    /// thread pool and honours its token: a cancelled read raises
    /// <see cref="OperationCanceledException"/> and the next read goes on
    /// where it stopped.</para>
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
        /// <exception cref="RecordingException">No file of the recording exists (<see cref="RecordingError.NotFound"/>), or its record cannot be read.</exception>
        public static unsafe RecordingReader Open(string pathWithoutExtension, string extension,
                                                  bool enumerateExtension = false)
        {
            return Make(pathWithoutExtension, extension, false, (reader, p, e) =>
                NativeMethods.mmf_reader_open(reader, p, e, enumerateExtension ? 1 : 0));
        }

        /// <summary>
        /// Opens a recording that is being written: reads wait for new bytes
        /// (at most <paramref name="pollInterval"/> between looks, 2 ms by
        /// default, sooner when the record changes) until the record says
        /// closed. A recording not begun yet is waited for up to
        /// <paramref name="waitForStart"/> (none by default).
        /// </summary>
        public static unsafe RecordingReader Follow(string pathWithoutExtension, string extension,
                                                    bool enumerateExtension = false,
                                                    TimeSpan? pollInterval = null, TimeSpan? waitForStart = null)
        {
            long poll = (long)(pollInterval ?? TimeSpan.Zero).TotalMilliseconds;
            long start = (long)(waitForStart ?? TimeSpan.Zero).TotalMilliseconds;
            if (poll < 0) throw new ArgumentOutOfRangeException(nameof(pollInterval));
            if (start < 0) throw new ArgumentOutOfRangeException(nameof(waitForStart));
            return Make(pathWithoutExtension, extension, true, (reader, p, e) =>
                NativeMethods.mmf_reader_follow(reader, p, e, enumerateExtension ? 1 : 0, poll, start));
        }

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
                Exception failure = Failure(reader, result);
                stream.Dispose();
                throw failure;
            }
            return stream;
        }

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

        /// <summary>The bytes read so far; cannot be set.</summary>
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
        /// waits on the thread pool. Cancelling the token ends the wait: the
        /// read raises <see cref="OperationCanceledException"/> (unless bytes
        /// came first, which it returns) and the stream goes on from there.
        /// </summary>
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
            return new ValueTask<int>(Task.Run(() => ReadCancellable(buffer, cancellationToken), CancellationToken.None));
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
            base.Dispose(disposing);
        }

        private static unsafe Exception Failure(IntPtr reader, long result) =>
            RecordingException.From(result, reader, &NativeMethods.mmf_reader_last_errno,
                                    &NativeMethods.mmf_reader_last_error_message);

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static void ThrowDisposed() => throw new ObjectDisposedException(nameof(RecordingReader));
    }
}
