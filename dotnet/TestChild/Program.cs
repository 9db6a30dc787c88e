// The child processes of the xunit suite.
//
//   TestChild dispose-race DIR ROUNDS   Dispose on the main thread while another
//                                       thread appends 1 MiB blocks; exits 0 when
//                                       every loser got "Unexpected internal Error"
//   TestChild dispose-race-recorder DIR ROUNDS
//                                       the same with a Recorder, whose loser gets
//                                       ObjectDisposedException
//   TestChild exit-open DIR             leaves an MMFWriter and a Recorder open and
//                                       returns from Main
//   TestChild record DIR BLOCKS         records BLOCKS blocks of the offset pattern,
//                                       prints the total, then waits on standard
//                                       input (the parent kills it there)
using System;
using System.IO;
using System.Threading;
using MemMappedFileIO;

switch (args[0])
{
    case "dispose-race":
        return DisposeRace(args[1], int.Parse(args[2]), recorder: false);
    case "dispose-race-recorder":
        return DisposeRace(args[1], int.Parse(args[2]), recorder: true);
    case "exit-open":
        ExitOpen(args[1]);
        return 0;
    case "record":
        Record(args[1], int.Parse(args[2]));
        return 0;
    default:
        Console.Error.WriteLine($"unknown mode {args[0]}");
        return 2;
}

static int DisposeRace(string dir, int rounds, bool recorder)
{
    var block = new byte[1 << 20];
    for (int round = 0; round < rounds; ++round)
    {
        string stem = Path.Combine(dir, $"race{round}");
        IDisposable w;
        Action<byte[]> append;
        if (recorder)
        {
            var r = new Recorder(stem, "dat", new RecorderOptions { FileSizeIncreaseSteps = 1L << 20 });
            (w, append) = (r, b => r.Append(b));
        }
        else
        {
            var m = new MMFWriter(1L << 30, 1L << 20);
            m.Open(stem, "dat", false);
            (w, append) = (m, b => m.Append(b));
        }
        using var appending = new ManualResetEventSlim();
        Exception? raised = null;
        var appender = new Thread(() =>
        {
            try
            {
                for (long i = 0; ; ++i)
                {
                    append(block);
                    if (i == 0) appending.Set();
                }
            }
            catch (Exception e)
            {
                raised = e;
                appending.Set();
            }
        });
        appender.Start();
        appending.Wait();
        w.Dispose();
        appender.Join();
        bool expected = recorder ? raised is ObjectDisposedException
                                 : raised?.GetType() == typeof(Exception) && raised.Message == "Unexpected internal Error";
        if (!expected)
        {
            Console.Error.WriteLine($"round {round}: the appender got {raised}");
            return 1;
        }
        foreach (string f in Directory.GetFiles(dir, $"race{round}*")) File.Delete(f);
    }
    Console.WriteLine($"{rounds} rounds: every late call raised {(recorder ? "ObjectDisposedException" : "\"Unexpected internal Error\"")}");
    return 0;
}

static void ExitOpen(string dir)
{
    var w = new MMFWriter(1L << 30, 1L << 20);
    w.Open(Path.Combine(dir, "exit"), "dat", false);
    w.Append("0123456789"u8);
    var r = new Recorder(Path.Combine(dir, "rec"), "dat",
                         new RecorderOptions { MaximumFileSize = 1L << 30, FileSizeIncreaseSteps = 1L << 20 });
    r.Append("abcde"u8);
    GC.KeepAlive(w);
    GC.KeepAlive(r);
}

static void Record(string dir, int blocks)
{
    var options = new RecorderOptions { MaximumFileSize = 256 * 1024, FileSizeIncreaseSteps = 65536 };
    var r = new Recorder(Path.Combine(dir, "killed"), "dat", options);
    var block = new byte[10000];
    long total = 0;
    for (int i = 0; i < blocks; ++i)
    {
        for (int b = 0; b < block.Length; ++b) block[b] = (byte)((total + b) * 7 / 5);
        r.Append(block);
        total += block.Length;
    }
    Console.WriteLine(total);
    Console.Out.Flush();
    Console.In.ReadLine();  // killed here
    GC.KeepAlive(r);
}
