"""History files: what is refused, before any of it is read whole."""

import pytest

from quorvel_services.sources.files import MAX_HEADER_BYTES, HistoryDirectory, HistoryFileError


@pytest.mark.parametrize("content, message", [
    (None, f"has no header line within its first {MAX_HEADER_BYTES} bytes"),  # 10 GB, sparse, no newline
    (b"time,A\n2024-01-01 00:00:00,1\n", None),
    (b"when,A\n2024-01-01 00:00:00,1\n", "has no column 'time'"),
])
def test_a_csv_header_is_read_within_a_bound(tmp_path, content, message):
    file = tmp_path / "history.csv"
    with open(file, "wb") as handle:
        if content is None:
            handle.write(b"x" * 4096)
            handle.truncate(10 << 30)
        else:
            handle.write(content)
    if message is None:
        assert set(HistoryDirectory(file).files) == {"A"}
    else:
        with pytest.raises(HistoryFileError, match=message):
            HistoryDirectory(tmp_path)
