#include "module/bodies.hpp"

namespace quorvel {

capi::Ref get_history_value(Body&, Args) {
  capi::raise(PyExc_NotImplementedError, "get_history_value is not built yet");
}

}  // namespace quorvel
