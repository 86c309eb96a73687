"""Finding and loading libprtapi.so, libKVR8260.so and libprtsvc.so, and the C declarations of their exports.

The libraries are loaded at their first use, not at import: the driver takes PRT_NAMESPACE
and the other environment variables when it is loaded, so a program may set them after
``import prtstack``. Each library is searched for, in this order:

1. the directories in ``PRTSTACK_LIBRARY_PATH`` (separated by ``:``), and nowhere else when
   that variable is set, so that a build tree or a test never picks up another copy;
2. the library directory of the installation this package belongs to (written into
   ``_install.py`` when ``cmake --install`` put the package there);
3. the system's loader: ``LD_LIBRARY_PATH``, the ld.so cache and its default directories,
   and ``/usr/local/lib``, where ``cmake --install`` puts the libraries by default.

ctypes (the standard library) rather than cffi: the interface is fifteen plain C functions
and five of the document library, so there is nothing to compile or install beside the
package; and ctypes calls foreign functions with the interpreter's lock released, so a
blocking driver call lets the other threads of the program run.
"""

import ctypes
import importlib
import os
import threading
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from .errors import LibraryNotFoundError

__all__ = ["api", "kvr", "svc", "loaded", "PROMPT_HANDLER"]

c_u16 = ctypes.c_uint16
c_u32 = ctypes.c_uint32
P_u16 = ctypes.POINTER(ctypes.c_uint16)
P_u32 = ctypes.POINTER(ctypes.c_uint32)
P_u8 = ctypes.POINTER(ctypes.c_uint8)

#: The document library's prompt handler: caption, text, buttons, icon, user pointer.
PROMPT_HANDLER = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p
)

# Name of each export, its argument types and its result type.
_PRTAPI: Dict[str, Tuple[List[object], object]] = {
    "PrtOpenDevice": ([P_u32, c_u32, ctypes.c_int32], c_u16),
    "PrtOpenDeviceParms": ([P_u32, c_u32, ctypes.c_int32, c_u32, c_u32, c_u32, c_u32], c_u16),
    "PrtCloseDevice": ([c_u32], c_u16),
    "PrtSetCTSLine": ([c_u32], c_u16),
    "PrtBeginTrans": ([c_u32, c_u32], c_u16),
    "PrtEndTrans": ([c_u32], c_u16),
    "PrtResetDriver": ([c_u32], c_u16),
    "PrtDeviceStatus": ([c_u32, c_u32, c_u32, P_u16, P_u16], c_u16),
    "PrtWriteDevice": ([c_u32, c_u32, ctypes.c_char_p, P_u16], c_u16),
    "PrtReadDevice": ([c_u32, c_u32, P_u8, P_u16], c_u16),
    "PrtReqMicrDevice": ([c_u32, c_u32, P_u8, P_u16], c_u16),
    "PrtGetEnvVars": ([c_u32, c_u32, P_u16, c_u32], c_u16),
    "PrtSetEnvVars": ([c_u32, P_u16, c_u32], c_u16),
    "PrtGetCP": ([c_u32, P_u16], c_u16),
    "PrtSetCP": ([c_u32, c_u32, c_u32], c_u16),
}

_KVR: Dict[str, Tuple[List[object], object]] = {
    "KVR8260Init": ([], None),
    "KVR8260StartDoc": ([P_u16], ctypes.c_void_p),
    "KVR8260Print": ([ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32], ctypes.c_int32),
    "KVR8260EndDoc": ([ctypes.c_void_p], None),
    "KVR8260SetPromptHandler": ([PROMPT_HANDLER, ctypes.c_void_p], None),
}

class Diagnosis(ctypes.Structure):
    """struct prtsvc_diagnosis: why a printer could not be opened."""

    _fields_ = [
        ("cause", ctypes.c_int),
        ("waiting_helps", ctypes.c_int),
        ("kind", ctypes.c_char * 24),
        ("text", ctypes.c_char * 512),
        ("hint", ctypes.c_char * 768),
        ("pid", ctypes.c_int32),
    ]


class DocumentEnd(ctypes.Structure):
    """struct prtsvc_document_end: why the document library ended a document."""

    _fields_ = [
        ("kind", ctypes.c_int),
        ("call", ctypes.c_char * 24),
        ("code", ctypes.c_uint16),
        ("page", ctypes.c_int32),
        ("has_record", ctypes.c_int),
        ("record", ctypes.c_uint16 * 3),
        ("event", ctypes.c_char * 24),
    ]


class Port(ctypes.Structure):
    """struct prtsvc_port: a printer's port as the driver reads it from the registry."""

    _fields_ = [
        ("printer", ctypes.c_uint32),
        ("com", ctypes.c_uint32),
        ("configured", ctypes.c_int),
        ("device", ctypes.c_char * 256),
        ("key", ctypes.c_char * 96),
        ("registry", ctypes.c_char * 512),
        ("unread", ctypes.c_char * 128),
        ("defaults_hint", ctypes.c_char * 768),
    ]


class ModelInfo(ctypes.Structure):
    """struct prtsvc_model_info: a printer model's code and model number (None for 0x40)."""

    _fields_ = [("code", ctypes.c_uint8), ("name", ctypes.c_char_p)]


# The stack's own services: the completion codes' table (class, name, message), the printer
# models' table, the diagnosis of a failed open, a printer's port.
_PRTSVC: Dict[str, Tuple[List[object], object]] = {
    "prtsvc_code_class": ([ctypes.c_uint, ctypes.c_uint], ctypes.c_int),
    "prtsvc_class_name": ([ctypes.c_int], ctypes.c_char_p),
    "prtsvc_code_name": ([ctypes.c_uint], ctypes.c_char_p),
    "prtsvc_code_message": ([ctypes.c_uint], ctypes.c_char_p),
    "prtsvc_code_count": ([], ctypes.c_size_t),
    "prtsvc_model_count": ([], ctypes.c_size_t),
    "prtsvc_model_at": ([ctypes.c_size_t], ctypes.POINTER(ModelInfo)),
    "prtsvc_model_name": ([ctypes.c_uint], ctypes.c_char_p),
    "prtsvc_version": ([], ctypes.c_long),
    "prtsvc_last_document_end": ([ctypes.POINTER(DocumentEnd)], ctypes.c_int),
    "prtsvc_diagnose_open": ([c_u32, ctypes.c_uint, c_u32, ctypes.POINTER(Diagnosis)], ctypes.c_int),
    "prtsvc_port_config": ([c_u32, ctypes.POINTER(Port)], ctypes.c_int),
}

# The file names: the run-time name (SONAME) first, the development link second.
_FILES = {
    "prtapi": ("libprtapi.so.1", "libprtapi.so"),
    "KVR8260": ("libKVR8260.so.1", "libKVR8260.so"),
    "prtsvc": ("libprtsvc.so.1", "libprtsvc.so"),
}
_TABLES = {"prtapi": _PRTAPI, "KVR8260": _KVR, "prtsvc": _PRTSVC}

_lock = threading.Lock()
_loaded: Dict[str, Tuple[ctypes.CDLL, str]] = {}


def _installation_libdir() -> Optional[Path]:
    """The library directory of the installation this package was installed into, if any."""
    try:
        install = importlib.import_module(__package__ + "._install")  # written by cmake --install
    except ImportError:
        return None
    libdir = Path(str(getattr(install, "LIBDIR", "")))
    if not libdir.is_absolute():
        libdir = Path(__file__).resolve().parent / libdir
    return libdir.resolve()


def _search_dirs() -> Tuple[List[Path], bool]:
    """Directories to look in, and whether the system's loader may be asked as well."""
    override = os.environ.get("PRTSTACK_LIBRARY_PATH")
    if override is not None:
        return [Path(d) for d in override.split(":") if d], False
    dirs: List[Path] = []
    own = _installation_libdir()
    if own is not None:
        dirs.append(own)
    dirs.append(Path("/usr/local/lib"))
    return dirs, True


def _load(name: str) -> Tuple[ctypes.CDLL, str]:
    dirs, system = _search_dirs()
    looked: List[str] = []
    for d in dirs:
        for file in _FILES[name]:
            path = d / file
            looked.append(str(path))
            if not path.exists():
                continue
            try:
                return ctypes.CDLL(str(path)), str(path)
            except OSError as e:
                raise LibraryNotFoundError(
                    f"{path} was found but could not be loaded: {e}", library=name, looked=looked
                ) from e
    if system:
        file = _FILES[name][0]
        looked.append(f"{file} through the system's loader (LD_LIBRARY_PATH, /etc/ld.so.cache, /lib, /usr/lib)")
        try:
            lib = ctypes.CDLL(file)
        except OSError as e:
            detail = str(e)
        else:
            return lib, _path_of(lib, file)
        if "cannot open shared object file" not in detail or file not in detail:
            # Found, but something it needs (libprtlink.so.1, a symbol) is missing.
            raise LibraryNotFoundError(
                f"{file} was found by the system's loader but could not be loaded: {detail}",
                library=name,
                looked=looked,
            )
    hint = (
        "PRTSTACK_LIBRARY_PATH names the directories to use instead"
        if system
        else "PRTSTACK_LIBRARY_PATH is set, so nothing else was searched"
    )
    raise LibraryNotFoundError(
        f"lib{name}.so (the prtstack {_ROLES[name]}) "
        f"was not found; looked for: {'; '.join(looked)}. {hint}",
        library=name,
        looked=looked,
    )


_ROLES = {"prtapi": "driver API", "KVR8260": "document library", "prtsvc": "services library"}


def _path_of(lib: ctypes.CDLL, fallback: str) -> str:
    """The file the system's loader chose, read from the process's map of loaded objects."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                parts = line.split()
                if len(parts) >= 6 and os.path.basename(parts[5]).startswith(fallback.split(".so")[0] + ".so"):
                    return parts[5]
    except OSError:
        pass
    return fallback


def _declare(lib: ctypes.CDLL, table: Dict[str, Tuple[List[object], object]], name: str, path: str) -> None:
    for export, (args, result) in table.items():
        try:
            fn = getattr(lib, export)
        except AttributeError as e:
            raise LibraryNotFoundError(
                f"{path} does not export {export}: it is not a prtstack lib{name}.so of this version",
                library=name,
                looked=[path],
            ) from e
        fn.argtypes = args
        fn.restype = result


def _get(name: str) -> ctypes.CDLL:
    loaded = _loaded.get(name)
    if loaded is not None:
        return loaded[0]
    with _lock:
        if name not in _loaded:
            lib, path = _load(name)
            _declare(lib, _TABLES[name], name, path)
            if name == "KVR8260":
                lib.KVR8260Init()
            _loaded[name] = (lib, path)
        return _loaded[name][0]


def api() -> ctypes.CDLL:
    """libprtapi.so, loaded and declared on first use."""
    return _get("prtapi")


def kvr() -> ctypes.CDLL:
    """libKVR8260.so, loaded and declared on first use."""
    return _get("KVR8260")


def svc() -> ctypes.CDLL:
    """libprtsvc.so, loaded and declared on first use."""
    return _get("prtsvc")


def loaded() -> Dict[str, str]:
    """The libraries loaded so far, by name, with the file each was loaded from."""
    with _lock:
        return {name: path for name, (_, path) in _loaded.items()}
