using System;
using System.Runtime.InteropServices;
using System.Security;

namespace MemMappedFileIO
{
    /// <summary>
    /// The C interface of the native library (libMemMappedFileIO.so). Every
    /// entry point takes and returns plain integers and addresses, and none
    /// lets a C++ exception out: failures come back as result codes.
    /// </summary>
    [SuppressUnmanagedCodeSecurity]
    internal static class NativeMethods
    {
        private const string Library = "MemMappedFileIO";

        // The result codes of the C interface that this assembly tells apart
        // (MMF_RESULTS in mmf.h, one code per meaning).
        internal const int Ok = 0;
        internal const int MappingFailed = -1;
        internal const int ViewFailed = -2;
        internal const int NoMemory = -4;
        internal const int NullArgument = -5;
        internal const int InvalidName = -6;
        internal const int InvalidArgument = -7;
        internal const int Busy = -8;
        internal const int NoRecord = -9;
        internal const int NotOpen = -13;
        internal const int NotFound = -14;
        internal const int BadChecksum = -15;
        internal const int InUse = -17;

        /// <summary>A new writer, or zero when memory ran out.</summary>
        [DllImport(Library, ExactSpelling = true)]
        internal static extern IntPtr mmf_create(long maximumFileSize, long fileSizeIncreaseSteps);

        /// <summary>Opens on null-terminated UTF-16 names; one of the Open results.</summary>
        [DllImport(Library, ExactSpelling = true)]
        internal static extern int mmf_open_utf16(IntPtr writer, IntPtr pathWithoutExtension,
                                                  IntPtr extension, int enumerateExtension);

        /// <summary>Opens on null-terminated UTF-16 names as the native writer does: an unpaired surrogate shows at the first append.</summary>
        [DllImport(Library, ExactSpelling = true)]
        internal static extern int mmf_open_utf16_as_writer(IntPtr writer, IntPtr pathWithoutExtension,
                                                            IntPtr extension, int enumerateExtension);

        /// <summary>The append result: 0, the count handed back, or a negative failure.</summary>
        [DllImport(Library, ExactSpelling = true)]
        internal static extern long mmf_append(IntPtr writer, IntPtr data, long count);

        /// <summary>The block appended repeat times; the first result other than 0, or 0.</summary>
        [DllImport(Library, ExactSpelling = true)]
        internal static extern long mmf_append_repeat(IntPtr writer, IntPtr data, long count,
                                                      int repeat);

        /// <summary>
        /// The append of a block within the granule written last, alone: no
        /// system call, never a wait (the copy guarded against a cut segment
        /// as mmf_append's is), so it is called without the GC transition.
        /// <see cref="NotInline"/> when the append is mmf_append's to make.
        /// </summary>
        [DllImport(Library, ExactSpelling = true)]
        [SuppressGCTransition]
        internal static extern long mmf_append_inline(IntPtr writer, IntPtr data, long count);

        internal const long NotInline = long.MinValue;

        [DllImport(Library, ExactSpelling = true)]
        internal static extern void mmf_close(IntPtr writer);

        /// <summary>Closes the writers and recorders still open when the process exits normally, after its ProcessExit handlers.</summary>
        [DllImport(Library, ExactSpelling = true)]
        internal static extern void mmf_close_at_exit();

        /// <summary>Closes as mmf_close does and frees the writer.</summary>
        [DllImport(Library, ExactSpelling = true)]
        internal static extern void mmf_destroy(IntPtr writer);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern long mmf_granularity();

        /// <summary>The errno of the writer's last failure, 0 if none.</summary>
        [DllImport(Library, ExactSpelling = true)]
        internal static extern int mmf_last_error(IntPtr writer);

        /// <summary>The writer's last failure as one UTF-8 line, snprintf-style; returns its whole length.</summary>
        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe nuint mmf_last_error_message(IntPtr writer, byte* buffer, nuint size);

        /// <summary>The meaning of a result code (static storage).</summary>
        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe byte* mmf_result_text(long result);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern void mmf_set_default_prefetch(int enabled);

        // The recording interface (mmf_recording.h). Names are null-terminated UTF-8.

        [StructLayout(LayoutKind.Sequential)]
        internal struct RecorderOptions
        {
            public long MaximumFileSize;
            public long FileSizeIncreaseSteps;
            public int Durability;
            public long FlushIntervalMs;
            public long FlushBytes;
            public int Prefetch;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct RecoveryReport
        {
            public int HadRecord;
            public int WasClosed;
            public int Segments;
            public long LengthBefore;
            public long Committed;
            public long BytesCut;
            public long Total;
        }

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe void mmf_recorder_options_init(RecorderOptions* options);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern IntPtr mmf_recorder_create();

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe int mmf_recorder_open(IntPtr recorder, byte* pathWithoutExtension,
                                                            byte* extension, int enumerateExtension,
                                                            RecorderOptions* options);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe int mmf_recorder_continue(IntPtr recorder, byte* pathWithoutExtension,
                                                                byte* extension, int enumerateExtension,
                                                                RecorderOptions* options);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe int mmf_recorder_replace(IntPtr recorder, byte* pathWithoutExtension,
                                                               byte* extension, int enumerateExtension,
                                                               RecorderOptions* options);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern long mmf_recorder_append(IntPtr recorder, IntPtr data, long count);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern int mmf_recorder_rotate(IntPtr recorder);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern int mmf_recorder_sync(IntPtr recorder);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern int mmf_recorder_close(IntPtr recorder);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern void mmf_recorder_destroy(IntPtr recorder);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern int mmf_recorder_segment_counter(IntPtr recorder);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern long mmf_recorder_total(IntPtr recorder);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern int mmf_recorder_last_errno(IntPtr recorder);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe nuint mmf_recorder_last_error_message(IntPtr recorder, byte* buffer,
                                                                           nuint size);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe int mmf_recover(byte* pathWithoutExtension, byte* extension,
                                                      int enumerateExtension, RecoveryReport* report,
                                                      byte* summary, nuint summarySize);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe int mmf_recording_remove(byte* pathWithoutExtension, byte* extension,
                                                               int enumerateExtension);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern IntPtr mmf_reader_create();

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe int mmf_reader_open(IntPtr reader, byte* pathWithoutExtension,
                                                          byte* extension, int enumerateExtension);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe int mmf_reader_follow(IntPtr reader, byte* pathWithoutExtension,
                                                            byte* extension, int enumerateExtension,
                                                            long pollMs, long waitForStartMs);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe int mmf_reader_open_slice(IntPtr reader, byte* pathWithoutExtension,
                                                                byte* extension, int enumerateExtension,
                                                                long offset, long length);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe int mmf_reader_open_times(IntPtr reader, byte* pathWithoutExtension,
                                                                byte* extension, int enumerateExtension,
                                                                long sinceNs, long untilNs);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe int mmf_reader_follow_flags(IntPtr reader, byte* pathWithoutExtension,
                                                                  byte* extension, int enumerateExtension,
                                                                  long pollMs, long waitForStartMs, int flags);

        internal const int FollowFromEnd = 1;
        internal const long ToEnd = -1;
        internal const long NoTime = long.MinValue;

        [DllImport(Library, ExactSpelling = true)]
        internal static extern long mmf_reader_position(IntPtr reader);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe int mmf_reader_segment_times(IntPtr reader, int index, long* firstNs,
                                                                   long* lastNs);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern int mmf_reader_has_record(IntPtr reader);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe long mmf_reader_read(IntPtr reader, byte* buffer, long size);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern void mmf_reader_stop(IntPtr reader);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern void mmf_reader_resume(IntPtr reader);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe int mmf_reader_verify(IntPtr reader, int* checkedCount, int* uncheckedCount,
                                                            int* badCounter, long* badStart);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern int mmf_reader_segment_count(IntPtr reader);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe int mmf_reader_segment(IntPtr reader, int index, int* counter, long* size,
                                                             long* length);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern int mmf_reader_last_errno(IntPtr reader);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern unsafe nuint mmf_reader_last_error_message(IntPtr reader, byte* buffer,
                                                                         nuint size);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern void mmf_reader_destroy(IntPtr reader);
    }
}
