// The project's source folder, for tests that read files kept in it (recorded streams, the
// command table): KESTRUNE_SOURCE_DIR when set (ctest sets it), else the folder the build was
// configured from. Only source_tree.cpp holds that folder's path, so the other test files compile to
// the same objects in every clone and the compiler cache serves them from one clone to the next.
#pragma once

#include <filesystem>

namespace kestrune::test {

std::filesystem::path source_tree();

}  // namespace kestrune::test
