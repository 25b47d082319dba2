"""Ctrl-C during a long `pca` call stops it at once, on the native pass."""

import signal
import sys
import traceback

import numpy as np
import pytest

import quorvel
from test_pca import make_model


def test_an_interrupt_stops_a_long_call_before_its_record():
    # about ten seconds of per-sample pass if nothing stopped it
    model, X = make_model(30, seed=1, n=1500)
    rng = np.random.default_rng(0)
    data = np.tile(X[:500], (200, 1)) + 2 * rng.normal(size=(100_000, 30)) * np.array(model["Train_X_std"])
    lock = []
    before = [sys.getrefcount(x) for x in (model, lock, data, model["featVec"])]
    # what Ctrl-C does: a signal from outside, 1 s into the call (past the
    # stages before the pass, even in a slow sanitizer build), whose
    # handler raises KeyboardInterrupt (a thread could not send it: the call
    # holds the interpreter lock throughout)
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, 1.0)
    try:
        with pytest.raises(KeyboardInterrupt) as excinfo:
            quorvel.pca(model, lock, data)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # raised inside the call, by its pass, not by the caller's next line after
    # a finished call
    entries = [(f.name, f.lineno) for f in traceback.extract_tb(excinfo.value.__traceback__) if f.filename == "quorvel"]
    assert entries == [("quorvel.pca", 164)]
    assert [sys.getrefcount(x) for x in (model, lock, data, model["featVec"])] == before
    record = quorvel.pca(model, lock, data[:300])
    assert len(record["SPE"]) == 300
