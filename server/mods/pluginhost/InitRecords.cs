// The records the server hands the plug-in host's two entry points, and what the main one hands
// back. Shared with the test fixtures' host, so both speak the layout the server expects.
using System;
using System.Runtime.InteropServices;

namespace Halyard.Relay.Server.PluginHost
{
    [StructLayout(LayoutKind.Sequential)]
    public unsafe struct HostInitParams { public fixed long Slots[43]; }

    [StructLayout(LayoutKind.Sequential)]
    public unsafe struct AotInitParams { public fixed long Slots[35]; }

    [StructLayout(LayoutKind.Sequential)]
    public struct ModPointers
    {
        public IntPtr TickSystems;
        public IntPtr PostCreateEntityInit;
        public IntPtr EntityDeleted;
        public IntPtr Seeders;
        public int SeederCount;
        public int Padding;
        public IntPtr SeedScope;
    }
}
