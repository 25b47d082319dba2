// recon_fault_diagnosis_r(Y, Phi, limit, candidates, model, use_combined, SPE_matrix, rbc=None)
// recon_fault_diagnosis_r_l(Y, Phi, index)
#include <optional>
#include <vector>

#include "capi/argument_readers.hpp"
#include "capi/first_pass.hpp"
#include "recon/binding/arrays.hpp"
#include "recon/binding/call_arguments.hpp"
#include "recon/binding/entry_points.hpp"
#include "recon/binding/positions.hpp"
#include "recon/kernels/reconstruction.hpp"

namespace recon::binding {
namespace {

// Checks on the views, in the order the arguments are read.
VectorArgument sample_view(const ConvertedArray& Y, Pinning pinning) {
  VectorArgument y = view_vector(Y, pinning);
  capi::raise_if(check_vector_finite(y.view, "Y"));
  return y;
}

// The reconstruction kernels see only M + Mᵀ, so a C-ordered matrix is
// passed as the view of its transpose, without a copy.
MatrixArgument index_matrix_view(const ConvertedArray& matrix, Eigen::Index m, Pinning pinning) {
  MatrixArgument view = view_matrix(matrix, pinning);
  capi::raise_if(check_square_finite(view.view, m, matrix.argument, view.layout));
  return view;
}

// The SPE limit of the model record, read only when the SPE index is used.
double spe_limit(PyObject* model) {
  PyObject* value = PyObject_GetItem(model, capi::str("QCUL_99").get());
  if (value == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      capi::raise(PyExc_KeyError, "model has no 'QCUL_99', the SPE limit needed when use_combined is false");
    }
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      capi::raise_format(PyExc_TypeError, "model must be a mapping holding 'QCUL_99', got %s",
                         Py_TYPE(model)->tp_name);
    }
    throw capi::PyErrorSet{};
  }
  const capi::Ref owned = capi::Ref::steal(value);
  const double limit = capi::read_number(value, "model['QCUL_99']");
  capi::raise_if(check_limit(limit, "model['QCUL_99']"));
  return limit;
}

// The work of a reconstruction along s positions: their rows and columns of
// the matrix, and the factorisation of the s x s block.
double reconstruction_work(Eigen::Index m, std::size_t positions) {
  const double s = static_cast<double>(positions);
  return 2.0 * static_cast<double>(m) * s + s * s * s;
}

// (f, S) as arrays, or ([], []) when no set was found.
capi::Ref answer_of(const Reconstruction& reconstruction) {
  if (!reconstruction.found) {
    const capi::Ref f = capi::own(PyList_New(0));
    const capi::Ref S = capi::own(PyList_New(0));
    return capi::own(PyTuple_Pack(2, f.get(), S.get()));
  }
  const capi::Ref f = new_vector(reconstruction.f);
  const capi::Ref S = new_positions(reconstruction.positions);
  return capi::own(PyTuple_Pack(2, f.get(), S.get()));
}

}  // namespace

const char recon_fault_diagnosis_r_doc[] =
    "recon_fault_diagnosis_r(Y, Phi, limit, candidates, model, use_combined, SPE_matrix, rbc=None)\n"
    "--\n\n"
    "Smallest set of candidate variables whose reconstruction brings Y back\n"
    "within the limit, and the reconstruction along it.\n\n"
    "With use_combined true the index is Y' Phi Y against `limit`; otherwise\n"
    "Y' SPE_matrix Y against model['QCUL_99'] (model is otherwise unused).\n"
    "candidates : sequence of (position, value) pairs (or bare positions);\n"
    "    only the positions are read, duplicates count once.\n"
    "rbc : accepted and not read.\n\n"
    "Sets are searched by increasing size, exhaustively while the sets of\n"
    "sizes 1..s number at most 10000, then by greedy forward selection; of\n"
    "the smallest size that reaches limit * (1 + 1e-9) the set with the\n"
    "lowest reconstructed index wins (ties: first in lexicographic order).\n\n"
    "Returns (f, S): f a float64 array of length m, zero outside S, and S the\n"
    "int64 positions in ascending order; ([], []) when not even all the\n"
    "candidates together reach the limit.";

const char recon_fault_diagnosis_r_l_doc[] =
    "recon_fault_diagnosis_r_l(Y, Phi, index)\n"
    "--\n\n"
    "Reconstruction of Y along exactly the positions in `index` with the\n"
    "index matrix Phi: f minimises (Y - f)' Phi (Y - f) with f zero outside\n"
    "those positions (minimum-norm solution when Phi restricted to them is\n"
    "singular).\n\n"
    "Returns (f, S): f a float64 array of length m and S the positions of\n"
    "`index` in ascending order without duplicates, as int64.  An empty\n"
    "`index` gives f = 0 and an empty S.";

// Both routines read their arguments in two passes (see arrays.hpp): first
// every argument that may run caller code, then the views and their checks.
// An error of the first pass is held back (capi::FirstPass) until the checks
// of the arguments read before it have run, so the first error reported is
// the one of the first bad argument, as always.

PyObject* recon_fault_diagnosis_r_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return capi::boundary([&] {
    static constexpr std::array<const char*, 8> names = {"Y",     "Phi",          "limit",      "candidates",
                                                         "model", "use_combined", "SPE_matrix", "rbc"};
    // rbc (the last) is optional and never read.
    const auto [Y, Phi, limit, candidates, model, use_combined, SPE_matrix, rbc] =
        bind_arguments("recon_fault_diagnosis_r", names, 7, args, nargs, kwnames);
    static_cast<void>(rbc);
    const ConvertedArray y = convert_vector(Y, "Y");
    std::optional<ConvertedArray> M;
    double bound = 0;
    std::vector<Eigen::Index> positions;
    capi::FirstPass first;
    first.read([&] {
      const bool combined = capi::truth(use_combined);
      M.emplace(combined ? convert_matrix(Phi, "Phi", Orientation::either)
                         : convert_matrix(SPE_matrix, "SPE_matrix", Orientation::either));
      if (combined) {
        bound = capi::read_number(limit, "limit");
        capi::raise_if(check_limit(bound, "limit"));
      } else {
        bound = spe_limit(model);
      }
      positions = capi::read_candidate_positions(candidates, vector_size(y));
    });

    const VectorArgument y_view = sample_view(y, Pinning::pinned);
    const Eigen::Index m = y_view.view.size();
    if (!M) first.raise_held();
    const MatrixArgument M_view = index_matrix_view(*M, m, Pinning::pinned);
    first.raise_held();

    const Reconstruction reconstruction =
        without_gil([&] { return smallest_reconstruction(y_view.view, M_view.view, bound, positions); });
    return answer_of(reconstruction);
  });
}

PyObject* recon_fault_diagnosis_r_l_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return capi::boundary([&] {
    static constexpr std::array<const char*, 3> names = {"Y", "Phi", "index"};
    const auto [Y, Phi, index] = bind_arguments("recon_fault_diagnosis_r_l", names, 3, args, nargs, kwnames);
    const ConvertedArray y = convert_vector(Y, "Y");
    std::optional<ConvertedArray> M;
    std::vector<Eigen::Index> positions;
    capi::FirstPass first;
    first.read([&] {
      M.emplace(convert_matrix(Phi, "Phi", Orientation::either));
      positions = read_positions(index, vector_size(y), "index");
    });

    const bool release = worth_releasing(reconstruction_work(vector_size(y), positions.size()));
    const Pinning pinning = pinning_for(release, {&y, M ? &*M : nullptr});
    const VectorArgument y_view = sample_view(y, pinning);
    const Eigen::Index m = y_view.view.size();
    if (!M) first.raise_held();
    const MatrixArgument M_view = index_matrix_view(*M, m, pinning);
    first.raise_held();

    const Reconstruction reconstruction =
        call_kernel(release, [&] { return reconstruct_along(y_view.view, M_view.view, positions); });
    return answer_of(reconstruction);
  });
}

}  // namespace recon::binding
