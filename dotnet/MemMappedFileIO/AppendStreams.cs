using System;
using System.IO;
using System.Threading;
using System.Threading.Tasks;

namespace MemMappedFileIO
{
    /// <summary>
    /// A write-only, non-seekable stream whose writes are appends, so that
    /// <see cref="Stream.CopyTo(Stream)"/> and <see cref="Stream.CopyToAsync(Stream)"/>
    /// from a socket, a pipe or a file record what they read. There is no
    /// buffer: each write lands in the segment before it returns, so
    /// <see cref="Flush"/> has nothing to do. Asynchronous writes complete at
    /// once (the copy into the mapped view does not wait for a device).
    /// </summary>
    public abstract class AppendStream : Stream
    {
        private readonly bool m_LeaveOpen;
        private bool m_Disposed;

        /// <param name="leaveOpen">Whether disposing the stream leaves its writer open.</param>
        private protected AppendStream(bool leaveOpen)
        {
            m_LeaveOpen = leaveOpen;
        }

        /// <summary>Appends the bytes to the writer underneath.</summary>
        private protected abstract void Append(ReadOnlySpan<byte> data);

        /// <summary>Disposes the writer underneath.</summary>
        private protected abstract void DisposeWriter();

        /// <inheritdoc/>
        public override bool CanRead => false;
        /// <inheritdoc/>
        public override bool CanSeek => false;
        /// <inheritdoc/>
        public override bool CanWrite => !m_Disposed;
        /// <summary>Not supported.</summary>
        public override long Length => throw new NotSupportedException("An append stream has no length.");
        /// <summary>Not supported.</summary>
        public override long Position
        {
            get => throw new NotSupportedException("An append stream cannot seek.");
            set => throw new NotSupportedException("An append stream cannot seek.");
        }

        /// <inheritdoc/>
        public override void Write(byte[] buffer, int offset, int count)
        {
            ValidateBufferArguments(buffer, offset, count);
            Write(new ReadOnlySpan<byte>(buffer, offset, count));
        }

        /// <inheritdoc/>
        public override void Write(ReadOnlySpan<byte> buffer)
        {
            ObjectDisposedException.ThrowIf(m_Disposed, this);
            Append(buffer);
        }

        /// <inheritdoc/>
        public override void WriteByte(byte value)
        {
            ReadOnlySpan<byte> one = [value];
            Write(one);
        }

        /// <inheritdoc/>
        public override Task WriteAsync(byte[] buffer, int offset, int count, CancellationToken cancellationToken)
        {
            ValidateBufferArguments(buffer, offset, count);
            return WriteAsync(new ReadOnlyMemory<byte>(buffer, offset, count), cancellationToken).AsTask();
        }

        /// <inheritdoc/>
        // The default of Stream's own declaration, kept for callers that hold
        // this type (the analyzer's rule is for new overload sets).
#pragma warning disable RS0027
        public override ValueTask WriteAsync(ReadOnlyMemory<byte> buffer, CancellationToken cancellationToken = default)
#pragma warning restore RS0027
        {
            if (cancellationToken.IsCancellationRequested) return ValueTask.FromCanceled(cancellationToken);
            try
            {
                Write(buffer.Span);
                return ValueTask.CompletedTask;
            }
            catch (Exception e)
            {
                return ValueTask.FromException(e);
            }
        }

        /// <summary>Nothing to do: no buffer.</summary>
        public override void Flush() { }

        /// <summary>Nothing to do: no buffer.</summary>
        public override Task FlushAsync(CancellationToken cancellationToken) =>
            cancellationToken.IsCancellationRequested ? Task.FromCanceled(cancellationToken) : Task.CompletedTask;

        /// <summary>Not supported.</summary>
        public override int Read(byte[] buffer, int offset, int count) => throw new NotSupportedException("An append stream is write-only.");
        /// <summary>Not supported.</summary>
        public override long Seek(long offset, SeekOrigin origin) => throw new NotSupportedException("An append stream cannot seek.");
        /// <summary>Not supported.</summary>
        public override void SetLength(long value) => throw new NotSupportedException("An append stream cannot seek.");

        /// <inheritdoc/>
        protected override void Dispose(bool disposing)
        {
            if (disposing && !m_Disposed)
            {
                m_Disposed = true;
                if (!m_LeaveOpen) DisposeWriter();
            }
            base.Dispose(disposing);
        }
    }

    /// <summary>Appends what is written to a <see cref="MemMappedFileIO.Recorder"/>; its failures pass through.</summary>
    public sealed class RecorderStream : AppendStream
    {
        /// <param name="recorder">The open recorder.</param>
        /// <param name="leaveOpen">Whether disposing the stream leaves the recorder open (otherwise it is disposed, which closes it).</param>
        public RecorderStream(Recorder recorder, bool leaveOpen = false) : base(leaveOpen)
        {
            ArgumentNullException.ThrowIfNull(recorder);
            Recorder = recorder;
        }

        /// <summary>The recorder underneath.</summary>
        public Recorder Recorder { get; }

        private protected override void Append(ReadOnlySpan<byte> data) => Recorder.Append(data);
        private protected override void DisposeWriter() => Recorder.Dispose();
    }

    /// <summary>
    /// Appends what is written to an <see cref="MemMappedFileIO.MMFWriter"/>. A
    /// failed write raises <see cref="IOException"/> with the writer's message
    /// and its exception as the inner one; the argument and state exceptions
    /// pass through unchanged.
    /// </summary>
    public sealed class MMFWriterStream : AppendStream
    {
        /// <param name="writer">The writer, opened or to be opened before the first write.</param>
        /// <param name="leaveOpen">Whether disposing the stream leaves the writer as it is (otherwise it is disposed, which trims and closes the segment).</param>
        public MMFWriterStream(MMFWriter writer, bool leaveOpen = false) : base(leaveOpen)
        {
            ArgumentNullException.ThrowIfNull(writer);
            Writer = writer;
        }

        /// <summary>The writer underneath.</summary>
        public MMFWriter Writer { get; }

        // The writer's failures, a bare Exception by its contract, reach a
        // stream's callers as IOException, as every stream's do; the
        // writer's exception (its message, and its cause as its inner
        // exception) is the inner one.
        private protected override void Append(ReadOnlySpan<byte> data)
        {
            try
            {
                Writer.Append(data);
            }
            catch (Exception e) when (e.GetType() == typeof(Exception))
            {
                throw new IOException(e.Message, e);
            }
        }

        private protected override void DisposeWriter() => Writer.Dispose();
    }
}
