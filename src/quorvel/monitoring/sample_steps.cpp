/*
 * Runs one sample's calculation through Python objects, looking routines and NumPy functions up in
 * the namespace at the moment of use, so a rebound name takes effect. A row of Data yields its
 * combined index and, through `Lars`, an estimate matrix whose last row names the candidate
 * variables. The diagnosis may replace that row with a reconstruction, then flags the sample in
 * the shared paraState and multiplies row and flags into the fault vector. The row must therefore
 * be taken first, and `Lars` must run before the diagnosis, which writes into the `beta` it is
 * given.
 */
#include "quorvel/monitoring/sample_steps.hpp"

#include "quorvel/module/builtins_cache.hpp"
#include "quorvel/module/source_lines.hpp"
#include "quorvel/monitoring/sample_rule.hpp"

namespace quorvel::monitoring {
namespace {

namespace line = lines::pca;

capi::Ref last_row_key() { return index_pair(py_int(-1).get(), slice_all().get()); }

// Φ = D_Fai @ DIAG_Fai @ D_Fai.T, formed anew for each reconstruction call.
capi::Ref combined_index_matrix(const Statistics& statistics) {
  // The product is grouped from the left, (D_Fai @ DIAG_Fai) @ D_Fai.T; another grouping could
  // round differently.
  capi::Ref left = capi::own(PyNumber_MatrixMultiply(statistics.D_Fai.get(), statistics.DIAG_Fai.get()));
  capi::Ref d_t = capi::attr(statistics.D_Fai.get(), "T");
  return capi::own(PyNumber_MatrixMultiply(left.get(), d_t.get()));
}

// beta[-1, :] = res[0].T and index = res[1], reading res[0] and res[1]
// before the assignment.
capi::Ref take_estimate(PyObject* res, PyObject* beta) {
  // Both reads come first so that an answer lacking a second item fails with `beta` still
  // unchanged. The write is in place, which is how the caller's later read of the last row sees
  // the new estimate.
  capi::Ref estimate = capi::item_at(res, 0);
  capi::Ref estimate_t = capi::attr(estimate.get(), "T");
  capi::Ref positions = capi::item_at(res, 1);
  capi::check(PyObject_SetItem(beta, last_row_key().get(), estimate_t.get()));
  return positions;
}

}  // namespace

capi::Ref sample_row(const PassContext& pass, Py_ssize_t i) {
  return capi::item(pass.standardised.Data.get(), index_pair(py_int(i).get(), slice_all().get()).get());
}

// Evaluates Y.T · D_Fai · DIAG_Fai · D_Fai.T · Y from the left, so a one-dimensional Y keeps each
// intermediate a vector and Φ is never formed. Only the first product uses the namespace's `dot`;
// the others are methods of the preceding result.
capi::Ref combined_index_step(const PassContext& pass, PyObject* Y) {
  const Statistics& statistics = pass.statistics;
  pass.body.at(line::combined_index);
  capi::Ref dot = np_function(pass.body, "dot");
  capi::Ref y_t = capi::attr(Y, "T");
  capi::Ref phi = capi::call(dot.get(), y_t.get(), statistics.D_Fai.get());
  phi = call_method(phi.get(), "dot", statistics.DIAG_Fai.get());
  capi::Ref d_t = capi::attr(statistics.D_Fai.get(), "T");
  phi = call_method(phi.get(), "dot", d_t.get());
  return call_method(phi.get(), "dot", Y);
}

capi::Ref first_of_two(PyObject* result) {
  // Exact tuples and lists can be measured directly; a subclass may define its own iteration and
  // so takes the iterator road. A single item gives "need more than 1 value to unpack", an empty
  // one "need more than 0 values to unpack".
  if (PyTuple_CheckExact(result) || PyList_CheckExact(result)) {
    Py_ssize_t size = PySequence_Fast_GET_SIZE(result);
    if (size == 2) return capi::Ref::borrow(PySequence_Fast_GET_ITEM(result, 0));
    if (size > 2)
      capi::raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    capi::raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size,
                       size == 1 ? "" : "s");
  }
  capi::Ref iterator = capi::own(PyObject_GetIter(result));
  capi::Ref values[2];
  for (Py_ssize_t got = 0; got < 2; ++got) {
    values[got] = capi::Ref::steal(PyIter_Next(iterator.get()));
    if (!values[got]) {
      if (PyErr_Occurred()) throw capi::PyErrorSet{};
      capi::raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
                         got == 1 ? "" : "s");
    }
  }
  // A third fetch is needed to tell exactly two values from more. Null means either exhaustion or
  // an error, hence the check that follows.
  capi::Ref extra = capi::Ref::steal(PyIter_Next(iterator.get()));
  if (extra) capi::raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
  if (PyErr_Occurred()) throw capi::PyErrorSet{};
  return values[0];
}

capi::Ref lars_step(const PassContext& pass, PyObject* Y) {
  const Statistics& statistics = pass.statistics;
  pass.body.at(line::lars);
  capi::Ref lars = pass.body.global("Lars");
  capi::Ref max_steps = py_int(sample_rule::kLarsStepLimit);
  capi::Ref result =
      capi::call(lars.get(), statistics.X_Fai.get(), Y, statistics.D_Fai.get(), statistics.DIAG_Fai.get(),
                 max_steps.get(), statistics.limit_line.get(), pass.parameters.LockVariable);
  // The second value is discarded, yet a result without it still raises.
  return first_of_two(result.get());
}

capi::Ref diagnosis_steps(const PassContext& pass, Py_ssize_t i, PyObject* Y, PyObject* beta) {
  Body& body = pass.body;
  const Statistics& statistics = pass.statistics;

  body.at(line::beta_end);
  capi::Ref last_row = capi::item(beta, last_row_key().get());
  // The absolute values are a separate array, so they keep the `Lars` contributions even after a
  // reconstruction overwrites the last row of `beta`.
  capi::Ref beta_end = capi::own(PyNumber_Absolute(last_row.get()));

  body.at(line::candidates);
  capi::Ref where = np_function(body, "where");
  capi::Ref zero = py_int(0);
  capi::Ref positive = capi::own(PyObject_RichCompare(beta_end.get(), zero.get(), Py_GT));
  capi::Ref found = capi::call(where.get(), positive.get());
  capi::Ref index = capi::own(PySequence_GetItem(found.get(), 0));

  body.at(line::branch_many);
  Py_ssize_t c = PyObject_Length(index.get());
  if (c < 0) throw capi::PyErrorSet{};
  // With a para_length of 3, four candidates go to the smallest-set search, one to three are
  // reconstructed as they stand, and zero skips both routines.
  const sample_rule::Branch branch = sample_rule::branch_for(c, statistics.para_length);
  if (branch == sample_rule::Branch::smallest_candidate_set) {
    body.at(line::recon_r);
    capi::Ref routine = body.global("recon_fault_diagnosis_r");
    capi::Ref phi_matrix = combined_index_matrix(statistics);
    // Pairs each position with its absolute contribution: beta_end [0, 2.5, 0, 0.7] has index [1,
    // 3] and gives (1, 2.5) and (3, 0.7).
    capi::Ref selected = capi::item(beta_end.get(), index.get());
    capi::Ref pairs = capi::call(builtins::zip(), index.get(), selected.get());
    capi::Ref candidate_list = capi::own(PySequence_List(pairs.get()));
    capi::Ref spe_t = capi::attr(statistics.X_SPE.get(), "T");
    capi::Ref spe_matrix = capi::own(PyNumber_MatrixMultiply(statistics.X_SPE.get(), spe_t.get()));
    body.at(line::recon_r_keywords);
    capi::Ref keywords = capi::own(PyDict_New());
    capi::check(PyDict_SetItemString(keywords.get(), "rbc", Py_None));
    body.at(line::recon_r);
    capi::Ref args =
        capi::own(PyTuple_Pack(7, Y, phi_matrix.get(), statistics.limit_line.get(), candidate_list.get(),
                               pass.parameters.model, Py_True, spe_matrix.get()));
    capi::Ref res = capi::own(PyObject_Call(routine.get(), args.get(), keywords.get()));
    body.at(line::recon_r_list_test);
    capi::Ref first = capi::item_at(res.get(), 0);
    // A list in first place means there is no estimate to take: `index` and `beta` stay as `Lars`
    // left them, and every candidate is flagged below.
    if (!PyList_Check(first.get())) {
      body.at(line::recon_r_take);
      index = take_estimate(res.get(), beta);
    }
  } else {
    body.at(line::branch_few);
    if (branch == sample_rule::Branch::along_candidates) {
      body.at(line::recon_r_l);
      capi::Ref routine = body.global("recon_fault_diagnosis_r_l");
      capi::Ref phi_matrix = combined_index_matrix(statistics);
      capi::Ref res = capi::call(routine.get(), Y, phi_matrix.get(), index.get());
      body.at(line::recon_r_l_take);
      index = take_estimate(res.get(), beta);
    }
  }

  body.at(line::flag);
  capi::Ref one = py_int(1);
  capi::Ref i_obj = py_int(i);
  // Must precede the read of the flags below. An empty `index` sets nothing, and positions outside
  // it keep their present value.
  capi::check(
      PyObject_SetItem(statistics.paraState.get(), index_pair(i_obj.get(), index.get()).get(), one.get()));

  body.at(line::beta_new);
  // Read from `beta` again rather than from beta_end, because the fault vector needs the signs and
  // any reconstructed values. An estimate [0.5, -2, 0] with flags [0, 1, 0] gives [0, -2, 0].
  capi::Ref estimate = capi::item(beta, last_row_key().get());
  capi::Ref flags = capi::item(statistics.paraState.get(), index_pair(i_obj.get(), slice_all().get()).get());
  capi::Ref beta_new = capi::own(PyNumber_Multiply(estimate.get(), flags.get()));

  body.at(line::beta_append);
  return beta_new;
}

}  // namespace quorvel::monitoring
