// Libraries loaded on first use (dlopen) instead of linked: opening one, and looking its functions
// up into typed pointers. A library that is missing, or too old to have a function, is an error
// that names the Debian package it comes with; the dynamic loader would only name the file, and
// only at start, had it been linked.
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::core {

// One such library: its soname (the ABI the headers describe), the name it is shown under and the
// Debian package that installs it.
struct LoadableLibrary {
    const char* soname;
    std::string_view shown;
    std::string_view package;
};

// The kind of the errors below, for callers that treat a library that is not there apart.
inline constexpr std::string_view kLibraryMissingKind = "library_missing";

inline Error library_error(const LoadableLibrary& library, std::string_view why) {
    return Error("cannot load " + std::string(library.shown) + ": " + std::string(why) +
                 "; install the Debian package " + std::string(library.package))
        .with_kind(std::string(kLibraryMissingKind));
}

// Opens the library with every function bound at once, kept for the life of the process (the
// callers keep tables that point into it).
inline Result<void*> open_library(const LoadableLibrary& library) {
    void* handle = ::dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
    if (handle) return handle;
    const char* why = ::dlerror();
    return fail(library_error(library, why ? why : "the dynamic loader gave no reason"));
}

// The error for a library that was found without the function `missing` (an older release).
inline Error missing_function_error(const LoadableLibrary& library, const std::string& missing) {
    return library_error(library, std::string(library.soname) + " has no " + missing + " (too old a release)");
}

// Sets `*out` to the function `name` of `handle`; when it is missing, the first missing name is
// kept in `*missing` (so one message can name it after all lookups). Says whether it was found.
template <typename Fn>
bool resolve_symbol(void* handle, const char* name, Fn* out, std::string* missing) {
    *out = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (!*out && missing->empty()) *missing = name;
    return *out != nullptr;
}

}  // namespace kestrune::core
