"""TDS wire format for the SQL Server stand-in.

Packet framing, the PRELOGIN reply, LOGIN7 parsing and the response tokens
(LOGINACK, ENVCHANGE, COLMETADATA, ROW, DONE, ERROR). Header fields, PRELOGIN
offsets and the version inside LOGINACK are big-endian; everything else is
little-endian, text is UTF-16LE.
"""
import itertools
import socket
import struct
import time
from dataclasses import dataclass, field

# Packet types.
SQL_BATCH = 0x01
PRE_TDS7_LOGIN = 0x02
RPC = 0x03
REPLY = 0x04
ATTENTION = 0x06
TRANSACTION = 0x0E
LOGIN7 = 0x10
PRELOGIN = 0x12
REQUEST_TYPES = frozenset({SQL_BATCH, PRE_TDS7_LOGIN, RPC, ATTENTION, TRANSACTION, LOGIN7, PRELOGIN})

STATUS_EOM = 0x01
STATUS_IGNORE = 0x02

# DONE status bits.
DONE_MORE = 0x0001
DONE_ERROR = 0x0002
DONE_COUNT = 0x0010
DONE_ATTN = 0x0020

# ENVCHANGE types.
ENV_DATABASE = 1
ENV_LANGUAGE = 2
ENV_PACKET_SIZE = 4
ENV_COLLATION = 7
ENV_BEGIN_TRAN = 8
ENV_COMMIT_TRAN = 9
ENV_ROLLBACK_TRAN = 10

# Versions a LOGINACK may carry, oldest first; 7.0 and older are not served.
TDS71 = 0x71000001
TDS72 = 0x72090002
TDS73B = 0x730B0003
TDS74 = 0x74000004
_KNOWN_VERSIONS = (TDS71, TDS72, 0x730A0003, TDS73B, TDS74)

LOGIN_PACKET_SIZE = 4096
MAX_MESSAGE = 16 * 1024 * 1024  # the default bound of a request after login
# PRELOGIN and LOGIN7 of real drivers take a few hundred bytes; before a client
# has logged in it may not make the server hold more than this.
MAX_LOGIN_MESSAGE = 8192

COLLATION = bytes.fromhex("0904d00034")  # SQL_Latin1_General_CP1_CI_AS
SERVER_NAME = "standin"

_HEADER = struct.Struct(">BBHHBB")
_ERROR_BODY = struct.Struct("<iBB")


class ProtocolError(Exception):
    """The peer broke the protocol; its connection is closed."""


class TimedOut(ProtocolError):
    """The peer did not complete a message before the reader's deadline."""


def acknowledged_version(requested):
    """The version to acknowledge for a LOGIN7 request, or None if it is older than 7.1."""
    if requested < 0x71000000:
        return None
    return max(v for v in _KNOWN_VERSIONS if v <= max(requested, TDS71))


# --- packets ---------------------------------------------------------------

class MessageTooLarge(Exception):
    """A whole message longer than the reader's limit was read and thrown away."""

    def __init__(self, ptype, limit):
        super().__init__(f"message larger than {limit} bytes")
        self.ptype = ptype
        self.limit = limit


class PacketReader:
    """Reads whole messages (packets up to the end-of-message bit) from a socket.

    While `deadline` (a time.monotonic() value) is set, every read must be done
    by then, however the bytes trickle in; past it TimedOut is raised.
    `messages` counts the messages read and `progress` is the time.monotonic()
    of the last bytes received (or of the reader's making), so the slowest of
    several peers can be told.
    """

    def __init__(self, sock, deadline=None):
        self._sock = sock
        self._buf = bytearray()
        self.deadline = deadline
        self.messages = 0
        self.progress = time.monotonic()

    def _fill(self, n):
        while len(self._buf) < n:
            if self.deadline is not None:
                left = self.deadline - time.monotonic()
                if left <= 0:
                    raise TimedOut("message not complete in time")
                self._sock.settimeout(left)
            try:
                chunk = self._sock.recv(65536)
            except socket.timeout:
                raise TimedOut("message not complete in time") from None
            if not chunk:
                raise EOFError
            self._buf += chunk
            self.progress = time.monotonic()

    def read_message(self, allowed=REQUEST_TYPES, limit=MAX_MESSAGE, skip_oversized=False):
        """Return (type, status of the last packet, payload) of a message of at most `limit` bytes.

        A longer message is a ProtocolError, or with `skip_oversized` it is
        read to its end, never held, and MessageTooLarge is raised after it.
        """
        payload = bytearray()
        first = None
        oversized = False
        while True:
            self._fill(8)
            ptype, status, length = _HEADER.unpack_from(self._buf)[:3]
            # Judge the header before waiting for the body: a TLS hello or other
            # garbage must not leave us waiting for bytes that never come.
            if ptype not in allowed or (first is not None and ptype != first):
                raise ProtocolError(f"unexpected packet type 0x{ptype:02x}")
            if length < 8:
                raise ProtocolError(f"bad packet length {length}")
            if not oversized and len(payload) + length - 8 > limit:
                if not skip_oversized:
                    raise ProtocolError(f"message larger than {limit} bytes")
                oversized = True
                payload = bytearray()
            self._fill(length)
            if not oversized:
                payload += self._buf[8:length]
            del self._buf[:length]
            first = ptype
            if status & STATUS_EOM:
                self.messages += 1
                if oversized:
                    raise MessageTooLarge(ptype, limit)
                return ptype, status, bytes(payload)


def frames(payload, packet_size, spid, ptype=REPLY, group=16):
    """The packets of a message payload, at most packet_size bytes each, joined `group` to a piece.

    A large reply goes out piece by piece, so it is never held a second time whole.
    """
    step = packet_size - 8
    total = len(payload)
    view = memoryview(payload)
    parts = []
    offset = 0
    packet_id = 1
    while True:
        piece = view[offset:offset + step]
        offset += step
        last = offset >= total
        parts.append(_HEADER.pack(ptype, STATUS_EOM if last else 0, len(piece) + 8, spid, packet_id & 0xFF, 0))
        parts.append(piece)
        if last or len(parts) >= 2 * group:
            yield b"".join(parts)
            parts = []
        if last:
            return
        packet_id += 1


def frame(payload, packet_size, spid, ptype=REPLY):
    """Split a message payload into packets of at most packet_size bytes."""
    return b"".join(frames(payload, packet_size, spid, ptype))


# --- PRELOGIN --------------------------------------------------------------

# VERSION 16.0.2000, ENCRYPTION not supported, INSTOPT 0, empty THREADID, MARS off.
PRELOGIN_REPLY = bytes.fromhex("00001a0006" "0100200001" "0200210001" "0300220000" "0400220001" "ff"
                               "100007d00000" "02" "00" "00")


def check_prelogin(payload):
    """Validate the option table of a client's PRELOGIN."""
    pos = 0
    while True:
        if pos >= len(payload):
            raise ProtocolError("PRELOGIN option table not terminated")
        if payload[pos] == 0xFF:
            return
        if pos + 5 > len(payload):
            raise ProtocolError("PRELOGIN option table truncated")
        offset, length = struct.unpack_from(">HH", payload, pos + 1)
        if offset + length > len(payload):
            raise ProtocolError("PRELOGIN option out of bounds")
        pos += 5


# --- LOGIN7 ----------------------------------------------------------------

@dataclass
class Login:
    tds_version: int
    packet_size: int
    user: str
    password: str = field(repr=False)
    database: str
    app: str


def login7_request(user, password, database, version=TDS74):
    """A LOGIN7 packet as a client sends it (for tools that probe a server without a driver)."""
    def text(t):
        return t.encode("utf-16-le")
    scrambled = bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in text(password))
    fields = (text("probe"), text(user), scrambled, text("probe"), text(SERVER_NAME), b"", text("probe"), b"",
              text(database))
    offset, table, data = 94, b"", b""
    for raw in fields:
        table += struct.pack("<HH", offset, len(raw) // 2)
        data += raw
        offset += len(raw)
    fixed = struct.pack("<IIIIIBBBBiI", version, LOGIN_PACKET_SIZE, 0, 0, 0, 0xE0, 0x03, 0, 0, 0, 0x409)
    body = fixed + table + bytes(6) + struct.pack("<HHHHHHI", offset, 0, offset, 0, offset, 0, 0)
    return frame(struct.pack("<I", 4 + len(body) + len(data)) + body + data, LOGIN_PACKET_SIZE, 0, LOGIN7)


# A client's PRELOGIN: VERSION, ENCRYPTION not supported, INSTOPT, empty THREADID.
PRELOGIN_REQUEST = frame(bytes.fromhex("000015000601001b000102001c000103001d0000ff" "090000000000" "02" "00"),
                         LOGIN_PACKET_SIZE, 0, PRELOGIN)


def _unscramble(raw):
    # The client swapped the nibbles of each byte and XORed it with 0xA5.
    return bytes((((b ^ 0xA5) & 0x0F) << 4) | ((b ^ 0xA5) >> 4) for b in raw)


def parse_login7(payload):
    if len(payload) < 86:
        raise ProtocolError("LOGIN7 too short")
    version, packet_size = struct.unpack_from("<II", payload, 4)

    def field(pos, scrambled=False):
        offset, chars = struct.unpack_from("<HH", payload, pos)
        raw = payload[offset:offset + 2 * chars]
        if len(raw) != 2 * chars:
            raise ProtocolError("LOGIN7 field out of bounds")
        try:
            return (_unscramble(raw) if scrambled else raw).decode("utf-16-le")
        except UnicodeDecodeError:
            raise ProtocolError("LOGIN7 field is not UTF-16") from None

    return Login(tds_version=version, packet_size=packet_size, user=field(40), password=field(44, True),
                 app=field(48), database=field(68))


# Procedures that an RPC request may name by number instead of by name.
_PROC_IDS = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
             5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch", 8: "sp_cursoroption",
             9: "sp_cursorclose", 10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute", 13: "sp_prepexec",
             14: "sp_prepexecrpc", 15: "sp_unprepare"}


def rpc_procedure(payload):
    """The name of the procedure an RPC request (after ALL_HEADERS) calls."""
    if len(payload) < 2:
        raise ProtocolError("short RPC request")
    chars = struct.unpack_from("<H", payload)[0]
    if chars == 0xFFFF:
        if len(payload) < 4:
            raise ProtocolError("short RPC request")
        number = struct.unpack_from("<H", payload, 2)[0]
        return _PROC_IDS.get(number, f"#{number}")
    raw = payload[2:2 + 2 * chars]
    if len(raw) != 2 * chars:
        raise ProtocolError("RPC procedure name out of bounds")
    try:
        return raw.decode("utf-16-le")
    except UnicodeDecodeError:
        raise ProtocolError("RPC procedure name is not UTF-16") from None


def negotiated_packet_size(requested):
    return requested if 512 <= requested <= 32767 else LOGIN_PACKET_SIZE


# --- tokens ----------------------------------------------------------------

def _b_varchar(text):
    data = text.encode("utf-16-le")
    return bytes((len(data) // 2,)) + data


def _us_varchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<H", len(data) // 2) + data


def envchange_text(kind, new, old):
    body = bytes((kind,)) + _b_varchar(new) + _b_varchar(old)
    return struct.pack("<BH", 0xE3, len(body)) + body


def envchange_bytes(kind, new, old):
    body = bytes((kind, len(new))) + new + bytes((len(old),)) + old
    return struct.pack("<BH", 0xE3, len(body)) + body


def loginack(version):
    name = "Microsoft SQL Server"
    body = b"\x01" + struct.pack(">I", version) + _b_varchar(name) + bytes((16, 0, 7, 208))
    return struct.pack("<BH", 0xAD, len(body)) + body


DONE, DONEPROC, DONEINPROC = 0xFD, 0xFE, 0xFF


_DONE_72, _DONE_71 = struct.Struct("<BHHQ").pack, struct.Struct("<BHHI").pack


def done(version, status=0, curcmd=0, count=0, token=DONE):
    return (_DONE_72 if version >= TDS72 else _DONE_71)(token, status, curcmd, count)


def return_status(value=0):
    return struct.pack("<Bi", 0x79, value)


def return_int(version, ordinal, name, value):
    """RETURNVALUE of an INT output parameter."""
    usertype = b"\x00\x00\x00\x00" if version >= TDS72 else b"\x00\x00"
    return (struct.pack("<BH", 0xAC, ordinal) + _b_varchar(name) + b"\x01" + usertype + b"\x00\x00"
            + b"\x26\x04\x04" + struct.pack("<i", value))


def error(version, number, message, severity, state=1, line=1):
    body = (_ERROR_BODY.pack(number, state, severity) + _us_varchar(message) + _b_varchar(SERVER_NAME)
            + _b_varchar("") + struct.pack("<I" if version >= TDS72 else "<H", line))
    return struct.pack("<BH", 0xAA, len(body)) + body


# --- result sets -----------------------------------------------------------

class ValueTooLong(Exception):
    """A value that the negotiated TDS version cannot carry."""


_PLP_NULL = b"\xff" * 8
_PLP_MAX = 0xFFFF
_SHORT_MAX = 8000  # longest non-PLP NVARCHAR/VARBINARY value in bytes


def _plp(data):
    if not data:
        return bytes(12)
    return struct.pack("<QI", len(data), len(data)) + data + bytes(4)


_USHORT = struct.Struct("<H")
_FLOAT = struct.Struct("<Bd")


def _int_cells(values):
    small = all(-2**31 <= v < 2**31 for v in values if v is not None)
    size = 4 if small else 8
    pack = struct.Struct("<Bi" if small else "<Bq").pack
    return bytes((0x26, size)), [b"\x00" if v is None else pack(size, v) for v in values]


def _float_cells(values):
    pack = _FLOAT.pack
    return b"\x6d\x08", [b"\x00" if v is None else pack(8, float(v)) for v in values]


def _sized_cells(type_code, data, longest, plp):
    """TYPE_INFO and cells of a VARBINARY (0xA5) or NVARCHAR (0xE7) column of encoded values (None: NULL)."""
    collation = COLLATION if type_code == 0xE7 else b""
    if longest > _SHORT_MAX:
        if not plp:
            raise ValueTooLong(f"a value of {longest} bytes needs TDS 7.2 or later")
        info = bytes((type_code,)) + _USHORT.pack(_PLP_MAX) + collation
        return info, [_PLP_NULL if d is None else _plp(d) for d in data]
    pack = _USHORT.pack
    info = bytes((type_code,)) + pack(max(longest, 2)) + collation
    return info, [b"\xff\xff" if d is None else pack(len(d)) + d for d in data]


def _as_text(v):
    if isinstance(v, bytes):
        return "0x" + v.hex().upper()
    return v if isinstance(v, str) else str(v)


def _utf16(v):
    return _as_text(v).encode("utf-16-le")


def encode_columns(rows, width, fallback, version):
    """Each column's TYPE_INFO and its values encoded for the ROW tokens, a SQL Server type picked from the values.

    Integers become INT (BIGINT beyond 32 bits), floats (mixed with integers
    or not) FLOAT, bytes VARBINARY, anything holding text NVARCHAR. A column
    without values takes the type named by fallback(i): "int", "float" or "text".
    Raises ValueTooLong for a value the version cannot carry.
    """
    columns = []
    plp = version >= TDS72
    by_column = list(zip(*rows)) if rows else [()] * width
    for i, values in enumerate(by_column):
        kinds = set(map(type, values))
        kinds.discard(type(None))
        if not kinds:
            kind = fallback(i)
            kinds = {int} if kind == "int" else {float} if kind == "float" else {str}
        if kinds == {int}:
            columns.append(_int_cells(values))
        elif kinds <= {int, float}:
            columns.append(_float_cells(values))
        elif kinds == {bytes}:
            longest = max((len(v) for v in values if v is not None), default=0)
            columns.append(_sized_cells(0xA5, values, longest, plp))
        else:
            data = [None if v is None else v.encode("utf-16-le") if v.__class__ is str else _utf16(v)
                    for v in values]
            longest = max((len(d) for d in data if d is not None), default=_SHORT_MAX)
            columns.append(_sized_cells(0xE7, data, longest, plp))
    return columns


def result_set(version, names, columns):
    """COLMETADATA followed by one ROW per row, from what encode_columns made."""
    usertype = b"\x00\x00\x00\x00" if version >= TDS72 else b"\x00\x00"
    meta = [struct.pack("<BH", 0x81, len(names))]
    for name, (type_info, _) in zip(names, columns):
        meta.append(usertype + b"\x01\x00" + type_info + _b_varchar(name[:128]))
    cells = [column_cells for _, column_cells in columns]
    count = len(cells[0]) if cells else 0
    rows = itertools.chain.from_iterable(zip(itertools.repeat(b"\xd1", count), *cells))
    return b"".join(meta) + b"".join(rows)
