#include "module/bodies.hpp"

namespace quorvel {

void run_driver(Body&) { capi::raise(PyExc_NotImplementedError, "the demonstration driver is not built yet"); }

}  // namespace quorvel
