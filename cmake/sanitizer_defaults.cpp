// Sanitizer settings of the test build, compiled into every executable it links.
//
// Libraries loaded with dlopen (libvips, ICU) keep thread-local data in dynamically allocated
// TLS blocks. With the __tls_get_addr interception on, the leak checker's exit scan walks those
// blocks through glibc's internal layout and crashes on this glibc ("Tracer caught signal 11"),
// failing a process that leaked nothing. Off, the scan skips dynamic TLS: a pointer held only
// there can be reported as a leak, never hidden.
// An allocation the address-space cap refuses returns null instead of ending the process: the
// sandbox worker caps its own address space, and its engine reports "out of memory" to the
// script as the release build does. The worker's environment is emptied by its parent, so the
// setting must be compiled in.
extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0:allocator_may_return_null=1";
}

// Libraries that keep memory for the life of the process, which LeakSanitizer would report at
// every exit: the HEVC encoder libheif uses for HEIC keeps a buffer, and fontconfig keeps the
// character sets and rules of a configuration in caches it never frees (the application itself
// reaches fontconfig when it draws text). Threads that GLib starts (libvips' workers) keep
// their per-thread lists where the exit scan does not look (see the TLS setting above), so what
// only they allocated is suppressed by their start frame; every allocation made on a thread of
// ours, into the libraries included, is still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\nleak:libfontconfig.so\nleak:g_thread_proxy\n";
}
