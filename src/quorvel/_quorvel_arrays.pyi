# Signatures of _quorvel_arrays, the scoring road's entry into quorvel.pca's
# stages (internal to the product: quorvel_services.monitoring.window).
from typing import Any, Mapping, Sequence, Tuple

import numpy.typing as npt

def pca_arrays(
    model: Mapping[str, Any], LockVariable: Sequence[int], Data_origin: npt.NDArray[Any], /
) -> Tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    """(phi, flags) of quorvel.pca as float64 arrays (n and n x m), without the result record."""
