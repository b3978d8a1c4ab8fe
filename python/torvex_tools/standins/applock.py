"""Application locks of the SQL Server stand-in: sp_getapplock, sp_releaseapplock and APPLOCK_MODE.

Locks are kept per resource name (compared exactly, cut to 255 characters,
as SQL Server compares them) and database principal, in the five modes of
SQL Server with its compatibility table. A lock is owned by its session
(@LockOwner = 'Session'): it goes with sp_releaseapplock or when the session
ends, however it ends. Transaction-owned locks are not served. A request
that cannot be granted at once waits up to @LockTimeout milliseconds (-1: for
as long as it takes); a wait that would close a cycle of waiting sessions
makes the requester the deadlock victim. The return codes are SQL Server's:
0 granted, 1 granted after waiting, -1 timed out, -2 cancelled (the client
left or the server stops), -3 deadlock victim, -999 a parameter or call error.

Only these batch forms are served, with every value a literal:

    DECLARE @r int; EXEC @r = sp_getapplock @Resource = N'name', @LockMode = 'Exclusive',
        @LockOwner = 'Session', @LockTimeout = 0; SELECT @r
    EXEC sp_getapplock @Resource = N'name', @LockMode = 'Exclusive', @LockOwner = 'Session'
    (the same two forms for sp_releaseapplock @Resource = ..., @LockOwner = ...)
    SELECT APPLOCK_MODE('public', N'name', 'Session')

`parse(sql)` tells such a batch from any other (None: not one of these);
`AppLocks.run` answers it.
"""
import re
import select
import socket
import threading
import time

from . import tds
from .sqlrewrite import SqlError, tokenize, unexpected

MAX_RESOURCE = 255
MAX_LOCKS = 100_000          # held in all; beyond, a request fails with error 1204
_WAIT_SLICE = 0.2            # seconds between two looks at whether a waiting client is still there

GRANTED, GRANTED_AFTER_WAIT, TIMED_OUT, CANCELLED, DEADLOCK, CALL_ERROR = 0, 1, -1, -2, -3, -999

MODES = ("Shared", "Update", "IntentShared", "IntentExclusive", "Exclusive")
# Modes that may be held by two sessions at once, as SQL Server's lock compatibility table has them.
_COMPATIBLE = {frozenset(pair) for pair in (
    ("IntentShared", "IntentShared"), ("IntentShared", "IntentExclusive"), ("IntentShared", "Shared"),
    ("IntentShared", "Update"), ("IntentExclusive", "IntentExclusive"), ("Shared", "Shared"),
    ("Shared", "Update"))}

_PROCEDURES = {
    "sp_getapplock": ("@RESOURCE", "@LOCKMODE", "@LOCKOWNER", "@LOCKTIMEOUT", "@DBPRINCIPAL"),
    "sp_releaseapplock": ("@RESOURCE", "@LOCKOWNER", "@DBPRINCIPAL"),
}
_OPENING = re.compile(r"\s*(?:DECLARE|EXEC|EXECUTE|SELECT)\b", re.I)
_NAMED = re.compile("applock", re.I)
_REQUIRED = {"sp_getapplock": ("@RESOURCE", "@LOCKMODE"), "sp_releaseapplock": ("@RESOURCE",)}


def compatible(held, wanted):
    return frozenset((held, wanted)) in _COMPATIBLE


class Call:
    """A parsed application-lock batch."""

    def __init__(self, kind, name=None, arguments=None, returns=False):
        self.kind = kind                  # "procedure" or "mode"
        self.name = name                  # the procedure's name, lower case
        self.arguments = arguments or {}  # upper-case @name -> (value, as written)
        self.returns = returns            # the DECLARE form: the return code comes back as a row


# --- parsing -------------------------------------------------------------------------------------------

class _Tokens:
    def __init__(self, sql):
        self.tokens = tokenize(sql)
        self.pos = 0

    def peek(self, offset=0):
        return self.tokens[min(self.pos + offset, len(self.tokens) - 1)]

    def next(self):
        tok = self.peek()
        self.pos += tok.kind != "end"
        return tok

    def word(self, *words, offset=0):
        tok = self.peek(offset)
        return tok.kind == "word" and tok.value in words

    def op(self, op, offset=0):
        tok = self.peek(offset)
        return tok.kind == "op" and tok.value == op

    def expect(self, test):
        if not test:
            raise unexpected(self.peek())
        self.next()

    def semicolons(self):
        while self.op(";"):
            self.next()


def _procedure_at(t):
    """The served procedure named at the cursor ([sys.|dbo.]name), without moving; (name, token count) or None."""
    parts, offset = [], 0
    while True:
        tok = t.peek(offset)
        if tok.kind not in ("word", "id"):
            return None
        parts.append(tok.value.lower() if tok.kind == "id" else tok.text.lower())
        offset += 1
        if not t.op(".", offset):
            break
        offset += 1
    if len(parts) > 2 or parts[-1] not in _PROCEDURES or any(p not in ("sys", "dbo") for p in parts[:-1]):
        return None
    return parts[-1], offset


def parse(sql):
    """The application-lock call of `sql`, or None when the batch is not one of the served forms.

    A batch recognised by its procedure or function raises SqlError for
    arguments SQL Server would refuse.
    """
    if not _OPENING.match(sql) or not _NAMED.search(sql):   # most batches: at no cost
        return None
    try:
        t = _Tokens(sql)
    except SqlError:
        return None
    if t.word("SELECT") and t.word("APPLOCK_MODE", offset=1) and t.op("(", 2):
        return _mode(t)
    variable = None
    if t.word("DECLARE"):
        variable = t.peek(1)
        if not (variable.kind == "word" and variable.text[:1] == "@" and variable.text[1:2] != "@"
                and t.word("INT", "INTEGER", offset=2)):
            return None
        t.pos += 3
        t.semicolons()
    if not t.word("EXEC", "EXECUTE"):
        return None
    t.next()
    if variable is not None:
        if not (t.word(variable.value) and t.op("=", 1)):
            return None
        t.pos += 2
    found = _procedure_at(t)
    if found is None:
        return None
    name, length = found
    t.pos += length
    call = Call("procedure", name, _arguments(t, name), returns=variable is not None)
    t.semicolons()
    if variable is not None:
        t.expect(t.word("SELECT"))
        t.expect(t.word(variable.value))
        t.semicolons()
    t.expect(t.peek().kind == "end")
    return call


def _literal(t):
    """A string or integer literal: (value, as written)."""
    sign = "-" if t.op("-") else ""
    if sign:
        t.next()
    tok = t.next()
    if tok.kind == "str" and not sign:
        return tok.value, tok.text
    if tok.kind == "num" and tok.text.isdigit():
        return int(sign + tok.text), sign + tok.text
    if tok.kind == "word" and tok.value == "NULL" and not sign:
        return None, "NULL"
    raise unexpected(tok)


def _arguments(t, name):
    known = _PROCEDURES[name]
    arguments = {}
    while not (t.peek().kind == "end" or t.op(";") or t.word("SELECT")):
        if arguments:
            t.expect(t.op(","))
        tok = t.next()
        if tok.kind != "word" or tok.text[:1] != "@":
            raise SqlError(119, f"Must pass parameter number {len(arguments) + 1} and subsequent parameters as "
                                "'@name = value'. After the form '@name = value' has been used, all subsequent "
                                "parameters must be passed in the form '@name = value'.", 15)
        if tok.value not in known:
            raise SqlError(8145, f"{tok.text} is not a parameter for procedure {name}.")
        if tok.value in arguments:
            raise SqlError(8143, f"Parameter '{tok.text}' was supplied multiple times.")
        t.expect(t.op("="))
        arguments[tok.value] = _literal(t)
    for required in _REQUIRED[name]:
        if arguments.get(required, (None,))[0] is None:
            written = {"@RESOURCE": "@Resource", "@LOCKMODE": "@LockMode"}[required]
            raise SqlError(201, f"Procedure or function '{name}' expects parameter '{written}', "
                                "which was not supplied.")
    return arguments


def _mode(t):
    t.pos += 3
    values = []
    while True:
        values.append(_literal(t))
        if not t.op(","):
            break
        t.next()
    t.expect(t.op(")"))
    t.semicolons()
    t.expect(t.peek().kind == "end")
    if len(values) != 3:
        raise SqlError(174, "The applock_mode function requires 3 argument(s).", 15)
    return Call("mode", arguments=dict(zip(("@DBPRINCIPAL", "@RESOURCE", "@LOCKOWNER"), values)))


# --- the locks -----------------------------------------------------------------------------------------

class AppLocks:
    """The application locks of one server, shared by its sessions (each session a hashable owner)."""

    def __init__(self):
        self._cond = threading.Condition()
        self._held = {}        # (principal, resource) -> {owner: [modes, in the order granted]}
        self._waiting = {}     # owner -> the key it waits for
        self._owned = {}       # owner -> the keys it holds something of
        self._count = 0
        self._stopping = False

    def stop(self):
        """Cancel every wait: the server is going down."""
        with self._cond:
            self._stopping = True
            self._cond.notify_all()

    def start(self):
        with self._cond:
            self._stopping = False

    def end_session(self, owner):
        """Release everything `owner` holds."""
        with self._cond:
            keys = self._owned.pop(owner, ())
            for key in keys:
                self._count -= len(self._held[key].pop(owner))
                if not self._held[key]:
                    del self._held[key]
            if keys:
                self._cond.notify_all()

    def mode(self, owner, principal, resource):
        with self._cond:
            modes = self._held.get((principal, resource), {}).get(owner)
            return _strongest(modes) if modes else "NoLock"

    # -- running a batch ---------------------------------------------------

    def run(self, call, owner, reply, cancelled=lambda: False):
        """Answer the batch `call` for the session `owner` into `reply` (a sqlserver._Reply)."""
        if call.kind == "mode":
            principal, resource, lock_owner = (call.arguments[k][0] for k in ("@DBPRINCIPAL", "@RESOURCE",
                                                                              "@LOCKOWNER"))
            value = None
            if isinstance(resource, str) and isinstance(principal, str) and _owner(lock_owner) == "Session":
                value = self.mode(owner, principal.lower(), resource[:MAX_RESOURCE])
            _one_value(reply, "text", value)
            return
        error = None
        try:
            if call.name == "sp_getapplock":
                code = self._get(call.arguments, owner, cancelled)
            else:
                code = self._release(call.arguments, owner)
        except SqlError as exc:
            error, code = exc, CALL_ERROR
        if error is not None:
            reply.add_message(error)
            reply.summary = f"error {error.number}: {error.message}"
        reply.add_done(tds.DONE_ERROR if error is not None else 0)
        if call.returns:
            _one_value(reply, "int", code)
        if error is None:
            reply.summary = f"return code {code}"

    def _get(self, arguments, owner, cancelled):
        resource, principal = _key(arguments)
        mode = _choice(arguments, "@LOCKMODE", MODES, "lock mode")
        _session_owned(arguments)
        timeout = arguments.get("@LOCKTIMEOUT", (-1,))[0]
        if not isinstance(timeout, int) or timeout < -1:
            raise SqlError(50000, f"Invalid value of the @LockTimeout parameter: {timeout!r}.")
        key = (principal, resource)
        deadline = None if timeout == -1 else time.monotonic() + timeout / 1000
        waited = False
        with self._cond:
            while not self._grantable(key, owner, mode):
                if self._stopping or cancelled():
                    return CANCELLED
                if deadline is not None and time.monotonic() >= deadline:
                    return TIMED_OUT
                if self._closes_cycle(key, owner):
                    return DEADLOCK
                waited = True
                self._waiting[owner] = key
                try:
                    left = _WAIT_SLICE if deadline is None else min(_WAIT_SLICE, deadline - time.monotonic())
                    self._cond.wait(max(left, 0))
                finally:
                    del self._waiting[owner]
            if self._count >= MAX_LOCKS:
                raise SqlError(1204, "The instance of the SQL Server Database Engine cannot obtain a LOCK "
                                     "resource at this time. Rerun your statement when there are fewer active "
                                     "users.", 19)
            self._held.setdefault(key, {}).setdefault(owner, []).append(mode)
            self._owned.setdefault(owner, set()).add(key)
            self._count += 1
        return GRANTED_AFTER_WAIT if waited else GRANTED

    def _release(self, arguments, owner):
        resource, principal = _key(arguments)
        _session_owned(arguments)
        with self._cond:
            owners = self._held.get((principal, resource), {})
            modes = owners.get(owner)
            if not modes:
                raise SqlError(1223, f"Cannot release the application lock (Database Principal: '{principal}', "
                                     f"Resource: '{resource}') because it is not currently held.")
            modes.pop()
            self._count -= 1
            if not modes:
                del owners[owner]
                self._owned[owner].discard((principal, resource))
                if not owners:
                    del self._held[(principal, resource)]
            self._cond.notify_all()
        return GRANTED

    def _grantable(self, key, owner, mode):
        return all(compatible(held, mode) for other, modes in self._held.get(key, {}).items()
                   if other != owner for held in modes)

    def _closes_cycle(self, key, owner):
        """Whether `owner` waiting for `key` would wait, through other waiters, for itself."""
        seen, todo = set(), [key]
        while todo:
            for holder in self._held.get(todo.pop(), {}):
                if holder == owner:
                    return True
                if holder not in seen and holder in self._waiting:
                    seen.add(holder)
                    todo.append(self._waiting[holder])
        return False


def _strongest(modes):
    return max(modes, key=MODES.index)


def _key(arguments):
    resource = arguments["@RESOURCE"][0]
    principal = arguments.get("@DBPRINCIPAL", ("public",))[0]
    if not isinstance(resource, str) or resource == "":
        raise SqlError(50000, "Invalid value of the @Resource parameter: it must be a non-empty text.")
    if not isinstance(principal, str) or principal.lower() not in ("public", "dbo"):
        raise SqlError(15151, f"Cannot find the user '{principal}', because it does not exist or you do not "
                              "have permission.")
    return resource[:MAX_RESOURCE], principal.lower()


def _choice(arguments, name, choices, what):
    value = arguments.get(name, (None,))[0]
    for choice in choices:
        if isinstance(value, str) and value.lower() == choice.lower():
            return choice
    raise SqlError(50000, f"Invalid {what} passed to the application lock: {value!r}.")


def _owner(value):
    for choice in ("Transaction", "Session"):
        if isinstance(value, str) and value.lower() == choice.lower():
            return choice
    return None


def _session_owned(arguments):
    owner = _owner(arguments.get("@LOCKOWNER", ("Transaction",))[0])
    if owner is None:
        raise SqlError(50000, f"Invalid lock owner passed to the application lock: {arguments['@LOCKOWNER'][0]!r}.")
    if owner != "Session":
        raise SqlError(40517, "Keyword or statement option 'LockOwner = Transaction' is not supported in this "
                              "version of SQL Server.")


def _one_value(reply, kind, value):
    """A result set of one row and one unnamed column."""
    columns = tds.encode_columns([(value,)], 1, lambda i: kind, reply.version)
    reply.add(tds.result_set(reply.version, [""], columns))
    reply.add_done(tds.DONE_COUNT, 0xC1, 1)


def peer_gone(sock):
    """Whether the client at the other end of `sock` has closed its side (a look that takes nothing)."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        return bool(readable) and sock.recv(1, socket.MSG_PEEK) == b""
    except (ValueError, OSError):   # closed here, or reset by the peer
        return True
