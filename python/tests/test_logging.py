"""The package's log: logger "prtstack", silent until the application sets up logging."""

from __future__ import annotations

import logging
from typing import List, Tuple

import pytest

import prtstack

from conftest import Sim


def test_the_log_is_silent_unless_the_application_asks() -> None:
    logger = logging.getLogger("prtstack")
    assert any(isinstance(h, logging.NullHandler) for h in logger.handlers)
    assert logger.level == logging.NOTSET  # the application's configuration decides


def test_opens_transactions_writes_statuses_and_retries_are_logged(sim: Sim, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, logger="prtstack")
    holder = prtstack.Printer(1)
    with pytest.raises(prtstack.BusyError):
        prtstack.Printer(1, timeout=0.3)
    holder.close()
    with prtstack.Printer(1) as p, p.transaction():
        p.write(b"LOGGED LINE\r\n")
        p.status()  # what the start left
        sim.command("key start1")
        p.status(timeout=5)
        sim.command("completion status 00 02")
        with pytest.raises(prtstack.PrinterStatusError):
            p.write(b"x")
    records: List[Tuple[int, str]] = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "prtstack"]

    def logged(level: int, *words: str) -> bool:
        return any(lvl == level and all(w in msg for w in words) for lvl, msg in records)

    assert logged(logging.INFO, "printer 1 opened on COM1 (rfc2217://" + sim.address)
    assert logged(logging.INFO, "printer 1:", "retrying for")
    assert logged(logging.INFO, "printer 1: open failed:", "1281")
    assert logged(logging.INFO, "transaction started", "the printer was reset")
    assert logged(logging.DEBUG, "wrote 13 bytes to the print unit (0)")
    assert logged(logging.DEBUG, "printer 1: status: print unit: start1 key")
    assert logged(logging.DEBUG, "PrtWriteDevice", "1287")
    assert logged(logging.DEBUG, "transaction ended (0)")
    assert logged(logging.INFO, "printer 1 closed (0)")
