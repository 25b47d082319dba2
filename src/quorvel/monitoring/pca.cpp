// `pca(model, LockVariable, Data_origin)`: standardise the window, build the
// statistic matrices, diagnose every sample, and return the result record.
#include "module/bodies.hpp"
#include "monitoring/native_pass.hpp"
#include "monitoring/pca_call.hpp"

namespace quorvel {

capi::Ref pca(Body& body, Args args) {
  monitoring::PcaCall call(body);
  call.model = args[0];
  call.LockVariable = args[1];
  call.Data_origin = args[2];
  monitoring::standardise(call);
  monitoring::build_statistics(call);
  monitoring::NativePass native(call);
  monitoring::run_sample_pass(call, native);
  return monitoring::result_record(call);
}

}  // namespace quorvel
