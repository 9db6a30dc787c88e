using System;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Runtime.Versioning;

// The public surface uses only CLS types and is not meant for COM clients.
[assembly: CLSCompliant(true)]
[assembly: ComVisible(false)]
// The native library is built for Linux only (memory mappings, record locks,
// inotify): a caller on another system is told so by the platform analyzer.
[assembly: SupportedOSPlatform("linux")]
// Every native call passes plain integers and addresses: no marshalling
// code runs at the boundary.
[assembly: DisableRuntimeMarshalling]
