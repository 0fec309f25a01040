// Registration entry points of the class groups, called once by the module's
// execution slot in the module's attribute order.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::python {

namespace py = pybind11;

void register_token_generator(py::module_& m);  // VornTokenGenerator

void install_log_bridge();

}  // namespace vorn::python
