// The per-sample pass: every sample's combined index, then its diagnosis by
// the `recon` routines.
#include "module/builtins_cache.hpp"
#include "module/source_lines.hpp"
#include "monitoring/native_pass.hpp"

namespace quorvel::monitoring {
namespace {

namespace line = lines::pca;

// The sample index at which a long window announces itself.
constexpr Py_ssize_t kProgressSample = 1051;

void progress(Body& body, Py_ssize_t i) {
  body.at(line::progress_test);
  if (i != kProgressSample) return;
  body.at(line::progress_print);
  capi::Ref text = capi::str("aaa");
  capi::call(builtins::print(), text.get());
}

}  // namespace

PassResults run_sample_pass(Body& body, const Parameters& parameters, const Standardised& standardised,
                            const Statistics& statistics) {
  const PassContext pass{body, parameters, standardised, statistics};
  PassResults results;
  results.samples.reserve(static_cast<size_t>(statistics.n));
  NativePass native(pass, results);
  for (Py_ssize_t i = 0; i < statistics.n; ++i) {
    // The row view (line 165) is only made for the host's road; the native
    // pass reads the row from the array itself.
    progress(body, i);
    if (native.run_sample(i)) continue;
    body.at(line::sample_row);
    capi::Ref Y = sample_row(pass, i);
    capi::Ref phi = combined_index_step(pass, Y.get());
    capi::Ref beta = lars_step(pass, Y.get());
    results.samples.push_back({std::move(phi), diagnosis_steps(pass, i, Y.get(), beta.get())});
  }
  return results;
}

}  // namespace quorvel::monitoring
