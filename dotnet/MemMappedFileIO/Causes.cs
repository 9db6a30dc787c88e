using System;
using System.IO;
using System.Text;

namespace MemMappedFileIO
{
    /// <summary>
    /// The native side's cause of a failure, as .NET carries one: an
    /// <see cref="IOException"/> whose message is the native line (path,
    /// errno text, service, system call) and whose HResult is the errno, as
    /// .NET's own file APIs on Unix set it. Also the UTF-8 strings the
    /// recording interface takes.
    /// </summary>
    internal static unsafe class Causes
    {
        // Refuses an unpaired surrogate instead of naming another file.
        private static readonly UTF8Encoding s_Strict = new(false, true);

        /// <summary>The line a native "last error message" function writes, for the object at address.</summary>
        internal static string Line(delegate*<IntPtr, byte*, nuint, nuint> message, IntPtr address)
        {
            Span<byte> small = stackalloc byte[512];
            nuint length;
            fixed (byte* p = small) length = message(address, p, (nuint)small.Length);
            if (length < (nuint)small.Length) return Encoding.UTF8.GetString(small[..(int)length]);
            var large = new byte[(int)length + 1];
            fixed (byte* p = large) length = message(address, p, (nuint)large.Length);
            return Encoding.UTF8.GetString(large, 0, (int)Math.Min(length, (nuint)(large.Length - 1)));
        }

        /// <summary>The cause, or null when the native side saw none (errno 0).</summary>
        internal static IOException? Of(int errno, string line)
        {
            return errno == 0 && line.Length == 0 ? null : new IOException(line, errno);
        }

        /// <summary>The meaning of a C interface result code.</summary>
        internal static string ResultText(long result)
        {
            return new string((sbyte*)NativeMethods.mmf_result_text(result));
        }

        /// <summary>Refuses a name no file can carry, before anything is copied.</summary>
        /// <exception cref="ArgumentNullException">The name is null.</exception>
        /// <exception cref="ArgumentException">The name holds a null character.</exception>
        internal static void CheckName(string name, string parameterName)
        {
            ArgumentNullException.ThrowIfNull(name, parameterName);
            if (name.Contains('\0'))
            {
                throw new ArgumentException("The name holds a null character.", parameterName);
            }
        }

        /// <summary>A null-terminated UTF-8 copy of a name.</summary>
        /// <exception cref="ArgumentNullException">The name is null.</exception>
        /// <exception cref="ArgumentException">The name holds a null character or an unpaired surrogate.</exception>
        internal static byte[] Utf8Name(string name, string parameterName)
        {
            CheckName(name, parameterName);
            try
            {
                var bytes = new byte[s_Strict.GetByteCount(name) + 1];
                s_Strict.GetBytes(name, bytes);
                return bytes;
            }
            catch (EncoderFallbackException e)
            {
                throw new ArgumentException("The name holds an unpaired surrogate.", parameterName, e);
            }
        }
    }
}
