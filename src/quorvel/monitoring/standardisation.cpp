// Standardisation of the raw window with the training means and standard
// deviations, and the loadings taken from the model record.
#include "quorvel/module/source_lines.hpp"
#include "quorvel/monitoring/pca_stages.hpp"

namespace quorvel::monitoring {

namespace line = lines::pca;

Standardised standardise(Body& body, const Parameters& parameters) {
  PyObject* model = parameters.model;
  Standardised out;

  // Array arithmetic with the record's plain sequences broadcast along the
  // rows; the mean is subtracted before the standard deviation is read.
  body.at(line::standardise);
  capi::Ref centred =
      capi::own(PyNumber_Subtract(parameters.Data_origin, capi::item(model, "Train_X_mean").get()));
  out.Data = capi::own(PyNumber_TrueDivide(centred.get(), capi::item(model, "Train_X_std").get()));

  body.at(line::feat_value);
  capi::Ref array = np_function(body, "array");
  out.featValue = capi::call(array.get(), capi::item(model, "featValue").get());

  body.at(line::feat_vec);
  array = np_function(body, "array");
  out.featVec = capi::call(array.get(), capi::item(model, "featVec").get());

  // k is the record's K as stored, used only for the slice.
  body.at(line::k);
  capi::Ref k = capi::item(model, "K");

  body.at(line::select_vec);
  capi::Ref first_k = capi::own(PySlice_New(nullptr, k.get(), nullptr));
  out.selectVec = capi::item(out.featVec.get(), index_pair(slice_all().get(), first_k.get()).get());

  body.at(line::numbel_variable);
  out.numbel_variable = py_int(dimension(out.featValue.get(), 0));
  return out;
}

}  // namespace quorvel::monitoring
