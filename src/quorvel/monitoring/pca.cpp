// `pca(model, LockVariable, Data_origin)`: standardise the window, build the
// statistic matrices, diagnose every sample, and return the result record.
#include "quorvel/module/bodies.hpp"
#include "quorvel/monitoring/pca_stages.hpp"

namespace quorvel {

capi::Ref pca(Body& body, Args args) {
  const monitoring::Parameters parameters{args[0], args[1], args[2]};
  const monitoring::Standardised standardised = monitoring::standardise(body, parameters);
  const monitoring::Statistics statistics = monitoring::build_statistics(body, parameters, standardised);
  const monitoring::PassResults pass =
      monitoring::run_sample_pass(body, parameters, standardised, statistics);
  return monitoring::result_record(body, parameters, standardised, statistics, pass);
}

}  // namespace quorvel
