using System;
using System.IO;
using System.Runtime.CompilerServices;

namespace MemMappedFileIO
{
    /// <summary>
    /// Streams blocks of bytes, in order and without framing, into a sequence
    /// of segment files through memory-mapped views. Each object owns one
    /// native writer from its construction until it is disposed or finalized.
    /// </summary>
    /// <remarks>
    /// <para>Every failure the class detects itself is a plain
    /// <see cref="Exception"/> carrying exactly one of three messages:</para>
    /// <list type="table">
    /// <item><term>"Unexpected internal Error"</term><description>the object has no
    /// writer (the constructor got no storage, or the object was disposed).</description></item>
    /// <item><term>"Internal memory Block Error !!! "</term><description>the writer
    /// is not open.</description></item>
    /// <item><term>"Internal memory Allocation Error !!! "</term><description>a
    /// negative count, a null address, or a piece that could not be mapped (for
    /// example the segment could not be created or grown); the bytes appended
    /// before it stay in the segment.</description></item>
    /// </list>
    /// <para>Both append messages end in a blank. No failure takes the writer
    /// away: the object can be closed, opened and used again. Where the
    /// writer saw a cause (a segment that could not be created or grown, a
    /// piece that could not be mapped), it is the
    /// <see cref="Exception.InnerException"/>: an <see cref="IOException"/>
    /// whose message is the writer's line (path, errno text, service, system
    /// call) and whose <see cref="Exception.HResult"/> is the errno.</para>
    /// <para>The writer is released exactly once, by <see cref="Dispose()"/> or,
    /// for an object dropped without it, by finalization; release trims the
    /// current segment to the bytes written and closes it. Calls on one object
    /// come from one thread at a time; finalization never overlaps a call still
    /// running on the object, and a <see cref="Dispose()"/> that another thread
    /// makes during a call (outside that contract) waits for the call to end;
    /// a call that starts after it raises "Unexpected internal Error". An
    /// <see cref="Open"/>, <c>Append</c> or <see cref="TestAppend"/> made
    /// while another thread's call runs on the object (outside that contract
    /// too) raises <see cref="InvalidOperationException"/> and changes
    /// nothing; a <see cref="Close"/> then waits for that call.
    /// Writers still open when the process exits normally are released then.
    /// <see cref="GetSystemAllocationGranularity"/> may be called from any
    /// thread.</para>
    /// </remarks>
    public class MMFWriter : IDisposable
    {
        // The native writer this object owns (none when the constructor got
        // no storage, or after the release); nothing else holds it.
        private readonly NativeHandle m_NativePart;

        /// <summary>
        /// Makes the native writer with the segment size limit and the growth
        /// step, both in bytes and passed on unchanged. Creates no file. When
        /// the writer's memory cannot be obtained the object has no writer and
        /// no exception is raised; every later <see cref="Open"/>,
        /// <see cref="Close"/>, <c>Append</c> and <see cref="TestAppend"/> then
        /// raises "Unexpected internal Error".
        /// </summary>
        public MMFWriter(long AIMaximumFileSize, long AIFileSizeIncreaseSteps)
        {
            // The owner exists before the writer: nothing that can fail comes
            // between the creation and the handle that owns it.
            m_NativePart = new NativeHandle(NativeHandle.DestroyWriter);
            m_NativePart.Attach(Seam.Create(AIMaximumFileSize, AIFileSizeIncreaseSteps));
        }

        /// <summary>Releases the writer of an object dropped without <see cref="Dispose()"/>.</summary>
        ~MMFWriter()
        {
            Dispose(false);
        }

        /// <summary>
        /// Opens the writer on the path without extension and the extension
        /// (without the full stop) and creates the first segment: with
        /// "/data/run" and "dat", run.dat, run1.dat, …; with
        /// <paramref name="AIEnumerateExtension"/>, run.dat0, run.dat1, … A
        /// segment that cannot be created is not reported here: the first
        /// append raises "Internal memory Allocation Error !!! ".
        /// </summary>
        /// <exception cref="ArgumentNullException">A name is null (the path when both are); nothing is copied or opened.</exception>
        /// <exception cref="ArgumentException">A name holds a null character, which no file name can carry; nothing is copied or opened.</exception>
        /// <exception cref="OutOfMemoryException">The names could not be copied or composed.</exception>
        public void Open(string AIFilepathWithoutExtension, string AIFileExtension,
                         bool AIEnumerateExtension)
        {
            IntPtr writer = m_NativePart.Enter();
            if (writer == IntPtr.Zero) ThrowNoWriter();
            try
            {
                Causes.CheckName(AIFilepathWithoutExtension, nameof(AIFilepathWithoutExtension));
                Causes.CheckName(AIFileExtension, nameof(AIFileExtension));
                // Copied extension first, released path first, on every way out.
                IntPtr extension = Seam.StringToHGlobalUni(AIFileExtension);
                try
                {
                    IntPtr path = Seam.StringToHGlobalUni(AIFilepathWithoutExtension);
                    try
                    {
                        int result = Seam.Open(writer, path, extension, AIEnumerateExtension ? 1 : 0);
                        if (result == NativeMethods.NoMemory) throw new OutOfMemoryException();
                        if (result == NativeMethods.InUse) throw NativeHandle.InUse();
                    }
                    finally
                    {
                        Seam.FreeHGlobal(path);
                    }
                }
                finally
                {
                    Seam.FreeHGlobal(extension);
                }
            }
            finally
            {
                m_NativePart.Exit();
                GC.KeepAlive(this);
            }
        }

        /// <summary>Trims the current segment to the bytes written and closes it; the next open starts again at the first name.</summary>
        public void Close()
        {
            IntPtr writer = m_NativePart.Enter();
            if (writer == IntPtr.Zero) ThrowNoWriter();
            NativeMethods.mmf_close(writer);
            m_NativePart.Exit();
            GC.KeepAlive(this);
        }

        /// <summary>
        /// Appends <paramref name="AINumberOfBytesToAppend"/> bytes from
        /// <paramref name="AIData"/>, which must address that many readable
        /// bytes until the call returns. A count of 0 writes nothing and
        /// returns normally. The bytes are copied straight from the address
        /// into the segment.
        /// </summary>
        public void Append(IntPtr AIData, long AINumberOfBytesToAppend)
        {
            IntPtr writer = m_NativePart.Enter(out NativeHandle.CallSlot slot);
            if (writer == IntPtr.Zero) ThrowNoWriter();
            // The common case without the GC transition; the rest by the
            // regular call, in a method of its own.
            long result = NativeMethods.mmf_append_inline(writer, AIData, AINumberOfBytesToAppend);
            if (result != 0) AppendRegular(writer, AIData, AINumberOfBytesToAppend, result);
            NativeHandle.Exit(slot);
            GC.KeepAlive(this);
        }

        /// <summary>
        /// Appends the bytes of <paramref name="AIData"/>, pinned for the call
        /// and copied straight into the segment. An empty span writes nothing
        /// and returns normally.
        /// </summary>
        public unsafe void Append(ReadOnlySpan<byte> AIData)
        {
            IntPtr writer = m_NativePart.Enter(out NativeHandle.CallSlot slot);
            if (writer == IntPtr.Zero) ThrowNoWriter();
            long result;
            fixed (byte* data = AIData)
            {
                // The common case without the GC transition (the call cannot
                // block, and the bytes stay pinned by the fixed block); the
                // rest by the regular call, in a method of its own so that
                // this one stays small.
                result = NativeMethods.mmf_append_inline(writer, (IntPtr)data, AIData.Length);
                if (result != 0) AppendRegular(writer, (IntPtr)data, AIData.Length, result);
            }
            NativeHandle.Exit(slot);
            GC.KeepAlive(this);
        }

        /// <summary>
        /// Appends <paramref name="AINumberOfBytesToAppend"/> bytes of
        /// <paramref name="AIData"/> from <paramref name="AIOffset"/> on, pinned
        /// for the call and copied straight into the segment.
        /// </summary>
        /// <exception cref="ArgumentNullException"><paramref name="AIData"/> is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException">The range does not lie within the array.</exception>
        public void Append(byte[] AIData, int AIOffset, int AINumberOfBytesToAppend)
        {
            if (!m_NativePart.HasObject) ThrowNoWriter();
            ArgumentNullException.ThrowIfNull(AIData);
            if ((uint)AIOffset > (uint)AIData.Length)
            {
                throw new ArgumentOutOfRangeException(nameof(AIOffset), AIOffset,
                                                      "The offset lies outside the array.");
            }
            if ((uint)AINumberOfBytesToAppend > (uint)(AIData.Length - AIOffset))
            {
                throw new ArgumentOutOfRangeException(nameof(AINumberOfBytesToAppend),
                                                      AINumberOfBytesToAppend,
                                                      "The count runs past the end of the array.");
            }
            Append(new ReadOnlySpan<byte>(AIData, AIOffset, AINumberOfBytesToAppend));
        }

        /// <summary>
        /// Appends the block <paramref name="AICount"/> times in a row and raises
        /// as <see cref="Append(IntPtr, long)"/> does at the first repetition
        /// that fails. A count of 0 or less writes nothing.
        /// </summary>
        public void TestAppend(IntPtr AIData, long AINumberOfBytesToAppend, int AICount)
        {
            IntPtr writer = m_NativePart.Enter();
            if (writer == IntPtr.Zero) ThrowNoWriter();
            long result = NativeMethods.mmf_append_repeat(writer, AIData, AINumberOfBytesToAppend,
                                                          AICount);
            if (result != 0) ThrowAppendFailed(writer, result);
            m_NativePart.Exit();
            GC.KeepAlive(this);
        }

        /// <summary>The system allocation granularity in bytes: the width of every mapped view and the unit of the growth step.</summary>
        public static long GetSystemAllocationGranularity()
        {
            return NativeMethods.mmf_granularity();
        }

        /// <summary>Releases the writer, trimming and closing the current segment; a second call does nothing.</summary>
        public void Dispose()
        {
            Dispose(true);  // virtual: a derived override runs
            GC.SuppressFinalize(this);
        }

        /// <summary>
        /// Releases the writer in both cases (<paramref name="disposing"/> true
        /// from <see cref="Dispose()"/>, false from finalization). A derived
        /// class releasing its own state calls this base method too.
        /// </summary>
        protected virtual void Dispose(bool disposing)
        {
            // Never twice, even if a derived class calls this from several
            // places; never under a call still running on the writer.
            // (None when the handle itself could not be made.)
            m_NativePart?.Release();
        }

        // Thrown from methods of their own so that the call paths stay small.
        [MethodImpl(MethodImplOptions.NoInlining)]
        private static void ThrowNoWriter()
        {
            throw new Exception(Messages.NoWriter);
        }

        // After mmf_append_inline: the regular call for an append it left
        // to mmf_append, and the failure either raised.
        [MethodImpl(MethodImplOptions.NoInlining)]
        private void AppendRegular(IntPtr writer, IntPtr data, long count, long inlineResult)
        {
            long result = inlineResult == NativeMethods.NotInline ? NativeMethods.mmf_append(writer, data, count)
                                                                  : inlineResult;
            if (result != 0) ThrowAppendFailed(writer, result);
        }

        // Raised while the call still holds the writer, which it leaves first.
        [MethodImpl(MethodImplOptions.NoInlining)]
        private unsafe void ThrowAppendFailed(IntPtr writer, long result)
        {
            Exception failure;
            try
            {
                failure = result == NativeMethods.InUse ? NativeHandle.InUse()
                          : result > 0 ? new Exception(Messages.BlockError)
                                       : new Exception(Messages.AllocationError, AppendCause(writer, result));
            }
            finally
            {
                m_NativePart.Exit();
            }
            throw failure;
        }

        // The writer's cause of a piece it could not map; none for the other
        // negative results (a negative count, null data), which have no
        // platform cause, nor when the writer recorded none.
        private static unsafe IOException? AppendCause(IntPtr writer, long result)
        {
            if (result != NativeMethods.MappingFailed && result != NativeMethods.ViewFailed) return null;
            int errno = NativeMethods.mmf_last_error(writer);
            if (errno == 0) return null;
            return Causes.Of(errno, Causes.Line(&NativeMethods.mmf_last_error_message, writer));
        }
    }

    /// <summary>The three messages MMFWriter reports, byte for byte (both append messages end in a blank).</summary>
    internal static class Messages
    {
        internal const string NoWriter = "Unexpected internal Error";
        internal const string BlockError = "Internal memory Block Error !!! ";
        internal const string AllocationError = "Internal memory Allocation Error !!! ";
    }
}
