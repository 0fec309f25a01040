// Placeholder until the token generator binding lands.
#include "python/registry.hpp"

namespace vorn::python {
void register_token_generator(py::module_&) {}
}  // namespace vorn::python
