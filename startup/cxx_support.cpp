// The C++ support routines that compiled code may refer to although these
// programs neither throw nor allocate with new: the deleting destructors of
// classes with virtual destructors name operator delete, the standard
// library's headers name its throw helpers on paths that -fno-exceptions code
// never takes, and an abstract class's table names the pure-virtual handler.
// Each one ends the process: reaching it is a fault of the program.
#include <cstddef>
#include <new>

namespace {

// A crash, as an unhandled exception would have been.
[[noreturn]] void unreachable() { __builtin_trap(); }

} // namespace

void *operator new(std::size_t) { unreachable(); }
void *operator new[](std::size_t) { unreachable(); }
void operator delete(void *) noexcept { unreachable(); }
void operator delete[](void *) noexcept { unreachable(); }
void operator delete(void *, std::size_t) noexcept { unreachable(); }
void operator delete[](void *, std::size_t) noexcept { unreachable(); }

extern "C" void __cxa_pure_virtual() { unreachable(); }

namespace std {
void __throw_bad_alloc() { unreachable(); }
void __throw_bad_array_new_length() { unreachable(); }
void __throw_length_error(const char *) { unreachable(); }
void __throw_logic_error(const char *) { unreachable(); }
void __throw_out_of_range(const char *) { unreachable(); }
void __throw_out_of_range_fmt(const char *, ...) { unreachable(); }
void __throw_invalid_argument(const char *) { unreachable(); }
void __throw_bad_function_call() { unreachable(); }
} // namespace std
