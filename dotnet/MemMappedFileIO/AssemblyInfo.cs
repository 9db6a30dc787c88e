using System;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;

// The public surface uses only CLS types and is not meant for COM clients.
[assembly: CLSCompliant(true)]
[assembly: ComVisible(false)]
// Every native call passes plain integers and addresses: no marshalling
// code runs at the boundary.
[assembly: DisableRuntimeMarshalling]
