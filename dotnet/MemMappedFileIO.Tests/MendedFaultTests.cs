using System;
using System.Diagnostics;
using System.IO;
using Xunit;

namespace MemMappedFileIO.Tests
{
    /// <summary>Misuse that must not crash, writers left open at exit, the build's own guard.</summary>
    public sealed class MendedFaultTests : WriterTest
    {
        // A Dispose on another thread while Append copies 1 MiB blocks: the
        // release waits for the call, and the call that comes after it raises
        // the ordinary "Unexpected internal Error". Freed under the call, the
        // child dies of SIGSEGV or reports another message.
        [Theory]
        [InlineData("dispose-race")]
        [InlineData("dispose-race-recorder")]
        public void DisposeDuringAppendOnAnotherThreadWaitsForTheCall(string mode)
        {
            string output = Child.Run(mode, Dir, "40");
            Assert.Contains("40 rounds", output);
        }

        // Four threads appending numbered blocks to one object, and in the
        // -dispose and -close cases a fifth that disposes or closes it
        // meanwhile: every append went in or raised InvalidOperationException
        // (after the close, the closed object's own failure), and the stream
        // holds each accepted block once, whole, in each thread's order.
        // Corrupted, the child dies of a signal or aborts ("double free").
        [Theory]
        [InlineData("writer")]
        [InlineData("writer-dispose")]
        [InlineData("recorder")]
        [InlineData("recorder-close")]
        public void CallsFromSeveralThreadsOnOneObjectRunAloneOrRaise(string what)
        {
            string output = Child.Run("threads", what, Dir);
            Assert.Contains("every accepted block once", output);
        }

        // .NET runs no finalizer at exit: without the exit hook the segment
        // stays one growth step (1 MiB) long and the record says live.
        [Fact]
        public void WritersStillOpenAtANormalExitAreClosed()
        {
            Child.Run("exit-open", Dir);
            Assert.Equal("0123456789"u8.ToArray(), Read("exit.dat"));
            Assert.Equal("abcde"u8.ToArray(), Read("rec.dat"));
            RecoveryResult r = Recording.Recover(Stem("rec"), "dat");
            Assert.True(r.HadRecord && r.WasClosed);
        }

        // The close at exit comes after the program's own ProcessExit
        // handlers, even one subscribed after the writers were made: a
        // trailer appended there is in the files, and the record says closed.
        [Fact]
        public void ProcessExitHandlersOfTheProgramStillAppend()
        {
            Child.Run("exit-trailer", Dir);
            Assert.Equal("0123456789-end"u8.ToArray(), Read("exit.dat"));
            Assert.Equal("abcde-end"u8.ToArray(), Read("rec.dat"));
            RecoveryResult r = Recording.Recover(Stem("rec"), "dat");
            Assert.True(r.HadRecord && r.WasClosed);
            Assert.Equal(9, r.Total);
        }

        // The exit hook holds no writer: one that is dropped is still
        // collected and finalized while the process runs.
        [Fact]
        public void DroppedWritersAreStillCollected()
        {
            WeakReference dropped = Unmanaged.Drop(() =>
            {
                var w = new MMFWriter(Limit, Step);
                w.Open(Stem("drop"), "dat", false);
                w.Append("xyz"u8);
                return w;
            });
            Settle();
            Assert.False(dropped.IsAlive);
            Assert.Equal(3, Length("drop.dat"));
        }

        // A build without the native library stops at the project's own
        // message, before any copy step fails on the missing file (MSB3030).
        [Fact]
        public async System.Threading.Tasks.Task BuildWithoutTheNativeLibraryNamesIt()
        {
            string project = Path.GetFullPath(Path.Combine(SourceDir(), "MemMappedFileIO", "MemMappedFileIO.csproj"));
            string missing = Path.Combine(Dir, "no-such", "libMemMappedFileIO.so");
            var info = new ProcessStartInfo(Environment.ProcessPath is string p && Path.GetFileNameWithoutExtension(p) == "dotnet" ? p : "dotnet")
            {
                RedirectStandardOutput = true,
                RedirectStandardError = true,
                UseShellExecute = false,
            };
            foreach (string a in new[] { "build", project, "--no-restore", "-nodeReuse:false", "-p:UseSharedCompilation=false",
                                         $"-p:ArtifactsPath={Path.Combine(Dir, "artifacts")}", $"-p:MmfNativeLibrary={missing}" })
            {
                info.ArgumentList.Add(a);
            }
            info.Environment["MSBUILDDISABLENODEREUSE"] = "1";
            info.Environment["DOTNET_CLI_USE_MSBUILD_SERVER"] = "0";
            using Process build = Process.Start(info)!;
            var error = build.StandardError.ReadToEndAsync();
            string output = await build.StandardOutput.ReadToEndAsync() + await error;
            await build.WaitForExitAsync();
            Assert.NotEqual(0, build.ExitCode);
            Assert.Contains($"Native library not found: {missing}", output);
            Assert.DoesNotContain("MSB3030", output);
        }

        /// <summary>The dotnet/ directory of the source tree, which the build records in the test assembly.</summary>
        internal static string SourceDir()
        {
            foreach (var a in typeof(MendedFaultTests).Assembly.GetCustomAttributes(typeof(System.Reflection.AssemblyMetadataAttribute), false))
            {
                var m = (System.Reflection.AssemblyMetadataAttribute)a;
                if (m.Key == "MmfDotnetSourceDir") return m.Value!;
            }
            throw new InvalidOperationException("the test assembly does not name its source directory");
        }
    }
}
