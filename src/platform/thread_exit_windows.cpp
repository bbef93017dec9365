// Thread-local objects with destructors, under MinGW's emulated TLS: the
// emulation's storage of a thread is freed by one thread-specific key's
// destructor, and libstdc++ runs the objects' destructors from another;
// winpthreads runs them in the order the keys were made. Whichever thread
// first touches a thread_local makes the storage key, so the objects'
// destructors would run on storage already freed, and a thread ending
// while others run crashes the process. Registering one destructor first,
// before any other static initialiser, makes the destructors' key first.
// Linked into every program (the build asks for lumbraThreadExitOrder).

extern "C" int __cxa_thread_atexit(void (*)(void*), void*, void*);

extern "C" {
int lumbraThreadExitOrder = 0;
}

namespace {

void nothing(void*) {}

struct DestructorsKeyFirst {
    DestructorsKeyFirst() { __cxa_thread_atexit(nothing, nullptr, nullptr); }
};

__attribute__((init_priority(101))) DestructorsKeyFirst keyFirst;

} // namespace
