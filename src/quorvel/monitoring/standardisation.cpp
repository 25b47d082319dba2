// Standardisation of the raw window with the training means and standard
// deviations, and the loadings taken from the model record.
#include "monitoring/pca_call.hpp"
#include "monitoring/pca_lines.hpp"

namespace quorvel::monitoring {

void standardise(PcaCall& call) {
  Body& body = call.body;
  PyObject* model = call.model;

  // Array arithmetic with the record's plain sequences broadcast along the
  // rows; the mean is subtracted before the standard deviation is read.
  body.at(pca_line::standardise);
  capi::Ref centred = capi::own(PyNumber_Subtract(call.Data_origin, capi::item(model, "Train_X_mean").get()));
  call.Data = capi::own(PyNumber_TrueDivide(centred.get(), capi::item(model, "Train_X_std").get()));

  body.at(pca_line::feat_value);
  capi::Ref array = call.np_function("array");
  call.featValue = capi::call(array.get(), capi::item(model, "featValue").get());

  body.at(pca_line::feat_vec);
  array = call.np_function("array");
  call.featVec = capi::call(array.get(), capi::item(model, "featVec").get());

  body.at(pca_line::k);
  call.k = capi::item(model, "K");

  body.at(pca_line::select_vec);
  capi::Ref first_k = capi::own(PySlice_New(nullptr, call.k.get(), nullptr));
  call.selectVec = capi::item(call.featVec.get(), index_pair(slice_all().get(), first_k.get()).get());

  body.at(pca_line::numbel_variable);
  call.numbel_variable = py_int(dimension(call.featValue.get(), 0));
}

}  // namespace quorvel::monitoring
