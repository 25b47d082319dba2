// The per-sample pass of pca done by the recon kernels alone: no Python
// objects, no interpreter, only Eigen and the three kernels.
//
// For every standardised sample y: the combined index φ = yᵀ Φ y, the
// least-angle path, the candidates (non-zero elements of its last row), then
// by their count c against para_length: smallest_reconstruction when
// c > para_length, reconstruct_along when 1 <= c <= para_length, nothing when
// c = 0; the flags of the chosen positions and the fault vector (the
// estimate times the flags).  This is the work quorvel's native pass does per
// sample, without the bookkeeping of the host's values around it.
//
// Usage: kernel_pass INPUT OUTPUT [MIN_SECONDS [MAX_REPEATS [EXHAUSTIVE_BUDGET]]]
//
// EXHAUSTIVE_BUDGET replaces the subset search's budget of 10 000 sets ("inf":
// an exact search at every size) to measure what another budget would cost
// and change; pca itself always keeps the default.
//
// INPUT (little-endian, written by bench_pca.py):
//   char[8]  "QKPASS02"
//   int64    n, m, n_locked
//   double   limit
//   int64    locked[n_locked]
//   double   X_Fai[m*m], D_Fai[m*m], DIAG_Fai[m*m]   (row-major)
//   double   Data[n*m]                               (row-major, standardised)
// OUTPUT: double phi[n], then uint8 flags[n*m] (row-major), then
//   double faults[n*m] (row-major).
// Standard output: one JSON object with the timings and branch counts.
//
// After an untimed warm-up over the first 256 samples, the pass is repeated
// until MIN_SECONDS (default 0.5) have been spent or MAX_REPEATS (default 5)
// passes have run, at least once; the best pass is reported, and the answers
// of the last pass are written.
#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvel/monitoring/sample_rule.hpp"
#include "recon/kernels/recon_kernels.hpp"

namespace {

using Eigen::Index;
namespace rule = quorvel::monitoring::sample_rule;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

constexpr int64_t kWarmUpSamples = 256;

struct Problem {
  int64_t n = 0, m = 0, para_length = 0;
  double limit = 0;
  std::vector<Index> locked;
  Eigen::MatrixXd X_Fai, D_Fai, DIAG_Fai;
  RowMajor data;
};

template <typename T>
T read_value(std::ifstream& in) {
  T value{};
  in.read(reinterpret_cast<char*>(&value), sizeof value);
  if (!in) throw std::runtime_error("input file ends early");
  return value;
}

void read_doubles(std::ifstream& in, double* out, int64_t count) {
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count * sizeof(double)));
  if (!in) throw std::runtime_error("input file ends early");
}

Eigen::MatrixXd read_square(std::ifstream& in, int64_t m) {
  RowMajor rows(m, m);
  read_doubles(in, rows.data(), m * m);
  return rows;  // converted to the kernels' column-major storage
}

Problem read_problem(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  char magic[8];
  in.read(magic, sizeof magic);
  if (!in || std::memcmp(magic, "QKPASS02", 8) != 0) throw std::runtime_error("not a kernel-pass input file");
  Problem p;
  p.n = read_value<int64_t>(in);
  p.m = read_value<int64_t>(in);
  const auto n_locked = read_value<int64_t>(in);
  if (p.n < 0 || p.m < 1 || n_locked < 0) throw std::runtime_error("bad sizes in the input file");
  p.para_length = rule::para_length(p.m);
  p.limit = read_value<double>(in);
  for (int64_t k = 0; k < n_locked; ++k) p.locked.push_back(static_cast<Index>(read_value<int64_t>(in)));
  p.X_Fai = read_square(in, p.m);
  p.D_Fai = read_square(in, p.m);
  p.DIAG_Fai = read_square(in, p.m);
  p.data.resize(p.n, p.m);
  read_doubles(in, p.data.data(), p.n * p.m);
  return p;
}

struct Answers {
  std::vector<double> phi;
  RowMajor flags, faults;
  int64_t none = 0, along = 0, smallest = 0, smallest_not_found = 0;
};

// One pass over every sample, as quorvel's native pass does it: the path's
// model (column lengths, Gram columns) and workspace once per pass, Φ y
// shared between the combined index and the path.
void run_pass(const Problem& p, const Eigen::MatrixXd& Phi, double budget, Answers& out) {
  const Index n = p.n, m = p.m;
  out.phi.assign(static_cast<size_t>(n), 0.0);
  out.flags.setZero(n, m);
  out.faults.setZero(n, m);
  out.none = out.along = out.smallest = out.smallest_not_found = 0;
  recon::LarsModel model(p.X_Fai);
  recon::LarsWorkspace workspace;
  Eigen::VectorXd Phi_y(m), estimate(m);
  std::vector<Index> index;
  index.reserve(static_cast<size_t>(m));
  for (Index i = 0; i < n; ++i) {
    Eigen::Map<const Eigen::VectorXd> y(p.data.data() + i * m, m);
    Phi_y.noalias() = Phi * y;
    out.phi[static_cast<size_t>(i)] = y.dot(Phi_y);

    recon::lars_path(model, y, rule::kLarsStepLimit, p.limit, p.locked, workspace, &Phi_y);
    const auto beta = workspace.beta();
    estimate = beta.row(beta.rows() - 1).transpose();
    rule::candidates(estimate, index);

    const rule::Branch branch = rule::branch_for(static_cast<Index>(index.size()), p.para_length);
    if (branch == rule::Branch::smallest_candidate_set) {
      ++out.smallest;
      // As rule::reconstruct, with the budget given on the command line.
      recon::Reconstruction found = recon::smallest_reconstruction(y, Phi, p.limit, index, budget);
      if (found.found) {
        estimate = std::move(found.f);
        index = std::move(found.positions);
      } else {
        ++out.smallest_not_found;
      }
    } else if (branch == rule::Branch::along_candidates) {
      ++out.along;
      rule::reconstruct(branch, y, Phi, p.limit, estimate, index);
    } else {
      ++out.none;
    }
    for (Index j : index) out.flags(i, j) = 1.0;
    rule::fault_vector(index, estimate, out.faults.row(i));
  }
}

void write_answers(const char* path, const Answers& a, const Problem& p) {
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error(std::string("cannot write ") + path);
  out.write(reinterpret_cast<const char*>(a.phi.data()),
            static_cast<std::streamsize>(a.phi.size() * sizeof(double)));
  std::vector<uint8_t> flags(static_cast<size_t>(p.n * p.m));
  for (int64_t k = 0; k < p.n * p.m; ++k) flags[static_cast<size_t>(k)] = a.flags.data()[k] != 0.0 ? 1 : 0;
  out.write(reinterpret_cast<const char*>(flags.data()), static_cast<std::streamsize>(flags.size()));
  out.write(reinterpret_cast<const char*>(a.faults.data()),
            static_cast<std::streamsize>(p.n * p.m * static_cast<int64_t>(sizeof(double))));
  if (!out) throw std::runtime_error(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT [MIN_SECONDS [MAX_REPEATS [EXHAUSTIVE_BUDGET]]]\n", argv[0]);
    return 2;
  }
  const double min_seconds = argc > 3 ? std::atof(argv[3]) : 0.5;
  const int max_repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const double budget = argc > 5 ? std::strtod(argv[5], nullptr) : recon::kExhaustiveSetBudget;
  try {
    using clock = std::chrono::steady_clock;
    const Problem p = read_problem(argv[1]);

    // Per call, as pca does before its pass: the matrix of the combined index.
    const auto setup_start = clock::now();
    const Eigen::MatrixXd Phi = p.D_Fai * p.DIAG_Fai * p.D_Fai.transpose();
    const double setup = std::chrono::duration<double>(clock::now() - setup_start).count();

    // Untimed warm-up over the first samples: caches, and the allocator's
    // thresholds, which adapt to the path's working storage on first use
    // (a long-running host has adapted them long before).
    Answers answers;
    {
      Problem head = p;
      head.n = std::min<int64_t>(p.n, kWarmUpSamples);
      head.data = p.data.topRows(head.n);
      run_pass(head, Phi, budget, answers);
    }
    std::vector<double> passes;
    double spent = 0;
    while (passes.empty() || (spent < min_seconds && static_cast<int>(passes.size()) < max_repeats)) {
      const auto start = clock::now();
      run_pass(p, Phi, budget, answers);
      const double seconds = std::chrono::duration<double>(clock::now() - start).count();
      passes.push_back(seconds);
      spent += seconds;
    }
    write_answers(argv[2], answers, p);
    const double best = *std::min_element(passes.begin(), passes.end());
    std::printf(
        "{\"n\": %lld, \"m\": %lld, \"para_length\": %lld, \"setup_seconds\": %.9g, \"best_pass_seconds\": "
        "%.9g, "
        "\"repeats\": %zu, \"total_seconds\": %.9g, \"no_candidate\": %lld, \"reconstruct_along\": %lld, "
        "\"smallest_reconstruction\": %lld, \"smallest_not_found\": %lld}\n",
        static_cast<long long>(p.n), static_cast<long long>(p.m), static_cast<long long>(p.para_length),
        setup, best, passes.size(), spent, static_cast<long long>(answers.none),
        static_cast<long long>(answers.along), static_cast<long long>(answers.smallest),
        static_cast<long long>(answers.smallest_not_found));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kernel_pass: %s\n", error.what());
    return 1;
  }
  return 0;
}
