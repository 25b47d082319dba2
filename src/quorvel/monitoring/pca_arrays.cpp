#include "quorvel/monitoring/pca_arrays.hpp"

#include <variant>
#include <vector>

#include "quorvel/monitoring/pca_stages.hpp"

namespace quorvel::monitoring {
namespace {

// φ of every sample as one float64 array: the native samples' plain values,
// and the host's objects as `float()` reads them (what NumPy does to the
// record's SPE list when asked for a float array).
capi::Ref combined_index_array(const PassResults& pass) {
  std::vector<double> phi(pass.samples.size(), 0.0);
  for (size_t i = 0; i < pass.samples.size(); ++i) {
    const auto& value = pass.samples[i].phi;
    if (const double* native = std::get_if<double>(&value)) {
      phi[i] = *native;
      continue;
    }
    phi[i] = PyFloat_AsDouble(std::get<capi::Ref>(value).get());
    if (phi[i] == -1.0 && PyErr_Occurred()) throw capi::PyErrorSet{};
  }
  capi::Ref row = float64_array(phi.data(), 1, static_cast<Py_ssize_t>(phi.size()));
  return capi::item_at(row.get(), 0);
}

}  // namespace

capi::Ref pca_arrays(Body& body, Args args) {
  const Parameters parameters{args[0], args[1], args[2]};
  const Standardised standardised = standardise(body, parameters);
  const Statistics statistics = build_statistics(body, parameters, standardised);
  const PassResults pass = run_sample_pass(body, parameters, standardised, statistics, Progress::quiet);
  capi::Ref phi = combined_index_array(pass);
  return capi::own(PyTuple_Pack(2, phi.get(), statistics.paraState.get()));
}

}  // namespace quorvel::monitoring
