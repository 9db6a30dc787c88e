using System;
using System.IO;
using System.IO.Pipes;
using System.Net;
using System.Net.Sockets;
using System.Threading;
using System.Threading.Tasks;
using Xunit;

namespace MemMappedFileIO.Tests
{
    /// <summary>The write-only streams over a recorder and over MMFWriter, fed by CopyToAsync.</summary>
    public sealed class StreamTests : WriterTest
    {
        private static async Task Feed(Stream into, byte[] data)
        {
            for (int at = 0; at < data.Length; at += 7001)
            {
                await into.WriteAsync(data.AsMemory(at, Math.Min(7001, data.Length - at)));
            }
            into.Dispose();
        }

        [Fact]
        public async Task PipeCopiedIntoARecorderIsRecorded()
        {
            byte[] data = Pattern(6 * (int)Step + 5, 11);
            using var server = new AnonymousPipeServerStream(PipeDirection.In);
            using var client = new AnonymousPipeClientStream(PipeDirection.Out, server.ClientSafePipeHandle);
            var recorder = new Recorder(Stem("pipe"), "dat",
                                        new RecorderOptions { MaximumFileSize = 4 * Step, FileSizeIncreaseSteps = Step });
            await using (var into = new RecorderStream(recorder))
            {
                Assert.True(into.CanWrite && !into.CanRead && !into.CanSeek);
                Assert.Throws<NotSupportedException>(() => into.Position);
                Task feeding = Feed(client, data);
                await server.CopyToAsync(into);
                await feeding;
                into.WriteByte(42);
            }
            Assert.Throws<ObjectDisposedException>(() => recorder.Append("x"u8));  // the stream owned it
            using var reader = RecordingReader.Open(Stem("pipe"), "dat");
            var back = new MemoryStream();
            await reader.CopyToAsync(back);
            Assert.Equal([.. data, 42], back.ToArray());
        }

        [Fact]
        public async Task SocketCopiedIntoAnMMFWriterIsRecordedAndFailuresPassThrough()
        {
            byte[] data = Pattern(3 * (int)Step + 999, 12);
            using var listener = new TcpListener(IPAddress.Loopback, 0);
            listener.Start();
            using var sender = new TcpClient();
            Task connecting = sender.ConnectAsync(IPAddress.Loopback, ((IPEndPoint)listener.LocalEndpoint).Port);
            using TcpClient accepted = await listener.AcceptTcpClientAsync();
            await connecting;

            using var w = new MMFWriter(Limit, Step);
            w.Open(Stem("sock"), "dat", false);
            using (var into = new MMFWriterStream(w, leaveOpen: true))
            {
                Task feeding = Feed(sender.GetStream(), data);
                await accepted.GetStream().CopyToAsync(into);
                await feeding;
                await into.FlushAsync();
            }
            w.Close();  // left open by the stream
            Assert.Equal(data, Read("sock.dat"));

            // A failed write is an IOException, as a stream's is, carrying the
            // writer's own exception (its message unchanged) inside; the
            // synchronous and the asynchronous write alike.
            using var closed = new MMFWriterStream(w);
            var raised = await Assert.ThrowsAsync<IOException>(async () => await closed.WriteAsync(data.AsMemory(0, 10)));
            Assert.Equal(BlockError, raised.Message);
            Assert.Equal(typeof(Exception), raised.InnerException!.GetType());
            Assert.Equal(BlockError, raised.InnerException.Message);
            Assert.Equal(BlockError, Assert.Throws<IOException>(() => closed.Write(data, 0, 10)).Message);
            Assert.Equal(BlockError, Assert.Throws<IOException>(() => closed.WriteByte(1)).Message);
            Assert.Equal(BlockError, Assert.Throws<Exception>(() => w.Append(data, 0, 1)).Message);  // the writer keeps its own
            await Assert.ThrowsAnyAsync<OperationCanceledException>(
                async () => await closed.WriteAsync(data.AsMemory(0, 10), new CancellationToken(true)));
        }
    }
}
