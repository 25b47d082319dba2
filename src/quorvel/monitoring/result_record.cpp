// Reconstruction of the window from the fault vectors, the agreement score
// and the result record.
#include <cmath>

#include "capi/pending_error.hpp"
#include "monitoring/float64_matrix_view.hpp"
#include "monitoring/native_pass.hpp"
#include "monitoring/pca_call.hpp"
#include "monitoring/pca_lines.hpp"

namespace quorvel::monitoring {
namespace {

// A list of the entries, None standing for the native samples' until
// they are filled in.
capi::Ref list_of_present(const std::vector<capi::Ref>& items) {
  capi::Ref list = capi::own(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t p = 0; p < items.size(); ++p)
    PyList_SET_ITEM(list.get(), p, Py_NewRef(items[p] ? items[p].get() : Py_None));
  return list;
}

// FAI_list with the native samples' values as NumPy float64 scalars.
capi::Ref combined_index_list(PcaCall& call) {
  capi::Ref list = list_of_present(call.FAI_list);
  if (call.native == nullptr || !call.native->used()) return list;
  const std::vector<double>& phi = call.native->phi();
  capi::Ref values = float64_array(call, phi.data(), 1, static_cast<Py_ssize_t>(phi.size()));
  capi::Ref scalars = capi::own(PySequence_List(capi::item_at(values.get(), 0).get()));
  for (size_t i = 0; i < call.FAI_list.size(); ++i)
    if (!call.FAI_list[i]) PyList_SetItem(list.get(), i, Py_NewRef(PyList_GET_ITEM(scalars.get(), i)));
  return list;
}

// beta_path stacked: from the native faults directly when every sample ran
// natively, otherwise through `np.array` of the per-sample vectors.
capi::Ref stacked_faults(PcaCall& call) {
  const bool native = call.native != nullptr && call.native->used();
  if (native) {
    const auto& faults = call.native->faults();
    capi::Ref all = float64_array(call, faults.data(), faults.rows(), faults.cols());
    bool every = true;
    for (const capi::Ref& row : call.beta_path) every = every && !row;
    if (every) return all;
    capi::Ref list = list_of_present(call.beta_path);
    for (size_t i = 0; i < call.beta_path.size(); ++i)
      if (!call.beta_path[i])
        capi::check(PyList_SetItem(list.get(), i, capi::item_at(all.get(), i).release()));
    return capi::call(call.np_function("array").get(), list.get());
  }
  capi::Ref list = list_of_present(call.beta_path);
  return capi::call(call.np_function("array").get(), list.get());
}

capi::Ref tolist(PyObject* array) { return call_method(array, "tolist"); }

// `array.tolist()` for a two-dimensional float64 array, built straight from
// its buffer: the record's lists hold every value of the window several
// times over, and NumPy's element-by-element conversion is the larger part
// of a long window's cost.  Exact zeros and ones share one float object
// each (most of the flag matrix), which the caller cannot tell apart from
// fresh ones.  Other arrays go through `tolist` itself.
capi::Ref nested_list(PyObject* array) {
  Float64MatrixView matrix;
  if (!matrix.acquire(array, PyBUF_STRIDES | PyBUF_FORMAT)) return tolist(array);
  const Py_buffer& view = matrix.view();
  capi::Ref zero = capi::own(PyFloat_FromDouble(0.0));
  capi::Ref one = capi::own(PyFloat_FromDouble(1.0));
  capi::Ref rows = capi::own(PyList_New(view.shape[0]));
  for (Py_ssize_t r = 0; r < view.shape[0]; ++r) {
    capi::Ref row = capi::own(PyList_New(view.shape[1]));
    for (Py_ssize_t c = 0; c < view.shape[1]; ++c) {
      const double value = matrix.at(r, c);
      PyObject* element;
      if (value == 0.0 && !std::signbit(value)) {
        element = Py_NewRef(zero.get());
      } else if (value == 1.0) {
        element = Py_NewRef(one.get());
      } else if ((element = PyFloat_FromDouble(value)) == nullptr) {
        throw capi::PyErrorSet{};
      }
      PyList_SET_ITEM(row.get(), c, element);
    }
    PyList_SET_ITEM(rows.get(), r, row.release());
  }
  return rows;
}

// Pauses the cyclic garbage collector while the record's lists are built:
// they hold only numbers, so a collection finds nothing, yet the millions of
// new objects of a long window would set one off again and again.
class CollectorPause {
 public:
  CollectorPause() {
    gc_ = capi::Ref::steal(PyImport_ImportModule("gc"));
    if (!gc_) {
      PyErr_Clear();
      return;
    }
    capi::Ref enabled = capi::Ref::steal(PyObject_CallMethod(gc_.get(), "isenabled", nullptr));
    was_enabled_ = enabled && PyObject_IsTrue(enabled.get()) == 1;
    PyErr_Clear();
    if (was_enabled_) capi::Ref::steal(PyObject_CallMethod(gc_.get(), "disable", nullptr));
    PyErr_Clear();
  }
  ~CollectorPause() {
    if (!was_enabled_) return;
    // The error of a failing statement must survive the call that re-enables.
    const capi::PendingError failure;
    capi::Ref::steal(PyObject_CallMethod(gc_.get(), "enable", nullptr));
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  capi::Ref gc_;
  bool was_enabled_ = false;
};

capi::Ref pair(const char* key, PyObject* value) {
  capi::Ref k = capi::str(key);
  return capi::own(PyTuple_Pack(2, k.get(), value));
}

}  // namespace

capi::Ref result_record(PcaCall& call) {
  Body& body = call.body;
  PyObject* model = call.model;

  body.at(pca_line::stack_beta_path);
  capi::Ref beta_path = stacked_faults(call);

  body.at(pca_line::final_data);
  capi::Ref finalData = capi::own(PyNumber_Subtract(call.Data.get(), beta_path.get()));

  // np.add(np.multiply(finalData, std), mean): both functions looked up,
  // then std read, the product formed, mean read, the sum formed.
  body.at(pca_line::recon_data);
  capi::Ref add = call.np_function("add");
  capi::Ref multiply = call.np_function("multiply");
  capi::Ref scaled = capi::call(multiply.get(), finalData.get(), capi::item(model, "Train_X_std").get());
  capi::Ref reconData = capi::call(add.get(), scaled.get(), capi::item(model, "Train_X_mean").get());

  body.at(pca_line::error_data);
  capi::Ref errorData = capi::own(PyNumber_Subtract(call.Data_origin, reconData.get()));

  capi::Ref R = py_int(0);
  body.at(pca_line::agreement_loop);
  Py_ssize_t c = dimension(reconData.get(), 1);
  capi::Ref two = py_int(2);
  for (Py_ssize_t index = 0; index < c; ++index) {
    capi::Ref column = index_pair(slice_all().get(), py_int(index).get());

    body.at(pca_line::vector1);
    capi::Ref vector1 = capi::item(call.Data_origin, column.get());

    // A fresh array holding the column: copying all of reconData for each
    // column, only to read one, would cost n·m² for nothing the caller sees.
    body.at(pca_line::vector2);
    capi::Ref column_view = capi::item(reconData.get(), column.get());
    capi::Ref vector2 = capi::call(call.np_function("array").get(), column_view.get());

    // R += dot(v1, v2.T) / (sqrt(sum(v1 ** 2)) * sqrt(sum(v2 ** 2)))
    body.at(pca_line::cosine);
    capi::Ref dot = call.np_function("dot");
    capi::Ref v2_t = capi::attr(vector2.get(), "T");
    capi::Ref numerator = capi::call(dot.get(), vector1.get(), v2_t.get());
    capi::Ref norms[2];
    PyObject* vectors[2] = {vector1.get(), vector2.get()};
    for (int v = 0; v < 2; ++v) {
      capi::Ref sqrt = call.np_function("sqrt");
      capi::Ref sum = call.np_function("sum");
      capi::Ref squared = capi::own(PyNumber_Power(vectors[v], two.get(), Py_None));
      capi::Ref total = capi::call(sum.get(), squared.get());
      norms[v] = capi::call(sqrt.get(), total.get());
    }
    capi::Ref denominator = capi::own(PyNumber_Multiply(norms[0].get(), norms[1].get()));
    capi::Ref cosine = capi::own(PyNumber_TrueDivide(numerator.get(), denominator.get()));
    R = capi::own(PyNumber_InPlaceAdd(R.get(), cosine.get()));
  }

  body.at(pca_line::agreement_mean);
  capi::Ref count = py_int(dimension(reconData.get(), 1));
  R = capi::own(PyNumber_InPlaceTrueDivide(R.get(), count.get()));

  CollectorPause pause;
  body.at(pca_line::items_data);
  capi::Ref transpose = call.np_function("transpose");
  capi::Ref raw = capi::call(call.np_function("array").get(), call.Data_origin);
  capi::Ref sampleData = nested_list(capi::call(transpose.get(), raw.get()).get());
  capi::Ref reconList = nested_list(capi::attr(reconData.get(), "T").get());

  body.at(pca_line::items_error_r);
  capi::Ref errorList = nested_list(capi::attr(errorData.get(), "T").get());
  capi::Ref r_value = tolist(R.get());

  body.at(pca_line::items_spe_state);
  capi::Ref spe = combined_index_list(call);
  capi::Ref states = nested_list(call.paraState.get());

  body.at(pca_line::items_data);
  capi::Ref items = capi::own(PyList_New(0));
  const std::pair<const char*, PyObject*> entries[] = {{"sampleData", sampleData.get()},
                                                       {"reconData", reconList.get()},
                                                       {"errorData", errorList.get()},
                                                       {"R", r_value.get()},
                                                       {"SPE", spe.get()},
                                                       {"paraState", states.get()}};
  for (const auto& [key, value] : entries) capi::check(PyList_Append(items.get(), pair(key, value).get()));

  body.at(pca_line::result);
  return capi::call(reinterpret_cast<PyObject*>(&PyDict_Type), items.get());
}

}  // namespace quorvel::monitoring
