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

        /// <summary>Result of mmf_open_utf16: opened.</summary>
        internal const int OpenOk = 0;
        /// <summary>Result of mmf_open_utf16: a null writer or name.</summary>
        internal const int OpenNullArgument = -1;
        /// <summary>Result of mmf_open_utf16: out of memory copying or composing the names.</summary>
        internal const int OpenNoMemory = -3;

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

        [DllImport(Library, ExactSpelling = true)]
        internal static extern void mmf_close(IntPtr writer);

        /// <summary>Closes as mmf_close does and frees the writer.</summary>
        [DllImport(Library, ExactSpelling = true)]
        internal static extern void mmf_destroy(IntPtr writer);

        [DllImport(Library, ExactSpelling = true)]
        internal static extern long mmf_granularity();
    }
}
