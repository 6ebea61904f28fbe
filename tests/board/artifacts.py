"""Files a test keeps for whoever reads its report: copied beside the JUnit
XML of the session (--junitxml), into the directory of the report's own
name with `-artifacts` after it, one folder a test (its module and name),
and named in the test's JUnit record as a property `attachment` whose value
is the copy's path relative to the XML's directory. Without --junitxml
nothing is kept. A session starts with that directory emptied, so that a
picture there is always from the run the report describes.

conftest.py loads this as a plugin; a test asks for the `keep` fixture."""
import re
import shutil
from pathlib import Path

import pytest


def artifact_root(config):
    xml = config.option.xmlpath
    if not xml:
        return None
    xml = Path(xml).resolve()
    return xml.parent / f"{xml.stem}-artifacts"


def pytest_sessionstart(session):
    root = artifact_root(session.config)
    # Only the session that writes the report (not an xdist worker).
    if root is not None and not hasattr(session.config, "workerinput"):
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def keep(request):
    """keep(PATH[, NAME]): copies the host file PATH into this test's
    artifact folder (as NAME, else its own name) and names it in the
    test's JUnit record; returns the copy's path, or None without
    --junitxml."""
    root = artifact_root(request.config)

    def keep_file(path, name=None):
        if root is None:
            return None
        test = re.sub(r"[^A-Za-z0-9_.-]+", "_",
                      f"{request.node.module.__name__}.{request.node.name}")
        dest = root / test / (name or Path(path).name)
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(path, dest)
        request.node.user_properties.append(("attachment",
                                             str(dest.relative_to(root.parent))))
        return dest

    return keep_file
