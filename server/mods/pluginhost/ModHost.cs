// The minimal plug-in host the server ships with: it loads no mods, declares no components and
// hands back no tick, hooks or seeders. A mod framework replaces this assembly beside the program.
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

    public static class ModHost
    {
        [UnmanagedCallersOnly]
        public static void InitializeAotUnmanaged(AotInitParams parameters) { }

        [UnmanagedCallersOnly]
        public static ModPointers InitializeUnmanaged(HostInitParams parameters) => default;
    }
}
