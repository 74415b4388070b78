#include "support/source_tree.hpp"

#include <cstdlib>

namespace kestrune::test {

std::filesystem::path source_tree() {
    if (const char* root = std::getenv("KESTRUNE_SOURCE_DIR"); root && *root) return root;
    return KESTRUNE_CONFIGURED_SOURCE_DIR;
}

}  // namespace kestrune::test
