using System;
using System.IO;
using System.Runtime.CompilerServices;
using System.Threading;
using Xunit;

// Tests replace the process-wide seam and count finalizations: one test at a time.
[assembly: CollectionBehavior(DisableTestParallelization = true)]

namespace MemMappedFileIO.Tests
{
    /// <summary>A fresh directory per test, removed afterwards; the seam is put back too.</summary>
    public abstract class WriterTest : IDisposable
    {
        internal const long Limit = 1L << 30;
        internal const long Step = 65536;
        internal const string NoWriter = "Unexpected internal Error";
        internal const string BlockError = "Internal memory Block Error !!! ";
        internal const string AllocationError = "Internal memory Allocation Error !!! ";

        private static int s_next;

        protected WriterTest()
        {
            string root = Environment.GetEnvironmentVariable("MMF_TEST_TMPDIR") ?? Path.GetTempPath();
            Dir = Path.Combine(root, $"mmf-dotnet-{Environment.ProcessId}-{Interlocked.Increment(ref s_next)}");
            Directory.CreateDirectory(Dir);
        }

        protected string Dir { get; }

        protected string Stem(string name) => Path.Combine(Dir, name);

        /// <summary>Length of a file in the directory, or -1 when there is none.</summary>
        protected long Length(string name)
        {
            var info = new FileInfo(Path.Combine(Dir, name));
            return info.Exists ? info.Length : -1;
        }

        protected byte[] Read(string name) => File.ReadAllBytes(Path.Combine(Dir, name));

        public void Dispose()
        {
            Settle();
            Seam.Reset();
            Directory.Delete(Dir, recursive: true);
            GC.SuppressFinalize(this);
        }

        /// <summary>Bytes that differ from block to block and from seed to seed.</summary>
        internal static byte[] Pattern(int length, int seed)
        {
            var bytes = new byte[length];
            uint x = (uint)seed * 2654435761u + 1;
            for (int i = 0; i < length; ++i)
            {
                x = x * 1103515245u + 12345u;
                bytes[i] = (byte)(x >> 16);
            }
            return bytes;
        }

        /// <summary>Runs every finalizer that is due.</summary>
        internal static void Settle()
        {
            GC.Collect();
            GC.WaitForPendingFinalizers();
            GC.Collect();
            GC.WaitForPendingFinalizers();
        }
    }

    /// <summary>Counts how each release arrives.</summary>
    internal sealed class DisposeLog
    {
        public int Disposing;
        public int Finalizing;
        public int FinalizingElsewhere;  // finalizations that ran on the creating thread
    }

    /// <summary>A derived writer that records its Dispose(bool) calls.</summary>
    internal class ProbeWriter : MMFWriter
    {
        private readonly DisposeLog m_Log;
        private readonly Thread m_Creator = Thread.CurrentThread;

        public ProbeWriter(DisposeLog log, long limit = WriterTest.Limit, long step = WriterTest.Step)
            : base(limit, step)
        {
            m_Log = log;
        }

        protected override void Dispose(bool disposing)
        {
            if (disposing)
            {
                Interlocked.Increment(ref m_Log.Disposing);
            }
            else
            {
                Interlocked.Increment(ref m_Log.Finalizing);
                if (Thread.CurrentThread == m_Creator) Interlocked.Increment(ref m_Log.FinalizingElsewhere);
            }
            base.Dispose(disposing);
        }
    }

    internal static class Unmanaged
    {
        /// <summary>Runs body with the bytes at a fixed address.</summary>
        internal static unsafe void With(byte[] bytes, Action<IntPtr> body)
        {
            fixed (byte* p = bytes) body((IntPtr)p);
        }

        /// <summary>Makes an object no local of the caller holds.</summary>
        [MethodImpl(MethodImplOptions.NoInlining)]
        internal static WeakReference Drop(Func<MMFWriter> make) => new WeakReference(make());
    }
}
