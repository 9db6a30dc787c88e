using System;
using System.Collections.Generic;
using System.Threading;
using Xunit;

namespace MemMappedFileIO.Tests
{
    /// <summary>Release by Dispose or finalization: exactly once, never during a call.</summary>
    public sealed class LifetimeTests : WriterTest
    {
        private static readonly byte[] s_block = Pattern(100, 6);

        [Fact]
        public void DroppedObjectIsFinalizedOnceAndItsSegmentTrimmed()
        {
            var log = new DisposeLog();
            WeakReference dropped = Unmanaged.Drop(() =>
            {
                var w = new ProbeWriter(log);
                w.Open(Stem("run"), "dat", false);
                w.Append(s_block);
                return w;
            });
            Assert.Equal(65536, Length("run.dat"));  // one growth step ahead of the data
            Settle();
            Assert.False(dropped.IsAlive);
            Assert.Equal(1, log.Finalizing);
            Assert.Equal(0, log.FinalizingElsewhere);
            Assert.Equal(0, log.Disposing);
            Assert.Equal(s_block, Read("run.dat"));
            Settle();
            Assert.Equal(1, log.Finalizing);
        }

        [Fact]
        public void DisposedObjectIsNotFinalized()
        {
            var log = new DisposeLog();
            Unmanaged.Drop(() =>
            {
                var w = new ProbeWriter(log);
                w.Open(Stem("run"), "dat", false);
                w.Append(s_block);
                ((IDisposable)w).Dispose();  // reaches the derived Dispose(bool)
                return w;
            });
            Assert.Equal(1, log.Disposing);
            Assert.Equal(s_block, Read("run.dat"));
            Settle();
            Assert.Equal(0, log.Finalizing);
        }

        [Fact]
        public void ObjectWithoutStorageFinalizesQuietly()
        {
            var log = new DisposeLog();
            Seam.Create = (limit, step) => IntPtr.Zero;
            Unmanaged.Drop(() => new ProbeWriter(log));
            Seam.Reset();
            Settle();
            Assert.Equal(1, log.Finalizing);
        }

        // A derived constructor that raises after the base made its writer
        // leaves an object nobody holds: finalization still releases the
        // writer and trims what the base part wrote.
        private sealed class FailingWriter : ProbeWriter
        {
            public FailingWriter(DisposeLog log, string stem) : base(log)
            {
                Open(stem, "dat", false);
                Append(s_block);
                throw new InvalidOperationException("derived constructor fails");
            }
        }

        [Fact]
        public void WriterOfAFailedDerivedConstructorIsReleasedOnce()
        {
            var log = new DisposeLog();
            Assert.Throws<InvalidOperationException>(() => Unmanaged.Drop(() => new FailingWriter(log, Stem("run"))));
            Settle();
            Assert.Equal(1, log.Finalizing);
            Assert.Equal(s_block, Read("run.dat"));
        }

        [Fact]
        public void NoFinalizationWhileACallIsRunning()
        {
            var log = new DisposeLog();
            using var entered = new ManualResetEventSlim();
            using var proceed = new ManualResetEventSlim();
            Seam.Open = (w, path, ext, enumerate) =>
            {
                entered.Set();
                proceed.Wait();
                // Had the object been finalized meanwhile, its writer would be
                // gone: the check above reports that without touching it.
                return Volatile.Read(ref log.Finalizing) == 0
                           ? NativeMethods.mmf_open_utf16(w, path, ext, enumerate)
                           : NativeMethods.Ok;
            };
            string stem = Stem("run");
            // The caller's frame is the only thing that reaches the object
            // once Open has read its writer.
            var caller = new Thread(() => OpenOnUnreachable(log, stem));
            caller.Start();
            entered.Wait();
            Settle();
            int finalizedDuringTheCall = Volatile.Read(ref log.Finalizing);
            proceed.Set();
            caller.Join();
            Seam.Reset();
            Assert.Equal(0, finalizedDuringTheCall);

            Settle();
            Assert.Equal(1, log.Finalizing);
            // Opened, then released by finalization: trimmed to the 0 bytes written.
            Assert.Equal(0, Length("run.dat"));
        }

        [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
        private static void OpenOnUnreachable(DisposeLog log, string stem)
        {
            new ProbeWriter(log).Open(stem, "dat", false);
        }

        [Fact]
        public void WritersDroppedOnManyThreads()
        {
            const int threads = 8;
            const int perThread = 16;
            var workers = new List<Thread>();
            for (int t = 0; t < threads; ++t)
            {
                int id = t;
                workers.Add(new Thread(() =>
                {
                    byte[] data = Pattern(2000, id);
                    for (int i = 0; i < perThread; ++i)
                    {
                        var w = new MMFWriter(Limit, Step);
                        w.Open(Stem($"w{id}-{i}"), "dat", false);
                        w.Append(data, 0, 100 * (i + 1));
                        if (i % 4 == 3) GC.Collect();  // finalizers run while others write
                    }  // dropped without Dispose
                }));
            }
            workers.ForEach(w => w.Start());
            workers.ForEach(w => w.Join());
            Settle();
            for (int t = 0; t < threads; ++t)
            {
                byte[] data = Pattern(2000, t);
                for (int i = 0; i < perThread; ++i)
                {
                    Assert.Equal(data.AsSpan(0, 100 * (i + 1)).ToArray(), Read($"w{t}-{i}.dat"));
                }
            }
        }
    }
}
