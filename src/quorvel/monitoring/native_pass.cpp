#include "quorvel/monitoring/native_pass.hpp"

#include <memory>
#include <vector>

#include "capi/argument_readers.hpp"
#include "quorvel/module/source_lines.hpp"
#include "quorvel/monitoring/float64_matrix_view.hpp"
#include "quorvel/monitoring/model_matrices.hpp"
#include "quorvel/monitoring/sample_rule.hpp"

namespace quorvel::monitoring {
namespace {

namespace line = lines::pca;
namespace rule = sample_rule;

// The recon routine `name` if it is the project's own built-in.
capi::Ref own_routine(PyObject* recon_module, const char* name) {
  capi::Ref routine = capi::Ref::steal(PyObject_GetAttrString(recon_module, name));
  if (!routine) {
    PyErr_Clear();
    return {};
  }
  if (!PyCFunction_Check(routine.get()) || PyCFunction_GET_SELF(routine.get()) != recon_module) return {};
  return routine;
}

// The namespace's binding of `name`, or null (a missing name is reported
// where the host's road looks it up).
PyObject* bound(const Body& body, const char* name) {
  PyObject* value = PyDict_GetItemWithError(body.globals(), constant(name));
  if (value == nullptr) PyErr_Clear();
  return value;
}

}  // namespace

struct NativePass::Inputs {
  capi::Ref lars, recon_r, recon_r_l;
  std::vector<Eigen::Index> locked;
  std::optional<ModelMatrices> model;
  // The path's column lengths and Gram columns, formed once per call, and
  // its working storage, taken once per call rather than per sample.
  std::unique_ptr<recon::LarsModel> path_model;
  recon::LarsWorkspace path;
  Float64MatrixView data, flags;
  Eigen::VectorXd y, Phi_y, estimate, fault;
};

NativePass::NativePass(const PassContext& pass, PassResults& results) : pass_(pass), results_(results) {}
NativePass::~NativePass() = default;

bool NativePass::prepare() {
  prepared_ = true;
  auto in = std::make_unique<Inputs>();
  capi::Ref recon_module = capi::Ref::steal(PyImport_GetModule(constant("recon")));
  if (!recon_module) {
    PyErr_Clear();
    return false;
  }
  in->lars = own_routine(recon_module.get(), "Lars");
  in->recon_r = own_routine(recon_module.get(), "recon_fault_diagnosis_r");
  in->recon_r_l = own_routine(recon_module.get(), "recon_fault_diagnosis_r_l");
  if (!in->lars) return false;

  const Statistics& statistics = pass_.statistics;
  const Eigen::Index n = statistics.n, m = statistics.m;
  // What the routines would accept, read as they read it, before any buffer
  // is looked into (the reading runs caller code); a refusal means the
  // host's road, where the routine itself raises.
  PyObject* lock = pass_.parameters.LockVariable;
  if (!PyList_Check(lock) && !PyTuple_Check(lock)) return false;
  double limit = 0;
  try {
    limit = capi::read_number(statistics.limit_line.get(), "limit");
    in->locked = capi::read_positions(lock, m, "LockVariable");
  } catch (const capi::PyErrorSet&) {
    PyErr_Clear();
    return false;
  }
  in->model = ModelMatrices::read(statistics, limit);
  if (!in->model) return false;

  // Any strides: a history matrix arrives transposed, so its standardised
  // copy is usually in Fortran order.
  if (!in->data.acquire(pass_.standardised.Data.get(), PyBUF_STRIDES | PyBUF_FORMAT) ||
      in->data.rows() != n || in->data.cols() != m)
    return false;
  if (!in->flags.acquire(statistics.paraState.get(), PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE) ||
      in->flags.rows() != n || in->flags.cols() != m)
    return false;
  in->path_model = std::make_unique<recon::LarsModel>(in->model->X_Fai());
  in->y.resize(m);
  in->Phi_y.resize(m);
  in->estimate.resize(m);
  results_.faults.reset(n, m);
  in->fault.resize(m);
  inputs_ = std::move(in);
  return true;
}

bool NativePass::run_sample(Py_ssize_t i) {
  if (!prepared_ && !prepare()) inputs_.reset();
  if (!inputs_ || bound(pass_.body, "Lars") != inputs_->lars.get()) return false;
  Inputs& in = *inputs_;
  const ModelMatrices& model = *in.model;
  Body& body = pass_.body;
  const Eigen::Index m = pass_.statistics.m;

  for (Eigen::Index j = 0; j < m; ++j) in.y[j] = in.data.at(i, j);

  // Φ y is formed once, for φ and for the path's first correlations.
  body.at(line::combined_index);
  in.Phi_y.noalias() = model.Phi() * in.y;
  const double phi = in.y.dot(in.Phi_y);

  body.at(line::lars);
  recon::lars_path(*in.path_model, in.y, rule::kLarsStepLimit, model.limit(), in.locked, in.path, &in.Phi_y);
  const auto beta = in.path.beta();
  Eigen::VectorXd& estimate = in.estimate;
  estimate = beta.row(beta.rows() - 1).transpose();

  body.at(line::candidates);
  std::vector<Eigen::Index> index;
  rule::candidates(estimate, index);

  const rule::Branch branch =
      rule::branch_for(static_cast<Eigen::Index>(index.size()), pass_.statistics.para_length);
  if (branch != rule::Branch::none) {
    const bool smallest = branch == rule::Branch::smallest_candidate_set;
    body.at(smallest ? line::recon_r : line::recon_r_l);
    const capi::Ref& own = smallest ? in.recon_r : in.recon_r_l;
    if (!own ||
        bound(body, smallest ? "recon_fault_diagnosis_r" : "recon_fault_diagnosis_r_l") != own.get() ||
        !model.reconstruction_ok()) {
      // A reconstruction routine that is not the project's own takes the
      // sample from here on the host's road, from the path `Lars` returned.
      const RowMajorMatrix path = beta;
      capi::Ref beta_array = float64_array(path.data(), path.rows(), path.cols());
      capi::Ref Y = sample_row(pass_, i);
      results_.samples.push_back({phi, diagnosis_steps(pass_, i, Y.get(), beta_array.get())});
      return true;
    }
    rule::reconstruct(branch, in.y, model.Phi(), model.limit(), estimate, index);
  }

  body.at(line::flag);
  for (Eigen::Index j : index) in.flags.set(i, j, 1.0);

  body.at(line::beta_new);
  rule::fault_vector(index, estimate, in.fault);
  results_.faults.set_row(i, in.fault);

  body.at(line::beta_append);
  results_.samples.push_back({phi, NativeFault{}});
  return true;
}

}  // namespace quorvel::monitoring
