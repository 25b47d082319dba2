"""The model store: round trips through real SQLite files, lookups, errors."""

import copy
import json
import sqlite3

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import morvain
from morvain import store


@pytest.fixture(scope="module")
def record():
    rng = np.random.default_rng(8)
    X = rng.normal(size=(60, 2)) @ rng.normal(size=(2, 4)) + 0.2 * rng.normal(size=(60, 4)) + [1e4, -3, 0.5, 7]
    return morvain.train(X, ["S:T1", "S:T2.PNT", "S:F3", "S:L4"], limits="theory")


@pytest.fixture
def path(tmp_path):
    return tmp_path / "sub" / "store.sqlite"


def test_round_trip_keeps_every_number_exactly(record, path):
    morvain.save(4356, "v-2020-06-10 10:49:08", record, locked=["S:T2.PNT", "S:L4"], path=path)
    for lookup in (morvain.get_model_by_ID, morvain.get_model_by_id_and_version):
        description = lookup(4356, "v-2020-06-10 10:49:08", path=path)
        assert description["algorithm"] == "PCA"
        assert description["pointInfo"] == [
            {"name": "S:T1", "lock": False},
            {"name": "S:T2.PNT", "lock": True},
            {"name": "S:F3", "lock": False},
            {"name": "S:L4", "lock": True},
        ]
        assert description["para"]["Model_info"] == record  # float equality, not closeness
        assert type(description["para"]["Model_info"]["K"]) is int
    # The file holds the description as JSON text.
    with sqlite3.connect(path) as conn:
        (text,) = conn.execute("SELECT description FROM models").fetchone()
    assert json.loads(text)["para"]["Model_info"]["featVec"] == record["featVec"]


def test_v_test_selects_the_newest_saved_version(record, path):
    # Saved out of lexical order, so that only the saving order can decide.
    for version in ("v-b", "v-c", "v-a"):
        morvain.save("17", version, morvain.describe(record, [version_lock(version)]), path=path)
    morvain.save(18, "v-z", record, path=path)

    def newest():
        return [p["name"] for p in morvain.get_model_by_ID(17, "v-test", path=path)["pointInfo"] if p["lock"]]

    assert newest() == ["S:T1"]  # v-a
    assert morvain.get_model_by_id_and_version("17", "v-test", path=path) == morvain.get_model_by_ID(
        17, "v-a", path=path
    )
    morvain.save(17, "v-c", morvain.describe(record, ["S:L4"]), replace=True, path=path)
    assert newest() == ["S:L4"]  # a replaced version counts as newly saved
    morvain.delete(17, "v-c", path=path)
    assert newest() == ["S:T1"]
    assert [(e.model_id, e.version) for e in morvain.list_models(path=path)] == [
        ("17", "v-b"),
        ("17", "v-a"),
        ("18", "v-z"),
    ]


def version_lock(version):
    return {"v-a": "S:T1", "v-b": "S:T2.PNT", "v-c": "S:F3"}[version]


def test_model_ids_given_as_integer_or_text_are_the_same(record, path):
    morvain.save("4356", "v-1", record, path=path)
    assert morvain.show(4356, "v-1", path=path).model_id == "4356"
    assert morvain.show(np.int64(4356), "v-test", path=path).version == "v-1"


@pytest.mark.parametrize(
    "model_id, version, message",
    [
        (99, "v-1", "model id 99, version 'v-1': not in the store"),
        (4356, "v-2", "model id 4356, version 'v-2': not in the store"),
        # The driver's "v-test" is an internal name; the user asked for the newest.
        (99, "v-test", "model id 99, newest version: the model has no stored versions"),
    ],
)
def test_missing_model_or_version_names_both(record, path, model_id, version, message):
    morvain.save(4356, "v-1", record, path=path)
    for call in (morvain.get_model_by_ID, morvain.get_model_by_id_and_version, morvain.show, morvain.delete):
        if call is morvain.delete and version == "v-test":
            continue
        with pytest.raises(LookupError) as info:
            call(model_id, version, path=path)
        assert str(info.value).startswith(f"{message} (")


def test_reading_a_missing_store_creates_nothing(path):
    with pytest.raises(LookupError, match=r"model id 4356, newest version"):
        morvain.get_model_by_ID(4356, "v-test", path=path)
    assert morvain.list_models(path=path) == []
    with pytest.raises(LookupError):
        morvain.delete(4356, "v-1", path=path)
    assert not path.parent.exists()


def test_store_location_follows_the_settings(record, tmp_path, monkeypatch):
    monkeypatch.delenv("MORVAIN_STORE", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.delenv("XDG_DATA_HOME", raising=False)
    assert store.default_store_path() == tmp_path / "home" / ".local" / "share" / "morvain" / "store.sqlite"
    monkeypatch.setenv("XDG_DATA_HOME", "relative/ignored")
    assert store.default_store_path() == tmp_path / "home" / ".local" / "share" / "morvain" / "store.sqlite"
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    assert store.default_store_path() == tmp_path / "data" / "morvain" / "store.sqlite"

    monkeypatch.setenv("MORVAIN_STORE", str(tmp_path / "set.sqlite"))
    morvain.save(1, "v-1", record)
    assert (tmp_path / "set.sqlite").is_file()
    # The driver's two-argument call finds it through the setting.
    assert morvain.get_model_by_ID(1, "v-test")["para"]["Model_info"] == record


def _broken(change):
    def make(record):
        description = copy.deepcopy(morvain.describe(record))
        change(description, description["para"]["Model_info"])
        return description

    return make


def _set(key, value):
    return _broken(lambda d, r: r.__setitem__(key, value))


@pytest.mark.parametrize(
    "make, message",
    [
        (_broken(lambda d, r: r.pop("QCUL_99")), r"^Model_info: key 'QCUL_99' is missing$"),
        (_broken(lambda d, r: d.pop("pointInfo")), r"key 'pointInfo' is missing"),
        (_broken(lambda d, r: d.__setitem__("algorithm", "pca")), r"'algorithm' must be 'PCA', got 'pca'"),
        (_broken(lambda d, r: d.__setitem__("para", {})), r"'para' must be a mapping with the key 'Model_info'"),
        (_set("K", 2.0), r"Model_info 'K' must be an integer, got 2.0"),
        (_set("K", 5), r"Model_info 'K' = 5 is out of range"),
        # The bound training keeps: the residual space must not be empty.
        (_set("K", 4), r"Model_info 'K' = 4 is out of range: with 4 variables K must be between 1 and 3"),
        (_broken(lambda d, r: r["featVec"][2].pop()), r"Model_info 'featVec' row 2 has 3 numbers, expected 4"),
        (_broken(lambda d, r: r["featVec"].pop()), r"Model_info 'featVec' has 3 rows, expected 4"),
        (_broken(lambda d, r: r["Train_X_mean"].__setitem__(1, float("nan"))), r"'Train_X_mean' element 1 is nan"),
        (_broken(lambda d, r: r["Train_X_std"].__setitem__(3, 0.0)), r"'Train_X_std' element 3 is 0.0; standard deviations must be positive"),
        (_broken(lambda d, r: r["featValue"].pop()), r"'featValue' has 3 numbers, expected 4"),
        (_set("Kesi_99", "1.5"), r"Model_info 'Kesi_99' must be a number, got '1.5'"),
        (_set("T2CUL_99", -1.0), r"'T2CUL_99' is -1.0; a control limit must be positive"),
        (_broken(lambda d, r: d["pointInfo"].pop()), r"'pointInfo' has 3 items for a model of 4 variables"),
        (_broken(lambda d, r: d["pointInfo"][1].__setitem__("lock", 1)), r"'pointInfo' item 1: 'lock' must be true or false, got 1"),
        (_broken(lambda d, r: d["pointInfo"][0].__setitem__("name", "other")), r"names in 'pointInfo' differ from 'point_names'"),
        (_broken(lambda d, r: r.__setitem__("note", float("inf"))), r"'note' is inf; stored numbers must be finite"),
    ],
)
def test_save_refuses_records_pca_cannot_use(record, path, make, message):
    with pytest.raises(ValueError, match=message):
        morvain.save(1, "v-1", make(record), path=path)
    assert morvain.list_models(path=path) == []


@pytest.mark.parametrize(
    "model_id, version, kwargs, message",
    [
        (1, "v-test", {}, r"version 'v-test' is reserved"),
        (1, "", {}, r"version must be a non-empty text"),
        (1, " v-1", {}, r"version must be a non-empty text without surrounding spaces"),
        (True, "v-1", {}, r"model id must be an integer or a non-empty text"),
        (1.0, "v-1", {}, r"model id must be an integer"),
        (1, "v-1", {"locked": ["nope"]}, r"locked point 'nope' is not a point of the model"),
    ],
)
def test_save_refuses_bad_keys(record, path, model_id, version, kwargs, message):
    with pytest.raises(ValueError, match=message):
        morvain.save(model_id, version, record, path=path, **kwargs)


def test_saving_a_stored_version_again_needs_replace(record, path):
    morvain.save(1, "v-1", record, path=path)
    with pytest.raises(ValueError, match=r"model 1 version 'v-1' is already stored"):
        morvain.save(1, "v-1", record, path=path)
    with pytest.raises(ValueError, match=r"name the version to delete"):
        morvain.delete(1, "v-test", path=path)
    assert len(morvain.list_models(path=path)) == 1


def test_numpy_values_are_stored_as_plain_json(record, path):
    arrays = {key: np.asarray(value) for key, value in record.items() if isinstance(value, list)}
    morvain.save(1, "v-1", {**record, **arrays, "K": np.int64(record["K"])}, path=path)
    assert morvain.get_model_by_ID(1, "v-1", path=path)["para"]["Model_info"] == record


def test_files_that_are_not_stores_are_refused(record, tmp_path):
    junk = tmp_path / "junk.sqlite"
    junk.write_bytes(b"not a database at all, just some bytes" * 10)
    foreign = tmp_path / "foreign.sqlite"
    with sqlite3.connect(foreign) as conn:
        conn.execute("CREATE TABLE samples (t TEXT)")
    conn.close()
    for file, message in ((junk, "is not a usable model store"), (foreign, r"not a model store \(tables: samples\)")):
        with pytest.raises(morvain.StoreError, match=message):
            morvain.get_model_by_ID(1, "v-test", path=file)
        with pytest.raises(morvain.StoreError, match=message):
            morvain.save(1, "v-1", record, path=file)


finite = st.floats(allow_nan=False, allow_infinity=False, width=64)


@settings(max_examples=40, deadline=None)
@given(means=st.lists(finite, min_size=2, max_size=6))
def test_any_finite_float_survives_the_store_bit_for_bit(tmp_path_factory, means):
    m = len(means)
    model = {
        "Train_X_mean": means,
        "Train_X_std": [1.0] * m,
        "featValue": [float(m - j) for j in range(m)],
        "featVec": np.eye(m).tolist(),
        "K": 1,
        "T2CUL_99": 5e-324,  # the smallest subnormal is still a positive limit
        "QCUL_99": 1.7976931348623157e308,
        "Kesi_99": 0.1 + 0.2,
    }
    path = tmp_path_factory.mktemp("prop") / "store.sqlite"
    morvain.save(1, "v-1", model, path=path)
    stored = morvain.get_model_by_ID(1, "v-test", path=path)["para"]["Model_info"]
    assert [v.hex() for v in stored["Train_X_mean"]] == [float(v).hex() for v in means]
    assert stored == {**model, "Train_X_mean": [float(v) for v in means]}
