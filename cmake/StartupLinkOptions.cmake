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

# SQLite goes into the executable from its static archive: every start opens the store, and a
# shared libsqlite3 costs its own mapping and some 1,600 symbol look-ups before main(), while
# the linker resolves the archive's once. The whole archive is taken (placed before the objects,
# where an archive would otherwise contribute nothing), so the shared library given later in
# the link for the other targets is left out by --as-needed. The other programs of the build
# keep the shared library.
find_library(KESTRUNE_SQLITE3_ARCHIVE NAMES libsqlite3.a)
if(TARGET kestrune AND KESTRUNE_SQLITE3_ARCHIVE AND NOT KESTRUNE_TSAN AND NOT KESTRUNE_ASAN AND NOT KESTRUNE_FUZZ)
  target_link_options(kestrune PRIVATE "SHELL:-Wl,--whole-archive ${KESTRUNE_SQLITE3_ARCHIVE} -Wl,--no-whole-archive")
endif()
