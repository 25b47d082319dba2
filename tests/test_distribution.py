"""What the installed distribution says about itself."""

from importlib import metadata
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_the_licence_is_apache_2_and_ships_with_the_package():
    distribution = metadata.distribution("quorvel")
    assert distribution.metadata["License-Expression"] == "Apache-2.0"
    assert not [c for c in distribution.metadata.get_all("Classifier") or [] if c.startswith("License ::")]
    shipped = {Path(name).name: distribution.locate_file(name) for name in distribution.files if "licenses" in str(name)}
    for name in ("LICENSE", "NOTICE"):
        assert Path(shipped[name]).read_text(encoding="utf-8") == (ROOT / name).read_text(encoding="utf-8")
    assert "Apache License" in (ROOT / "LICENSE").read_text(encoding="utf-8")
