// The child processes of the xunit suite.
//
//   TestChild dispose-race DIR ROUNDS   Dispose on the main thread while another
//                                       thread appends 1 MiB blocks; exits 0 when
//                                       every loser got "Unexpected internal Error"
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
        return DisposeRace(args[1], int.Parse(args[2]));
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

static int DisposeRace(string dir, int rounds)
{
    var block = new byte[1 << 20];
    for (int round = 0; round < rounds; ++round)
    {
        var w = new MMFWriter(1L << 30, 1L << 20);
        w.Open(Path.Combine(dir, $"race{round}"), "dat", false);
        using var appending = new ManualResetEventSlim();
        Exception? raised = null;
        var appender = new Thread(() =>
        {
            try
            {
                for (long i = 0; ; ++i)
                {
                    w.Append(block);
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
        if (raised == null || raised.GetType() != typeof(Exception) ||
            raised.Message != "Unexpected internal Error")
        {
            Console.Error.WriteLine($"round {round}: the appender got {raised}");
            return 1;
        }
        File.Delete(Path.Combine(dir, $"race{round}.dat"));
    }
    Console.WriteLine($"{rounds} rounds: every late call raised \"Unexpected internal Error\"");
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
