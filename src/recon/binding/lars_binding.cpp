// Lars(X_Fai, Y, D_Fai, DIAG_Fai, max_steps, limit, LockVariable)
#include <optional>
#include <vector>

#include "capi/argument_readers.hpp"
#include "capi/pending_error.hpp"
#include "lars.hpp"
#include "recon/binding/arrays.hpp"
#include "recon/binding/call_arguments.hpp"
#include "recon/binding/entry_points.hpp"

namespace recon::binding {

const char lars_doc[] =
    "Lars(X_Fai, Y, D_Fai, DIAG_Fai, max_steps, limit, LockVariable)\n"
    "--\n\n"
    "Least-angle regression path of the sample Y towards the control limit.\n\n"
    "Regresses X_Fai @ Y on the columns of X_Fai, each scaled to unit length,\n"
    "variables entering one at a time (none leaving), and stops where the\n"
    "combined index |X_Fai @ (Y - beta)|**2 falls to `limit`.\n\n"
    "X_Fai, D_Fai, DIAG_Fai : (m, m) arrays of finite numbers; only X_Fai is\n"
    "    read by the path, the other two are checked for shape.\n"
    "Y : (m,) sample in standardised units.  A non-finite element gives the\n"
    "    answer (one row of NaN, [NaN]): the sample cannot be diagnosed.\n"
    "max_steps : int >= 1, bound on the number of steps.\n"
    "limit : finite positive number, the control limit of the index.\n"
    "LockVariable : sequence of positions in 0 .. m-1 that never enter.\n\n"
    "Returns (beta, phi): beta a float64 array of one row per point of the\n"
    "path (row 0 zero, one row where each variable entered, the end point;\n"
    "the last row is the fault estimate) and phi the index after removing\n"
    "each row.  When the index of Y is already within the limit, beta is the\n"
    "single zero row.\n\n"
    "Raises ValueError (shape, non-finite matrix, limit, max_steps < 1),\n"
    "TypeError (a value of the wrong kind) and IndexError (a position out of\n"
    "range), each naming the argument.";

PyObject* lars_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return capi::boundary([&] {
    static constexpr std::array<const char*, 7> names = {"X_Fai",     "Y",     "D_Fai",       "DIAG_Fai",
                                                         "max_steps", "limit", "LockVariable"};
    const auto [X_Fai, Y, D_Fai, DIAG_Fai, max_steps, limit, LockVariable] =
        bind_arguments("Lars", names, 7, args, nargs, kwnames);

    // First every argument that may run caller code (see arrays.hpp).  The
    // lock list is read last and its error, if any, held back: it is
    // reported after the checks of the matrices and numbers, as always.
    const ConvertedArray y = convert_vector(Y, "Y");
    // The path reads X_Fai as it stands; the other two are only checked, in whatever layout they come.
    const ConvertedArray x = convert_matrix(X_Fai, "X_Fai", Orientation::exact);
    const ConvertedArray d = convert_matrix(D_Fai, "D_Fai", Orientation::either);
    const ConvertedArray diag = convert_matrix(DIAG_Fai, "DIAG_Fai", Orientation::either);
    const long steps = capi::read_integer(max_steps, "max_steps");
    const double bound = capi::read_number(limit, "limit");
    std::vector<Eigen::Index> locked;
    std::optional<capi::HeldError> lock_error;
    try {
      locked = capi::read_positions(LockVariable, vector_size(y), "LockVariable");
    } catch (const capi::PyErrorSet&) {
      lock_error.emplace();
    }

    // Then the views, the checks and the kernel, with no caller code between.
    const VectorArgument y_view = view_vector(y);
    const Eigen::Index m = y_view.view.size();
    const MatrixArgument x_view = view_matrix(x);
    const MatrixArgument d_view = view_matrix(d);
    const MatrixArgument diag_view = view_matrix(diag);
    capi::raise_if(check_lars_inputs(x_view.view, d_view.view, diag_view.view, m, steps, bound, d_view.layout,
                                     diag_view.layout));
    if (lock_error) lock_error->raise();

    const LarsAnswer answer =
        without_gil([&] { return lars(x_view.view, y_view.view, steps, bound, locked); });
    const capi::Ref beta = new_matrix(answer.beta);
    const capi::Ref phi = new_vector(answer.phi);
    return capi::own(PyTuple_Pack(2, beta.get(), phi.get()));
  });
}

}  // namespace recon::binding
