using System;
using System.Diagnostics;
using System.IO;
using Xunit;

namespace MemMappedFileIO.Tests
{
    /// <summary>Starts the TestChild program (built beside the tests) with the same .NET host.</summary>
    internal static class Child
    {
        internal static Process Start(params string[] args)
        {
            string host = Environment.ProcessPath is string p && Path.GetFileNameWithoutExtension(p) == "dotnet"
                              ? p
                              : "dotnet";
            var info = new ProcessStartInfo(host)
            {
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
                UseShellExecute = false,
            };
            info.ArgumentList.Add(Path.Combine(AppContext.BaseDirectory, "TestChild.dll"));
            foreach (string a in args) info.ArgumentList.Add(a);
            return Process.Start(info)!;
        }

        /// <summary>Runs the child to its end; its exit must be a normal one with status 0 (death by a signal fails).</summary>
        internal static string Run(params string[] args)
        {
            using Process child = Start(args);
            child.StandardInput.Close();
            var error = child.StandardError.ReadToEndAsync();
            string output = child.StandardOutput.ReadToEnd();
            child.WaitForExit();
            Assert.True(child.ExitCode == 0,
                        $"TestChild {string.Join(' ', args)} exited with {child.ExitCode}: {output}{error.Result}");
            return output;
        }
    }
}
