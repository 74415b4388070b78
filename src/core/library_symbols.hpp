// Functions of a library loaded on first use (dlopen), looked up into typed pointers.
#pragma once

#include <dlfcn.h>

#include <string>

namespace kestrune::core {

// Sets `*out` to the function `name` of `handle`; when it is missing, the first missing name is
// kept in `*missing` (so one message can name it after all lookups). Says whether it was found.
template <typename Fn>
bool resolve_symbol(void* handle, const char* name, Fn* out, std::string* missing) {
    *out = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (!*out && missing->empty()) *missing = name;
    return *out != nullptr;
}

}  // namespace kestrune::core
