#include "monitoring/sample_steps.hpp"

#include "module/builtins_cache.hpp"
#include "monitoring/pca_lines.hpp"

namespace quorvel::monitoring {
namespace {

capi::Ref last_row_key() { return index_pair(py_int(-1).get(), slice_all().get()); }

// Φ = D_Fai @ DIAG_Fai @ D_Fai.T, formed anew for each reconstruction call.
capi::Ref combined_index_matrix(PcaCall& call) {
  capi::Ref left = capi::own(PyNumber_MatrixMultiply(call.D_Fai.get(), call.DIAG_Fai.get()));
  capi::Ref d_t = capi::attr(call.D_Fai.get(), "T");
  return capi::own(PyNumber_MatrixMultiply(left.get(), d_t.get()));
}

// beta[-1, :] = res[0].T and index = res[1], reading res[0] and res[1]
// before the assignment.
capi::Ref take_estimate(PyObject* res, PyObject* beta) {
  capi::Ref estimate = capi::item_at(res, 0);
  capi::Ref estimate_t = capi::attr(estimate.get(), "T");
  capi::Ref positions = capi::item_at(res, 1);
  capi::check(PyObject_SetItem(beta, last_row_key().get(), estimate_t.get()));
  return positions;
}

}  // namespace

capi::Ref sample_row(PcaCall& call, Py_ssize_t i) {
  return capi::item(call.Data.get(), index_pair(py_int(i).get(), slice_all().get()).get());
}

void combined_index_step(PcaCall& call, PyObject* Y) {
  call.body.at(pca_line::combined_index);
  capi::Ref dot = call.np_function("dot");
  capi::Ref y_t = capi::attr(Y, "T");
  capi::Ref phi = capi::call(dot.get(), y_t.get(), call.D_Fai.get());
  phi = call_method(phi.get(), "dot", call.DIAG_Fai.get());
  capi::Ref d_t = capi::attr(call.D_Fai.get(), "T");
  phi = call_method(phi.get(), "dot", d_t.get());
  phi = call_method(phi.get(), "dot", Y);
  call.FAI_list.push_back(std::move(phi));
}

capi::Ref first_of_two(PyObject* result) {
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
  capi::Ref extra = capi::Ref::steal(PyIter_Next(iterator.get()));
  if (extra) capi::raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
  if (PyErr_Occurred()) throw capi::PyErrorSet{};
  return values[0];
}

capi::Ref lars_step(PcaCall& call, PyObject* Y) {
  call.body.at(pca_line::lars);
  capi::Ref lars = call.body.global("Lars");
  capi::Ref max_steps = py_int(50000);
  capi::Ref result = capi::call(lars.get(), call.X_Fai.get(), Y, call.D_Fai.get(), call.DIAG_Fai.get(),
                                max_steps.get(), call.limit_line.get(), call.LockVariable);
  return first_of_two(result.get());
}

void diagnosis_steps(PcaCall& call, Py_ssize_t i, PyObject* Y, PyObject* beta) {
  Body& body = call.body;

  body.at(pca_line::beta_end);
  capi::Ref last_row = capi::item(beta, last_row_key().get());
  capi::Ref beta_end = capi::own(PyNumber_Absolute(last_row.get()));

  body.at(pca_line::candidates);
  capi::Ref where = call.np_function("where");
  capi::Ref zero = py_int(0);
  capi::Ref positive = capi::own(PyObject_RichCompare(beta_end.get(), zero.get(), Py_GT));
  capi::Ref found = capi::call(where.get(), positive.get());
  capi::Ref index = capi::own(PySequence_GetItem(found.get(), 0));

  body.at(pca_line::branch_many);
  Py_ssize_t c = PyObject_Length(index.get());
  if (c < 0) throw capi::PyErrorSet{};
  if (c > call.para_length) {
    body.at(pca_line::recon_r);
    capi::Ref routine = body.global("recon_fault_diagnosis_r");
    capi::Ref phi_matrix = combined_index_matrix(call);
    capi::Ref selected = capi::item(beta_end.get(), index.get());
    capi::Ref pairs = capi::call(builtins::zip(), index.get(), selected.get());
    capi::Ref candidate_list = capi::own(PySequence_List(pairs.get()));
    capi::Ref spe_t = capi::attr(call.X_SPE.get(), "T");
    capi::Ref spe_matrix = capi::own(PyNumber_MatrixMultiply(call.X_SPE.get(), spe_t.get()));
    body.at(pca_line::recon_r_keywords);
    capi::Ref keywords = capi::own(PyDict_New());
    capi::check(PyDict_SetItemString(keywords.get(), "rbc", Py_None));
    body.at(pca_line::recon_r);
    capi::Ref args = capi::own(PyTuple_Pack(7, Y, phi_matrix.get(), call.limit_line.get(),
                                            candidate_list.get(), call.model, Py_True, spe_matrix.get()));
    capi::Ref res = capi::own(PyObject_Call(routine.get(), args.get(), keywords.get()));
    body.at(pca_line::recon_r_list_test);
    capi::Ref first = capi::item_at(res.get(), 0);
    if (!PyList_Check(first.get())) {
      body.at(pca_line::recon_r_take);
      index = take_estimate(res.get(), beta);
    }
  } else {
    body.at(pca_line::branch_few);
    if (c != 0) {
      body.at(pca_line::recon_r_l);
      capi::Ref routine = body.global("recon_fault_diagnosis_r_l");
      capi::Ref phi_matrix = combined_index_matrix(call);
      capi::Ref res = capi::call(routine.get(), Y, phi_matrix.get(), index.get());
      body.at(pca_line::recon_r_l_take);
      index = take_estimate(res.get(), beta);
    }
  }

  body.at(pca_line::flag);
  capi::Ref one = py_int(1);
  capi::Ref i_obj = py_int(i);
  capi::check(PyObject_SetItem(call.paraState.get(), index_pair(i_obj.get(), index.get()).get(), one.get()));

  body.at(pca_line::beta_new);
  capi::Ref estimate = capi::item(beta, last_row_key().get());
  capi::Ref flags = capi::item(call.paraState.get(), index_pair(i_obj.get(), slice_all().get()).get());
  capi::Ref beta_new = capi::own(PyNumber_Multiply(estimate.get(), flags.get()));

  body.at(pca_line::beta_append);
  call.beta_path.push_back(std::move(beta_new));
}

}  // namespace quorvel::monitoring
