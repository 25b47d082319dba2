// The matrices of the SPE and combined-index statistics, the combined
// index's control limit, and the accumulators of the per-sample pass.
//
// These run once per call on m x m matrices through the namespace's `np`, so
// their failures are NumPy's own (shape errors, LinAlgError) at the lines
// that report them; the per-sample pass, where the time goes, is native.
#include <optional>

#include "monitoring/pca_call.hpp"
#include "monitoring/pca_lines.hpp"

namespace quorvel::monitoring {
namespace {

Py_ssize_t int_of_k(PyObject* model) {
  capi::Ref k = capi::own(PyNumber_Long(capi::item(model, "K").get()));
  Py_ssize_t value = PyLong_AsSsize_t(k.get());
  if (value == -1 && PyErr_Occurred()) throw capi::PyErrorSet{};
  return value;
}

capi::Ref range_slice(Py_ssize_t start, std::optional<Py_ssize_t> stop) {
  capi::Ref begin = py_int(start);
  capi::Ref end = stop ? py_int(*stop) : capi::Ref::borrow(Py_None);
  return capi::own(PySlice_New(begin.get(), end.get(), nullptr));
}

}  // namespace

void build_statistics(PcaCall& call) {
  Body& body = call.body;
  PyObject* model = call.model;

  body.at(pca_line::residual_projector);
  capi::Ref eye = call.np_function("eye");
  capi::Ref identity = capi::call(eye.get(), call.numbel_variable.get());
  capi::Ref dot = call.np_function("dot");
  capi::Ref select_t = capi::attr(call.selectVec.get(), "T");
  capi::Ref product = capi::call(dot.get(), call.selectVec.get(), select_t.get());
  call.C_ = capi::own(PyNumber_Subtract(identity.get(), product.get()));

  body.at(pca_line::x_spe);
  call.X_SPE = capi::attr(call.C_.get(), "T");

  body.at(pca_line::ii_copy);
  call.II = call_method(call.featValue.get(), "copy");

  // II[0:K] = II[0:K] * T2CUL_99, K converted anew for each slice.
  body.at(pca_line::ii_retained);
  capi::Ref retained = capi::item(call.II.get(), range_slice(0, int_of_k(model)).get());
  capi::Ref scaled = capi::own(PyNumber_Multiply(retained.get(), capi::item(model, "T2CUL_99").get()));
  capi::check(PyObject_SetItem(call.II.get(), range_slice(0, int_of_k(model)).get(), scaled.get()));

  // II[K:] = QCUL_99, the limit read before K.
  body.at(pca_line::ii_residual);
  capi::Ref q_limit = capi::item(model, "QCUL_99");
  capi::check(
      PyObject_SetItem(call.II.get(), range_slice(int_of_k(model), std::nullopt).get(), q_limit.get()));

  body.at(pca_line::diag_fai);
  capi::Ref inv = capi::attr(call.np_function("linalg").get(), "inv");
  capi::Ref diagonal = capi::call(call.np_function("diag").get(), call.II.get());
  call.DIAG_Fai = capi::call(inv.get(), diagonal.get());

  body.at(pca_line::d_fai);
  call.D_Fai = call_method(call.featVec.get(), "copy");

  body.at(pca_line::x_fai);
  dot = call.np_function("dot");
  capi::Ref cholesky = capi::attr(call.np_function("linalg").get(), "cholesky");
  capi::Ref lower = capi::call(cholesky.get(), call.DIAG_Fai.get());
  capi::Ref factor = capi::call(dot.get(), call.D_Fai.get(), lower.get());
  call.X_Fai = capi::attr(factor.get(), "T");

  body.at(pca_line::limit_line);
  capi::Ref one = py_int(1);
  call.limit_line = capi::own(PyNumber_Multiply(capi::item(model, "Kesi_99").get(), one.get()));

  // beta_path and FAI_list (lines 153 and 155) are the call's vectors.
  body.at(pca_line::para_state);
  capi::Ref zeros = call.np_function("zeros");
  capi::Ref array = call.np_function("array");
  Py_ssize_t rows = dimension(capi::call(array.get(), call.Data_origin).get(), 0);
  array = call.np_function("array");
  Py_ssize_t columns = dimension(capi::call(array.get(), call.Data_origin).get(), 1);
  capi::Ref shape = capi::own(Py_BuildValue("[nn]", rows, columns));
  call.paraState = capi::call(zeros.get(), shape.get());

  body.at(pca_line::para_length);
  Py_ssize_t c = dimension(call.Data.get(), 1);
  call.para_length = c >= 12 ? 3 : (c >= 7 ? 2 : 1);
  call.m = c;

  body.at(pca_line::sample_loop);
  call.n = dimension(call.Data.get(), 0);
}

}  // namespace quorvel::monitoring
