// The per-sample pass: every sample's combined index, then its diagnosis by
// the `recon` routines.
#include "module/builtins_cache.hpp"
#include "monitoring/native_pass.hpp"
#include "monitoring/pca_lines.hpp"
#include "monitoring/sample_steps.hpp"

namespace quorvel::monitoring {
namespace {

// The sample index at which a long window announces itself.
constexpr Py_ssize_t kProgressSample = 1051;

void progress(PcaCall& call, Py_ssize_t i) {
  call.body.at(pca_line::progress_test);
  if (i != kProgressSample) return;
  call.body.at(pca_line::progress_print);
  capi::Ref text = capi::str("aaa");
  capi::call(builtins::print(), text.get());
}

}  // namespace

void run_sample_pass(PcaCall& call, NativePass& native) {
  call.FAI_list.reserve(static_cast<size_t>(call.n));
  call.beta_path.reserve(static_cast<size_t>(call.n));
  call.native = &native;
  for (Py_ssize_t i = 0; i < call.n; ++i) {
    // The row view (line 165) is only made for the host's road; the native
    // pass reads the row from the array itself.
    progress(call, i);
    if (native.run_sample(i)) continue;
    call.body.at(pca_line::sample_row);
    capi::Ref Y = sample_row(call, i);
    combined_index_step(call, Y.get());
    capi::Ref beta = lars_step(call, Y.get());
    diagnosis_steps(call, i, Y.get(), beta.get());
  }
}

}  // namespace quorvel::monitoring
