using System;
using System.Runtime.InteropServices;
using Xunit;

namespace MemMappedFileIO.Tests
{
    /// <summary>A segment the system refuses to grow: the view cannot be mapped.</summary>
    public sealed class GrowthFailureTests : WriterTest
    {
        private const int RlimitFsize = 1;
        private const int Sigxfsz = 25;
        private static readonly IntPtr SigIgn = 1;

        [StructLayout(LayoutKind.Sequential)]
        private struct Rlimit
        {
            public ulong Current;
            public ulong Maximum;
        }

        [DllImport("libc", SetLastError = true)]
        private static extern int getrlimit(int resource, out Rlimit limit);

        [DllImport("libc", SetLastError = true)]
        private static extern int setrlimit(int resource, in Rlimit limit);

        [DllImport("libc")]
        private static extern IntPtr signal(int signum, IntPtr handler);

        /// <summary>
        /// Files of this process may not grow past a size for the scope: growth
        /// fails with EFBIG (SIGXFSZ ignored) as it would on a full disk. The
        /// tests of this assembly run one at a time, so no other test writes then.
        /// </summary>
        private sealed class FileSizeLimit : IDisposable
        {
            private readonly Rlimit m_Saved;
            private readonly IntPtr m_SavedHandler;

            public FileSizeLimit(ulong bytes)
            {
                Assert.Equal(0, getrlimit(RlimitFsize, out m_Saved));
                m_SavedHandler = signal(Sigxfsz, SigIgn);
                Assert.Equal(0, setrlimit(RlimitFsize, new Rlimit { Current = bytes, Maximum = m_Saved.Maximum }));
            }

            public void Dispose()
            {
                setrlimit(RlimitFsize, m_Saved);
                signal(Sigxfsz, m_SavedHandler);
            }
        }

        [Fact]
        public void SegmentThatCannotGrowRaisesAllocationErrorAndKeepsItsBytes()
        {
            byte[] data = Pattern(4 * (int)Step, 8);
            using var w = new MMFWriter(Limit, Step);
            Exception raised;
            using (new FileSizeLimit(2 * Step))
            {
                w.Open(Stem("run"), "dat", false);
                raised = Assert.Throws<Exception>(() => w.Append(data));
                w.Close();  // trims to the bytes that went in before the failure
            }
            Assert.Equal(AllocationError, raised.Message);
            // The cause tells a full disk (here: a file that may not grow)
            // from a missing directory: errno EFBIG, and the writer's line.
            var cause = Assert.IsType<System.IO.IOException>(raised.InnerException);
            Assert.Equal(27, cause.HResult);
            Assert.Contains("run.dat: File too large", cause.Message);
            long kept = Length("run.dat");
            Assert.InRange(kept, Step, 2 * Step);
            Assert.Equal(data.AsSpan(0, (int)kept).ToArray(), Read("run.dat"));

            // Without the limit the same object writes again.
            w.Open(Stem("again"), "dat", false);
            w.Append(data);
            w.Close();
            Assert.Equal(data, Read("again.dat"));
        }
    }
}
