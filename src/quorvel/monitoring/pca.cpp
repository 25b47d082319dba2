#include "module/bodies.hpp"

namespace quorvel {

capi::Ref pca(Body&, Args) { capi::raise(PyExc_NotImplementedError, "pca is not built yet"); }

}  // namespace quorvel
