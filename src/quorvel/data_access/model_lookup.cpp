#include "module/bodies.hpp"

namespace quorvel {

capi::Ref get_model_by_id(Body&, Args) {
  capi::raise(PyExc_NotImplementedError, "get_model_by_ID is not built yet");
}

}  // namespace quorvel
