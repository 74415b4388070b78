# Link options of the kestrune executable that shorten the time from exec to the first answered
# command, kept in this one place. The dynamic loader's share of a start is relocating and looking
# up symbols in every shared object mapped before main(); what helps here:
# - lazy binding (-z lazy): calls through the PLT are bound on first use, so the many library
#   functions a headless start never calls cost nothing (-z now would bind all of them up front);
# - --as-needed: no shared object is recorded as needed unless a symbol of it is used;
# - --hash-style=gnu: symbol lookups go through the GNU hash table and its Bloom filter;
# - -O1: the linker's optimised (shorter) hash chains and merged strings.
# Libraries that only some runs use are not linked at all but loaded on first use (libcurl in
# core/curl_library.cpp, ICU in core/unicode.cpp, libarchive in local_models/archive_library.cpp,
# the window module).
# DT_RELR (-z pack-relative-relocs) would shrink the relative relocations, but mold 1.10 writes
# it without glibc's GLIBC_ABI_DT_RELR version need, so such a binary does not load.
if(TARGET kestrune)
  target_link_options(kestrune PRIVATE -Wl,-z,lazy -Wl,--as-needed -Wl,--hash-style=gnu -Wl,-O1)
endif()

# SQLite is the shared library, as for every test and program of the build: the binary the tests
# run is the one shipped (the store's file layer depends on how SQLite writes its log), and
# Debian's security updates of libsqlite3-0 reach it.
