/*
 * Returns the source-tree path fixed at build time by VORN_SOURCE_DIR.
 */
#include "source_dir.hpp"

namespace vorn::test {
const char* source_dir() { return VORN_SOURCE_DIR; }
}  // namespace vorn::test
