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
//   TestChild exit-trailer DIR          the same, with a ProcessExit handler of its own,
//                                       subscribed after they were made, that appends
//                                       a trailer to both
//   TestChild record DIR BLOCKS         records BLOCKS blocks of the offset pattern,
//                                       prints the total, then waits on standard
//                                       input (the parent kills it there)
//   TestChild threads WHAT DIR          four threads append numbered blocks to one
//                                       object (WHAT: writer, recorder; writer-dispose
//                                       and recorder-close with a fifth thread that
//                                       disposes or closes it meanwhile); exits 0 when
//                                       every call went in or raised as it should and
//                                       the stream holds every accepted block once
using System;
using System.Collections.Generic;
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
    case "exit-trailer":
        ExitTrailer(args[1]);
        return 0;
    case "record":
        Record(args[1], int.Parse(args[2]));
        return 0;
    case "threads":
        return Threads(args[1], args[2]);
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

static void ExitTrailer(string dir)
{
    var w = new MMFWriter(1L << 30, 1L << 20);
    w.Open(Path.Combine(dir, "exit"), "dat", false);
    w.Append("0123456789"u8);
    var r = new Recorder(Path.Combine(dir, "rec"), "dat",
                         new RecorderOptions { MaximumFileSize = 1L << 30, FileSizeIncreaseSteps = 1L << 20 });
    r.Append("abcde"u8);
    AppDomain.CurrentDomain.ProcessExit += (_, _) =>
    {
        w.Append("-end"u8);
        r.Append("-end"u8);
    };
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

static int Threads(string what, string dir)
{
    const int Appenders = 4, Blocks = 20000, Size = 48, BeforeStop = 2000;
    bool recorder = what.StartsWith("recorder", StringComparison.Ordinal);
    bool stop = what.Contains('-');
    string stem = Path.Combine(dir, what);
    Recorder? r = null;
    MMFWriter? w = null;
    if (recorder)
    {
        r = new Recorder(stem, "dat", new RecorderOptions { MaximumFileSize = 1L << 40, FileSizeIncreaseSteps = 1L << 20 });
    }
    else
    {
        w = new MMFWriter(1L << 40, 1L << 20);
        w.Open(stem, "dat", false);
    }
    static byte[] Block(int thread, int index)
    {
        var block = new byte[Size];
        BitConverter.TryWriteBytes(block.AsSpan(0), thread);
        BitConverter.TryWriteBytes(block.AsSpan(4), index);
        for (int b = 8; b < Size; ++b) block[b] = (byte)(thread * 97 + index * 31 + b);
        return block;
    }
    // Per block: 1 appended, 2 refused as in use, 3 the object closed or
    // disposed (the thread stops there), 0 not tried.
    var outcome = new byte[Appenders, Blocks];
    int appended = 0, refused = 0, finished = 0;
    string? unexpected = null;
    using var start = new Barrier(Appenders + (stop ? 1 : 0));
    var threads = new List<Thread>();
    for (int t = 0; t < Appenders; ++t)
    {
        int thread = t;
        threads.Add(new Thread(() =>
        {
            start.SignalAndWait();
            for (int i = 0; i < Blocks; ++i)
            {
                byte[] block = Block(thread, i);
                try
                {
                    if (r != null) r.Append(block);
                    else w!.Append(block);
                    outcome[thread, i] = 1;
                    Interlocked.Increment(ref appended);
                }
                catch (InvalidOperationException)
                {
                    outcome[thread, i] = 2;
                    Interlocked.Increment(ref refused);
                }
                catch (Exception e) when (stop && (e is RecordingException { Error: RecordingError.NotOpen } ||
                                                   (e.GetType() == typeof(Exception) && e.Message == "Unexpected internal Error")))
                {
                    outcome[thread, i] = 3;
                    break;
                }
                catch (Exception e)
                {
                    Interlocked.CompareExchange(ref unexpected, $"thread {thread}, block {i}: {e}", null);
                    break;
                }
            }
            Interlocked.Increment(ref finished);
        }));
    }
    if (stop)
    {
        threads.Add(new Thread(() =>
        {
            start.SignalAndWait();
            // Once BeforeStop appends went in, or the appenders ran out of blocks.
            while (Volatile.Read(ref appended) < BeforeStop && Volatile.Read(ref finished) < Appenders) Thread.Yield();
            if (r == null)
            {
                w!.Dispose();
                return;
            }
            // Refused while an append runs: tried again until it is not.
            while (true)
            {
                try
                {
                    r.Close();
                    return;
                }
                catch (InvalidOperationException)
                {
                }
                catch (Exception e)
                {
                    Interlocked.CompareExchange(ref unexpected, $"close: {e}", null);
                    return;
                }
            }
        }));
    }
    foreach (Thread thread in threads) thread.Start();
    foreach (Thread thread in threads) thread.Join();
    r?.Close();
    r?.Dispose();
    w?.Dispose();
    if (unexpected != null)
    {
        Console.Error.WriteLine(unexpected);
        return 1;
    }

    byte[] stream;
    if (recorder)
    {
        using var reader = RecordingReader.Open(stem, "dat");
        using var copy = new MemoryStream();
        reader.CopyTo(copy);
        stream = copy.ToArray();
    }
    else
    {
        stream = File.ReadAllBytes(stem + ".dat");
    }
    if (stream.Length != appended * Size)
    {
        Console.Error.WriteLine($"{stream.Length} bytes for {appended} accepted blocks of {Size} ({refused} refused)");
        return 1;
    }
    var seen = new int[Appenders, Blocks];
    var last = new int[Appenders];
    Array.Fill(last, -1);
    for (int at = 0; at < stream.Length; at += Size)
    {
        int thread = BitConverter.ToInt32(stream, at), index = BitConverter.ToInt32(stream, at + 4);
        if (thread < 0 || thread >= Appenders || index < 0 || index >= Blocks ||
            !stream.AsSpan(at, Size).SequenceEqual(Block(thread, index)))
        {
            Console.Error.WriteLine($"no whole block at byte {at}");
            return 1;
        }
        if (index <= last[thread])
        {
            Console.Error.WriteLine($"thread {thread}'s blocks out of order at byte {at}");
            return 1;
        }
        last[thread] = index;
        ++seen[thread, index];
    }
    for (int t = 0; t < Appenders; ++t)
    {
        for (int i = 0; i < Blocks; ++i)
        {
            if (seen[t, i] != (outcome[t, i] == 1 ? 1 : 0))
            {
                Console.Error.WriteLine($"block {i} of thread {t}: outcome {outcome[t, i]}, {seen[t, i]} times in the stream");
                return 1;
            }
        }
    }
    Console.WriteLine($"{what}: {appended} appended, {refused} refused; every accepted block once, in order");
    return 0;
}
