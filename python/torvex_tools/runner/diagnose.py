"""One line that says what failed in a pass and where, and the exit status that goes with it.

The line is built from the exception, the settings module and, when a runner
drove the steps, the step and the engine: the row (and output name) of the
item, condition or weight row that failed. Extra context may ride on the
exception as `exc.torvex_context`, a dict set by the I/O layer (keys such as
"point", "table", "indice", "statement", "host", "port", "expression").
"""
import ast
import re
import traceback
from urllib.parse import parse_qs, urlsplit

from torvex_tools import console
from torvex_tools.settings import REALTIME_PORT, SettingsError, of

# Exit statuses shared by every torvex command.
OK, FAILED, USAGE, DATABASE, REALTIME, TIMED_OUT, INTERRUPTED = 0, 1, 2, 3, 4, 5, 130

# The module's own two messages from its database access.
NO_DATABASE_NAME = "没有设置数据库信息"
NO_CURSOR = "连接数据库失败"

# SQL Server and driver message numbers: a refused login, and a server that
# cannot be reached or stopped answering.
_LOGIN_REFUSED = {18456, 18452, 18470, 18486, 18487, 18488, 4060, 4064}
_UNREACHABLE = {20002, 20003, 20004, 20006, 20009, 20017, 20047}

# Engine method named in the module's traceback entries -> step.
_METHOD_STEPS = {
    "__init__": "construct", "getInputDate": "acquire", "Scoring": "score", "Conditioning": "condition",
    "weightedSumScoring": "aggregate", "outputScore": "write", "getScore": "lookup",
}

# What failed, by step, for errors that say nothing more specific.
_STEP_FAILURES = {
    "construct": "the configuration could not be read",
    "acquire": "a point could not be read",
    "score": "an item could not be scored",
    "condition": "a condition could not be evaluated",
    "subsystem": "a subsystem score could not be computed",
    "system": "a system score could not be computed",
    "unit": "a unit score could not be computed",
    "aggregate": "a score could not be aggregated",
    "write": "the results could not be written",
    "lookup": "a score lookup failed",
}

# Weight tables by aggregation step.
_LEVEL_TABLES = {"subsystem": "subsystemweightlist", "system": "systemweightlist", "unit": "unitweightlist"}

_MAX_EXPRESSION = 200


def add_context(exc, **items):
    """Note context on an exception for the diagnosis; what an inner layer noted first is kept."""
    try:
        context = exc.__dict__.setdefault("torvex_context", {})
        for key, value in items.items():
            context.setdefault(key, value)
    except (AttributeError, TypeError):  # an exception that takes no attributes
        pass
    return exc


def redact(text, config):
    """`text` with the database password, if it occurs, replaced by ***; `config` a Settings or settings module."""
    return of(config).redact(text)


def diagnose(exc, config, *, step=None, engine=None):
    """(exit status, one line) for an exception of a pass.

    `step` is given by a runner that drove the steps; the line then ends with
    the step and, where the engine shows it, the failing row and output name.
    Without it the step is taken from the module's traceback entries, only to
    choose the words.
    """
    settings = of(config)
    context = getattr(exc, "torvex_context", None)
    context = context if isinstance(context, dict) else {}
    known_step = step or context.get("step") or _step_from_traceback(exc)
    code, line = _classify(exc, settings, context, known_step)
    if step is not None:
        where = [f"step {step}"] + _failing_row(engine, step, context)
        line = f"{line} ({', '.join(where)})"
    return code, console.line(settings.redact(_one_line(line)))


def _classify(exc, config, context, step):
    for classify in (_settings, _database, _realtime, _javascript):
        found = classify(exc, config, context, step)
        if found is not None:
            return found
    prefix = _STEP_FAILURES.get(step, "the pass failed")
    return FAILED, f"{prefix}: {_exception_text(exc)}"


def _settings(exc, config, context, step):
    return (USAGE, str(exc)) if isinstance(exc, SettingsError) else None


# --- SQL Server --------------------------------------------------------------------------------------------

def _database_settings(settings, context):
    host = context.get("host") or settings.raw("_DB_HOST")
    port = context.get("port") or settings.raw("_PORT")
    user, database = settings.raw("_DB_USER"), settings.raw("_DB_NAME")
    return f"SQL Server at {console.safe(host)}:{console.safe(port)}", console.safe(user), console.safe(database)


# pymssql words some errors as a text around the driver's own (number, b'message') pair:
# "Cannot start transaction: (20047, b'DB-Lib error message 20047, ...')".
_EMBEDDED = re.compile(r"^(?P<lead>[^(]*?):?\s*\((?P<number>\d+), (?P<message>b?(?P<q>['\"]).*(?P=q))\)\s*$", re.DOTALL)


def _embedded(text):
    """(number, lead text, driver message) of an error text that quotes the driver's pair, or None."""
    found = _EMBEDDED.match(text)
    if found is None:
        return None
    try:
        message = ast.literal_eval(found.group("message"))
    except (ValueError, SyntaxError):
        return None
    if isinstance(message, bytes):
        message = message.decode("utf-8", "replace")
    return int(found.group("number")), found.group("lead").strip(), message


def driver_message(exc):
    """(message number or None, lines of the driver's message without its boilerplate)."""
    args = exc.args
    if len(args) == 1 and isinstance(args[0], tuple):
        args = args[0]
    number = args[0] if args and isinstance(args[0], int) else None
    raw = args[1] if number is not None and len(args) > 1 else (args[0] if args else "")
    text = raw.decode("utf-8", "replace") if isinstance(raw, (bytes, bytearray)) else str(raw)
    lead = None
    if number is None and (inner := _embedded(text)) is not None:
        number, lead, text = inner
    lines = [lead] if lead else []
    for piece in re.split(r"DB-Lib error message|\n", text):
        piece = piece.strip()
        if not piece or re.fullmatch(r"\d+, severity \d+:", piece) or piece.startswith("General SQL Server error"):
            continue
        lines.append(re.sub(r"^\d+, severity \d+:\s*", "", piece))
    return number, lines


def is_driver_error(exc):
    return type(exc).__module__.split(".")[0] in ("pymssql", "_mssql")


def _database(exc, config, context, step):
    where, user, database = _database_settings(config, context)
    if isinstance(exc, NameError) and exc.args in ((NO_DATABASE_NAME,), (NO_CURSOR,)):
        if exc.args[0] == NO_DATABASE_NAME:
            return USAGE, f"no database name is set for {where} (_DB_NAME is empty)"
        return DATABASE, f"{where} (database {database}) gave no cursor: {NO_CURSOR}"
    if not is_driver_error(exc):
        return None
    number, lines = driver_message(exc)
    text = lines[0].rstrip(".") if lines else _exception_text(exc)
    if number in _LOGIN_REFUSED or any("Login failed" in line for line in lines):
        reason = "Login failed" if any("Login failed" in line for line in lines) else text
        return DATABASE, f"cannot log in to {where} as {user} (database {database}): {reason}"
    at_connect = _raised_at_connect(exc)
    if number in _UNREACHABLE or at_connect:
        reason = next((m.group(1) for m in map(re.compile(r"Net-Lib error during (.+?)(?: \(\d+\))?$").search, lines)
                       if m), text)
        if at_connect or number == 20009:
            return DATABASE, f"cannot connect to {where} (database {database}): {reason}"
        whole = "; ".join(line.rstrip(".") for line in lines) or text  # the driver's message, all of it
        return DATABASE, f"lost the connection to {where} (database {database}): {whole}"
    return FAILED, f"{where} (database {database}) refused a statement: {text}"


def _raised_at_connect(exc):
    """Whether the driver raised while opening its connection (as opposed to running a statement)."""
    frames = traceback.extract_tb(exc.__traceback__) if exc.__traceback__ is not None else []
    return bool(frames) and (frames[-1].name == "connect" or frames[-1].name.endswith("._pymssql.connect"))


# --- the real-time service ---------------------------------------------------------------------------------

def _realtime_where(exc, settings, context):
    """(host:port text, point name or None) of the failed request."""
    host, port, point = context.get("host"), context.get("port"), context.get("point")
    request = getattr(exc, "request", None)
    url = getattr(request, "url", None)
    if isinstance(url, str):
        parts = urlsplit(url)
        host, port = host or parts.hostname, port or parts.port
        names = parse_qs(parts.query).get("ItemNames")
        point = point or (names[0] if names else None)
    host = host or settings.raw("_EXA_IP")
    return f"{console.safe(host)}:{console.safe(port or REALTIME_PORT)}", point


def proxy_of(url):
    """The proxy the environment puts in the way of `url`, as scheme://host:port (never its credentials), or None."""
    import requests

    try:
        proxy = requests.utils.select_proxy(url, requests.utils.get_environ_proxies(url))
        if not proxy:
            return None
        parts = urlsplit(proxy if "://" in proxy else f"http://{proxy}")
        shown = f"[{parts.hostname}]" if parts.hostname and ":" in parts.hostname else parts.hostname
        return f"{parts.scheme}://{shown}" + (f":{parts.port}" if parts.port else "")
    except (ValueError, TypeError):
        return None


def _realtime(exc, config, context, step):
    try:
        import requests
    except ImportError:  # pragma: no cover - requests is a dependency of the module
        requests = None
    is_request_error = requests is not None and isinstance(exc, requests.exceptions.RequestException)
    if not is_request_error and not (isinstance(exc, ValueError) and step == "acquire"):
        return None
    where, point = _realtime_where(exc, config, context)
    reading = f" while reading point {console.safe(point)}" if point is not None else ""
    service = f"the real-time service at {where}"
    if not is_request_error:
        return FAILED, f"{service} answered no number{reading}: {console.safe(exc, console.LINE_WIDTH)}"
    chain = _chain_text(exc)
    if isinstance(exc, requests.exceptions.ProxyError):
        url = getattr(getattr(exc, "request", None), "url", None)
        proxy = proxy_of(url) if isinstance(url, str) else None
        named = f"the proxy {console.safe(proxy)}" if proxy else "the proxy"
        return REALTIME, f"{named} could not be reached{_proxy_reason(chain)} on the way to {service}{reading}"
    if isinstance(exc, requests.exceptions.Timeout):
        limit = re.search(r"timeout=([0-9.]+)", chain)
        within = f" within {limit.group(1)} s" if limit else " in time"
        return REALTIME, f"{service} did not answer{within}{reading}"
    if "Connection refused" in chain:
        return REALTIME, f"{service} refused the connection{reading}"
    if re.search(r"NameResolution|Name or service not known|getaddrinfo|nodename nor servname|"
                 r"Temporary failure in name resolution", chain):
        return REALTIME, f"{service} could not be found (name look-up failed){reading}"
    if re.search(r"Connection aborted|RemoteDisconnected|Connection reset|BrokenPipe", chain):
        return REALTIME, f"{service} dropped the connection{reading}"
    if re.search(r"No route to host|Network is unreachable", chain):
        return REALTIME, f"{service} is unreachable{reading}"
    return REALTIME, f"{service} could not be reached{reading}: {_exception_text(exc)}"


def _proxy_reason(chain):
    if "Connection refused" in chain:
        return " (it refused the connection)"
    if re.search(r"timed out|Timeout", chain):
        return " (it did not answer in time)"
    if re.search(r"NameResolution|Name or service not known|getaddrinfo|Temporary failure in name resolution", chain):
        return " (name look-up failed)"
    return ""


def _chain_text(exc):
    texts, seen = [], set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        texts.append(f"{type(exc).__name__}: {exc}")
        exc = exc.__cause__ or exc.__context__
    return " | ".join(texts)


# --- JavaScript --------------------------------------------------------------------------------------------

def _javascript(exc, config, context, step):
    if type(exc).__module__.split(".")[0] != "execjs" and not _is_javascript_error(exc):
        return None
    message = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
    if type(exc).__name__ == "RuntimeUnavailableError" or _is_unavailable(exc):
        return USAGE, f"no JavaScript runtime: {message}"
    kind = "condition" if step == "condition" else "formula"
    message = console.safe(message, console.LINE_WIDTH // 2)
    expression = context.get("expression")
    if isinstance(expression, str):
        return FAILED, f"a JavaScript {kind} failed: {message} in {console.safe(expression, _MAX_EXPRESSION)}"
    return FAILED, f"a JavaScript {kind} failed: {message}"


def _is_javascript_error(exc):
    try:
        import execjs
    except ImportError:  # pragma: no cover
        return False
    return isinstance(exc, execjs.Error)


def _is_unavailable(exc):
    try:
        import execjs
    except ImportError:  # pragma: no cover
        return False
    return isinstance(exc, execjs.RuntimeUnavailableError)


# --- where in the configuration ------------------------------------------------------------------------------

def _failing_row(engine, step, context):
    """["table row K", "output NAME"] for the row that failed, as far as the engine shows it."""
    try:
        if step == "write":
            return _written_row(engine, context)
        if engine is None:
            return []
        if step == "acquire":
            return _first_missing(engine.pointconfigs, "pointconfigs", "pointname", engine.inputData, output=False)
        if step == "score":
            return _first_missing(engine.scorelist, "scorelist", "scoreoutput", engine.outputData)
        if step == "condition":
            key = next((key for key in engine.conditionlist if key not in engine.conditionMap), None)
            return [] if key is None else [f"conditionlist row {console.safe(key)}"]
        if step in _LEVEL_TABLES:
            table = _LEVEL_TABLES[step]
            return _first_missing(getattr(engine, table), table, "scoreoutput", engine.outputData)
    except Exception:  # the engine's attributes are the caller's; a broken one gives no row
        return []
    return []


def _first_missing(rows, table, column, done, output=True):
    """The first row whose `column` value has no entry in `done` yet (the rows run in order on a fresh engine).

    Only told when the values are distinct: with duplicates the failing row cannot be known.
    """
    values = [row.get(column) if isinstance(row, dict) else None for row in rows.values()]
    if len(set(map(repr, values))) != len(values):
        return []
    for key, value in zip(rows, values):
        if value not in done:
            return [f"{table} row {console.safe(key)}"] + (
                [f"output {console.safe(value)}"] if output and value is not None else [])
    return []


def _written_row(engine, context):
    table, indice = context.get("table"), context.get("indice")
    if table is None or indice is None:
        return []
    found = [f"{console.safe(table)} row {console.safe(indice)}"]
    rows = getattr(engine, table, None) if engine is not None and table != "conditionlist" else None
    if isinstance(rows, dict):
        row = rows.get(str(indice))
        if isinstance(row, dict) and row.get("scoreoutput") is not None:
            found.append(f"output {console.safe(row['scoreoutput'])}")
    return found


# --- helpers -----------------------------------------------------------------------------------------------

def _step_from_traceback(exc):
    frames = traceback.extract_tb(exc.__traceback__) if exc.__traceback__ is not None else []
    for frame in frames:
        if frame.filename == "TORVEX.py" and frame.name.startswith("TORVEX.HealthyScoringSystem."):
            return _METHOD_STEPS.get(frame.name.rsplit(".", 1)[1])
    return None


def _exception_text(exc):
    text = console.safe(str(exc), console.LINE_WIDTH // 2)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _one_line(text):
    return " ".join(text.split())
