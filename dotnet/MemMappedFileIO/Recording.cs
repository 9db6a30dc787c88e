using System;
using System.Text;

namespace MemMappedFileIO
{
    /// <summary>What <see cref="Recording.Recover"/> found and did.</summary>
    /// <param name="HadRecord">The recording has a record (without one nothing is trimmed).</param>
    /// <param name="WasClosed">The record said closed: nothing was done.</param>
    /// <param name="Segments">Segments of the recording.</param>
    /// <param name="LengthBefore">Length of the last segment before recovery.</param>
    /// <param name="Committed">Bytes committed in it.</param>
    /// <param name="BytesCut">Bytes cut off its end.</param>
    /// <param name="Total">Bytes in the recording.</param>
    /// <param name="Summary">One line saying what was cut, or why nothing was.</param>
    public sealed record RecoveryResult(bool HadRecord, bool WasClosed, int Segments, long LengthBefore,
                                        long Committed, long BytesCut, long Total, string Summary);

    /// <summary>What <see cref="RecordingReader.Verify"/> found.</summary>
    /// <param name="Checked">Segments whose CRC-32C the record holds, read and compared.</param>
    /// <param name="Unchecked">Segments with nothing to check against (a record of version 1 or none,
    /// a recorder that kept no CRCs, one recovery found missing or of another length): never taken as good.</param>
    /// <param name="BadSegment">Counter of the first segment whose bytes do not match its CRC; null when none.</param>
    /// <param name="BadStart">Where that segment's bytes start in the recording's stream.</param>
    /// <param name="BadLength">How many bytes of the stream it holds: the damage is within them.</param>
    /// <param name="Summary">One line: the counts, or the bad segment's path and stream range.</param>
    public sealed record VerificationResult(int Checked, int Unchecked, int? BadSegment, long BadStart,
                                            long BadLength, string Summary)
    {
        /// <summary>No checked segment is bad (unchecked ones may remain).</summary>
        public bool IsIntact => BadSegment is null;

        /// <summary>Every segment was checked and matches.</summary>
        public bool IsComplete => IsIntact && Unchecked == 0;
    }

    /// <summary>Operations on a recording as a whole.</summary>
    public static class Recording
    {
        /// <summary>
        /// Recovers a recording whose recorder died (a crash, <c>kill -9</c>):
        /// trims its last segment to the committed bytes, writes the CRC-32C of
        /// each finished segment the record holds without one (over its bytes
        /// as found) and marks the record closed. Doing it again does nothing more. A recording without a
        /// record is left as it is (<see cref="RecoveryResult.HadRecord"/> false).
        /// </summary>
        /// <exception cref="RecordingException">A live recorder or writer holds it (<see cref="RecordingError.Busy"/>), or the record or a segment is damaged or cannot be changed.</exception>
        public static unsafe RecoveryResult Recover(string pathWithoutExtension, string extension,
                                                    bool enumerateExtension = false)
        {
            byte[] p8 = Causes.Utf8Name(pathWithoutExtension, nameof(pathWithoutExtension));
            byte[] e8 = Causes.Utf8Name(extension, nameof(extension));
            NativeMethods.RecoveryReport r = default;
            byte* summary = stackalloc byte[1024];
            int result;
            fixed (byte* p = p8)
            fixed (byte* e = e8)
            {
                result = NativeMethods.mmf_recover(p, e, enumerateExtension ? 1 : 0, &r, summary, 1024);
            }
            string line = new string((sbyte*)summary, 0, IndexOfNull(summary, 1024), Encoding.UTF8);
            if (result == NativeMethods.NoMemory) throw new OutOfMemoryException();
            if (result != NativeMethods.Ok && result != NativeMethods.NoRecord)
            {
                throw RecordingException.From(result, 0, line);
            }
            return new RecoveryResult(r.HadRecord != 0, r.WasClosed != 0, r.Segments, r.LengthBefore,
                                      r.Committed, r.BytesCut, r.Total, line);
        }

        /// <summary>
        /// Removes a recording: its record and every segment file of its names
        /// (regular files only, never a link or what it points to). Nothing of
        /// a recording a live recorder holds is removed.
        /// </summary>
        /// <exception cref="ArgumentException">A name holds a null character or an unpaired surrogate.</exception>
        /// <exception cref="RecordingException">A live recorder holds it (<see cref="RecordingError.Busy"/>), or a file cannot be removed (<see cref="RecordingError.IoError"/>, HResult the errno).</exception>
        public static unsafe void Remove(string pathWithoutExtension, string extension, bool enumerateExtension = false)
        {
            byte[] p8 = Causes.Utf8Name(pathWithoutExtension, nameof(pathWithoutExtension));
            byte[] e8 = Causes.Utf8Name(extension, nameof(extension));
            int result;
            fixed (byte* p = p8)
            fixed (byte* e = e8)
            {
                result = NativeMethods.mmf_recording_remove(p, e, enumerateExtension ? 1 : 0);
            }
            if (result == NativeMethods.NoMemory) throw new OutOfMemoryException();
            if (result != NativeMethods.Ok) throw RecordingException.From(result, 0, "");
        }

        private static unsafe int IndexOfNull(byte* text, int size)
        {
            int n = 0;
            while (n < size && text[n] != 0) ++n;
            return n;
        }
    }
}
