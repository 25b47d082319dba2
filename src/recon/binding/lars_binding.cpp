// Lars(X_Fai, Y, D_Fai, DIAG_Fai, max_steps, limit, LockVariable)
#include <span>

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
  return guarded([&] {
    static constexpr std::array<const char*, 7> names = {"X_Fai",     "Y",     "D_Fai",       "DIAG_Fai",
                                                         "max_steps", "limit", "LockVariable"};
    const auto [X_Fai, Y, D_Fai, DIAG_Fai, max_steps, limit, LockVariable] =
        bind_arguments("Lars", names, 7, args, nargs, kwnames);
    const VectorArgument y = read_vector(Y, "Y");
    const Eigen::Index m = y.view.size();
    // The path reads X_Fai as it stands; the other two are only checked, in whatever layout they come.
    const MatrixArgument x = read_matrix(X_Fai, "X_Fai", Orientation::exact);
    const MatrixArgument d = read_matrix(D_Fai, "D_Fai", Orientation::either);
    const MatrixArgument diag = read_matrix(DIAG_Fai, "DIAG_Fai", Orientation::either);
    const long steps = read_integer(max_steps, "max_steps");
    const double bound = read_number(limit, "limit");
    raise_if(check_lars_inputs(x.view, d.view, diag.view, m, steps, bound, d.layout, diag.layout));
    const std::vector<Eigen::Index> locked = read_positions(LockVariable, m, "LockVariable");

    const LarsAnswer answer = without_gil([&] { return lars(x.view, y.view, steps, bound, locked); });
    const capi::Ref beta = new_matrix(answer.beta);
    const capi::Ref phi = new_vector(answer.phi);
    return capi::own(PyTuple_Pack(2, beta.get(), phi.get()));
  });
}

}  // namespace recon::binding
