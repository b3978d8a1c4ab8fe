"""Who may read the view, and what every answer carries.

On loopback the view answers anyone on the machine. On any other address it
needs a credential: one secret, read from a file (or a systemd credential),
that a browser sends as the basic-auth password (any user name) and a script
as a bearer token. It is compared in constant time. Only GET and HEAD are
served, and every answer carries a Content-Security-Policy that allows
scripts, styles and images from the view itself only, none inline.
"""
import base64
import binascii
import hmac
import ipaddress
import os

CREDENTIAL_NAME = "torvex-web"   # the file's name in $CREDENTIALS_DIRECTORY (systemd LoadCredential=)
MAX_CREDENTIAL = 4096            # bytes; a longer file is no secret but a mistake
LOOPBACK_NAMES = ("localhost",)

CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'")
HEADERS = [
    (b"content-security-policy", CSP.encode()),
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
    (b"x-frame-options", b"DENY"),
    (b"cache-control", b"no-store"),
]
READ_METHODS = ("GET", "HEAD")
REALM = 'Basic realm="torvex web", charset="UTF-8"'


class CredentialError(Exception):
    """The credential cannot be had, or is needed and missing; the message says which and what to do."""


def is_loopback(address):
    """Whether `address` (an IP address text or "localhost") lies on this machine's loopback only."""
    if address.lower() in LOOPBACK_NAMES:
        return True
    try:
        return ipaddress.ip_address(address.strip("[]")).is_loopback
    except ValueError:
        return False


def read_credential(path):
    """The secret in the file `path`: its text without the line end; CredentialError when unusable."""
    try:
        with open(path, "rb") as f:
            secret = f.read(MAX_CREDENTIAL + 1)
    except OSError as exc:
        raise CredentialError(f"cannot read the credential file {path}: {exc.strerror or exc}") from None
    secret = secret.rstrip(b"\r\n")
    if len(secret) > MAX_CREDENTIAL:
        raise CredentialError(f"the credential file {path} is longer than {MAX_CREDENTIAL} bytes")
    if not secret.strip():
        raise CredentialError(f"the credential file {path} is empty")
    return secret


def find_credential(path=None, environ=os.environ):
    """The secret from `path`, else from $CREDENTIALS_DIRECTORY/torvex-web when that exists, else None."""
    if path is not None:
        return read_credential(path)
    directory = environ.get("CREDENTIALS_DIRECTORY")
    if directory:
        candidate = os.path.join(directory, CREDENTIAL_NAME)
        if os.path.exists(candidate):
            return read_credential(candidate)
    return None


def require_credential(address, secret, option="--credential-file"):
    """Refuses (CredentialError) to listen on `address` beyond loopback without a secret."""
    if secret is None and not is_loopback(address):
        raise CredentialError(
            f"refusing to listen on {address} without a credential: anyone who can reach it could read "
            f"the plant. Put a secret in a file only you can read and give it with {option} FILE, or as "
            f"the systemd credential {CREDENTIAL_NAME}; or listen on 127.0.0.1")


def _offered(header):
    """The secret an Authorization header offers (bearer token or basic-auth password), or None."""
    scheme, _, value = header.partition(b" ")
    scheme, value = scheme.lower(), value.strip()
    if scheme == b"bearer":
        return value
    if scheme == b"basic":
        try:
            decoded = base64.b64decode(value, validate=True)
        except (binascii.Error, ValueError):
            return None
        return decoded.partition(b":")[2]
    return None


def authorised(headers, secret):
    """Whether the request's headers carry `secret` (always True when there is none to carry)."""
    if secret is None:
        return True
    offered = next((value for name, value in headers if name == b"authorization"), None)
    offered = None if offered is None else _offered(offered)
    # compare_digest takes as long whatever the bytes of the offered secret are
    return offered is not None and hmac.compare_digest(offered, secret)


def host_of(headers):
    """The host part of the request's Host header ("[::1]:8080" -> "::1"), or "" without one."""
    value = next((v for name, v in headers if name == b"host"), b"").decode("latin-1").strip()
    if value.startswith("["):
        return value[1:value.find("]")] if "]" in value else ""
    return value.rsplit(":", 1)[0] if value.count(":") == 1 else value


class Guard:
    """ASGI middleware: read-only methods, the credential, and the security headers on every answer.

    Without a credential (loopback) it also answers only requests addressed to a loopback
    name: a page on another site cannot then make the operator's browser read the view
    through a name of its own that resolves to 127.0.0.1 (DNS rebinding).
    """

    def __init__(self, app, secret=None):
        self.app, self.secret = app, secret

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)

        async def send_with_headers(message):
            if message["type"] == "http.response.start":
                message = {**message, "headers": [*message.get("headers", ()), *HEADERS]}
            await send(message)

        if scope["method"] not in READ_METHODS:
            return await _plain(send_with_headers, 405, "this view only reads: GET and HEAD are served\n",
                                [(b"allow", b"GET, HEAD")])
        if self.secret is None and not is_loopback(host_of(scope["headers"]) or "-"):
            return await _plain(send_with_headers, 421, "this view answers only requests to a loopback address\n", [])
        if not authorised(scope["headers"], self.secret):
            return await _plain(send_with_headers, 401, "a credential is needed to read this view\n",
                                [(b"www-authenticate", REALM.encode())])
        return await self.app(scope, receive, send_with_headers)


async def _plain(send, status, text, headers):
    body = text.encode()
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"text/plain; charset=utf-8"),
                            (b"content-length", str(len(body)).encode()), *headers]})
    await send({"type": "http.response.body", "body": body})
