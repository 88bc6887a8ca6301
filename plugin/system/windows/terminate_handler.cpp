// The runtime's default terminate handler prints the active exception's demangled type to
// stderr, which pulls the whole C++ demangler (about 50 KB) into the DLL. Inside the host
// there is no stderr to read, and the dispatcher stops every exception before it could
// reach terminate, so a plain abort loses nothing. Defining the function here keeps the
// linker from taking the library's version out of the static libstdc++.
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
