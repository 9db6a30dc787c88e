using System;
using System.IO;
using System.Runtime.CompilerServices;
using System.Threading.Tasks;

namespace MemMappedFileIO
{
    /// <summary>How far a recorder flushes to stable storage by itself.</summary>
    public enum Durability
    {
        /// <summary>Nothing is flushed: the bytes survive a crash of the process, not a power loss.</summary>
        None = 0,
        /// <summary>Each segment is flushed with its directory entry when it is closed, then the record.</summary>
        Segment = 1,
        /// <summary>The data written (the segments closed since, each with its directory entry, then the one being written) is flushed every <see cref="RecorderOptions.FlushInterval"/> or <see cref="RecorderOptions.FlushBytes"/>.</summary>
        Periodic = 2,
    }

    /// <summary>How a <see cref="Recorder"/> starts on the names of a recording that may exist.</summary>
    public enum RecorderMode
    {
        /// <summary>A new recording, never one over an earlier recording of the names: a record that holds anything, or a file at segment 0's name, is refused (<see cref="RecordingError.Exists"/>) and left as it is.</summary>
        New = 0,
        /// <summary>Carries the recording on: its segments, stream and totals run on (one whose recorder died is recovered first); without one a new recording starts. The sizes must be the recording's.</summary>
        Continue = 1,
        /// <summary>Removes the recording's record and segment files (regular files of the name set only, never a link or what it points to), then starts a new one.</summary>
        Replace = 2,
    }

    /// <summary>The settings of a <see cref="Recorder"/>; the defaults are the native recorder's.</summary>
    public sealed class RecorderOptions
    {
        private long m_MaximumFileSize = 1L << 30;
        private long m_FileSizeIncreaseSteps = 64L << 20;
        private TimeSpan m_FlushInterval = TimeSpan.FromSeconds(1);
        private long m_FlushBytes = 64L << 20;

        /// <summary>Segment size limit in bytes (1 GiB).</summary>
        /// <exception cref="ArgumentOutOfRangeException">A negative size.</exception>
        public long MaximumFileSize
        {
            get => m_MaximumFileSize;
            set => m_MaximumFileSize = value >= 0 ? value : throw OutOfRange(nameof(MaximumFileSize), value, "A segment size limit cannot be negative.");
        }

        /// <summary>Growth step in bytes (64 MiB).</summary>
        /// <exception cref="ArgumentOutOfRangeException">A negative step.</exception>
        public long FileSizeIncreaseSteps
        {
            get => m_FileSizeIncreaseSteps;
            set => m_FileSizeIncreaseSteps = value >= 0 ? value : throw OutOfRange(nameof(FileSizeIncreaseSteps), value, "A growth step cannot be negative.");
        }

        /// <summary>Names run.dat0, run.dat1, … instead of run.dat, run1.dat, ….</summary>
        public bool EnumerateExtension { get; set; }
        /// <summary>The durability mode (<see cref="Durability.None"/>).</summary>
        public Durability Durability { get; set; } = Durability.None;

        /// <summary><see cref="Durability.Periodic"/>: flush at least this often (1 s); a part of a millisecond counts as one.</summary>
        /// <exception cref="ArgumentOutOfRangeException">An interval of zero or less.</exception>
        public TimeSpan FlushInterval
        {
            get => m_FlushInterval;
            set => m_FlushInterval = value > TimeSpan.Zero ? value : throw OutOfRange(nameof(FlushInterval), value, "The flush interval must be positive.");
        }

        /// <summary><see cref="Durability.Periodic"/>: and whenever this many bytes were appended (64 MiB).</summary>
        /// <exception cref="ArgumentOutOfRangeException">A count of zero or less.</exception>
        public long FlushBytes
        {
            get => m_FlushBytes;
            set => m_FlushBytes = value > 0 ? value : throw OutOfRange(nameof(FlushBytes), value, "The flush byte count must be positive.");
        }

        private static ArgumentOutOfRangeException OutOfRange(string name, object value, string why) => new(name, value, why);

        /// <summary>The writer's prefetch thread on or off; null: <see cref="WriterDefaults.Prefetch"/>.</summary>
        public bool? Prefetch { get; set; }
        /// <summary>A new recording (<see cref="RecorderMode.New"/>, the default), or carry on or replace the one of the names.</summary>
        public RecorderMode Mode { get; set; } = RecorderMode.New;
    }

    /// <summary>
    /// A writer that keeps a commit record beside its segments
    /// (STEM.EXT.mmfrec): after a crash, even <c>kill -9</c>, the record names
    /// the exact end of the data and <see cref="Recording.Recover"/> trims the
    /// last segment to it; <see cref="RecordingReader"/> reads the recording
    /// back in order, also while it is written. While one recorder is open, a
    /// second on the same names, in any process, is refused.
    /// </summary>
    /// <remarks>
    /// One caller at a time. A call made while another thread's call runs on
    /// the recorder raises <see cref="InvalidOperationException"/> and changes
    /// nothing (<see cref="Total"/> and <see cref="SegmentCounter"/> then read
    /// 0 and -1). A <see cref="Dispose"/> on another thread during a call waits
    /// for it; a recorder dropped without Dispose is closed by finalization,
    /// and one still open at a normal process exit then.
    /// </remarks>
    public sealed class Recorder : IDisposable, IAsyncDisposable
    {
        private readonly NativeHandle m_Handle = new(NativeHandle.DestroyRecorder);

        /// <summary>Opens a recording as <see cref="RecorderOptions.Mode"/> says: takes its lock, writes a fresh record (or carries the one there on) and creates the first segment of this run.</summary>
        /// <exception cref="ArgumentNullException">A name is null.</exception>
        /// <exception cref="ArgumentException">A name holds a null character or an unpaired surrogate, or an option is out of range (or, to continue, not the recording's).</exception>
        /// <exception cref="RecordingException">A recording of the names exists and the mode is <see cref="RecorderMode.New"/> (<see cref="RecordingError.Exists"/>), the recording is held by another recorder (<see cref="RecordingError.Busy"/>) or its record cannot be made or its files removed (<see cref="RecordingError.IoError"/>, HResult the errno).</exception>
        public unsafe Recorder(string pathWithoutExtension, string extension, RecorderOptions? options = null)
        {
            options ??= new RecorderOptions();
            byte[] path = Causes.Utf8Name(pathWithoutExtension, nameof(pathWithoutExtension));
            byte[] ext = Causes.Utf8Name(extension, nameof(extension));
            NativeMethods.RecorderOptions o;
            NativeMethods.mmf_recorder_options_init(&o);
            o.MaximumFileSize = options.MaximumFileSize;
            o.FileSizeIncreaseSteps = options.FileSizeIncreaseSteps;
            o.Durability = (int)options.Durability;
            o.FlushIntervalMs = (long)Math.Ceiling(options.FlushInterval.TotalMilliseconds);
            o.FlushBytes = options.FlushBytes;
            o.Prefetch = options.Prefetch is bool on ? (on ? 1 : 0) : -1;

            IntPtr created = NativeMethods.mmf_recorder_create();
            if (created == IntPtr.Zero) throw new OutOfMemoryException();
            m_Handle.Attach(created);
            IntPtr recorder = m_Handle.Enter();
            int result;
            try
            {
                fixed (byte* p = path)
                fixed (byte* e = ext)
                {
                    int enumerate = options.EnumerateExtension ? 1 : 0;
                    result = options.Mode switch
                    {
                        RecorderMode.New => NativeMethods.mmf_recorder_open(recorder, p, e, enumerate, &o),
                        RecorderMode.Continue => NativeMethods.mmf_recorder_continue(recorder, p, e, enumerate, &o),
                        RecorderMode.Replace => NativeMethods.mmf_recorder_replace(recorder, p, e, enumerate, &o),
                        _ => throw new ArgumentException("Unknown recorder mode.", nameof(options)),
                    };
                }
                if (result == NativeMethods.InvalidArgument)
                {
                    string why = Causes.Line(&NativeMethods.mmf_recorder_last_error_message, recorder);
                    throw new ArgumentException(why.Length == 0 ? "An option is out of range." : why, nameof(options));
                }
                if (result != NativeMethods.Ok) throw Failure(recorder, result);
            }
            catch
            {
                m_Handle.Exit();
                m_Handle.Release();
                GC.SuppressFinalize(this);
                throw;
            }
            m_Handle.Exit();
        }

        /// <summary>Closes a recorder dropped without <see cref="Dispose"/>.</summary>
        ~Recorder()
        {
            m_Handle.Release();
        }

        /// <summary>The current segment's counter (0 for run.dat, 1 for run1.dat, …).</summary>
        /// <exception cref="ObjectDisposedException">The recorder was disposed.</exception>
        public int SegmentCounter => Query(NativeMethods.mmf_recorder_segment_counter);

        /// <summary>Bytes appended since the open.</summary>
        /// <exception cref="ObjectDisposedException">The recorder was disposed.</exception>
        public long Total => Query(NativeMethods.mmf_recorder_total);

        /// <summary>Appends the bytes and commits them to the record.</summary>
        /// <exception cref="RecordingException">The segment could not be created or grown (<see cref="RecordingError.MappingFailed"/>, <see cref="RecordingError.ViewFailed"/>; the bytes before the failure are in the recording), or the recorder was closed (<see cref="RecordingError.NotOpen"/>).</exception>
        /// <exception cref="ObjectDisposedException">The recorder was disposed.</exception>
        /// <exception cref="InvalidOperationException">Another thread's call is running on the recorder; nothing was appended.</exception>
        public unsafe void Append(ReadOnlySpan<byte> data)
        {
            IntPtr recorder = m_Handle.Enter();
            if (recorder == IntPtr.Zero) ThrowDisposed();
            long result;
            fixed (byte* p = data) result = NativeMethods.mmf_recorder_append(recorder, (IntPtr)p, data.Length);
            if (result != 0) ThrowAppendFailed(recorder, result);
            m_Handle.Exit();
            GC.KeepAlive(this);
        }

        /// <summary>Appends the bytes and commits them to the record.</summary>
        [OverloadResolutionPriority(-1)]
        public void Append(ReadOnlyMemory<byte> data) => Append(data.Span);

        /// <summary>Appends <paramref name="count"/> bytes of <paramref name="data"/> from <paramref name="offset"/> on.</summary>
        public void Append(byte[] data, int offset, int count) => Append(new ReadOnlySpan<byte>(data, offset, count));

        /// <summary>Ends the current segment (trimmed; flushed in the durable modes) and starts the next one.</summary>
        /// <exception cref="RecordingException">The recorder was closed (<see cref="RecordingError.NotOpen"/>), or the segment could not be flushed or the next one made.</exception>
        /// <exception cref="ObjectDisposedException">The recorder was disposed.</exception>
        public void Rotate() => Run(NativeMethods.mmf_recorder_rotate);

        /// <summary>Flushes what was appended to stable storage and advances the record's durable mark to it, in any mode.</summary>
        /// <exception cref="RecordingException">The recorder was closed (<see cref="RecordingError.NotOpen"/>), or a flush failed (<see cref="RecordingError.IoError"/>, HResult the errno).</exception>
        /// <exception cref="ObjectDisposedException">The recorder was disposed.</exception>
        public void Sync() => Run(NativeMethods.mmf_recorder_sync);

        /// <summary>
        /// Trims the last segment, flushes as the mode asks and marks the record
        /// closed. A failed flush is raised; the recorder is closed all the same.
        /// </summary>
        /// <exception cref="RecordingException">A flush failed (<see cref="RecordingError.IoError"/>, HResult the errno); the recorder is closed.</exception>
        /// <exception cref="ObjectDisposedException">The recorder was disposed.</exception>
        public void Close() => Run(NativeMethods.mmf_recorder_close);

        /// <summary>Closes as <see cref="Close"/> does (a failure is not raised) and releases the recorder.</summary>
        public void Dispose()
        {
            m_Handle.Release();
            GC.SuppressFinalize(this);
        }

        /// <summary>
        /// Disposes as <see cref="Dispose"/> does, for <c>await using</c>: the
        /// close trims and flushes on the calling thread (as the mode asks)
        /// and the task is complete when it returns.
        /// </summary>
        public ValueTask DisposeAsync()
        {
            Dispose();
            return ValueTask.CompletedTask;
        }

        private T Query<T>(Func<IntPtr, T> query)
        {
            IntPtr recorder = m_Handle.Enter();
            if (recorder == IntPtr.Zero) ThrowDisposed();
            T value = query(recorder);
            m_Handle.Exit();
            GC.KeepAlive(this);
            return value;
        }

        private void Run(Func<IntPtr, int> operation)
        {
            IntPtr recorder = m_Handle.Enter();
            if (recorder == IntPtr.Zero) ThrowDisposed();
            try
            {
                int result = operation(recorder);
                if (result != NativeMethods.Ok) throw Failure(recorder, result);
            }
            finally
            {
                m_Handle.Exit();
                GC.KeepAlive(this);
            }
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private void ThrowAppendFailed(IntPtr recorder, long result)
        {
            Exception failure;
            try
            {
                failure = result > 0 ? new RecordingException("The recorder is not open.", RecordingError.NotOpen, 0)
                                     : Failure(recorder, result);
            }
            finally
            {
                m_Handle.Exit();
            }
            throw failure;
        }

        private static unsafe Exception Failure(IntPtr recorder, long result) =>
            RecordingException.From(result, recorder, &NativeMethods.mmf_recorder_last_errno,
                                    &NativeMethods.mmf_recorder_last_error_message);

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static void ThrowDisposed() => throw new ObjectDisposedException(nameof(Recorder));
    }

    /// <summary>What went wrong with a recording: the C interface's result codes.</summary>
    public enum RecordingError
    {
        /// <summary>No mapping object over the segment: it could not be created.</summary>
        MappingFailed = -1,
        /// <summary>No view of the segment could be mapped: it could not be grown (a full disk).</summary>
        ViewFailed = -2,
        /// <summary>Another recorder or writer holds the recording.</summary>
        Busy = -8,
        /// <summary>The recording has no record.</summary>
        NoRecord = -9,
        /// <summary>A record this version cannot read.</summary>
        BadRecord = -10,
        /// <summary>A segment of the recording is missing or too short.</summary>
        MissingSegment = -11,
        /// <summary>A system call failed (HResult is the errno).</summary>
        IoError = -12,
        /// <summary>The recorder or reader is not open.</summary>
        NotOpen = -13,
        /// <summary>No file of the recording exists.</summary>
        NotFound = -14,
        /// <summary>A segment's bytes do not match the checksum its record holds.</summary>
        BadChecksum = -15,
        /// <summary>A recording of the names exists: a new one does not start over it (continue or replace it).</summary>
        Exists = -16,
    }

    /// <summary>
    /// A failure of a recorder, a reader or a recovery: the native side's line
    /// as the message (path, errno text, what was done), <see cref="Error"/>
    /// for what it was, and the errno as HResult where there is one.
    /// </summary>
    public sealed class RecordingException : IOException
    {
        /// <summary>A failure with its message, kind and errno (0: none).</summary>
        public RecordingException(string message, RecordingError error, int errno)
            : base(message)
        {
            Error = error;
            if (errno != 0) HResult = errno;
        }

        /// <summary>What went wrong.</summary>
        public RecordingError Error { get; }

        internal static RecordingException From(long result, int errno, string line)
        {
            var error = (RecordingError)(int)result;
            if (line.Length == 0) line = Causes.ResultText(result);
            return new RecordingException(line, error, errno);
        }

        /// <summary>The failure of a call on a native recorder or reader, with the object's errno and line.</summary>
        internal static unsafe Exception From(long result, IntPtr native, delegate*<IntPtr, int> errno,
                                              delegate*<IntPtr, byte*, nuint, nuint> message)
        {
            if (result == NativeMethods.NoMemory) return new OutOfMemoryException();
            if (result == NativeMethods.InUse) return NativeHandle.InUse();
            return From(result, errno(native), Causes.Line(message, native));
        }
    }

    /// <summary>Settings that writers made afterwards start with, process-wide.</summary>
    public static class WriterDefaults
    {
        private static volatile bool s_Prefetch;

        /// <summary>
        /// The prefetch setting of writers made afterwards (MMFWriter objects,
        /// recorders whose options leave it unset): with it on, each open
        /// segment gets one helper thread that maps and faults in the next
        /// 2 MiB ahead of the appends. Results and bytes stay the same. Off
        /// unless set; a writer keeps the setting it was made with.
        /// </summary>
        public static bool Prefetch
        {
            get => s_Prefetch;
            set
            {
                NativeMethods.mmf_set_default_prefetch(value ? 1 : 0);
                s_Prefetch = value;
            }
        }
    }
}
