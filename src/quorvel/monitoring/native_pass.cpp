#include "monitoring/native_pass.hpp"

#include <cmath>

#include "capi/argument_readers.hpp"
#include "monitoring/float64_matrix_view.hpp"
#include "monitoring/pca_lines.hpp"
#include "monitoring/sample_steps.hpp"
#include "recon_kernels.hpp"

namespace quorvel::monitoring {
namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A float64 matrix of any strides, copied; false when `obj` is not one.
bool read_matrix(PyObject* obj, Eigen::MatrixXd& out) {
  Float64MatrixView buffer;
  if (!buffer.acquire(obj, PyBUF_STRIDES | PyBUF_FORMAT)) return false;
  out.resize(buffer.view().shape[0], buffer.view().shape[1]);
  for (Eigen::Index r = 0; r < out.rows(); ++r)
    for (Eigen::Index c = 0; c < out.cols(); ++c) out(r, c) = buffer.at(r, c);
  return true;
}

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
PyObject* bound(PcaCall& call, const char* name) {
  PyObject* value = PyDict_GetItemWithError(call.body.globals(), constant(name));
  if (value == nullptr) PyErr_Clear();
  return value;
}

}  // namespace

struct NativePass::Inputs {
  capi::Ref lars, recon_r, recon_r_l;
  Float64MatrixView data, flags;
  Eigen::MatrixXd X_Fai, D_Fai, DIAG_Fai, X_SPE, Phi, SPE;
  bool reconstruction_ok = false;  // Φ and the SPE matrix are finite
  double limit = 0;
  std::vector<Eigen::Index> locked;
  Eigen::VectorXd y;
};

NativePass::NativePass(PcaCall& call) : call_(call) {}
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

  const Eigen::Index n = call_.n, m = call_.m;
  // What the routines would accept, read as they read it, before any buffer is
  // looked into (the reading runs caller code); a refusal means
  // the host's road, where the routine itself raises.
  PyObject* lock = call_.LockVariable;
  if (!PyList_Check(lock) && !PyTuple_Check(lock)) return false;
  try {
    in->limit = capi::read_number(call_.limit_line.get(), "limit");
    in->locked = capi::read_positions(lock, m, "LockVariable");
  } catch (const capi::PyErrorSet&) {
    PyErr_Clear();
    return false;
  }
  // Any strides: a history matrix arrives transposed, so its standardised
  // copy is usually in Fortran order.
  if (!in->data.acquire(call_.Data.get(), PyBUF_STRIDES | PyBUF_FORMAT) || in->data.view().shape[0] != n ||
      in->data.view().shape[1] != m)
    return false;
  if (!in->flags.acquire(call_.paraState.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) ||
      in->flags.view().shape[0] != n || in->flags.view().shape[1] != m)
    return false;
  if (!read_matrix(call_.X_Fai.get(), in->X_Fai) || !read_matrix(call_.D_Fai.get(), in->D_Fai) ||
      !read_matrix(call_.DIAG_Fai.get(), in->DIAG_Fai) || !read_matrix(call_.X_SPE.get(), in->X_SPE))
    return false;

  if (recon::check_lars_inputs(in->X_Fai, in->D_Fai, in->DIAG_Fai, m, 50000, in->limit)) return false;
  if (in->X_SPE.rows() != m || in->X_SPE.cols() != m) return false;

  in->Phi = in->D_Fai * in->DIAG_Fai * in->D_Fai.transpose();
  in->SPE = in->X_SPE * in->X_SPE.transpose();
  in->reconstruction_ok = !recon::check_square_finite(in->Phi, m, "Phi") &&
                          !recon::check_square_finite(in->SPE, m, "SPE_matrix") && std::isfinite(in->limit) &&
                          in->limit > 0;
  in->y.resize(m);
  phi_.assign(static_cast<size_t>(n), 0.0);
  faults_.setZero(n, m);
  inputs_ = std::move(in);
  return true;
}

bool NativePass::run_sample(Py_ssize_t i) {
  if (!prepared_) usable_ = prepare();
  if (!usable_ || bound(call_, "Lars") != inputs_->lars.get()) return false;
  Inputs& in = *inputs_;
  Body& body = call_.body;
  const Eigen::Index m = call_.m;
  used_ = true;

  for (Eigen::Index j = 0; j < m; ++j) in.y[j] = in.data.at(i, j);

  body.at(pca_line::combined_index);
  phi_[static_cast<size_t>(i)] = in.y.dot(in.Phi * in.y);

  body.at(pca_line::lars);
  recon::LarsAnswer answer = recon::lars(in.X_Fai, in.y, 50000, in.limit, in.locked);
  Eigen::VectorXd estimate = answer.beta.row(answer.beta.rows() - 1).transpose();

  body.at(pca_line::candidates);
  std::vector<Eigen::Index> index;
  for (Eigen::Index j = 0; j < m; ++j)
    if (std::abs(estimate[j]) > 0) index.push_back(j);

  // A reconstruction routine that is not the project's own takes the sample
  // from here on the host's road, from the path `Lars` returned.
  auto hand_over = [&] {
    RowMajor path = answer.beta;
    capi::Ref beta = float64_array(call_, path.data(), path.rows(), path.cols());
    capi::Ref Y = sample_row(call_, i);
    call_.FAI_list.emplace_back();
    diagnosis_steps(call_, i, Y.get(), beta.get());
  };

  const auto c = static_cast<Py_ssize_t>(index.size());
  if (c > call_.para_length) {
    body.at(pca_line::recon_r);
    if (bound(call_, "recon_fault_diagnosis_r") != in.recon_r.get() || !in.recon_r || !in.reconstruction_ok) {
      hand_over();
      return true;
    }
    recon::Reconstruction found = recon::smallest_reconstruction(in.y, in.Phi, in.limit, index);
    if (found.found) {
      estimate = found.f;
      index = std::move(found.positions);
    }
  } else if (c != 0) {
    body.at(pca_line::recon_r_l);
    if (bound(call_, "recon_fault_diagnosis_r_l") != in.recon_r_l.get() || !in.recon_r_l ||
        !in.reconstruction_ok) {
      hand_over();
      return true;
    }
    recon::Reconstruction along = recon::reconstruct_along(in.y, in.Phi, index);
    estimate = along.f;
    index = std::move(along.positions);
  }

  body.at(pca_line::flag);
  double* flags = static_cast<double*>(in.flags.view().buf) + i * m;
  for (Eigen::Index j : index) flags[j] = 1.0;

  body.at(pca_line::beta_new);
  for (Eigen::Index j = 0; j < m; ++j) faults_(i, j) = estimate[j] * flags[j];

  body.at(pca_line::beta_append);
  call_.FAI_list.emplace_back();
  call_.beta_path.emplace_back();
  return true;
}

}  // namespace quorvel::monitoring
