// Linked into every test program of a sanitizer build. The sanitizers make each stack frame several
// times larger: input nested as deep as the JSON readers allow (10,000 levels) takes under 4 MiB of
// stack in the plain build, but more than 16 MiB under AddressSanitizer. Threads therefore get 64 MiB
// stacks here, the main thread included; the plain build keeps the system's 8 MiB, as the product.
#include <pthread.h>
#include <sys/resource.h>

namespace {

constexpr rlim_t kStack = rlim_t{64} << 20;

const bool stacks_raised = [] {
  // The main thread's stack grows up to the limit in force when it grows.
  rlimit r{};
  if (getrlimit(RLIMIT_STACK, &r) == 0 && r.rlim_cur != RLIM_INFINITY && r.rlim_cur < kStack) {
    r.rlim_cur = r.rlim_max != RLIM_INFINITY && r.rlim_max < kStack ? r.rlim_max : kStack;
    (void)setrlimit(RLIMIT_STACK, &r);
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool set = pthread_attr_setstacksize(&attr, kStack) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return set;
}();

}  // namespace
