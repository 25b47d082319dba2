# Signatures of the quorvel extension module, for editors and type checkers.
# The module also binds the libraries it imports (np, pd, json, requests,
# pymssql, ...); only its own functions and class are described here.
from typing import Any, List, Mapping, Optional, Sequence, Tuple, TypedDict

import numpy as np
import numpy.typing as npt
from recon import Lars as Lars
from recon import recon_fault_diagnosis_r as recon_fault_diagnosis_r
from recon import recon_fault_diagnosis_r_l as recon_fault_diagnosis_r_l

class _Result(TypedDict):
    sampleData: List[List[float]]
    reconData: List[List[float]]
    errorData: List[List[float]]
    R: float
    SPE: List[np.float64]
    paraState: List[List[float]]

class MSSQL:
    """SQL Server helper: each statement opens and closes its own connection."""

    host: Any
    user: Any
    pwd: Any
    db: Any
    conn: Any
    def __init__(self, host: Any, user: Any, pwd: Any, database: Any) -> None: ...
    def __GetConnect(self) -> Any: ...
    def ExecQuery(self, sql: str, params: Optional[Tuple[Any, ...]] = None) -> List[Tuple[Any, ...]]: ...
    def ExecNonQuery(self, sql: str) -> None: ...

def get_model_by_ID(model_id: Any, /) -> Any:
    """The decoded Model_info of the first row of [alert].[dbo].[Model_CFG] with this model_id."""

def pca(model: Mapping[str, Any], LockVariable: Sequence[int], Data_origin: npt.NDArray[Any]) -> _Result:
    """Score and diagnose every sample (row) of Data_origin with the model record."""

def get_history_value(points: str, time: str, interval: Any) -> npt.NDArray[Any]:
    """The history matrix (samples x points) of the comma-separated points over the time window(s)."""
