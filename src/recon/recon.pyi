# Signatures of the recon extension module, for editors and type checkers.
from typing import Any, Iterable, List, Mapping, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

_Matrix = npt.ArrayLike
_Vector = npt.ArrayLike
_Positions = Iterable[int]
_Float64Array = npt.NDArray[np.float64]
_Int64Array = npt.NDArray[np.int64]
_Reconstruction = Union[Tuple[_Float64Array, _Int64Array], Tuple[List[Any], List[Any]]]

def Lars(
    X_Fai: _Matrix,
    Y: _Vector,
    D_Fai: _Matrix,
    DIAG_Fai: _Matrix,
    max_steps: int,
    limit: float,
    LockVariable: _Positions,
) -> Tuple[_Float64Array, _Float64Array]:
    """Least-angle regression of X_Fai·Y on the columns of X_Fai, stopped at the limit.

    Returns (beta, phi): the path's points (rows of m values, the last the
    fault estimate) and the index left at each.
    """

def recon_fault_diagnosis_r(
    Y: _Vector,
    Phi: _Matrix,
    limit: float,
    candidates: Iterable[Union[int, Sequence[Any]]],
    model: Mapping[str, Any],
    use_combined: bool,
    SPE_matrix: _Matrix,
    rbc: Any = None,
) -> _Reconstruction:
    """The smallest set of candidates whose reconstruction brings Y within the limit: (f, S), or ([], [])."""

def recon_fault_diagnosis_r_l(Y: _Vector, Phi: _Matrix, index: _Positions) -> Tuple[_Float64Array, _Int64Array]:
    """Reconstruction of Y along exactly the positions of `index`: (f, S)."""

def reconstruction_contributions(Y: _Matrix, Phi: _Matrix) -> _Float64Array:
    """Reconstruction-based contributions (n x m) of every sample (row) of Y to the index y' Phi y."""
