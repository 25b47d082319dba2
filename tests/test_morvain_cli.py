"""The morvain command line, run through main(argv) on temporary stores."""

import json
import re

import numpy as np
import pytest

import morvain
from morvain.cli import main

POINTS = ["U1:TI101", "U1:FI102.PNT", "U1:PI103", "U2:LI201", "U2:TI202.PNT"]


def write_csv(path, rows=200, time_column=True, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 2)) @ rng.normal(size=(2, len(POINTS))) + 0.2 * rng.normal(size=(rows, len(POINTS)))
    lines = [",".join((["time"] if time_column else []) + POINTS)]
    for i, row in enumerate(X.tolist()):
        stamp = [f"2020-06-11 08:{i // 60 % 60:02d}:{i % 60:02d}"] if time_column else []
        lines.append(",".join(stamp + [repr(v) for v in row]))
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return X


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture
def store(tmp_path):
    return tmp_path / "store.sqlite"


def test_train_list_show_delete(tmp_path, store, capsys):
    csv = tmp_path / "normal.csv"
    X = write_csv(csv)
    code, out, err = run(
        capsys, "train", csv, "--model-id", 4356, "--version", "v-2020-06-10 10:49:08",
        "--lock", "U1:PI103", "--lock", "U2:LI201", "--store", store,
    )
    assert (code, err) == (0, "")
    assert out.startswith("stored model 4356 version 'v-2020-06-10 10:49:08'")
    record = morvain.get_model_by_id_and_version(4356, "v-2020-06-10 10:49:08", path=store)["para"]["Model_info"]
    # The time column is dropped and every number is read at full precision.
    assert record == morvain.train(X, POINTS)

    assert run(capsys, "train", csv, "--model-id", 4356, "--version", "v-2", "--k", 3, "--store", store)[0] == 0

    code, out, _ = run(capsys, "list", "--store", store)
    assert code == 0
    lines = out.splitlines()
    assert lines[0].split() == ["MODEL_ID", "VERSION", "SAVED", "(UTC)", "POINTS", "K", "PARENT"]
    assert [line.split()[:2] for line in lines[1:]] == [["4356", "v-2020-06-10"], ["4356", "v-2"]]
    assert lines[2].split()[-2:] == ["5", "3"]

    code, out, _ = run(capsys, "show", 4356, "v-test", "--store", store)
    assert code == 0
    assert out.startswith("model 4356 version 'v-2'")
    assert "K          3 (given" in out

    code, out, _ = run(capsys, "show", 4356, "v-2020-06-10 10:49:08", "--store", store, "--json")
    assert code == 0
    assert json.loads(out) == morvain.get_model_by_ID(4356, "v-2020-06-10 10:49:08", path=store)
    assert [p["name"] for p in json.loads(out)["pointInfo"] if p["lock"]] == ["U1:PI103", "U2:LI201"]

    assert run(capsys, "delete", 4356, "v-2", "--store", store)[:2] == (0, f"deleted model 4356 version 'v-2' from {store}\n")
    assert morvain.show(4356, "v-test", path=store).version == "v-2020-06-10 10:49:08"


def test_without_store_option_the_setting_is_used(tmp_path, capsys, monkeypatch):
    monkeypatch.setenv("MORVAIN_STORE", str(tmp_path / "set.sqlite"))
    csv = tmp_path / "normal.csv"
    write_csv(csv, time_column=False)
    assert run(capsys, "train", csv, "--model-id", "7", "--version", "v-1", "--share", "0.5")[0] == 0
    assert morvain.get_model_by_ID(7, "v-test", path=tmp_path / "set.sqlite")["para"]["Model_info"]["share"] == 0.5
    assert "v-1" in run(capsys, "list")[1]


@pytest.mark.parametrize(
    "content, message",
    [
        ("", r"the file is empty"),
        ("time,a,b\n", r"no data rows after the header"),
        ("time,a,a\n1,2,3\n", r"line 1: column name 'a' appears twice"),
        ("time,a,,b\n1,2,3,4\n", r"line 1: column 3 has no name"),
        ("time,a,b\nt,1,2\nt,1\n", r"line 3: 2 fields, but the header has 3"),
        ("time,a,b\nt,1,2\n\nt,1,x\n", r"line 4, column 'b': 'x' is not a number"),
        ("a,b\n1,2\n3,inf\n", r"line 3, column 'b': 'inf' is not a finite number"),
        ("a,b\n" + "1,2\n" * 12, r"column 'a' \(index 0\) is constant"),
        ("a,b\n1,2\n2,1\n", r"X has 2 rows; training needs at least 10 rows"),
        (b"a,b\n\xff\xfe,1\n", r"bad.csv: not a UTF-8 text file"),
        ('time,"a,b",c\nt,1,2\nt,2,1\n', r"point name 'a,b' \(index 0\) cannot be requested: .* without commas"),
    ],
)
def test_bad_training_files_fail_with_a_located_message(tmp_path, store, capsys, content, message):
    csv = tmp_path / "bad.csv"
    if isinstance(content, bytes):
        csv.write_bytes(content)
    else:
        csv.write_text(content, encoding="utf-8")
    code, out, err = run(capsys, "train", csv, "--model-id", 1, "--version", "v-1", "--store", store)
    assert code == 1 and out == ""
    assert err.startswith("morvain: error: ") and err.count("\n") == 1
    assert re.search(message, err), err
    assert not store.exists()


@pytest.mark.parametrize(
    "argv, message",
    [
        (["show", 4356, "v-1"], r"morvain: error: model id 4356, version 'v-1': not in the store"),
        (["show", 4356], r"morvain: error: model id 4356, newest version: the model has no stored versions"),
        (["show", 4356, "v-test"], r"morvain: error: model id 4356, newest version: the model has no stored versions"),
        (["delete", 4356, "v-1"], r"model id 4356, version 'v-1': not in the store"),
        (["delete", 4356, "v-test"], r"name the version to delete"),
        (["train", "missing.csv", "--model-id", 1, "--version", "v-1"], r"missing.csv: No such file or directory"),
        (["train", "CSV", "--model-id", 1, "--version", "v-1", "--lock", "nope"], r"--lock 'nope': no such column"),
        (["train", "CSV", "--model-id", 1, "--version", "v-test"], r"version 'v-test' is reserved"),
        (["train", "CSV", "--model-id", 1, "--version", "v-1", "--k", 5], r"K = 5 is out of range"),
    ],
)
def test_failures_exit_1_without_traceback(tmp_path, store, capsys, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    write_csv(tmp_path / "CSV")
    code, out, err = run(capsys, *argv, "--store", store)
    assert code == 1 and out == ""
    assert re.search(message, err), err
    assert "Traceback" not in err


def test_saving_over_a_version_needs_replace(tmp_path, store, capsys):
    csv = tmp_path / "normal.csv"
    write_csv(csv)
    argv = ["train", csv, "--model-id", 1, "--version", "v-1", "--store", store]
    assert run(capsys, *argv)[0] == 0
    code, _, err = run(capsys, *argv, "--k", 1)
    assert code == 1 and "already stored" in err
    assert run(capsys, *argv, "--k", 1, "--replace")[0] == 0
    assert morvain.show(1, "v-1", path=store).record["K"] == 1


@pytest.mark.parametrize(
    "argv, message",
    [
        ([], r"required: COMMAND"),
        (["train", "x.csv", "--version", "v-1"], r"required: --model-id"),
        (["train", "x.csv", "--model-id", 1, "--version", "v-1", "--share", 0.5, "--k", 2], r"not allowed with"),
        (["train", "x.csv", "--model-id", 1, "--version", "v-1", "--share", 1.5], r"--share: 1.5 is not in \(0, 1\]"),
        (["train", "x.csv", "--model-id", 1, "--version", "v-1", "--k", "two"], r"--k: 'two' is not an integer"),
        (["train", "x.csv", "--model-id", 1, "--version", "v-1", "--limit-confidence", 1], r"--limit-confidence: 1 is not in \[0.5, 1\)"),
        (["show"], r"required: MODEL_ID"),
        (["frobnicate"], r"invalid choice"),
    ],
)
def test_usage_errors_exit_2(capsys, argv, message):
    code, _, err = run(capsys, *argv)
    assert code == 2
    assert re.search(message, err), err


def test_list_tells_a_missing_store_from_an_empty_one(tmp_path, capsys):
    missing = tmp_path / "sub" / "store.sqlite"
    message = f"morvain: error: there is no model store at {missing} (morvain train creates it)\n"
    assert run(capsys, "list", "--store", missing) == (1, "", message)
    assert not missing.parent.exists()

    empty = tmp_path / "empty.sqlite"
    morvain.save(1, "v-1", morvain.train(write_csv(tmp_path / "x.csv"), POINTS), path=empty)
    morvain.delete(1, "v-1", path=empty)
    assert run(capsys, "list", "--store", empty) == (0, f"no models in {empty}\n", "")


def test_show_without_a_version_shows_the_newest(tmp_path, store, capsys):
    X = write_csv(tmp_path / "x.csv")
    for version, K in (("v-2", 2), ("v-1", 3)):  # saved out of lexical order
        morvain.save(4356, version, morvain.train(X, POINTS, K=K), path=store)
    code, out, err = run(capsys, "show", 4356, "--store", store)
    assert (code, err) == (0, "")
    assert out.startswith("model 4356 version 'v-1', saved ")
    assert out == run(capsys, "show", 4356, "v-1", "--store", store)[1]
    assert out == run(capsys, "show", 4356, "v-test", "--store", store)[1]  # the driver's name for it
    assert run(capsys, "show", 4356, "--json", "--store", store)[1] == run(
        capsys, "show", 4356, "v-1", "--json", "--store", store
    )[1]


def test_show_gives_the_eigenvalues_per_component(tmp_path, store, capsys):
    morvain.save(1, "v-1", morvain.train(write_csv(tmp_path / "x.csv"), POINTS, K=2), locked=["U1:PI103"], path=store)
    record = morvain.show(1, "v-1", path=store).record
    code, out, _ = run(capsys, "show", 1, "--store", store)
    assert code == 0
    lines = out.splitlines()
    first = next(i for i, line in enumerate(lines) if line.startswith("#"))
    assert lines[first].split() == ["#", "POINT", "LOCK", "MEAN", "STD"]
    points = [line.split() for line in lines[first + 1 : first + 1 + len(POINTS)]]
    assert [row[1] for row in points] == POINTS and points[2][2] == "yes"
    assert [row[-2:] for row in points] == [
        [f"{mean:.6g}", f"{std:.6g}"] for mean, std in zip(record["Train_X_mean"], record["Train_X_std"])
    ]
    assert lines[first + 1 + len(POINTS)] == ""

    table = lines[first + 2 + len(POINTS) :]
    assert table[0].split() == ["COMPONENT", "EIGENVALUE", "SHARE", "CUMULATIVE", "RETAINED"]
    values, K = record["featValue"], record["K"]
    assert K == 2
    expected = []
    for c, value in enumerate(values):
        share, running = 100 * value / sum(values), 100 * sum(values[: c + 1]) / sum(values)
        retained = ["yes"] if c < K else []
        expected.append([str(c + 1), f"{value:.6g}", f"{share:.1f}", "%", f"{running:.1f}", "%", *retained])
    assert [line.split() for line in table[1:]] == expected


def test_train_and_show_say_how_K_and_the_limits_were_made(tmp_path, store, capsys):
    csv = tmp_path / "normal.csv"
    write_csv(csv)
    code, out, err = run(capsys, "train", csv, "--model-id", 1, "--version", "v-1", "--store", store)
    assert (code, err) == (0, "")
    record = morvain.show(1, "v-1", path=store).record
    lines = out.splitlines()
    assert lines[1:] == [
        f"  K rule     share: {record['k_rule_note']}",
        f"  T2CUL_99   {record['T2CUL_99']!r}",
        f"  QCUL_99    {record['QCUL_99']!r}",
        f"  Kesi_99    {record['Kesi_99']!r}",
        f"  limit      block-cv over 10 contiguous blocks: {record['limit_factor']:.4g} times the theoretical "
        f"Kesi_99 {record['Kesi_99_theory']:.6g}",
        f"  basis      {record['limit_basis']}",
        f"  expects    {100 * record['expected_false_alarm_rate']:.1f} % of normal samples above Kesi_99 (held-out blocks)",
    ]
    code, shown, _ = run(capsys, "show", 1, "v-1", "--store", store)
    assert code == 0
    for line in lines[1:]:
        assert line.strip() in shown

    argv = ["train", csv, "--model-id", 1, "--version", "v-3", "--store", store, "--limit-confidence", "none"]
    assert run(capsys, *argv)[0] == 0
    plain = morvain.show(1, "v-3", path=store).record
    assert plain["limit_confidence"] is None and plain["limit_factor"] == max(1.0, plain["limit_quantile"])
    assert record["limit_confidence"] == 0.9 and record["limit_factor"] >= plain["limit_factor"]

    argv = ["train", csv, "--model-id", 1, "--version", "v-2", "--store", store, "--k-rule", "press", "--limits", "theory"]
    code, out, _ = run(capsys, *argv)
    assert code == 0
    assert "  K rule     press: PRESS over 10 blocks smallest at K = " in out
    assert "  limit      theoretical (Yue and Qin's combined-index limit)" in out
    assert "K          " + str(morvain.show(1, "v-2", path=store).record["K"]) + " (rule press" in run(
        capsys, "show", 1, "v-2", "--store", store
    )[1]


@pytest.mark.parametrize(
    "argv, message",
    [
        (["list", "--store", "~nosuchuser-of-morvain/x.sqlite"], r"cannot find the home directory in the store path"),
        (["show", "1", "v-1", "--store", "~nosuchuser-of-morvain/x.sqlite"], r"cannot find the home directory"),
        (["train", "CSV", "--model-id", 1, "--version", "v-1", "--k", 2, "--k-rule", "press"], r"not allowed with"),
        (["train", "CSV", "--model-id", 1, "--version", "v-1", "--blocks", 30], r"200 training rows are too few .* 30 blocks"),
    ],
)
def test_bad_store_paths_and_options_are_one_line_errors(tmp_path, capsys, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    write_csv(tmp_path / "CSV")
    code, out, err = run(capsys, *argv)
    assert code in (1, 2) and out == ""
    assert re.search(message, err), err
    assert "Traceback" not in err
    if code == 1:
        assert err.count("\n") == 1


def test_a_store_setting_with_an_unknown_home_is_a_one_line_error(capsys, monkeypatch):
    monkeypatch.setenv("MORVAIN_STORE", "~nosuchuser-of-morvain/x.sqlite")
    code, out, err = run(capsys, "list")
    assert (code, out) == (1, "")
    assert err == "morvain: error: cannot find the home directory in the setting MORVAIN_STORE ~nosuchuser-of-morvain/x.sqlite\n"


@pytest.mark.parametrize("stored", ["[1, 2]", '{"algorithm": "PCA", "pointInfo": [], "para": {"Model_info": {}}}', "{"])
def test_a_damaged_stored_record_is_a_one_line_error(tmp_path, store, capsys, stored):
    import sqlite3

    write_csv(tmp_path / "normal.csv")
    assert run(capsys, "train", tmp_path / "normal.csv", "--model-id", 1, "--version", "v-1", "--store", store)[0] == 0
    with sqlite3.connect(store) as conn:
        conn.execute("UPDATE models SET description = ?", (stored,))
    conn.close()
    code, out, err = run(capsys, "show", 1, "v-1", "--store", store)
    assert code == 1 and out == ""
    assert err.startswith("morvain: error: model 1 version 'v-1': ") and err.count("\n") == 1
    # Listing still shows the entry, with what it cannot read as "?".
    code, out, _ = run(capsys, "list", "--store", store)
    assert code == 0
    assert out.splitlines()[1].split()[-2:] == ["?", "?"]


def test_ids_with_control_characters_are_printed_escaped(tmp_path, store, capsys):
    morvain.save("a\x1b[2Jb", "v\x07-1", morvain.train(write_csv(tmp_path / "x.csv"), POINTS), path=store)
    outputs = [
        run(capsys, "list", "--store", store),
        run(capsys, "show", "a\x1b[2Jb", "v-test", "--store", store),
        run(capsys, "show", "a\x1b[2Jc", "v-test", "--store", store),
        run(capsys, "delete", "a\x1b[2Jb", "v\x07-1", "--store", store),
    ]
    for code, out, err in outputs:
        assert "\x1b" not in out + err and "\x07" not in out + err
    assert "a\\x1b[2Jb" in outputs[0][1] and "v\\x07-1" in outputs[0][1]
    assert outputs[2][2].startswith("morvain: error: model id a\\x1b[2Jc, newest version")
