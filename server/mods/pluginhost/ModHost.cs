// The minimal plug-in host the server ships with: it loads no mods, declares no components and
// hands back no tick, hooks or seeders. A mod framework replaces this assembly beside the program.
using System.Runtime.InteropServices;

namespace Halyard.Relay.Server.PluginHost
{
    public static class ModHost
    {
        [UnmanagedCallersOnly]
        public static void InitializeAotUnmanaged(AotInitParams parameters) { }

        [UnmanagedCallersOnly]
        public static ModPointers InitializeUnmanaged(HostInitParams parameters) => default;
    }
}
