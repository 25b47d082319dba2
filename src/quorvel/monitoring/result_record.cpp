// Reconstruction of the window from the fault vectors, the agreement score
// and the result record.
#include <cmath>
#include <memory>
#include <variant>
#include <vector>

#include "capi/pending_error.hpp"
#include "quorvel/module/source_lines.hpp"
#include "quorvel/monitoring/float64_matrix_view.hpp"
#include "quorvel/monitoring/native_record.hpp"
#include "quorvel/monitoring/pca_stages.hpp"

namespace quorvel::monitoring {
namespace {

namespace line = lines::pca;

// FAI_list: the combined index of every sample as a NumPy float64 scalar,
// the native samples' made from their plain values in one array.
capi::Ref combined_index_list(const PassResults& pass) {
  const auto count = static_cast<Py_ssize_t>(pass.samples.size());
  std::vector<double> native_phi(pass.samples.size(), 0.0);
  bool any_native = false;
  for (size_t i = 0; i < pass.samples.size(); ++i) {
    if (const double* phi = std::get_if<double>(&pass.samples[i].phi)) {
      native_phi[i] = *phi;
      any_native = true;
    }
  }
  capi::Ref scalars;
  if (any_native) {
    capi::Ref values = float64_array(native_phi.data(), 1, count);
    scalars = capi::own(PySequence_List(capi::item_at(values.get(), 0).get()));
  }
  capi::Ref list = capi::own(PyList_New(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    const auto& phi = pass.samples[static_cast<size_t>(i)].phi;
    PyObject* value = std::holds_alternative<double>(phi) ? PyList_GET_ITEM(scalars.get(), i)
                                                          : std::get<capi::Ref>(phi).get();
    PyList_SET_ITEM(list.get(), i, Py_NewRef(value));
  }
  return list;
}

// beta_path = np.array(beta_path).  `np.array` is looked up as the statement
// does; when it is NumPy's own and every sample ran natively, the stacked
// native faults are its answer, otherwise it is called on the per-sample
// vectors.
capi::Ref stacked_faults(const Body& body, const PassResults& pass) {
  const auto count = static_cast<Py_ssize_t>(pass.samples.size());
  capi::Ref array = np_function(body, "array");
  capi::Ref native;
  if (!pass.faults.empty()) {
    RowMajorMatrix dense(pass.faults.rows(), pass.faults.cols());
    for (Eigen::Index i = 0; i < dense.rows(); ++i) pass.faults.write_row(i, dense.row(i).data());
    native = float64_array(dense.data(), dense.rows(), dense.cols());
    if (pass.all_faults_native() && array.get() == capi::attr(numpy_module().get(), "array").get())
      return native;
  }
  capi::Ref list = capi::own(PyList_New(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    const auto& fault = pass.samples[static_cast<size_t>(i)].fault;
    capi::Ref row = std::holds_alternative<NativeFault>(fault) ? capi::item_at(native.get(), i)
                                                               : std::get<capi::Ref>(fault);
    PyList_SET_ITEM(list.get(), i, row.release());
  }
  return capi::call(array.get(), list.get());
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

// The six pairs of the record, in record order, made into the dictionary.
capi::Ref record_of(Body& body, PyObject* sampleData, PyObject* reconData, PyObject* errorData, PyObject* R,
                    PyObject* spe, PyObject* paraState) {
  body.at(line::items_data);
  capi::Ref items = capi::own(PyList_New(0));
  const std::pair<const char*, PyObject*> entries[] = {
      {"sampleData", sampleData}, {"reconData", reconData}, {"errorData", errorData}, {"R", R}, {"SPE", spe},
      {"paraState", paraState}};
  for (const auto& [key, value] : entries) capi::check(PyList_Append(items.get(), pair(key, value).get()));

  body.at(line::result);
  return capi::call(reinterpret_cast<PyObject*>(&PyDict_Type), items.get());
}

// The record as the host runs the statements, through the namespace's `np`.
// `std` and `mean` are the model's Train_X_std and Train_X_mean when the
// native road has already read them (each is read once, at its place).
capi::Ref host_record(Body& body, const Parameters& parameters, const Standardised& standardised,
                      const Statistics& statistics, const PassResults& pass, capi::Ref std, capi::Ref mean) {
  PyObject* model = parameters.model;

  body.at(line::stack_beta_path);
  capi::Ref beta_path = stacked_faults(body, pass);

  body.at(line::final_data);
  capi::Ref finalData = capi::own(PyNumber_Subtract(standardised.Data.get(), beta_path.get()));

  // np.add(np.multiply(finalData, std), mean): both functions looked up,
  // then std read, the product formed, mean read, the sum formed.
  body.at(line::recon_data);
  capi::Ref add = np_function(body, "add");
  capi::Ref multiply = np_function(body, "multiply");
  if (!std) std = capi::item(model, "Train_X_std");
  capi::Ref scaled = capi::call(multiply.get(), finalData.get(), std.get());
  if (!mean) mean = capi::item(model, "Train_X_mean");
  capi::Ref reconData = capi::call(add.get(), scaled.get(), mean.get());

  body.at(line::error_data);
  capi::Ref errorData = capi::own(PyNumber_Subtract(parameters.Data_origin, reconData.get()));

  capi::Ref R = py_int(0);
  body.at(line::agreement_loop);
  Py_ssize_t c = dimension(reconData.get(), 1);
  capi::Ref two = py_int(2);
  for (Py_ssize_t index = 0; index < c; ++index) {
    capi::Ref column = index_pair(slice_all().get(), py_int(index).get());

    body.at(line::vector1);
    capi::Ref vector1 = capi::item(parameters.Data_origin, column.get());

    // A fresh array holding the column: copying all of reconData for each
    // column, only to read one, would cost n·m² for nothing the caller sees.
    body.at(line::vector2);
    capi::Ref column_view = capi::item(reconData.get(), column.get());
    capi::Ref vector2 = capi::call(np_function(body, "array").get(), column_view.get());

    // R += dot(v1, v2.T) / (sqrt(sum(v1 ** 2)) * sqrt(sum(v2 ** 2)))
    body.at(line::cosine);
    capi::Ref dot = np_function(body, "dot");
    capi::Ref v2_t = capi::attr(vector2.get(), "T");
    capi::Ref numerator = capi::call(dot.get(), vector1.get(), v2_t.get());
    capi::Ref norms[2];
    PyObject* vectors[2] = {vector1.get(), vector2.get()};
    for (int v = 0; v < 2; ++v) {
      capi::Ref sqrt = np_function(body, "sqrt");
      capi::Ref sum = np_function(body, "sum");
      capi::Ref squared = capi::own(PyNumber_Power(vectors[v], two.get(), Py_None));
      capi::Ref total = capi::call(sum.get(), squared.get());
      norms[v] = capi::call(sqrt.get(), total.get());
    }
    capi::Ref denominator = capi::own(PyNumber_Multiply(norms[0].get(), norms[1].get()));
    capi::Ref cosine = capi::own(PyNumber_TrueDivide(numerator.get(), denominator.get()));
    R = capi::own(PyNumber_InPlaceAdd(R.get(), cosine.get()));
  }

  body.at(line::agreement_mean);
  capi::Ref count = py_int(dimension(reconData.get(), 1));
  R = capi::own(PyNumber_InPlaceTrueDivide(R.get(), count.get()));

  CollectorPause pause;
  body.at(line::items_data);
  capi::Ref transpose = np_function(body, "transpose");
  capi::Ref raw = capi::call(np_function(body, "array").get(), parameters.Data_origin);
  capi::Ref sampleData = nested_list(capi::call(transpose.get(), raw.get()).get());
  capi::Ref reconList = nested_list(capi::attr(reconData.get(), "T").get());

  body.at(line::items_error_r);
  capi::Ref errorList = nested_list(capi::attr(errorData.get(), "T").get());
  capi::Ref r_value = tolist(R.get());

  body.at(line::items_spe_state);
  capi::Ref spe = combined_index_list(pass);
  capi::Ref states = nested_list(statistics.paraState.get());

  return record_of(body, sampleData.get(), reconList.get(), errorList.get(), r_value.get(), spe.get(),
                   states.get());
}

}  // namespace

capi::Ref result_record(Body& body, const Parameters& parameters, const Standardised& standardised,
                        const Statistics& statistics, const PassResults& pass) {
  std::unique_ptr<NativeRecord> native = NativeRecord::prepare(body, parameters, standardised, pass);
  if (!native) return host_record(body, parameters, standardised, statistics, pass, {}, {});

  // Stacking the faults and forming finalData cannot fail on this road, so
  // the first statement that can is the reading of the model's two vectors,
  // at their line and in their order; a vector NumPy would have to convert
  // in its own way, or values where NumPy would warn, send the rest of the
  // call down the host's road with what has been read.
  body.at(line::recon_data);
  capi::Ref std = capi::item(parameters.model, "Train_X_std");
  if (!native->read_scale(std.get())) {
    native.reset();  // its views of the arrays are let go before any NumPy road
    return host_record(body, parameters, standardised, statistics, pass, std, {});
  }
  capi::Ref mean = capi::item(parameters.model, "Train_X_mean");
  if (!native->read_offset(mean.get()) || !native->score()) {
    native.reset();
    return host_record(body, parameters, standardised, statistics, pass, std, mean);
  }

  CollectorPause pause;
  body.at(line::items_data);
  const NativeRecord::Lists lists = native->lists();
  body.at(line::items_error_r);
  capi::Ref r_value = capi::own(PyFloat_FromDouble(native->R()));
  body.at(line::items_spe_state);
  capi::Ref spe = combined_index_list(pass);
  capi::Ref states = nested_list(statistics.paraState.get());
  return record_of(body, lists.sampleData.get(), lists.reconData.get(), lists.errorData.get(), r_value.get(),
                   spe.get(), states.get());
}

}  // namespace quorvel::monitoring
