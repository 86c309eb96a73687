"""The package as installed: by cmake --install into a prefix, and by pip from the checkout;
each imported from outside the tree by a fresh interpreter, printing on the emulated printer."""

from __future__ import annotations

import json
import os
import runpy
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, List

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, Sim, write_registry

PRINT_A_LINE = """
import json, sys, prtstack
with prtstack.open(1, timeout_ms=2000) as printer, printer.transaction():
    printer.print_text(sys.argv[1] + "\\r\\n", code_page=850)
print(json.dumps({"file": prtstack.__file__, "version": prtstack.__version__, "libraries": prtstack.libraries()}))
"""


def clean_environment(**extra: str) -> Dict[str, str]:
    """The environment without what points into the build tree, in a driver namespace of its own."""
    env = {k: v for k, v in os.environ.items() if k not in ("PRTSTACK_LIBRARY_PATH", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(PRT_NAMESPACE=os.environ["PRT_NAMESPACE"] + "inst", PYTHONNOUSERSITE="1", **extra)
    return env


def run(args: List[str], cwd: Path, env: Dict[str, str]) -> subprocess.CompletedProcess[str]:
    out = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True)
    assert out.returncode == 0, f"{args}: {out.stdout}{out.stderr}"
    return out


def cmake_install(prefix: Path, *component: str) -> Path:
    """Installs the build into ``prefix``; returns the site directory the package went to."""
    run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix), *component], prefix.parent, dict(os.environ))
    packages = list(prefix.glob("lib/python3*/*-packages/prtstack"))
    assert len(packages) == 1, packages
    return packages[0].parent


def test_cmake_install_into_a_prefix(tmp_path: Path) -> None:
    prefix = tmp_path / "prefix"
    site = cmake_install(prefix)
    sim = Sim(program=str(prefix / "bin" / "prtsim"))  # the installed emulator
    try:
        write_registry({1: sim.address})
        env = clean_environment(PYTHONPATH=str(site))
        out = run([sys.executable, "-c", PRINT_A_LINE, "INSTALLED PACKAGE Größe 4711"], tmp_path, env)
        # The installed example, run as a user would, with the installed package alone.
        sim.command("stripe ;0421770000=2512?")
        example = prefix / "share" / "doc" / "python3-prtstack" / "examples" / "passbook.py"
        passbook = run([sys.executable, str(example), "Einzahlung Jürgens", "100,00", "600,00"], tmp_path, env)
        page = sim.page_text()
    finally:
        sim.stop()
    result = json.loads(out.stdout)
    assert Path(result["file"]).is_relative_to(site)
    assert result["version"] == os.environ.get("PRTSTACK_VERSION", result["version"])
    for path in result["libraries"].values():  # the installation's own libraries
        assert Path(path).resolve().is_relative_to(prefix.resolve()), result
    assert "INSTALLED PACKAGE Größe 4711" in page
    assert "passbook account: '0421770000'" in passbook.stdout, passbook.stdout
    line = next(line for line in page.splitlines() if "Einzahlung Jürgens" in line)
    assert line.split()[-2:] == ["100,00", "600,00"]


def test_package_alone_says_where_it_looked(tmp_path: Path) -> None:
    # Only the Python component: its installation has no libraries.
    probe = subprocess.run([sys.executable, "-c", "import ctypes; ctypes.CDLL('libprtapi.so.1')"], capture_output=True)
    if probe.returncode == 0:
        pytest.skip("the system's loader finds an installed libprtapi.so.1")
    prefix = tmp_path / "prefix"
    site = cmake_install(prefix, "--component", "python")
    code = "import prtstack\ntry:\n    prtstack.libraries()\nexcept prtstack.LibraryNotFoundError as e:\n    print(e)\n"
    out = run([sys.executable, "-c", code], tmp_path, clean_environment(PYTHONPATH=str(site)))
    message = out.stdout
    assert "libprtapi.so" in message and "was not found" in message
    libdir = (site / "prtstack" / runpy.run_path(str(site / "prtstack" / "_install.py"))["LIBDIR"]).resolve()
    assert str(libdir / "libprtapi.so.1") in message
    assert "system's loader" in message


def test_pip_install_from_the_checkout(tmp_path: Path, sim: Sim) -> None:
    # Built from a copy, so that the checkout gets no build directory; Debian's setuptools,
    # no network.
    source = tmp_path / "python"
    shutil.copytree(SOURCE_DIR / "python", source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], tmp_path, dict(os.environ))
    python = str(venv / "bin" / "python")
    run([python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index", "--no-deps", str(source)],
        tmp_path, clean_environment())
    env = clean_environment(PRTSTACK_LIBRARY_PATH=os.environ["PRTSTACK_LIBRARY_PATH"])
    out = run([python, "-c", PRINT_A_LINE, "PIP INSTALLED 0815"], tmp_path, env)
    result = json.loads(out.stdout)
    assert Path(result["file"]).is_relative_to(venv)
    assert (Path(result["file"]).parent / "py.typed").exists()
    assert "PIP INSTALLED 0815" in sim.page_text()
