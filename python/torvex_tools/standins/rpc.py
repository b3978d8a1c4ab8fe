"""Remote procedure calls of the TDS protocol: parameterised statements.

Drivers send a statement with parameters (`... WHERE indice = @P1`) as an RPC
request to sp_executesql, or prepare it (sp_prepare, sp_prepexec) and run it
again by handle (sp_execute). This module reads such a request: the
procedure, and each parameter's name, output flag and value, decoded into the
Python value SQLite binds (int, float, str, bytes or None).
"""
import datetime
import decimal
import struct
import uuid
from dataclasses import dataclass

from .sqlrewrite import SqlError
from .tds import ProtocolError, rpc_procedure

_DATE_ZERO = datetime.date(1, 1, 1)
_DATETIME_ZERO = datetime.datetime(1900, 1, 1)
_PLP_NULL = 0xFFFFFFFFFFFFFFFF

# Types without length in TYPE_INFO: code -> (size, struct format).
_FIXED = {0x30: (1, "<B"), 0x32: (1, "<B"), 0x34: (2, "<h"), 0x38: (4, "<i"), 0x7F: (8, "<q"),
          0x3B: (4, "<f"), 0x3E: (8, "<d")}
_BYTELEN = {0x26: "int", 0x68: "bit", 0x6D: "float", 0x6F: "datetime", 0x24: "guid"}
_SCALED = {0x29: "time", 0x2A: "datetime2"}
_CHARS = {0xA7: "cp1252", 0xAF: "cp1252", 0xE7: "utf-16-le", 0xEF: "utf-16-le"}
_BINARIES = frozenset({0xA5, 0xAD})
_LONG = {0x23: "cp1252", 0x63: "utf-16-le", 0x22: None}


@dataclass
class Parameter:
    name: str        # "" for the positional ones, else e.g. "@P1"
    output: bool
    value: object


@dataclass
class Call:
    procedure: str   # e.g. "sp_executesql"
    parameters: list


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ProtocolError("RPC request truncated")
        piece = self.data[self.pos:self.pos + n]
        self.pos += n
        return piece

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]


def _int(raw):
    if len(raw) not in (1, 2, 4, 8):  # tinyint, smallint, int, bigint
        raise ValueError(f"an integer of {len(raw)} bytes")
    return int.from_bytes(raw, "little", signed=len(raw) > 1)


def _time(raw, scale):
    return datetime.timedelta(microseconds=int.from_bytes(raw, "little") * 10 ** 6 // 10 ** scale)


def _datetime2(raw, scale):
    days = int.from_bytes(raw[-3:], "little")
    moment = datetime.datetime.combine(_DATE_ZERO + datetime.timedelta(days=days), datetime.time())
    return (moment + _time(raw[:-3], scale)).isoformat(" ")


def _legacy_datetime(raw):
    if len(raw) == 4:
        days, minutes = struct.unpack("<HH", raw)
        return (_DATETIME_ZERO + datetime.timedelta(days=days, minutes=minutes)).isoformat(" ")
    days, ticks = struct.unpack("<iI", raw)
    return (_DATETIME_ZERO + datetime.timedelta(days=days, milliseconds=ticks * 10 / 3)).isoformat(" ", "milliseconds")


def _value(reader, number):
    """TYPE_INFO and value of one parameter, decoded."""
    code = reader.unpack("<B")
    if code == 0x1F:  # NULLTYPE
        return None
    if code in _FIXED:
        size, fmt = _FIXED[code]
        return struct.unpack(fmt, reader.take(size))[0]
    if code in _BYTELEN:
        kind = _BYTELEN[code]
        reader.take(1)  # maximum length
        raw = reader.take(reader.unpack("<B"))
        if not raw:
            return None
        if kind == "float":
            return struct.unpack("<f" if len(raw) == 4 else "<d", raw)[0]
        if kind == "datetime":
            return _legacy_datetime(raw)
        if kind == "guid":
            return str(uuid.UUID(bytes_le=raw))
        return _int(raw) if kind == "int" else raw[0]
    if code in (0x6A, 0x6C):  # DECIMALN, NUMERICN
        _, _, scale = reader.take(3)
        raw = reader.take(reader.unpack("<B"))
        if not raw:
            return None
        magnitude = decimal.Decimal(int.from_bytes(raw[1:], "little")).scaleb(-scale)
        return float(magnitude if raw[0] else -magnitude)
    if code == 0x28:  # DATEN
        raw = reader.take(reader.unpack("<B"))
        return (_DATE_ZERO + datetime.timedelta(days=int.from_bytes(raw, "little"))).isoformat() if raw else None
    if code in _SCALED:
        scale = reader.unpack("<B")
        raw = reader.take(reader.unpack("<B"))
        if not raw:
            return None
        if _SCALED[code] == "time":
            return (datetime.datetime.min + _time(raw, scale)).time().isoformat()
        return _datetime2(raw, scale)
    if code in _CHARS or code in _BINARIES:
        max_length = reader.unpack("<H")
        if code in _CHARS:
            reader.take(5)  # collation
        raw = _plp(reader) if max_length == 0xFFFF else _short(reader)
        if raw is None or code in _BINARIES:
            return raw
        return _decode(raw, _CHARS[code])
    if code in _LONG:
        reader.take(4)  # maximum length
        if code != 0x22:
            reader.take(5)  # collation
        length = reader.unpack("<i")  # in a call, without the text pointer of a row
        if length < 0:
            return None
        raw = reader.take(length)
        return raw if _LONG[code] is None else _decode(raw, _LONG[code])
    raise SqlError(8016, f"The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream "
                         f"is incorrect. Parameter {number}: data type 0x{code:02X} is not served.")


def _short(reader):
    length = reader.unpack("<H")
    return None if length == 0xFFFF else reader.take(length)


def _plp(reader):
    if reader.unpack("<Q") == _PLP_NULL:
        return None
    chunks = []
    while True:
        length = reader.unpack("<I")
        if length == 0:
            return b"".join(chunks)
        chunks.append(reader.take(length))


def _decode(raw, encoding):
    try:
        return raw.decode(encoding)
    except UnicodeDecodeError:
        raise ProtocolError("RPC text parameter is not valid text") from None


# A call's arguments, as SQL Server limits them, beside the procedure's own leading
# parameters (statement, declarations, handle).
_MAX_ARGUMENTS = 2100
_MAX_PARAMETERS = _MAX_ARGUMENTS + 3


def parse_call(payload):
    """The procedure and parameters of an RPC request (after ALL_HEADERS)."""
    procedure = rpc_procedure(payload)
    reader = _Reader(payload)
    chars = reader.unpack("<H")
    reader.take(2 if chars == 0xFFFF else 2 * chars)
    reader.take(2)  # option flags
    parameters = []
    while reader.pos < len(payload):
        if len(parameters) == _MAX_PARAMETERS:  # refused before a flood of tiny parameters is decoded
            raise SqlError(8003, f"The incoming request has too many parameters. The server supports a maximum of "
                                 f"{_MAX_ARGUMENTS} parameters. Reduce the number of parameters and resend the request.")
        if payload[reader.pos] in (0x80, 0xFF):  # another call in the same request
            raise SqlError(8016, "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol "
                                 "stream is incorrect: only one call per request is served.")
        name = _decode(reader.take(2 * reader.unpack("<B")), "utf-16-le")
        status = reader.unpack("<B")
        try:
            value = _value(reader, len(parameters) + 1)
        except (ValueError, OverflowError, struct.error):  # a date out of range, a GUID of the wrong size
            raise ProtocolError(f"RPC parameter {len(parameters) + 1} has an invalid value") from None
        parameters.append(Parameter(name, bool(status & 1), value))
    return Call(procedure, parameters)
