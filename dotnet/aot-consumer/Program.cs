// Records through the packaged library from a Native AOT executable and
// checks the bytes: a Recorder fed through its stream, read back with a
// RecordingReader, and an MMFWriter's segment read back from the file.
//
//   AotConsumer DIRECTORY
using System;
using System.IO;
using MemMappedFileIO;

if (args.Length != 1)
{
    Console.Error.WriteLine("usage: AotConsumer DIRECTORY");
    return 2;
}
string dir = args[0];
Directory.CreateDirectory(dir);

var data = new byte[3 * 1024 * 1024 + 17];
for (int i = 0; i < data.Length; ++i) data[i] = (byte)(i * 31 / 7);

var options = new RecorderOptions { MaximumFileSize = 1L << 20, FileSizeIncreaseSteps = 1L << 16 };
using (var into = new RecorderStream(new Recorder(Path.Combine(dir, "rec"), "dat", options)))
{
    new MemoryStream(data).CopyTo(into, 4096);
}
var back = new MemoryStream();
using (var reader = RecordingReader.Open(Path.Combine(dir, "rec"), "dat")) reader.CopyTo(back);
bool recorded = back.ToArray().AsSpan().SequenceEqual(data);

using (var writer = new MMFWriter(1L << 30, MMFWriter.GetSystemAllocationGranularity()))
{
    writer.Open(Path.Combine(dir, "run"), "dat", false);
    writer.Append(data);
    writer.Close();
}
bool written = File.ReadAllBytes(Path.Combine(dir, "run.dat")).AsSpan().SequenceEqual(data);

Console.WriteLine($"native AOT: {data.Length} bytes recorded {(recorded ? "intact" : "DAMAGED")}, " +
                  $"written {(written ? "intact" : "DAMAGED")}");
return recorded && written ? 0 : 1;
