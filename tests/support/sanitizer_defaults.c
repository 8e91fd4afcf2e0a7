// Linked into every program of the sanitizer tree (tests/support/huge_bss.c's programs and the
// server): option defaults of the sanitizer runtime, before ASAN_OPTIONS, which can still override
// them.
//
// intercept_tls_get_addr=0: clang 14's runtime tracks dynamic TLS blocks through __tls_get_addr and
// takes a block for glibc 2.19's layout when its address modulo 4096 happens to equal that old
// header's size; it then reads the words before the block as a range. With the hosted .NET runtime's
// libraries (dlopen'd, with dynamic TLS) loaded, that range is now and then garbage, and
// LeakSanitizer's tracer dies on it at exit ("Tracer caught signal 11"), failing a clean run with
// exit code 1. Without the interceptor the blocks are still scanned as the heap chunks they are,
// reached from each thread's vector of TLS blocks.
const char* __asan_default_options(void) { return "intercept_tls_get_addr=0"; }
