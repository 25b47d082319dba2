// reconstruction_contributions(Y, Phi)
#include <optional>

#include "capi/error_boundary.hpp"
#include "capi/first_pass.hpp"
#include "recon/binding/arrays.hpp"
#include "recon/binding/call_arguments.hpp"
#include "recon/binding/entry_points.hpp"
#include "recon/binding/numpy_api.hpp"
#include "recon/kernels/contributions.hpp"

namespace recon::binding {

const char reconstruction_contributions_doc[] =
    "reconstruction_contributions(Y, Phi)\n"
    "--\n\n"
    "Reconstruction-based contributions (Alcala and Qin 2009) of every sample\n"
    "of a window to the index y' Phi y.\n\n"
    "Y : n x m array, one standardised sample per row.\n"
    "Phi : m x m index matrix, finite, with a positive diagonal (only its\n"
    "    symmetric part is used).\n\n"
    "Returns an n x m float64 array: element (k, i) is\n"
    "(xi_i' Phi y_k)^2 / (xi_i' Phi xi_i), the part of the index of sample k\n"
    "that the best reconstruction along variable i removes.  A row of Y with\n"
    "a non-finite value gives a row of NaN; the other rows are unaffected.";

// Arguments are read in two passes (see arrays.hpp): both conversions, which
// may run caller code, then the views and their checks.  An error of the
// second conversion is held back (capi::FirstPass) until Y's own checks have
// run, so the first bad argument is the one reported.
PyObject* reconstruction_contributions_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  return capi::boundary([&] {
    static constexpr std::array<const char*, 2> names = {"Y", "Phi"};
    const auto [Y, Phi] = bind_arguments("reconstruction_contributions", names, 2, args, nargs, kwnames);
    const ConvertedArray window = convert_matrix(Y, "Y", Orientation::either);
    std::optional<ConvertedArray> M;
    capi::FirstPass first;
    first.read([&] { M.emplace(convert_matrix(Phi, "Phi", Orientation::either)); });

    // The kernel wants one sample per column: a C-ordered window (the usual
    // n x m NumPy array) is exactly that when viewed as its transpose.
    const MatrixArgument window_view = view_matrix(window, Pinning::pinned);
    const bool samples_as_columns = window_view.layout == Layout::transposed;
    const Eigen::Index m = samples_as_columns ? window_view.view.rows() : window_view.view.cols();
    const Eigen::Index n = samples_as_columns ? window_view.view.cols() : window_view.view.rows();
    if (m == 0) capi::raise(PyExc_ValueError, "Y must have at least one column (one variable), got none");
    first.raise_held();
    const MatrixArgument M_view = view_matrix(*M, Pinning::pinned);
    capi::raise_if(check_contribution_inputs(m, M_view.view, M_view.layout));

    npy_intp shape[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(m)};
    capi::Ref answer = capi::own(PyArray_SimpleNew(2, shape, NPY_DOUBLE));
    // The C-ordered n x m answer is the column-major m x n matrix the kernel fills.
    Eigen::Map<Eigen::MatrixXd> out(
        static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(answer.get()))), m, n);
    if (samples_as_columns) {
      without_gil([&] {
        reconstruction_contributions(window_view.view, M_view.view, out);
        return true;
      });
    } else {
      const Eigen::MatrixXd samples = window_view.view.transpose();
      without_gil([&] {
        reconstruction_contributions(samples, M_view.view, out);
        return true;
      });
    }
    return answer;
  });
}

}  // namespace recon::binding
