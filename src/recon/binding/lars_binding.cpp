// Lars(X_Fai, Y, D_Fai, DIAG_Fai, max_steps, limit, LockVariable)
#include <cmath>
#include <vector>

#include "capi/argument_readers.hpp"
#include "capi/first_pass.hpp"
#include "recon/binding/arrays.hpp"
#include "recon/binding/call_arguments.hpp"
#include "recon/binding/entry_points.hpp"
#include "recon/binding/positions.hpp"
#include "recon/kernels/lars.hpp"

namespace recon::binding {
namespace {

// A path's work, as bounded by m steps of O(m²) each (the Gram column of
// the variable that enters): what decides whether to release the lock.
double path_work(Eigen::Index m) {
  const double size = static_cast<double>(m);
  return size * size * size;
}

// How a path beyond the limit is run, once its views are checked: with the
// interpreter lock released or held, and what the views still need pinned
// for that (arrays.hpp).
struct PathPlan {
  enum class Pins {
    // The views as taken: the lock stays held, or they are all pinned already.
    as_taken,
    // X_Fai's view pinned in place, since a path from the index reads it
    // alone (and b, which is ours); where that pin cannot be had, afresh.
    factor,
    // Every view taken again, pinned, and checked again from the start,
    // since making the pins may run finalizers.
    afresh,
  };
  bool release_lock;
  Pins pins;
};

// The plan for a path over m variables from views taken with `taken`
// pinning, `factor_finite` when the sample's index came out finite (so the
// path can start from it).
PathPlan plan_path(Eigen::Index m, bool factor_finite, Pinning taken) {
  if (!worth_releasing(path_work(m))) return {false, PathPlan::Pins::as_taken};
  if (taken == Pinning::pinned) return {true, PathPlan::Pins::as_taken};
  return {true, factor_finite ? PathPlan::Pins::factor : PathPlan::Pins::afresh};
}

// b = X_Fai y, on the stack for the usual sizes: it is read again only by a path.
struct SampleProduct {
  explicit SampleProduct(Eigen::Index m)
      : heap(m > kOnStack ? m : 0), view(m > kOnStack ? heap.data() : stack, m) {}
  static constexpr Eigen::Index kOnStack = 256;
  double stack[kOnStack];
  Eigen::VectorXd heap;
  Eigen::Map<Eigen::VectorXd> view;
};

capi::Ref answer_of(const LarsAnswer& answer) {
  const capi::Ref beta = new_matrix(answer.beta);
  const capi::Ref phi = new_vector(answer.phi);
  return capi::own(PyTuple_Pack(2, beta.get(), phi.get()));
}

// The answer for a sample within the limit: the single zero row and its
// index, made straight into the arrays.
capi::Ref within_limit_answer(Eigen::Index m, double phi) {
  const capi::Ref beta = new_zero_matrix(1, m);
  const capi::Ref index = new_vector(Eigen::Map<const Eigen::VectorXd>(&phi, 1));
  return capi::own(PyTuple_Pack(2, beta.get(), index.get()));
}

}  // namespace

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
    capi::FirstPass first;
    first.read([&] { locked = read_positions(LockVariable, vector_size(y), "LockVariable"); });

    // Then the views, the checks and the kernel, with no caller code between.
    // The index of a sample is formed with the interpreter lock held, so the
    // views need pins only if one of them has to be a copy (arrays.hpp).
    const Pinning pinning = pinning_for(false, {&y, &x, &d, &diag});
    const VectorArgument y_view = view_vector(y, pinning);
    const Eigen::Index m = y_view.view.size();
    MatrixArgument x_view = view_matrix(x, pinning);
    const MatrixArgument d_view = view_matrix(d, pinning);
    const MatrixArgument diag_view = view_matrix(diag, pinning);

    // The index of a finite sample shows X_Fai finite when it is finite
    // itself (lars.hpp), which spares the scan of X_Fai; a non-finite one (a
    // bad element of X_Fai, or an overflow) takes the full checks, which name
    // the first bad element as always, and then the kernel's own road.
    capi::raise_if(check_square_shape(x_view.view, m, "X_Fai"));
    SampleProduct b(m);
    double phi = 0.0;
    bool factor_finite = false;
    if (y_view.view.allFinite()) {
      phi = combined_index(x_view.view, y_view.view, b.view);
      factor_finite = std::isfinite(phi);
    }
    capi::raise_if(factor_finite
                       ? check_lars_inputs_of_finite_factor(x_view.view, d_view.view, diag_view.view, m,
                                                            steps, bound, d_view.layout, diag_view.layout)
                       : check_lars_inputs(x_view.view, d_view.view, diag_view.view, m, steps, bound,
                                           d_view.layout, diag_view.layout));
    first.raise_held();

    if (factor_finite && !(phi > bound)) return within_limit_answer(m, phi);
    const PathPlan plan = plan_path(m, factor_finite, pinning);
    const bool views_ready =
        plan.pins == PathPlan::Pins::as_taken || (plan.pins == PathPlan::Pins::factor && pin_view(x_view));
    if (views_ready) {
      return answer_of(call_kernel(plan.release_lock, [&] {
        return factor_finite ? lars_above_limit(x_view.view, b.view, steps, bound, locked)
                             : lars(x_view.view, y_view.view, steps, bound, locked);
      }));
    }
    // Afresh: a path past a non-finite index (an overflow, or a sample that
    // is not finite), or one whose X_Fai could not be pinned in place; the
    // lock is released, as planned.
    const VectorArgument y_pinned = view_vector(y, Pinning::pinned);
    const Eigen::Index m_pinned = y_pinned.view.size();
    const MatrixArgument x_pinned = view_matrix(x, Pinning::pinned);
    const MatrixArgument d_pinned = view_matrix(d, Pinning::pinned);
    const MatrixArgument diag_pinned = view_matrix(diag, Pinning::pinned);
    capi::raise_if(check_lars_inputs(x_pinned.view, d_pinned.view, diag_pinned.view, m_pinned, steps, bound,
                                     d_pinned.layout, diag_pinned.layout));
    return answer_of(without_gil([&] { return lars(x_pinned.view, y_pinned.view, steps, bound, locked); }));
  });
}

}  // namespace recon::binding
