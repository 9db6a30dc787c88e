using System;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using Xunit;

namespace MemMappedFileIO.Tests
{
    /// <summary>The public surface applications compile against.</summary>
    public sealed class SurfaceTests
    {
        [Fact]
        public void ClassShapeAndAssemblyAttributes()
        {
            Type t = typeof(MMFWriter);
            Assert.Equal("MemMappedFileIO", t.Namespace);
            Assert.Equal("MemMappedFileIO", t.Assembly.GetName().Name);
            Assert.True(t.IsPublic && t.IsClass && !t.IsSealed && !t.IsAbstract);
            Assert.Equal(typeof(object), t.BaseType);
            Assert.Equal(new[] { typeof(IDisposable) }, t.GetInterfaces());
            Assert.True(t.Assembly.GetCustomAttribute<CLSCompliantAttribute>()!.IsCompliant);
            Assert.False(t.Assembly.GetCustomAttribute<ComVisibleAttribute>()!.Value);

            const BindingFlags all = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Instance |
                                     BindingFlags.Static | BindingFlags.DeclaredOnly;
            string Sig(MethodBase m) =>
                $"{(m.IsPublic ? "public" : m.IsFamily ? "protected" : "other")}{(m.IsStatic ? " static" : "")} " +
                $"{(m is MethodInfo mi ? mi.ReturnType.Name + " " : "")}{m.Name}(" +
                string.Join(", ", m.GetParameters().Select(p => $"{p.ParameterType.Name} {p.Name}")) + ")";
            var visible = t.GetMembers(all).OfType<MethodBase>().Where(m => m.IsPublic || m.IsFamily || m.IsFamilyOrAssembly)
                           .Select(Sig).Order().ToArray();
            Assert.Equal(new[]
            {
                "protected Void Dispose(Boolean disposing)",
                "protected Void Finalize()",
                "public .ctor(Int64 AIMaximumFileSize, Int64 AIFileSizeIncreaseSteps)",
                "public static Int64 GetSystemAllocationGranularity()",
                "public Void Append(Byte[] AIData, Int32 AIOffset, Int32 AINumberOfBytesToAppend)",
                "public Void Append(IntPtr AIData, Int64 AINumberOfBytesToAppend)",
                "public Void Append(ReadOnlySpan`1 AIData)",
                "public Void Close()",
                "public Void Dispose()",
                "public Void Open(String AIFilepathWithoutExtension, String AIFileExtension, Boolean AIEnumerateExtension)",
                "public Void TestAppend(IntPtr AIData, Int64 AINumberOfBytesToAppend, Int32 AICount)",
            }.Order(), visible);
            Assert.Empty(t.GetProperties(all));
            Assert.Empty(t.GetEvents(all));
            FieldInfo field = Assert.Single(t.GetFields(all));  // the owned writer, nothing else
            Assert.True(field.Name == "m_NativePart" && field.IsPrivate && !field.IsStatic);

            MethodInfo dispose = t.GetMethod("Dispose", Type.EmptyTypes)!;
            Assert.True(dispose.IsVirtual && dispose.IsFinal);
            MethodInfo disposeBool = t.GetMethod("Dispose", BindingFlags.NonPublic | BindingFlags.Instance, new[] { typeof(bool) })!;
            Assert.True(disposeBool.IsVirtual && !disposeBool.IsFinal);
            Assert.Single(t.GetConstructors(all));
            Assert.Equal(new[]
            {
                "MemMappedFileIO.AppendStream", "MemMappedFileIO.Durability", "MemMappedFileIO.MMFWriter",
                "MemMappedFileIO.MMFWriterStream", "MemMappedFileIO.Recorder", "MemMappedFileIO.RecorderMode",
                "MemMappedFileIO.RecorderOptions",
                "MemMappedFileIO.RecorderStream", "MemMappedFileIO.Recording", "MemMappedFileIO.RecordingError",
                "MemMappedFileIO.RecordingException", "MemMappedFileIO.RecordingFollowOptions",
                "MemMappedFileIO.RecordingReader", "MemMappedFileIO.RecordingReadOptions",
                "MemMappedFileIO.RecordingSegment", "MemMappedFileIO.RecoveryResult", "MemMappedFileIO.VerificationResult", "MemMappedFileIO.WriterDefaults",
            }, t.Assembly.GetExportedTypes().Select(x => x.FullName).Order());
        }
    }
}
