// The per-sample pass: every sample's combined index, then its diagnosis by
// the `recon` routines.
#include "quorvel/module/builtins_cache.hpp"
#include "quorvel/module/source_lines.hpp"
#include "quorvel/monitoring/native_pass.hpp"

namespace quorvel::monitoring {
namespace {

namespace line = lines::pca;

// The sample index at which a long window announces itself.
constexpr Py_ssize_t kProgressSample = 1051;

// Samples between two looks for a signal to handle (Ctrl-C).  A look is one
// atomic read, and a sample costs microseconds to a millisecond, so a long
// call stops within milliseconds of the request, at a sample's start: the
// exception leaves before the record is built, and the handles give back
// what the pass holds.
constexpr Py_ssize_t kSignalInterval = 32;

void handle_signals(Body& body, Py_ssize_t i) {
  if (i % kSignalInterval != 0) return;
  body.at(line::sample_loop);
  if (PyErr_CheckSignals() != 0) throw capi::PyErrorSet{};
}

void progress(Body& body, Py_ssize_t i) {
  body.at(line::progress_test);
  if (i != kProgressSample) return;
  body.at(line::progress_print);
  capi::Ref text = capi::str("aaa");
  capi::call(builtins::print(), text.get());
}

}  // namespace

PassResults run_sample_pass(Body& body, const Parameters& parameters, const Standardised& standardised,
                            const Statistics& statistics, Progress announce) {
  const PassContext pass{body, parameters, standardised, statistics};
  PassResults results;
  results.samples.reserve(static_cast<size_t>(statistics.n));
  NativePass native(pass, results);
  for (Py_ssize_t i = 0; i < statistics.n; ++i) {
    // The row view (line 165) is only made for the host's road; the native
    // pass reads the row from the array itself.
    handle_signals(body, i);
    if (announce == Progress::announce) progress(body, i);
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
