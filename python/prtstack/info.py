"""What the driver tells of a printer and how the printer is reached: the model and its
identification, event counters, line settings and the RTS mode."""

import enum
from dataclasses import dataclass
from typing import NamedTuple, Optional, Union

from . import _lib
from .codepages import CodePage

__all__ = ["CtsMode", "PrinterModel", "LineSettings", "RemsInfo", "Counters", "PrinterInfo"]


class CtsMode(enum.IntEnum):
    """How the driver uses the RTS line of every printer (one setting for the machine).

    HANDSHAKE (1): the driver paces the line with RTS and watches DSR, the printer's
    handshake. RTS_ON (2): RTS stays on, for ports without modem lines (a pty, some port
    servers).
    """

    #: The driver paces the line with RTS and watches DSR (the printer's handshake).
    HANDSHAKE = 1
    #: RTS stays on: for ports without modem lines (a pty, some port servers).
    RTS_ON = 2


class PrinterModel(enum.IntEnum):
    """Model codes that printers report in their power-on-reset status.

    The names are the model numbers of the printers' font files (P7315.PCH for 0x19 and so
    on), as the stack's model table (libprtsvc) gives them; 0x40 has none and goes by its
    code. NOT_IDENTIFIED (0): the driver has not seen the printer's power-on-reset status
    yet, as before the first transaction.
    """

    #: The driver has not seen the printer's power-on-reset status yet: begin a transaction.
    NOT_IDENTIFIED = 0x00
    MODEL_7315 = 0x19
    MODEL_7325_OP = 0x1A
    MODEL_7325 = 0x1B
    MODEL_7325_3 = 0x1C
    MODEL_40 = 0x40
    MODEL_7395 = 0xD0

    @property
    def label(self) -> str:
        """The model number with its code, such as "7325-3 (0x1C)"; "40 (0x40)" for the model
        without a number."""
        if self is PrinterModel.NOT_IDENTIFIED:
            return "not identified (0x00)"
        name = _lib.svc().prtsvc_model_name(self.value)
        number = f"{self.value:02X}" if name is None else str(name.decode())
        return f"{number} (0x{self.value:02X})"


class LineSettings(NamedTuple):
    """Line parameters given at open instead of those of the configuration (registry.reg).

    While a printer opened with them is open, they serve every printer of the machine, and
    the next close anywhere ends them (the driver keeps one override table).
    """

    com_port: int
    baud_rate: int
    stop_bits: int
    code_page: int = 0


class RemsInfo(NamedTuple):
    """Identification of the REMS unit from its last power-on reset, and its attribute word."""

    level: int
    features: int
    por_status: int
    attributes: int


class Counters(NamedTuple):
    """A unit's event counters since they were last read (reading clears them)."""

    error_statuses: int
    por_error_statuses: int
    resyncs: int
    link_resets: int


@dataclass(frozen=True)
class PrinterInfo:
    """What the driver knows of a printer: identification, REMS unit, code page."""

    printer_id: int
    #: The model, or the number of a model this package does not name.
    model: Union[PrinterModel, int]
    level: int
    features: int
    #: The print unit's power-on-reset status word (status bytes 0 and 1).
    por_status: int
    #: The REMS unit, or None when the printer has none.
    rems: Optional[RemsInfo]
    code_page: Union[CodePage, int]
    print_mode: int

    def __str__(self) -> str:
        model = self.model.label if isinstance(self.model, PrinterModel) else f"0x{self.model:02X}"
        rems = (
            f"REMS unit level 0x{self.rems.level:02X}, features 0x{self.rems.features:02X}, "
            f"attributes 0x{self.rems.attributes:04X}"
            if self.rems
            else "no REMS unit"
        )
        return (
            f"printer {self.printer_id}: model {model}, level 0x{self.level:02X}, "
            f"features 0x{self.features:02X}; {rems}; code page {int(self.code_page)}, print mode {self.print_mode}"
        )


def has_rems(model: int, por_status: int) -> bool:
    """The printer has a REMS unit, by its model and its print unit's power-on-reset status."""
    return model in (PrinterModel.MODEL_7325_3, PrinterModel.MODEL_40) or (
        model == PrinterModel.MODEL_7395 and not por_status & 0x100
    )
