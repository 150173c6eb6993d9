// Linked into the prebuilt binaries only (see tools/prebuild.js), which carry the C++ runtime
// statically: the few functions that newer glibc headers, and that runtime, bind to symbol
// versions newer than 2.28 are sent to older forms, so that one binary loads on every glibc
// from 2.28 on. The linker's --wrap sends each listed call to the __wrap_ function here.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

// The C++ runtime reads this to skip atomic operations in single-threaded processes (glibc
// 2.32). A module runs in a host with threads of its own, so it never is.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

#if defined(__x86_64__)
#define IPDEX_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define IPDEX_GLIBC_BASE "GLIBC_2.17"
#else
#error "no glibc base version known for this architecture"
#endif

// Moved into libc proper with new versions in glibc 2.34; the old versions remain.
__asm__(".symver pthread_once_base, pthread_once@" IPDEX_GLIBC_BASE);
int pthread_once_base(pthread_once_t*, void (*)());
int __wrap_pthread_once(pthread_once_t* once, void (*init)()) {
  return pthread_once_base(once, init);
}

__asm__(".symver pthread_key_create_base, __pthread_key_create@" IPDEX_GLIBC_BASE);
int pthread_key_create_base(pthread_key_t*, void (*)(void*));
int __wrap___pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return pthread_key_create_base(key, destructor);
}

// A symbol of its own since glibc 2.33; the system call has the same structure on these
// architectures.
int __wrap_fstat(int fd, struct stat* out) {
  return static_cast<int>(syscall(SYS_fstat, fd, out));
}

// glibc 2.36; getrandom is 2.25.
uint32_t __wrap_arc4random() {
  uint32_t value = 0;
  while (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value))) {
    if (errno != EINTR) break;
  }
  return value;
}
}
