"""Throughput of quorvel.pca against a plain NumPy implementation and the kernels alone.

Three ways of doing the same monitoring computation on the same model record
and the same window of raw samples:

* ``quorvel.pca`` with the namespace binding recon's own routines, so that
  its per-sample pass calls the C++ kernels directly (the native road);
* ``pca_numpy`` below: the computation written in plain NumPy, as a user
  without quorvel would write it (standardisation, the statistic matrices,
  the per-sample combined index, least-angle path and reconstruction, the
  result record), calling the NumPy reference versions of the three recon
  routines from tests/recon_reference.py for every sample;
* ``kernel_pass`` (bench/kernel_pass.cpp): the per-sample pass done by the
  recon kernels alone, no Python objects at all.  It is built here with cmake
  into a temporary folder, Eigen coming from the cmeel-eigen wheel.

The process is synthetic: a latent-variable process (k = max(2, m // 8)
latent factors plus noise), a model trained on 2000 normal rows with
morvain.train (K = k), and a window in which bias faults come and go with a
period of 96 samples: 40 normal samples, 28 with a bias of 2 to 4 training
standard deviations on one variable, 28 with biases on two variables.  Since
the mix repeats, any prefix of a few hundred samples has the same mix as the
whole window, so the NumPy implementation, which is slow, can be timed on a
prefix (``--numpy-samples``, default 2000) and its per-sample throughput
extrapolated; the table says where that was done.

Every case runs in subprocesses of its own (one for quorvel, one for NumPy),
so that the peak resident memory of each (ru_maxrss) belongs to that case
alone.  The quorvel worker runs rounds of: kernel_pass, a plain pca call, and
a pca call split at its per-sample pass (a stand-in for ``np`` in quorvel's
namespace notes when each NumPy name is looked up; the native pass looks up
none); the best of each counts.  While timing, the answers are checked: the
flags of quorvel.pca and of the NumPy implementation must agree on most
samples, the combined index φ to 1e-9 relative, and the kernels' pass must
give pca's flags and φ.  Any failed check makes the exit status 1.

Run from the repository root (quorvel, recon and morvain installed or on the
path; tests/ is put on sys.path by this script for recon_reference, which is
not installed):

    python bench/bench_pca.py            # m in {10, 52, 200}, n in {288, 2000, 20000}
    python bench/bench_pca.py --quick    # m in {10, 52}, n in {288, 2000}, in about a minute
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))  # recon_reference lives with the tests

import recon_reference as ref  # noqa: E402

PERIOD = 96  # samples: 40 normal, 28 with one biased variable, 28 with two
NORMAL, SINGLE = 40, 28
TRAIN_ROWS = 2000
WINDOW_ROWS = 20000  # the long window of each m, of which every window is a prefix
PHI_TOLERANCE = 1e-9  # relative
FLAG_AGREEMENT = 0.98  # share of samples whose flag rows must agree with NumPy's


# --------------------------------------------------------------------------
# The synthetic process.


def synthetic_case(m, n, seed):
    """Training rows, the raw window and the latent dimension for m variables.

    The window of n samples is the first n rows of one long window drawn for
    m alone, so the windows of one m are prefixes of each other.
    """
    rng = np.random.default_rng(seed * 1_000_003 + m)
    k = max(2, m // 8)
    P = rng.normal(size=(k, m))
    scale = np.linspace(3.0, 1.0, k)

    def rows(count):
        return (rng.normal(size=(count, k)) * scale) @ P + 0.3 * rng.normal(size=(count, m)) + 50.0

    X_train = rows(TRAIN_ROWS)
    length = max(n, WINDOW_ROWS)
    raw = rows(length)
    std = X_train.std(axis=0, ddof=1)
    for start in range(0, length, PERIOD):
        for lo, hi, count in ((start + NORMAL, start + NORMAL + SINGLE, 1), (start + NORMAL + SINGLE, start + PERIOD, 2)):
            faulty = rng.choice(m, size=count, replace=False)
            size = rng.choice([-1.0, 1.0], size=count) * rng.uniform(2.0, 4.0, size=count)
            raw[lo:hi, faulty] += size * std[faulty]
    return X_train, np.ascontiguousarray(raw[:n]), k


# --------------------------------------------------------------------------
# The computation in plain NumPy, statement by statement as pca does it.


def lars_numpy(X_Fai, Y, D_Fai, DIAG_Fai, max_steps, limit, LockVariable):
    return ref.lars_reference(X_Fai, Y, max_steps, limit, LockVariable)


def recon_r_numpy(Y, Phi, limit, candidates, model, use_combined, SPE_matrix, rbc=None):
    if use_combined:
        M, bound = Phi, limit
    else:
        M, bound = SPE_matrix, model["QCUL_99"]
    return ref.smallest_reconstruction_reference(Y, M, bound, [p for p, _ in candidates])


def recon_r_l_numpy(Y, Phi, index):
    return ref.reconstruct_along_reference(Y, Phi, index)


def statistics_numpy(model, Data_origin):
    """Standardised data and the matrices of the combined index."""
    Data = (Data_origin - model["Train_X_mean"]) / model["Train_X_std"]
    featValue = np.array(model["featValue"])
    featVec = np.array(model["featVec"])
    k = model["K"]
    selectVec = featVec[:, 0:k]
    numbel_variable = featValue.shape[0]
    C_ = np.eye(numbel_variable) - np.dot(selectVec, selectVec.T)
    X_SPE = C_.T
    II = featValue.copy()
    II[0 : int(model["K"])] = II[0 : int(model["K"])] * model["T2CUL_99"]
    II[int(model["K"]) :] = model["QCUL_99"]
    DIAG_Fai = np.linalg.inv(np.diag(II))
    D_Fai = featVec.copy()
    X_Fai = np.dot(D_Fai, np.linalg.cholesky(DIAG_Fai)).T
    return {
        "Data": Data,
        "X_SPE": X_SPE,
        "DIAG_Fai": DIAG_Fai,
        "D_Fai": D_Fai,
        "X_Fai": X_Fai,
        "limit_line": model["Kesi_99"] * 1,
    }


def sample_pass_numpy(model, LockVariable, Data_origin, s, Lars, recon_r, recon_r_l):
    """φ of every sample, its flags and its fault vector."""
    Data, D_Fai, DIAG_Fai, X_Fai = s["Data"], s["D_Fai"], s["DIAG_Fai"], s["X_Fai"]
    limit_line = s["limit_line"]
    beta_path, FAI_list = [], []
    paraState = np.zeros([np.array(Data_origin).shape[0], np.array(Data_origin).shape[1]])
    para_length = ref.para_length(Data.shape[1])
    # pca forms these two at each reconstruction call; same values, formed
    # once here, which only makes the NumPy side faster.
    Phi = D_Fai @ DIAG_Fai @ D_Fai.T
    SPE_matrix = s["X_SPE"] @ s["X_SPE"].T
    for i in range(Data.shape[0]):
        Y = Data[i, :]
        if i == 1051:
            print("aaa")
        FAI_list.append(np.dot(Y.T, D_Fai).dot(DIAG_Fai).dot(D_Fai.T).dot(Y))
        beta, _ = Lars(X_Fai, Y, D_Fai, DIAG_Fai, ref.LARS_STEP_LIMIT, limit_line, LockVariable)
        beta_end = abs(beta[-1, :])
        index = np.where(beta_end > 0)[0]
        if len(index) > para_length:
            res = recon_r(Y, Phi, limit_line, list(zip(index, beta_end[index])), model, True, SPE_matrix, rbc=None)
            if not isinstance(res[0], list):
                beta[-1, :] = res[0].T
                index = res[1]
        elif len(index) <= para_length and len(index) != 0:
            res = recon_r_l(Y, Phi, index)
            beta[-1, :] = res[0].T
            index = res[1]
        paraState[i, index] = 1
        beta_new = beta[-1, :] * paraState[i, :]
        beta_path.append(beta_new)
    return beta_path, FAI_list, paraState


def result_record_numpy(model, Data_origin, Data, beta_path, FAI_list, paraState):
    beta_path = np.array(beta_path)
    finalData = Data - beta_path
    reconData = np.add(np.multiply(finalData, model["Train_X_std"]), model["Train_X_mean"])
    errorData = Data_origin - reconData
    R = 0
    for index in range(reconData.shape[1]):
        vector1 = Data_origin[:, index]
        vector2 = np.array(reconData)[:, index]
        R += np.dot(vector1, vector2.T) / (np.sqrt(np.sum(vector1**2)) * np.sqrt(np.sum(vector2**2)))
    R /= reconData.shape[1]
    items = [
        ("sampleData", np.transpose(np.array(Data_origin)).tolist()),
        ("reconData", reconData.T.tolist()),
        ("errorData", errorData.T.tolist()),
        ("R", R.tolist()),
        ("SPE", FAI_list),
        ("paraState", paraState.tolist()),
    ]
    return dict(items)


def pca_numpy(model, LockVariable, Data_origin, Lars=lars_numpy, recon_r=recon_r_numpy, recon_r_l=recon_r_l_numpy):
    """The monitoring computation of quorvel.pca in plain NumPy; same result record."""
    s = statistics_numpy(model, Data_origin)
    beta_path, FAI_list, paraState = sample_pass_numpy(model, LockVariable, Data_origin, s, Lars, recon_r, recon_r_l)
    return result_record_numpy(model, Data_origin, s["Data"], beta_path, FAI_list, paraState)


# --------------------------------------------------------------------------
# Workers: one subprocess per case and implementation.


def current_rss_bytes():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        return peak_rss_bytes()


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kilobytes on Linux


def record_bytes(record):
    """Memory held by the result record: the dict, its lists and every distinct number object in them.

    An object that stands in several places (the one 0.0 of the flags, a
    float shared by sampleData and reconData) counts once.  Two figures:
    sys.getsizeof's, and the same rounded up to the 16-byte blocks in which
    CPython's small-object allocator places objects of up to 512 bytes (a
    float's 24 bytes take 32), which is what the objects occupy.
    """
    containers, ids, sizes = [record], [], []

    def numbers(items):
        kinds = {type(x) for x in items}
        for kind in kinds:
            chosen = [x for x in items if type(x) is kind] if len(kinds) > 1 else items
            ids.append(np.fromiter(map(id, chosen), dtype=np.int64, count=len(chosen)))
            sizes.append(np.full(len(chosen), sys.getsizeof(chosen[0]), dtype=np.int64))

    for value in record.values():
        if not isinstance(value, list):
            numbers([value])
            continue
        containers.append(value)
        if value and isinstance(value[0], list):
            containers.extend(value)
            for item in value:
                numbers(item)
        else:
            numbers(value)
    plain = held = 0
    for c in containers:
        size = sys.getsizeof(c)
        plain += size
        if isinstance(c, list):  # the object itself, then its array of item pointers apart
            items = size - sys.getsizeof([])
            held += block(sys.getsizeof([])) + items
        else:
            held += block(size)
    if ids:
        _, first = np.unique(np.concatenate(ids), return_index=True)
        distinct = np.concatenate(sizes)[first]
        plain += int(distinct.sum())
        held += int(np.where(distinct <= 512, (distinct + 15) // 16 * 16, distinct).sum())
    return plain, held


def block(size):
    return (size + 15) // 16 * 16 if size <= 512 else size


def timed_calls(function, min_seconds, max_repeats):
    """Best wall time of repeated calls (at least one), and the last answer."""
    times, answer = [], None
    while not times or (sum(times) < min_seconds and len(times) < max_repeats):
        answer = None  # the previous answer is freed outside the timed call
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):  # the "aaa" line of long windows
            answer = function()
        times.append(time.perf_counter() - start)
    return min(times), len(times), answer


def answers_of(record):
    phi = np.array(record["SPE"], dtype=float)
    flags = np.array(record["paraState"], dtype=float).astype(np.uint8)
    errors = np.array(record["errorData"], dtype=float).T
    return phi, flags, errors


class StampedNumPy:
    """Stands for NumPy in quorvel's namespace and notes when each of its names is looked up."""

    def __init__(self, stamps):
        self._stamps = stamps

    def __getattr__(self, name):
        self._stamps.append((time.perf_counter(), name))
        return getattr(np, name)


def pass_split(quorvel, model, lock, raw):
    """One pca call's time before, in and after its per-sample pass (seconds).

    The native pass looks up nothing in NumPy: the statistics stage ends with
    np.zeros and the np.array calls of its shape, and the result record
    starts with the next look-up.  None when the window is empty.
    """
    stamps = []
    saved = quorvel.np
    quorvel.np = StampedNumPy(stamps)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            quorvel.pca(model, lock, raw)
            end = time.perf_counter()
    finally:
        quorvel.np = saved
    names = [name for _, name in stamps]
    if "zeros" not in names:
        return None
    j = names.index("zeros") + 1
    while j < len(names) and names[j] == "array":
        j += 1
    if j >= len(names):
        return None
    begin, finish = stamps[j - 1][0], stamps[j][0]
    return (begin - start, finish - begin, end - finish)


def kernel_pass_once(program, directory):
    """One run of kernel_pass over the case's input (best of its passes in 0.2 s, at most 10); its timing record."""
    done = subprocess.run([program, str(directory / "kernel_input.bin"), str(directory / "kernel_output.bin"), "0.2",
                           "10"], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def worker_quorvel(args):
    import morvain
    import quorvel
    import recon

    own = all(getattr(quorvel, name) is getattr(recon, name) for name in ("Lars", "recon_fault_diagnosis_r",
                                                                            "recon_fault_diagnosis_r_l"))
    X_train, raw, k = synthetic_case(args.m, args.n, args.seed)
    model = morvain.train(X_train, K=k)
    lock = []
    directory = pathlib.Path(args.dir)
    program = args.kernel_program
    if program:
        write_kernel_input(directory / "kernel_input.bin", statistics_numpy(model, raw), lock)

    # Rounds of: the kernels' pass, a plain pca call with BLAS on its default
    # threads, one with BLAS on one thread, and a pca call split at its pass.
    # Interleaved, so that a change of the machine's load between the
    # measurements shifts them alike; the best of each counts.
    from threadpoolctl import threadpool_limits

    before = current_rss_bytes()
    pca_times, one_thread_times, splits, kernel_runs = [], [], [], []
    peak = answers = record_size = None
    while not pca_times or (sum(pca_times) < args.min_seconds and len(pca_times) < args.max_repeats):
        if program:
            kernel_runs.append(kernel_pass_once(program, directory))
        with contextlib.redirect_stdout(io.StringIO()):  # the "aaa" line of long windows
            start = time.perf_counter()
            record = quorvel.pca(model, lock, raw)
            pca_times.append(time.perf_counter() - start)
        if peak is None:
            peak = peak_rss_bytes()
            answers = answers_of(record)
            record_size = record_bytes(record)
        del record
        with threadpool_limits(limits=1), contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            record = quorvel.pca(model, lock, raw)
            one_thread_times.append(time.perf_counter() - start)
        del record
        splits.append(pass_split(quorvel, model, lock, raw))
    phi, flags, errors = answers
    valid = [split for split in splits if split is not None]
    split = min(valid, key=lambda t: t[1]) if valid else None
    if split is not None:
        # The stand-in for np sends the record stage down the NumPy road, so
        # its "after" is not pca's: the record's share is what the best plain
        # call spent beyond the statistics stage and the pass.
        split = (split[0], split[1], max(min(pca_times) - split[0] - split[1], 0.0))

    # The host's road: the same pca with the routines rebound to Python
    # functions that call recon's own, on the prefix the NumPy side runs.
    prefix = min(args.n, args.numpy_samples)
    names = ("Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_l")
    saved = {name: getattr(quorvel, name) for name in names}
    try:
        quorvel.Lars = lambda *a: recon.Lars(*a)
        quorvel.recon_fault_diagnosis_r = lambda *a, **kw: recon.recon_fault_diagnosis_r(*a, **kw)
        quorvel.recon_fault_diagnosis_r_l = lambda *a: recon.recon_fault_diagnosis_r_l(*a)
        python_road, _, road_record = timed_calls(lambda: quorvel.pca(model, lock, raw[:prefix]), 0, 1)
    finally:
        for name, value in saved.items():
            setattr(quorvel, name, value)
    road_phi, road_flags, _ = answers_of(road_record)

    np.savez(directory / "quorvel.npz", phi=phi, flags=flags, errors=errors[:prefix], road_phi=road_phi,
             road_flags=road_flags)
    result = {
        "K": model["K"],
        "own_routines": own,
        "seconds": min(pca_times),
        "one_thread_seconds": min(one_thread_times),
        "repeats": len(pca_times),
        "record_bytes": record_size,
        "split": split,
        "python_road_seconds": python_road,
        "python_road_samples": prefix,
        "rss_before": before,
        "rss_peak": peak,
    }
    if kernel_runs:
        last = kernel_runs[-1]
        result["kernel"] = {
            "seconds": min(run["best_pass_seconds"] for run in kernel_runs),
            "branches": (last["no_candidate"], last["reconstruct_along"], last["smallest_reconstruction"]),
        }
    return result


def worker_numpy(args):
    import morvain

    X_train, raw, k = synthetic_case(args.m, args.n, args.seed)
    model = morvain.train(X_train, K=k)
    prefix = min(args.n, args.numpy_samples)
    window = raw[:prefix]
    from threadpoolctl import threadpool_limits

    before = current_rss_bytes()
    best, repeats, record = timed_calls(lambda: pca_numpy(model, [], window), 0, 1)
    peak = peak_rss_bytes()
    phi, flags, errors = answers_of(record)
    del record
    with threadpool_limits(limits=1):
        one_thread, _, _ = timed_calls(lambda: pca_numpy(model, [], window), 0, 1)
    np.savez(pathlib.Path(args.dir) / "numpy.npz", phi=phi, flags=flags, errors=errors)
    return {"seconds": best, "one_thread_seconds": one_thread, "samples": prefix, "rss_before": before,
            "rss_peak": peak}


def write_kernel_input(path, s, lock):
    Data = np.ascontiguousarray(s["Data"], dtype="<f8")
    n, m = Data.shape
    with open(path, "wb") as f:
        f.write(b"QKPASS02")
        f.write(np.array([n, m, len(lock)], dtype="<i8").tobytes())
        f.write(np.array([s["limit_line"]], dtype="<f8").tobytes())
        f.write(np.array(lock, dtype="<i8").tobytes())
        for name in ("X_Fai", "D_Fai", "DIAG_Fai"):
            f.write(np.ascontiguousarray(s[name], dtype="<f8").tobytes())
        f.write(Data.tobytes())


def run_worker(args):
    result = worker_quorvel(args) if args.worker == "quorvel" else worker_numpy(args)
    with open(pathlib.Path(args.dir) / f"{args.worker}.json", "w") as f:
        json.dump(result, f)


# --------------------------------------------------------------------------
# The kernels-alone program.


def build_kernel_pass(build_dir):
    """Path of the built kernel_pass, or (None, reason)."""
    cmake = shutil.which("cmake")
    if cmake is None:
        return None, "cmake not found"
    prefix = subprocess.run([sys.executable, "-m", "cmeel", "cmake"], capture_output=True, text=True)
    configure = [cmake, "-S", str(ROOT / "bench"), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release"]
    if prefix.returncode == 0 and prefix.stdout.strip():
        configure.append(f"-DCMAKE_PREFIX_PATH={prefix.stdout.strip()}")
    for command in (configure, [cmake, "--build", str(build_dir), "--target", "kernel_pass", "-j", "4"]):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            return None, f"{' '.join(command[:2])} failed:\n{(done.stdout + done.stderr)[-2000:]}"
    return build_dir / "kernel_pass", None


def read_kernel_answers(directory, n, m):
    raw = np.fromfile(directory / "kernel_output.bin", dtype=np.uint8)
    phi = raw[: 8 * n].view("<f8")
    flags = raw[8 * n : 8 * n + n * m].reshape(n, m)
    return phi, flags


# --------------------------------------------------------------------------
# The driver.


def relative_difference(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    if a.size == 0:
        return 0.0
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), np.finfo(float).tiny)))


def rows_agree(a, b):
    return float(np.mean(np.all(a == b, axis=1))) if len(a) else 1.0


def run_case(m, n, args, program, scratch):
    directory = pathlib.Path(tempfile.mkdtemp(prefix=f"case-m{m}-n{n}-", dir=scratch))
    common = [sys.executable, str(pathlib.Path(__file__).resolve()), "--m", str(m), "--n", str(n), "--seed",
              str(args.seed), "--dir", str(directory), "--numpy-samples", str(args.numpy_samples), "--min-seconds",
              str(args.min_seconds), "--max-repeats", str(args.max_repeats)]
    if program is not None:
        common += ["--kernel-program", str(program)]
    env = dict(os.environ)  # BLAS keeps its default threads; the workers limit them to one where asked
    for worker in ("quorvel", "numpy"):
        done = subprocess.run(common + ["--worker", worker], capture_output=True, text=True, env=env)
        if done.returncode != 0:
            raise RuntimeError(f"{worker} worker for m={m}, n={n} failed:\n{done.stderr[-3000:]}")
    q = json.loads((directory / "quorvel.json").read_text())
    p = json.loads((directory / "numpy.json").read_text())
    qa = np.load(directory / "quorvel.npz")
    pa = np.load(directory / "numpy.npz")
    prefix = p["samples"]
    row = {
        "m": m, "n": n, "K": q["K"], "own_routines": q["own_routines"],
        "pca_rate": n / q["seconds"], "pca_seconds": q["seconds"], "pca_repeats": q["repeats"],
        "pca_one_rate": n / q["one_thread_seconds"], "numpy_one_rate": prefix / p["one_thread_seconds"],
        "record_bytes": q["record_bytes"][0], "record_held": q["record_bytes"][1],
        "split": q["split"],
        "road_rate": q["python_road_samples"] / q["python_road_seconds"],
        "numpy_rate": prefix / p["seconds"], "numpy_samples": prefix,
        "flags_agree": rows_agree(qa["flags"][:prefix], pa["flags"]),
        "phi_rel": relative_difference(qa["phi"][:prefix], pa["phi"]),
        "road_flags_agree": rows_agree(qa["flags"][:prefix], qa["road_flags"]),
        "road_phi_rel": relative_difference(qa["phi"][:prefix], qa["road_phi"]),
        "pca_rss": q["rss_peak"], "pca_rss_call": max(q["rss_peak"] - q["rss_before"], 0),
        "numpy_rss": p["rss_peak"], "numpy_rss_call": max(p["rss_peak"] - p["rss_before"], 0),
    }
    agree = np.all(qa["flags"][:prefix] == pa["flags"], axis=1)
    row["error_diff"] = float(np.max(np.abs(qa["errors"][agree] - pa["errors"][agree]))) if agree.any() else 0.0
    if "kernel" in q:
        kphi, kflags = read_kernel_answers(directory, n, m)
        row.update({
            "kernel_seconds": q["kernel"]["seconds"], "kernel_rate": n / q["kernel"]["seconds"],
            "kernel_flags_agree": rows_agree(qa["flags"], kflags),
            "kernel_phi_rel": relative_difference(qa["phi"], kphi),
            "branches": tuple(q["kernel"]["branches"]),
        })
    if not args.keep:
        shutil.rmtree(directory, ignore_errors=True)
    return row


def blas_threads():
    from threadpoolctl import threadpool_info

    return "/".join(str(pool["num_threads"]) for pool in threadpool_info()) or "none"


def mib(value):
    return value / 2**20


def print_tables(rows, args):
    star = lambda r: "*" if r["numpy_samples"] < r["n"] else " "  # noqa: E731
    print()
    print("Throughput (samples per second, from this run; pca and the kernels best of up to "
          f"{args.max_repeats} calls or {args.min_seconds:g} s)")
    head = (f"{'m':>4} {'n':>6} {'K':>3} | {'pca':>9} {'NumPy':>9} {'pca/NumPy':>10} | {'pca 1thr':>9} "
            f"{'NumPy 1thr':>10} {'ratio':>6} | {'py road':>9} | {'kernels':>9} {'pass/kern':>9} {'pca/kern':>8} | "
            f"{'pca ms: before / pass / after':>29}")
    print(head)
    print("-" * len(head))
    for r in rows:
        split = r["split"]
        if "kernel_rate" in r:
            pass_ratio = f"{split[1] / r['kernel_seconds']:9.2f}" if split else f"{'-':>9}"
            kern = f"{r['kernel_rate']:9.0f} {pass_ratio} {r['kernel_rate'] / r['pca_rate']:8.2f}"
        else:
            kern = f"{'-':>9} {'-':>9} {'-':>8}"
        parts = " / ".join(f"{1e3 * t:.1f}" for t in split) if split else "-"
        print(f"{r['m']:>4} {r['n']:>6} {r['K']:>3} | {r['pca_rate']:9.0f} {r['numpy_rate']:8.0f}{star(r)} "
              f"{r['pca_rate'] / r['numpy_rate']:10.1f} | {r['pca_one_rate']:9.0f} {r['numpy_one_rate']:9.0f}{star(r)} "
              f"{r['pca_one_rate'] / r['numpy_one_rate']:6.1f} | {r['road_rate']:9.0f} | {kern} | {parts:>29}")
    print()
    print("pca, NumPy: BLAS on its default threads (what a user runs); 1thr: the same with BLAS limited to one")
    print("  thread (threadpoolctl), interleaved with the default calls; ratio: pca 1thr / NumPy 1thr.")
    print("kernels: bench/kernel_pass.cpp, the per-sample pass on the recon kernels alone (best pass).")
    print("pass/kern: pca's native per-sample pass over the kernels' pass; pca/kern: the whole pca call over it.")
    print("before / pass / after: one pca call split at its pass (statistics stage, per-sample pass, result")
    print("  record), read from the times at which pca looks names up in NumPy (none during the native pass);")
    print("  after: the best plain call's time beyond the other two (the stand-in that notes the look-ups")
    print("  would send the record stage down its NumPy road).")
    print("py road: pca with Lars and the two reconstruction routines rebound to Python functions calling")
    print("  recon's own, on the NumPy side's samples.")
    if any(star(r) == "*" for r in rows):
        print(f"* NumPy timed on the first {args.numpy_samples} samples of the window (the fault mix repeats every "
              f"{PERIOD} samples); its samples/s extrapolated to the whole window.")
    print()
    print("Checks and memory")
    head = (f"{'m':>4} {'n':>6} | {'compared':>8} {'flags=':>7} {'phi rel':>8} {'err diff':>8} | "
            f"{'kern flags=':>11} {'kern phi':>8} | {'branches none/along/smallest':>28} | "
            f"{'pca MiB (call)':>15} {'record MiB':>15} {'call/rec':>11} {'NumPy MiB (call)':>17}")
    print(head)
    print("-" * len(head))
    for r in rows:
        kern = (f"{r['kernel_flags_agree']:11.4f} {r['kernel_phi_rel']:8.1e} | {'/'.join(map(str, r['branches'])):>28}"
                if "kernel_rate" in r else f"{'-':>11} {'-':>8} | {'-':>28}")
        print(f"{r['m']:>4} {r['n']:>6} | {r['numpy_samples']:>8} {r['flags_agree']:7.4f} {r['phi_rel']:8.1e} "
              f"{r['error_diff']:8.1e} | {kern} | {mib(r['pca_rss']):7.0f} ({mib(r['pca_rss_call']):5.0f}) "
              f"{mib(r['record_bytes']):7.1f}/{mib(r['record_held']):7.1f} "
              f"{r['pca_rss_call'] / r['record_bytes']:5.2f}/{r['pca_rss_call'] / r['record_held']:5.2f} "
              f"{mib(r['numpy_rss']):8.0f} ({mib(r['numpy_rss_call']):5.0f}){star(r)}")
    print()
    print("flags=: share of the compared samples whose flag rows agree (quorvel.pca vs NumPy); phi rel: largest")
    print("  relative difference of φ; err diff: largest |errorData| difference on the samples whose flags agree.")
    print("kern flags= / kern phi: the kernels' pass against quorvel.pca over the whole window.")
    print("MiB: peak resident memory of the case's subprocess (ru_maxrss), in brackets what the call added")
    print("  to the resident size it started from; record MiB: the memory the returned record itself holds (its")
    print("  dict, lists and distinct number objects), by sys.getsizeof / as allocated (small objects take")
    print("  16-byte blocks: a float 32 bytes); call/rec: what the call added over each of the two.")


def check(rows):
    failures = []
    for r in rows:
        where = f"m={r['m']}, n={r['n']}"
        if not r["own_routines"]:
            failures.append(f"{where}: quorvel's namespace does not bind recon's own routines")
        if not r["phi_rel"] <= PHI_TOLERANCE:
            failures.append(f"{where}: φ differs from NumPy's by {r['phi_rel']:.2e} relative")
        if not r["flags_agree"] >= FLAG_AGREEMENT:
            failures.append(f"{where}: flags agree with NumPy's on only {r['flags_agree']:.1%} of the samples")
        if not (r["road_phi_rel"] <= PHI_TOLERANCE and r["road_flags_agree"] >= FLAG_AGREEMENT):
            failures.append(f"{where}: the host's road disagrees with the native road")
        if "kernel_rate" in r and not (r["kernel_phi_rel"] <= PHI_TOLERANCE and r["kernel_flags_agree"] >= 0.999):
            failures.append(f"{where}: the kernels' pass disagrees with pca")
    return failures


def targets(rows):
    lines = []
    for r in rows:
        if r["m"] == 52 and r["n"] == 20000:
            ratio = r["pca_rate"] / r["numpy_rate"]
            one = r["pca_one_rate"] / r["numpy_one_rate"]
            lines.append(f"pca vs NumPy at m=52, n=20000, default BLAS threads: {ratio:.0f}x (target at least 50x): "
                         f"{'met' if ratio >= 50 else 'NOT met'}; both on one thread: {one:.0f}x")
        if r["m"] == 200 and r["n"] == 20000:
            share = r["pca_rss_call"] / r["record_bytes"]
            held = r["pca_rss_call"] / r["record_held"]
            lines.append(f"peak memory of the call at m=200, n=20000 (target at most 1.3 times the record): "
                         f"{share:.2f} times its {mib(r['record_bytes']):.0f} MiB by sys.getsizeof "
                         f"({'met' if share <= 1.3 else 'NOT met'}), {held:.2f} times its "
                         f"{mib(r['record_held']):.0f} MiB as allocated ({'met' if held <= 1.3 else 'NOT met'})")
    kernel_rows = [r for r in rows if "kernel_rate" in r]
    if kernel_rows:
        worst = max(kernel_rows, key=lambda r: r["kernel_rate"] / r["pca_rate"])
        ratio = worst["kernel_rate"] / worst["pca_rate"]
        met = sum(r["kernel_rate"] / r["pca_rate"] <= 2 for r in kernel_rows)
        lines.append(f"whole pca call vs kernels alone (target within 2x): within 2x in {met} of {len(kernel_rows)} "
                     f"cases; worst {ratio:.2f}x at m={worst['m']}, n={worst['n']}")
        split_rows = [r for r in kernel_rows if r["split"]]
        if split_rows:
            worst = max(split_rows, key=lambda r: r["split"][1] / r["kernel_seconds"])
            ratio = worst["split"][1] / worst["kernel_seconds"]
            met = sum(r["split"][1] / r["kernel_seconds"] <= 2 for r in split_rows)
            lines.append(f"native pass vs kernels alone: within 2x in {met} of {len(split_rows)} cases; worst "
                         f"{ratio:.2f}x at m={worst['m']}, n={worst['n']}")
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="m in {10, 52}, n in {288, 2000}, NumPy on 300 samples")
    parser.add_argument("--m", type=int, nargs="+", help="numbers of variables (default 10 52 200)")
    parser.add_argument("--n", type=int, nargs="+", help="window lengths (default 288 2000 20000)")
    parser.add_argument("--numpy-samples", type=int, default=None,
                        help="time the NumPy implementation on at most this many samples (default 2000)")
    parser.add_argument("--min-seconds", type=float, default=1.0,
                        help="repeat pca and the kernels' pass until this much time is spent (default 1)")
    parser.add_argument("--max-repeats", type=int, default=20, help="at most this many timed calls (default 20)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--no-kernels", action="store_true", help="skip building and running kernel_pass")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder (printed)")
    parser.add_argument("--worker", choices=("quorvel", "numpy"), help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)
    parser.add_argument("--kernel-program", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.worker:
        args.m, args.n = args.m[0], args.n[0]
        run_worker(args)
        return 0

    if args.quick:
        args.m = args.m or [10, 52]
        args.n = args.n or [288, 2000]
        args.numpy_samples = args.numpy_samples or 300
        args.min_seconds = min(args.min_seconds, 0.2)
    args.m = args.m or [10, 52, 200]
    args.n = args.n or [288, 2000, 20000]
    args.numpy_samples = args.numpy_samples or 2000

    import numpy
    import quorvel
    import recon

    print(f"quorvel {pathlib.Path(quorvel.__file__).name}, recon {pathlib.Path(recon.__file__).name}, "
          f"NumPy {numpy.__version__}, Python {sys.version.split()[0]}, {os.cpu_count()} CPUs, "
          f"BLAS threads: default ({blas_threads()}) and one, interleaved")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="bench-pca-"))
    program = None
    if not args.no_kernels:
        start = time.perf_counter()
        program, reason = build_kernel_pass(scratch / "kernel-build")
        if program is None:
            print(f"kernel_pass not built, its columns stay empty: {reason}")
        else:
            print(f"kernel_pass built with cmake in {time.perf_counter() - start:.0f} s")
    rows = []
    for m in args.m:
        for n in args.n:
            start = time.perf_counter()
            row = run_case(m, n, args, program, scratch)
            rows.append(row)
            print(f"  m={m:<4} n={n:<6} K={row['K']:<3} pca {row['pca_rate']:9.0f}/s  NumPy {row['numpy_rate']:7.0f}/s"
                  f"{' (first %d samples)' % row['numpy_samples'] if row['numpy_samples'] < n else ''}"
                  f"  [{time.perf_counter() - start:.0f} s]", flush=True)
    print_tables(rows, args)
    print()
    for line in targets(rows):
        print(line)
    failures = check(rows)
    for line in failures:
        print("CHECK FAILED:", line)
    if args.keep:
        print(f"scratch folder kept: {scratch}")
    else:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
