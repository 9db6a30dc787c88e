// Records a generated stream into rolling segments through the packaged
// MMFWriter, then reads the segments back and checks that together they hold
// exactly the stream.
//
//   consumer DIRECTORY
using System;
using System.IO;
using System.Linq;
using MemMappedFileIO;

if (args.Length != 1)
{
    Console.Error.WriteLine("usage: consumer DIRECTORY");
    return 2;
}
string dir = args[0];
Directory.CreateDirectory(dir);

const long segmentLimit = 1L << 20;
const int blocks = 48;
var block = new byte[64 * 1024];
long total = 0;
using (var writer = new MMFWriter(segmentLimit, MMFWriter.GetSystemAllocationGranularity()))
{
    writer.Open(Path.Combine(dir, "run"), "dat", false);
    for (int i = 0; i < blocks; ++i)
    {
        // Each 8-byte word holds its own offset in the stream.
        for (int w = 0; w < block.Length; w += 8) BitConverter.TryWriteBytes(block.AsSpan(w), total + w);
        writer.Append(block);
        total += block.Length;
    }
    writer.Close();
}

string[] segments = Directory.GetFiles(dir, "run*.dat")
    .OrderBy(p => Path.GetFileNameWithoutExtension(p).Length).ThenBy(p => p, StringComparer.Ordinal).ToArray();
byte[] all = segments.SelectMany(File.ReadAllBytes).ToArray();
bool intact = all.Length == total;
for (long at = 0; intact && at < total; at += 8) intact = BitConverter.ToInt64(all, (int)at) == at;
Console.WriteLine($"{total} bytes in {segments.Length} segments: {(intact ? "intact" : "DAMAGED")}");
foreach (string s in segments) Console.WriteLine($"  {Path.GetFileName(s)} {new FileInfo(s).Length}");
return intact && segments.Length == 3 ? 0 : 1;
