// The matrices of the SPE and combined-index statistics, the combined
// index's control limit, and the accumulators of the per-sample pass.
//
// These run once per call on m x m matrices through the namespace's `np`, so
// their failures are NumPy's own (shape errors, LinAlgError) at the lines
// that report them; the per-sample pass, where the time goes, is native.
#include <optional>

#include "quorvel/module/source_lines.hpp"
#include "quorvel/monitoring/pca_stages.hpp"
#include "quorvel/monitoring/sample_rule.hpp"

namespace quorvel::monitoring {
namespace {

namespace line = lines::pca;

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

Statistics build_statistics(Body& body, const Parameters& parameters, const Standardised& standardised) {
  PyObject* model = parameters.model;
  Statistics out;

  body.at(line::residual_projector);
  capi::Ref eye = np_function(body, "eye");
  capi::Ref identity = capi::call(eye.get(), standardised.numbel_variable.get());
  capi::Ref dot = np_function(body, "dot");
  capi::Ref select_t = capi::attr(standardised.selectVec.get(), "T");
  capi::Ref product = capi::call(dot.get(), standardised.selectVec.get(), select_t.get());
  capi::Ref C_ = capi::own(PyNumber_Subtract(identity.get(), product.get()));

  body.at(line::x_spe);
  out.X_SPE = capi::attr(C_.get(), "T");

  body.at(line::ii_copy);
  capi::Ref II = call_method(standardised.featValue.get(), "copy");

  // II[0:K] = II[0:K] * T2CUL_99, K converted anew for each slice.
  body.at(line::ii_retained);
  capi::Ref retained = capi::item(II.get(), range_slice(0, int_of_k(model)).get());
  capi::Ref scaled = capi::own(PyNumber_Multiply(retained.get(), capi::item(model, "T2CUL_99").get()));
  capi::check(PyObject_SetItem(II.get(), range_slice(0, int_of_k(model)).get(), scaled.get()));

  // II[K:] = QCUL_99, the limit read before K.
  body.at(line::ii_residual);
  capi::Ref q_limit = capi::item(model, "QCUL_99");
  capi::check(PyObject_SetItem(II.get(), range_slice(int_of_k(model), std::nullopt).get(), q_limit.get()));

  body.at(line::diag_fai);
  capi::Ref inv = capi::attr(np_function(body, "linalg").get(), "inv");
  capi::Ref diagonal = capi::call(np_function(body, "diag").get(), II.get());
  out.DIAG_Fai = capi::call(inv.get(), diagonal.get());

  body.at(line::d_fai);
  out.D_Fai = call_method(standardised.featVec.get(), "copy");

  body.at(line::x_fai);
  dot = np_function(body, "dot");
  capi::Ref cholesky = capi::attr(np_function(body, "linalg").get(), "cholesky");
  capi::Ref lower = capi::call(cholesky.get(), out.DIAG_Fai.get());
  capi::Ref factor = capi::call(dot.get(), out.D_Fai.get(), lower.get());
  out.X_Fai = capi::attr(factor.get(), "T");

  body.at(line::limit_line);
  capi::Ref one = py_int(1);
  out.limit_line = capi::own(PyNumber_Multiply(capi::item(model, "Kesi_99").get(), one.get()));

  // beta_path and FAI_list (lines 153 and 155) are the pass's results, one
  // SampleResult per sample.
  body.at(line::para_state);
  capi::Ref zeros = np_function(body, "zeros");
  capi::Ref array = np_function(body, "array");
  Py_ssize_t rows = dimension(capi::call(array.get(), parameters.Data_origin).get(), 0);
  array = np_function(body, "array");
  Py_ssize_t columns = dimension(capi::call(array.get(), parameters.Data_origin).get(), 1);
  capi::Ref shape = capi::own(Py_BuildValue("[nn]", rows, columns));
  out.paraState = capi::call(zeros.get(), shape.get());

  body.at(line::para_length);
  out.m = dimension(standardised.Data.get(), 1);
  out.para_length = sample_rule::para_length(out.m);

  body.at(line::sample_loop);
  out.n = dimension(standardised.Data.get(), 0);
  return out;
}

}  // namespace quorvel::monitoring
