// The fused mixture-of-experts operator registers itself into the module.
#pragma once

#include <pybind11/pybind11.h>

namespace zeb_cpu {

void register_moe_bindings(pybind11::module_& m);

}  // namespace zeb_cpu
