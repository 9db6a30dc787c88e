using System;
using System.Runtime.CompilerServices;
using System.Threading;

namespace MemMappedFileIO
{
    /// <summary>
    /// Owns one native object (a writer, a recorder, a reader) and releases it
    /// exactly once, never while a call is running on it, and at the latest
    /// when the process exits normally.
    /// </summary>
    /// <remarks>
    /// <para>A call brackets its use of the address with <see cref="Enter()"/>
    /// and <see cref="Exit()"/>. The release that loses a race with a call (a
    /// Dispose on another thread, which the one-thread-at-a-time contract
    /// forbids but which must not free the object under the call) waits for
    /// the call to end; a call that starts after the release finds no address
    /// and reports the owner's "no object" failure.</para>
    /// <para>The mark is the calling thread's own: each thread that calls has
    /// one slot naming the handle it is in a call on (one call at a time per
    /// thread), so two threads calling the same object at once, outside the
    /// owners' contract, each keep theirs and the release waits for both. The
    /// native side refuses the later of two such calls (MMF_IN_USE, raised
    /// as <see cref="InvalidOperationException"/> by <see cref="InUse"/>),
    /// so they never run on the object together.</para>
    /// <para>The call side costs one read of the thread's slot, two plain
    /// stores of an integer (the handle's number, then zero) and a load: no
    /// interlocked instruction, and no GC write barrier, as a stored
    /// reference would take (nor does the native side's in-flight mark take
    /// one). The release side makes up for it
    /// with one process-wide memory barrier (membarrier): after it, every
    /// call that read the address before the release took it has made its
    /// mark visible, and every call that reads it afterwards sees zero.</para>
    /// <para>.NET runs no finalizers at exit, and an open segment would stay
    /// one growth step long: the native library closes the writers and
    /// recorders still open at the process's exit (mmf_close_at_exit), after
    /// every <see cref="AppDomain.ProcessExit"/> handler has run, so that a
    /// handler of the program's own may still append (a trailer, say). The
    /// objects stay their owners': one dropped is still finalized.</para>
    /// </remarks>
    internal sealed class NativeHandle
    {
        // The release and interrupt functions, made once.
        internal static readonly Action<IntPtr> DestroyWriter = NativeMethods.mmf_destroy;
        internal static readonly Action<IntPtr> DestroyRecorder = NativeMethods.mmf_recorder_destroy;
        internal static readonly Action<IntPtr> DestroyReader = NativeMethods.mmf_reader_destroy;
        internal static readonly Action<IntPtr> StopReader = NativeMethods.mmf_reader_stop;

        private static readonly object s_Lock = new();  // pushes onto s_Slots

        // The number of the handle a thread is in a call on, 0 if none. One
        // per thread that ever called, on the list at s_Slots from its
        // first call on.
        internal sealed class CallSlot
        {
            internal long Entered;
            internal CallSlot? Next;  // set before the slot is listed
        }

        // This thread's slot. In a class of its own, without a static
        // constructor, so that reading it is a plain thread-local load.
        private static class ThisThread
        {
            [ThreadStatic] internal static CallSlot? Slot;
        }

        private static CallSlot? s_Slots;  // pushed under s_Lock, read without it
        private static long s_LastNumber;  // numbers handed out, never reused

        private IntPtr m_Address;
        private readonly long m_Number = Interlocked.Increment(ref s_LastNumber);
        private readonly Action<IntPtr> m_Destroy;
        private readonly Action<IntPtr>? m_Interrupt;

        static NativeHandle()
        {
            NativeMethods.mmf_close_at_exit();
        }

        /// <param name="destroy">Releases the native object.</param>
        /// <param name="interrupt">Ends a call that may wait for long (a
        /// reader following a recording), callable from any thread; the
        /// release calls it before it waits.</param>
        internal NativeHandle(Action<IntPtr> destroy, Action<IntPtr>? interrupt = null)
        {
            m_Destroy = destroy;
            m_Interrupt = interrupt;
        }

        /// <summary>
        /// Takes ownership of a native object (zero: none). Allocates nothing,
        /// so nothing can fail between the native creation and this.
        /// </summary>
        internal void Attach(IntPtr address)
        {
            if (address == IntPtr.Zero) return;
            Volatile.Write(ref m_Address, address);
        }

        /// <summary>The address without entering: for tests of a flag, never for a call.</summary>
        internal bool HasObject => Volatile.Read(ref m_Address) != IntPtr.Zero;

        /// <summary>
        /// Marks a call as running and returns the address, or zero (and no
        /// mark) when the object is gone. A non-zero result must be followed
        /// by <see cref="Exit()"/>.
        /// </summary>
        internal IntPtr Enter() => Enter(out _);

        /// <summary>
        /// <see cref="Enter()"/>, handing out the thread's slot for
        /// <see cref="Exit(CallSlot)"/>, which then needs no lookup of its own.
        /// </summary>
        [MethodImpl(MethodImplOptions.AggressiveInlining)]
        internal IntPtr Enter(out CallSlot slot)
        {
            slot = ThisThread.Slot ?? NewSlot();
            Volatile.Write(ref slot.Entered, m_Number);
            IntPtr address = Volatile.Read(ref m_Address);
            if (address == IntPtr.Zero) Volatile.Write(ref slot.Entered, 0);
            return address;
        }

        /// <summary>Ends the call that <see cref="Enter()"/> began.</summary>
        internal void Exit()
        {
            Volatile.Write(ref ThisThread.Slot!.Entered, 0);
        }

        /// <summary>Ends the call that <see cref="Enter(out CallSlot)"/> began.</summary>
        [MethodImpl(MethodImplOptions.AggressiveInlining)]
        internal static void Exit(CallSlot slot)
        {
            Volatile.Write(ref slot.Entered, 0);
        }

        /// <summary>What a call raises when the native side refused it (MMF_IN_USE): another thread's call is running on the object.</summary>
        internal static InvalidOperationException InUse() =>
            new("Another thread's call on this object is in flight: calls on one object come from one thread at a time.");

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static CallSlot NewSlot()
        {
            var slot = new CallSlot();
            lock (s_Lock)
            {
                slot.Next = s_Slots;
                Volatile.Write(ref s_Slots, slot);
            }
            ThisThread.Slot = slot;
            return slot;
        }

        // Whether a thread is in a call on this handle.
        private bool InCall()
        {
            for (CallSlot? slot = Volatile.Read(ref s_Slots); slot != null; slot = slot.Next)
            {
                if (Volatile.Read(ref slot.Entered) == m_Number) return true;
            }
            return false;
        }

        /// <summary>
        /// Releases the native object once: later calls find none. Waits for
        /// the calls still running on it, on any thread, to end first.
        /// </summary>
        internal void Release()
        {
            IntPtr address = Interlocked.Exchange(ref m_Address, IntPtr.Zero);
            if (address == IntPtr.Zero) return;
            Interlocked.MemoryBarrierProcessWide();
            if (InCall())
            {
                m_Interrupt?.Invoke(address);
                var spin = new SpinWait();
                while (InCall()) spin.SpinOnce();
            }
            m_Destroy(address);
        }
    }
}
