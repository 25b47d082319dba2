"""The reasons kept with gaps, which anyone who opens the page can read."""

import pytest

import morvain
from quorvel_services.service.faults import reason


@pytest.mark.parametrize("stage, error, expected", [
    ("model", morvain.NotStoredError("model id 1, version 'v': not in the store (/srv/plant/models/store.sqlite)"),
     "model not available: NotStoredError: model id 1, version 'v': not in the store (store.sqlite)"),
    ("storing", OSError("cannot write /var/lib/quorvel/results.sqlite"),
     "storing the results failed: OSError: cannot write results.sqlite"),
    ("historian", RuntimeError("the historian at http://historian.plant:9000/ulvowebapi/a refused"),
     "historian request failed: RuntimeError: the historian at http://historian.plant:9000/ulvowebapi/a refused"),
])
def test_a_reason_names_local_files_without_their_folders(stage, error, expected):
    assert reason(stage, error) == expected


def test_an_answer_of_the_wrong_shape_is_garbage_and_a_type_error_of_ours_is_named():
    from quorvel_services.sources.historian import HistorianError

    try:
        try:
            [][0]
        except IndexError as exc:
            raise HistorianError("the historian's answer for point 'PI1' is not a list of samples: index") from exc
    except HistorianError as exc:
        wrapped = exc
    assert reason("historian", wrapped) == (
        "historian answered garbage: the historian's answer for point 'PI1' is not a list of samples: index")
    assert reason("historian", TypeError("unsupported operand")) == (
        "historian request failed: TypeError: unsupported operand")
