import zelvic_core_ext


def test_version() -> None:
    assert zelvic_core_ext.__version__ == "0.1.11"
