// Sanitizer settings of the test build, compiled into every executable it links.
//
// Libraries loaded with dlopen (libvips, ICU) keep thread-local data in dynamically allocated
// TLS blocks. With the __tls_get_addr interception on, the leak checker's exit scan walks those
// blocks through glibc's internal layout and crashes on this glibc ("Tracer caught signal 11"),
// failing a process that leaked nothing. Off, the scan skips dynamic TLS: a pointer held only
// there can be reported as a leak, never hidden.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
