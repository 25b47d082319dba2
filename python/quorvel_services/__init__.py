"""Service programs around quorvel: the stand-in plant historian and its tools."""
