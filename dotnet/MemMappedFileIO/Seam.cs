using System;
using System.Runtime.InteropServices;

namespace MemMappedFileIO
{
    /// <summary>
    /// What MMFWriter calls to make its writer, to copy and release the
    /// strings of Open and to open the writer. Tests replace these (they see
    /// internals) to fail a step or to record the order of the calls; the
    /// append path never goes through here. Process-wide: change them only
    /// while no MMFWriter is in use.
    /// </summary>
    internal static class Seam
    {
        internal delegate int OpenWriter(IntPtr writer, IntPtr pathWithoutExtension,
                                         IntPtr extension, int enumerateExtension);

        internal static Func<long, long, IntPtr> Create = NativeMethods.mmf_create;
        internal static Func<string, IntPtr> StringToHGlobalUni = Marshal.StringToHGlobalUni;
        internal static Action<IntPtr> FreeHGlobal = Marshal.FreeHGlobal;
        internal static OpenWriter Open = NativeMethods.mmf_open_utf16_as_writer;

        /// <summary>Puts every step back to the real one.</summary>
        internal static void Reset()
        {
            Create = NativeMethods.mmf_create;
            StringToHGlobalUni = Marshal.StringToHGlobalUni;
            FreeHGlobal = Marshal.FreeHGlobal;
            Open = NativeMethods.mmf_open_utf16_as_writer;
        }
    }
}
