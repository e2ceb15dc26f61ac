"""The backend service as the application sees it, for tests and local runs.

`Service` keeps the whole state of one run (members, pairing codes, devices, sessions,
idempotency records, scripted faults, received requests, realtime sockets) and serves three
aiohttp applications: the API over TLS (`api_app`), the control API that tests use to script
the service and read what it received (`control_app`), both built here.

Replies use the envelope {code, message, content, errors{messageKey, errorCode}} in one of
two styles: "http" carries a failure in the HTTP status and the envelope's code alike;
"envelope" answers HTTP 200 and carries the failure in the envelope's code only.
"""

import asyncio
import base64
import datetime
import json
import os
import pickle
import secrets
import socket
import struct
import time

from aiohttp import web, WSMsgType

CODE_ALPHABET = "23456789ABCDEFGHJKMNPQRSTVWXYZ"
CODE_LENGTH = 8
CODE_LIFETIME = 180.0
ACCESS_LIFETIME = 3600.0
TICKET_LIFETIME = 60.0
REPLY_LIMIT = 4 * 1024 * 1024
REQUEST_LIMIT = 16 * 1024 * 1024
LOGGED_BODY_LIMIT = 64 * 1024
CAPTCHA_TOKEN_LIMIT = 2048
SOCKET_PATH = "/realtime/socket"
CAPTCHA_PATH = "/captcha/mobile"
MANIFEST_PATH = "/updates/desktop/latest.json"
UPDATES_PREFIX = "/updates/"
LONGEST_WAIT = 120.0
# Faults of a GET below /updates/ that send part of the file and then cut or stall.
PARTIAL_FAULTS = ("cut", "stall")
SOCKET_CLOSE_WAIT = 10.0

# Paths answered without an idempotency key; every other API path needs one.
READ_ONLY = frozenset({
    "/app/public/1.0/version",
    "/user/public/1.0/detail",
    "/rules/public/1.0/detail",
    "/device/public/1.0/holder",
    "/headphone/public/1.0/list",
    "/telemetry/public/1.0/live",
    "/history/public/1.0/summary",
    "/calibration/public/1.0/prior",
    "/posture/public/1.0/calibration/list",
})

# Paths that need no bearer token: the device headers identify the caller.
DEVICE_ONLY = frozenset({
    "/app/public/1.0/version",
    "/device/public/1.0/holder",
    "/device/public/1.0/release",
    "/pairing/public/1.0/redeem",
    "/credential/public/1.0/refresh",
})

PENDING_ANSWERS = {
    "409": (409, "exception.operation.pending", "40002", "The request is still being processed."),
    "503": (503, "exception.service.busy", "90006", "The service is busy with this request."),
}

PRIOR_OFFSETS = {"AirPods Pro": -3.5, "AirPods": -1.0, "AirPods Max": 2.0, "AirPods 4": -1.5}

DEFAULT_VERSION = {
    "latestVersion": "1.0.1",
    "message": None,
    "recommendedBuild": 11,
    "storeUrl": None,
    "update": None,
}

DEFAULT_MANIFEST = {
    "version": "1.0.1",
    "notes": "",
    "pub_date": "2026-01-05T09:00:00Z",
    "platforms": {},
}


def iso(seconds):
    """UTC ISO-8601 text of a Unix time, to the millisecond."""
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")


def token(prefix):
    return prefix + base64.urlsafe_b64encode(os.urandom(24)).decode().rstrip("=")


class Clock:
    """Wall-clock seconds, shifted by what tests set through the control API."""

    def __init__(self, source=time.time):
        self.source = source
        self.offset = 0.0

    def now(self):
        return self.source() + self.offset


class Refusal(Exception):
    """A request the service refuses: the status, error key, code and message of the reply."""

    def __init__(self, status, key, message="", code="", headers=None):
        super().__init__(key)
        self.status = status
        self.key = key
        self.message = message
        self.code = code
        self.headers = headers or {}


class Reply:
    """One HTTP answer, kept whole so that an idempotent repeat gets the same bytes."""

    def __init__(self, status, body, headers=None, content_type="application/json"):
        self.status = status
        self.body = body
        self.headers = dict(headers or {})
        self.content_type = content_type

    def response(self):
        return web.Response(status=self.status, body=self.body, headers=self.headers,
                            content_type=self.content_type)

    def describe(self):
        """What the request log keeps of the reply: its body only while it is small."""
        described = {"status": self.status, "size": len(self.body)}
        if len(self.body) <= LOGGED_BODY_LIMIT:
            described["body"] = self.body.decode("utf-8", errors="replace")
        return described


def envelope_bytes(code, message, content, errors=None):
    envelope = {"code": code, "message": message, "content": content}
    if errors is not None:
        envelope["errors"] = errors
    return json.dumps(envelope, separators=(",", ":"), ensure_ascii=False).encode()


def success_reply(content):
    return Reply(200, envelope_bytes(200, "OK", content))


def error_reply(status, key, message="", code="", style="http", headers=None):
    http_status = 200 if style == "envelope" else status
    errors = {"messageKey": key, "errorCode": code}
    return Reply(http_status, envelope_bytes(status, message, None, errors), headers)


def sized_reply(size, status=200):
    """A success envelope of exactly `size` bytes (at least the envelope's own length)."""
    base = envelope_bytes(200, "OK", {"pad": ""})
    pad = max(0, size - len(base))
    body = envelope_bytes(200, "OK", {"pad": "x" * pad})
    return Reply(status, body)


def text(body, name, required=True, empty=False):
    value = body.get(name)
    if value is None and not required:
        return None
    if not isinstance(value, str) or (not empty and value == ""):
        raise Refusal(400, "request.field.invalid", f"{name} must be a text.")
    return value


class Service:
    """The state of one run and the handlers of every path."""

    def __init__(self, clock=None, captcha="any", envelope="http", journal=None):
        self.clock = clock or Clock()
        self.journal = journal      # called with one line per answered request, if given
        self.started_with = {"captcha": captcha, "envelope": envelope}
        self.changed = asyncio.Condition()
        self.begin()

    def begin(self):
        """Sets up the state of a fresh start: the settings, an empty store, one family."""
        captcha = self.started_with["captcha"]
        envelope = self.started_with["envelope"]
        self.config = {
            "envelope": envelope,        # "http" or "envelope"
            "pending": "409",            # answer to a key still in progress: "409" or "503"
            "retryAfter": 1,             # Retry-After of the pending answers
            "accessLifetime": ACCESS_LIFETIME,
            "captcha": captcha,          # "any" token, or only "issued" ones from the page
            "version": dict(DEFAULT_VERSION),
            "manifest": dict(DEFAULT_MANIFEST),
            "files": {},                 # GET path below /updates/ -> a local file it serves
            "liveDemand": None,          # {"active", "expiresIn" | "expiresAt"} or None
            "ticketPath": SOCKET_PATH,
            "sendReady": True,
            "expiryText": None,          # a text sent as accessExpiresAt instead of the time
            "socketHeartbeat": None,     # seconds between the socket's pings, or None
        }
        self.families = {}
        self.members = {}
        self.codes = {}
        self.devices = {}
        self.sessions = {}          # access token -> session
        self.refresh_tokens = {}    # refresh token -> session
        self.tickets = {}
        self.captcha_tokens = set()
        self.used_captcha = set()
        self.used_tickets = set()
        self.idempotency = {}       # (device id, key) -> entry
        self.faults = []
        self.holds = {}
        self.requests = []
        self.actions = []
        self.batches = []
        self.calibrations = {}
        self.headphones = {}
        self.sockets = {}
        self.socket_messages = []
        self.sockets_opened = 0
        self.next_id = 1
        self.default_family = self.add_family("Anna Novak", "anna.novak@example.test")

    # ----- keeping the store across a restart ------------------------------------------

    # What a real service keeps in its store, so that a double started again on the same
    # state file knows the same families, devices, sessions, idempotency keys and batches.
    KEPT = ("families", "members", "codes", "devices", "sessions", "refresh_tokens", "tickets",
            "captcha_tokens", "used_captcha", "used_tickets", "idempotency", "actions",
            "batches", "calibrations", "headphones", "next_id", "default_family")

    def save_state(self, path):
        kept = {name: getattr(self, name) for name in self.KEPT}
        # A request still in progress was never answered: a client sends it again.
        kept["idempotency"] = {slot: entry for slot, entry in self.idempotency.items()
                               if entry["reply"] is not None}
        with open(path + ".new", "wb") as out:
            pickle.dump(kept, out)
        os.replace(path + ".new", path)

    def load_state(self, path):
        with open(path, "rb") as saved:
            kept = pickle.load(saved)
        for name in self.KEPT:
            if name in kept:
                setattr(self, name, kept[name])

    # ----- records -------------------------------------------------------------------

    def make_id(self, prefix):
        self.next_id += 1
        return f"{prefix}{self.next_id:04d}"

    def add_family(self, display_name, email):
        family = {"id": self.make_id("fam_"), "displayName": display_name, "email": email}
        self.families[family["id"]] = family
        return family

    def add_member(self, family, overrides=None):
        member_id = self.make_id("usr_")
        record = {
            "id": member_id,
            "username": f"mila{member_id[-4:]}",
            "displayName": "Mila Novak",
            "birthDate": "2012-05-14",
            "memberKind": "CHILD",
            "role": "SLAVE",
            "sessionScope": "member",
            "acceptance": {
                "required": False,
                # The family members who will see the data, by their display names.
                "watchers": [family["displayName"]],
            },
        }
        record.update(overrides or {})
        record["id"] = member_id
        self.members[member_id] = {"record": record, "family": family["id"]}
        return self.members[member_id]

    def make_code(self, member_id=None, user=None, holder=None, lifetime=CODE_LIFETIME):
        """A fresh pairing code for an existing or a new member."""
        if member_id is not None:
            if member_id not in self.members:
                raise Refusal(404, "member.not.found", f"No member {member_id}.")
            member = self.members[member_id]
        else:
            family = self.default_family
            if holder:
                family = self.add_family(holder.get("displayName", "Family"),
                                         holder.get("email", "family@example.test"))
            member = self.add_member(family, user)
        while True:
            code = "".join(secrets.choice(CODE_ALPHABET) for _ in range(CODE_LENGTH))
            if code not in self.codes:
                break
        expires = self.clock.now() + lifetime
        self.codes[code] = {"member": member["record"]["id"], "expires": expires, "used": False}
        return {"code": code, "expiresAt": iso(expires), "user": member["record"]}

    def new_session(self, member_id, device_id):
        session = {
            "member": member_id,
            "device": device_id,
            "access": token("acc."),
            "refresh": token("ref."),
            "expires": self.clock.now() + float(self.config["accessLifetime"]),
            "live": True,
        }
        self.sessions[session["access"]] = session
        self.refresh_tokens[session["refresh"]] = session
        return session

    def end_sessions(self, predicate):
        for session in list(self.sessions.values()):
            if predicate(session):
                session["live"] = False

    def tokens_of(self, session):
        expiry = self.config["expiryText"]
        return {
            "access": session["access"],
            "refresh": session["refresh"],
            "accessExpiresAt": iso(session["expires"]) if expiry is None else expiry,
        }

    # ----- scripted faults -------------------------------------------------------------

    def add_fault(self, spec):
        fault = dict(spec)
        fault.setdefault("path", "*")
        fault.setdefault("times", 1)
        fault["id"] = self.make_id("flt_")
        if fault.get("kind") not in ("status", "pending", "size", "raw", "reset", "hold") + PARTIAL_FAULTS:
            raise Refusal(400, "control.fault.kind", f"Unknown fault kind {fault.get('kind')!r}.")
        self.faults.append(fault)
        return fault

    def take_fault(self, path, wildcard=True):
        for fault in self.faults:
            if fault["path"] == path or (wildcard and fault["path"] == "*"):
                fault["times"] -= 1
                if fault["times"] <= 0:
                    self.faults.remove(fault)
                return fault
        return None

    def fault_reply(self, fault):
        kind = fault["kind"]
        style = fault.get("style", self.config["envelope"])
        headers = dict(fault.get("headers", {}))
        if "retryAfter" in fault:
            headers["Retry-After"] = str(fault["retryAfter"])
        if kind == "status":
            return error_reply(int(fault.get("status", 500)), fault.get("key", ""),
                               fault.get("message", ""), fault.get("code", ""), style, headers)
        if kind == "pending":
            status, key, code, message = PENDING_ANSWERS[str(fault.get("variant", "409"))]
            headers.setdefault("Retry-After", str(self.config["retryAfter"]))
            return error_reply(status, key, message, code, style, headers)
        if kind == "size":
            reply = sized_reply(int(fault["size"]), int(fault.get("status", 200)))
            reply.headers.update(headers)
            return reply
        # "raw": any body, JSON or not
        body = fault.get("body", "<html><body>Bad gateway</body></html>")
        return Reply(int(fault.get("status", 200)), body.encode(), headers,
                     fault.get("contentType", "text/html"))

    async def hold(self, fault):
        event = asyncio.Event()
        # The list itself, not the name: a reset may have replaced the holds meanwhile.
        waiting = self.holds.setdefault(fault["id"], [])
        waiting.append(event)
        try:
            await asyncio.wait_for(event.wait(), float(fault.get("seconds", LONGEST_WAIT)))
        except asyncio.TimeoutError:
            pass
        finally:
            waiting.remove(event)

    def restart(self):
        """Forgets everything since the start, as a double started afresh would know nothing:
        open sockets are reset, the clock is the wall clock again. A request still held would
        finish into the new run, so none may be."""
        if any(self.holds.values()):
            raise Refusal(409, "control.restart.held", "Release the held requests first.")
        for connection in list(self.sockets.values()):
            reset(connection["transport"])
        self.clock.offset = 0.0
        self.begin()

    def release_holds(self, fault_id=None):
        count = 0
        for key, events in self.holds.items():
            if fault_id in (None, key):
                for event in events:
                    event.set()
                    count += 1
        return count

    # ----- the API -----------------------------------------------------------------------

    async def record(self, request, raw):
        entry = {
            "seq": len(self.requests) + 1,
            "time": iso(self.clock.now()),
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "headers": [[n.decode("latin-1"), v.decode("latin-1")] for n, v in request.raw_headers],
            "body": raw.decode("utf-8", errors="replace"),
            "reply": None,
        }
        self.requests.append(entry)
        await self.notify()
        return entry

    async def notify(self):
        async with self.changed:
            self.changed.notify_all()

    async def wait_until(self, predicate, timeout):
        async with self.changed:
            try:
                await asyncio.wait_for(self.changed.wait_for(predicate), timeout)
            except asyncio.TimeoutError:
                pass

    async def handle(self, request):
        raw = await request.read()
        entry = await self.record(request, raw)
        path = request.path
        handler = self.handlers().get(path)
        fault = self.take_fault(path)
        try:
            if handler is None or request.method != "POST":
                raise Refusal(404, "request.path.unknown", f"No such path {path}.")
            if fault and fault["kind"] == "hold":
                entry["reply"] = {"outcome": "held"}
                fault_done = fault
                fault = None
            else:
                fault_done = None
            if fault and not fault.get("perform"):
                return self.send_fault(request, entry, fault)
            device, member, session, body = self.authenticate(request, path, raw)
            key = request.headers.get("Idempotency-Key")
            reply, outcome = await self.perform(path, handler, device, member, session, body,
                                                raw, key, fault_done)
            if fault:
                return self.send_fault(request, entry, fault, performed=outcome)
            entry["reply"] = dict(reply.describe(), outcome=outcome)
            return reply.response()
        except Refusal as refusal:
            reply = error_reply(refusal.status, refusal.key, refusal.message, refusal.code,
                                self.config["envelope"], refusal.headers)
            entry["reply"] = dict(reply.describe(), outcome="refused", key=refusal.key)
            return reply.response()
        finally:
            if self.journal is not None:
                reply = entry["reply"] or {}
                self.journal(f"{entry['method']} {path} -> {reply.get('status', '-')} "
                             f"{reply.get('outcome', '')}")
            await self.notify()

    def send_fault(self, request, entry, fault, performed=None):
        outcome = "fault" if performed is None else f"{performed}+fault"
        if fault["kind"] == "reset":
            entry["reply"] = {"status": 0, "outcome": outcome + ":reset"}
            reset(request.transport)
            raise ConnectionResetByDouble()
        reply = self.fault_reply(fault)
        entry["reply"] = dict(reply.describe(), outcome=outcome + ":" + fault["kind"])
        return reply.response()

    def authenticate(self, request, path, raw):
        """Checks the device headers, the bearer token and the body; answers the callers."""
        if request.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            raise Refusal(415, "request.content.type", "Requests are JSON.")
        device_id = request.headers.get("X-DEVICE-ID", "")
        device_key = request.headers.get("X-DEVICE-KEY", "")
        if not device_id or not device_key:
            raise Refusal(400, "device.headers.missing", "The device headers are missing.")
        device = self.devices.get(device_id)
        if device is None:
            device = {"id": device_id, "key": device_key, "member": None, "revoked": False,
                      "registration": None, "updates": []}
            self.devices[device_id] = device
        elif device["key"] != device_key:
            raise Refusal(403, "device.key.mismatch", "This device key does not match.")
        if device["revoked"]:
            raise Refusal(401, "device.revoked", "This device was removed.")
        member = session = None
        if path not in DEVICE_ONLY:
            header = request.headers.get("Authorization", "")
            if not header.startswith("Bearer "):
                raise Refusal(401, "auth.token.missing", "Sign in first.")
            session = self.sessions.get(header[len("Bearer "):])
            if session is None or not session["live"] or session["device"] != device_id:
                raise Refusal(401, "auth.token.invalid", "The session has ended.")
            if session["expires"] <= self.clock.now():
                raise Refusal(401, "auth.token.expired", "The access token has expired.")
            member = self.members.get(session["member"])
            if member is None:
                raise Refusal(401, "auth.session.ended", "The member no longer exists.")
        try:
            body = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise Refusal(400, "request.body.invalid", "The body is not JSON.")
        if not isinstance(body, dict):
            raise Refusal(400, "request.body.invalid", "The body is not a JSON object.")
        return device, member, session, body

    async def perform(self, path, handler, device, member, session, body, raw, key, hold):
        """Runs the action once per idempotency key; answers the reply and how it came."""
        if path in READ_ONLY:
            if hold:
                await self.hold(hold)
            return self.run(path, handler, device, member, session, body, key), "performed"
        if not key:
            raise Refusal(400, "request.idempotency.missing", "An Idempotency-Key is required.")
        slot = (device["id"], key)
        known = self.idempotency.get(slot)
        fingerprint = request_fingerprint(path, body, raw)
        if known is not None:
            if known["path"] != path or known["body"] != fingerprint:
                raise Refusal(422, "request.idempotency.mismatch",
                              "This idempotency key was used for another request.", "40003")
            if known["reply"] is None:
                status, error_key, code, message = PENDING_ANSWERS[str(self.config["pending"])]
                raise Refusal(status, error_key, message, code,
                              {"Retry-After": str(self.config["retryAfter"])})
            return known["reply"], "replayed"
        known = {"path": path, "body": fingerprint, "reply": None}
        self.idempotency[slot] = known
        try:
            if hold:
                await self.hold(hold)
            reply = self.run(path, handler, device, member, session, body, key)
        except BaseException:
            del self.idempotency[slot]
            raise
        known["reply"] = reply
        return reply, "performed"

    def run(self, path, handler, device, member, session, body, key):
        try:
            content = handler(device=device, member=member, session=session, body=body, key=key)
        except Refusal as refusal:
            return error_reply(refusal.status, refusal.key, refusal.message, refusal.code,
                               self.config["envelope"], refusal.headers)
        self.actions.append({"path": path, "device": device["id"], "key": key})
        return success_reply(content)

    def handlers(self):
        return {
            "/app/public/1.0/version": self.version,
            "/pairing/public/1.0/redeem": self.redeem,
            "/credential/public/1.0/refresh": self.refresh,
            "/credential/public/1.0/logout": self.logout,
            "/device/public/1.0/register": self.register,
            "/device/public/1.0/update": self.device_update,
            "/device/public/1.0/release": self.release,
            "/device/public/1.0/holder": self.holder,
            "/device/public/1.0/away": self.away,
            "/user/public/1.0/detail": self.user_detail,
            "/user/public/1.0/update": self.user_update,
            "/rules/public/1.0/detail": self.rules,
            "/history/public/1.0/summary": self.summary,
            "/member/public/1.0/acceptance/create": self.accept,
            "/member/public/1.0/acceptance/delete": self.withdraw,
            "/headphone/public/1.0/list": self.headphone_list,
            "/headphone/public/1.0/upsert": self.headphone_upsert,
            "/calibration/public/1.0/prior": self.prior,
            "/posture/public/1.0/calibration/list": self.calibration_list,
            "/posture/public/1.0/calibration/save": self.calibration_save,
            "/telemetry/public/1.0/batch": self.batch,
            "/telemetry/public/1.0/live": self.live,
            "/realtime/public/1.0/ticket": self.ticket,
        }

    # ----- paths ---------------------------------------------------------------------------

    def version(self, **_):
        return self.config["version"]

    def redeem(self, device, body, **_):
        code = text(body, "code")
        captcha = text(body, "captcha")
        if text(body, "deviceId") != device["id"]:
            raise Refusal(400, "device.id.mismatch", "The body names another device.")
        for name in ("deviceName", "model", "appVersion"):
            text(body, name)
        text(body, "osVersion", empty=True)
        if (len(captcha) > CAPTCHA_TOKEN_LIMIT
                or any(not 33 <= ord(c) <= 126 for c in captcha)
                or (self.config["captcha"] == "issued" and captcha not in self.captcha_tokens)):
            raise Refusal(400, "auth.captcha.invalid", "The human check did not pass.")
        if captcha in self.captcha_tokens:
            self.captcha_tokens.discard(captcha)
            self.used_captcha.add(captcha)
        entry = self.codes.get(code)
        if entry is None or entry["used"] or entry["expires"] <= self.clock.now():
            raise Refusal(400, "pairing.code.invalid", "This pairing code is not valid.")
        member = self.members.get(entry["member"])
        if member is None:
            raise Refusal(400, "pairing.code.invalid", "This pairing code is not valid.")
        if device["member"] is not None:
            holder = self.members.get(device["member"])
            if holder is not None and holder["family"] != member["family"]:
                raise Refusal(409, "device.not.yours", "This computer belongs to another family.")
        entry["used"] = True
        self.end_sessions(lambda s: s["device"] == device["id"])
        device["member"] = member["record"]["id"]
        device["name"] = body["deviceName"]
        session = self.new_session(member["record"]["id"], device["id"])
        tokens = self.tokens_of(session)
        tokens["user"] = member["record"]
        return {"tokens": tokens, "device": {"id": device["id"], "name": body["deviceName"]}}

    def refresh(self, device, body, **_):
        session = self.refresh_tokens.get(text(body, "refreshToken"))
        if session is None or not session["live"] or session["device"] != device["id"]:
            raise Refusal(401, "auth.refresh.invalid", "Sign in again.")
        # The refresh token rotates: the old pair stops working, a new pair is answered.
        session["live"] = False
        fresh = self.new_session(session["member"], device["id"])
        return self.tokens_of(fresh)

    def logout(self, session, **_):
        session["live"] = False
        return None

    def register(self, device, body, **_):
        if text(body, "deviceId") != device["id"]:
            raise Refusal(400, "device.id.mismatch", "The body names another device.")
        for name in ("name", "model", "appVersion", "tz"):
            text(body, name)
        text(body, "osVersion", empty=True)
        if not isinstance(body.get("backgroundEnabled"), bool):
            raise Refusal(400, "request.field.invalid", "backgroundEnabled must be a boolean.")
        model = text(body, "airpodsModel", required=False)
        device["registration"] = body
        calibration = None
        if model is not None and model in PRIOR_OFFSETS:
            calibration = {"model": model, "offset": PRIOR_OFFSETS[model]}
        return {"device": {"id": device["id"], "name": body["name"]}, "calibration": calibration}

    def device_update(self, device, body, **_):
        if text(body, "deviceId") != device["id"]:
            raise Refusal(400, "device.id.mismatch", "The body names another device.")
        text(body, "appVersion")
        device["updates"].append(body)
        return None

    def release(self, device, **_):
        if device["member"] is None:
            raise Refusal(404, "device.not.found", "This computer is not paired.")
        device["member"] = None
        self.end_sessions(lambda s: s["device"] == device["id"])
        return None

    def holder(self, device, **_):
        member = self.members.get(device["member"]) if device["member"] else None
        if member is None:
            raise Refusal(404, "device.not.found", "This computer is not paired.")
        family = self.families[member["family"]]
        return {"displayName": family["displayName"], "email": family["email"]}

    def away(self, **_):
        return None

    def user_detail(self, member, **_):
        return member["record"]

    def user_update(self, member, body, **_):
        record = member["record"]
        for name in ("username", "displayName", "birthDate", "locale"):
            if name not in body:
                raise Refusal(400, "request.field.invalid", f"{name} is missing.")
            value = body[name]
            if value is not None and not isinstance(value, str):
                raise Refusal(400, "request.field.invalid", f"{name} must be a text or null.")
        for name in ("username", "displayName", "birthDate"):
            if body[name] is not None:
                record[name] = body[name]
        member["locale"] = body["locale"]
        return None

    def check_user(self, member, body):
        if body.get("userId") != member["record"]["id"]:
            raise Refusal(403, "member.not.yours", "Another member's data.")

    def rules(self, member, body, **_):
        self.check_user(member, body)
        return {"instantDb": member.get("instantDb", 85)}

    def summary(self, member, body, **_):
        self.check_user(member, body)
        return member.get("summary", {"listenSec": 5400, "listenLimitSec": 14400,
                                      "listenLeftSec": 9000, "weekDosePct": 42})

    def accept(self, member, body, **_):
        watchers = body.get("watchers")
        if not isinstance(watchers, list):
            raise Refusal(400, "request.field.invalid", "watchers must be a list.")
        acceptance = dict(member["record"].get("acceptance") or {})
        acceptance["required"] = False
        acceptance["watchers"] = watchers
        member["record"]["acceptance"] = acceptance
        return None

    def withdraw(self, member, **_):
        member_id = member["record"]["id"]
        del self.members[member_id]
        self.end_sessions(lambda s: s["member"] == member_id)
        for device in self.devices.values():
            if device["member"] == member_id:
                device["member"] = None
        return None

    def headphone_list(self, **_):
        return [{"key": key, "model": entry.get("model"), "offset": entry.get("offset", 0.0)}
                for key, entry in self.headphones.items()]

    def headphone_upsert(self, body, **_):
        key = text(body, "key")
        text(body, "name", empty=True)
        if not isinstance(body.get("wired"), bool):
            raise Refusal(400, "request.field.invalid", "wired must be a boolean.")
        entry = dict(self.headphones.get(key, {}))
        entry.update(body)
        entry.setdefault("offset", PRIOR_OFFSETS.get(body.get("model"), 0.0))
        self.headphones[key] = entry
        return None

    def prior(self, body, **_):
        model = text(body, "model")
        if model not in PRIOR_OFFSETS:
            raise Refusal(404, "calibration.model.unknown", "No calibration for this model.")
        return {"model": model, "offset": PRIOR_OFFSETS[model]}

    def calibration_list(self, member, **_):
        return self.calibrations.get(member["record"]["id"], [])

    def calibration_save(self, member, body, **_):
        airpods = body.get("airpods")
        upright = body.get("upright")
        if (not isinstance(airpods, dict) or not isinstance(airpods.get("key"), str)
                or not isinstance(upright, dict)
                or any(not isinstance(upright.get(axis), (int, float, type(None)))
                       for axis in "xyz")):
            raise Refusal(400, "calibration.invalid", "A calibration needs airpods and upright.")
        saved = self.calibrations.setdefault(member["record"]["id"], [])
        saved.insert(0, body)
        return None

    def batch(self, device, body, key, **_):
        batch_id = text(body, "batchId")
        if batch_id != key:
            raise Refusal(400, "telemetry.batch.invalid", "The batch id and the key differ.")
        if text(body, "deviceId") != device["id"]:
            raise Refusal(400, "device.id.mismatch", "The body names another device.")
        text(body, "sentAt")
        samples = body.get("samples")
        if not isinstance(samples, list):
            raise Refusal(400, "telemetry.batch.invalid", "samples must be a list.")
        self.batches.append({"batchId": batch_id, "device": device["id"], "samples": samples})
        return {"accepted": len(samples)}

    def live(self, device, body, **_):
        if text(body, "deviceId") != device["id"]:
            raise Refusal(400, "device.id.mismatch", "The body names another device.")
        text(body, "ts")
        if not isinstance(body.get("device"), dict):
            raise Refusal(400, "request.field.invalid", "device must be an object.")
        demand = self.demand()
        return {} if demand is None else {"demand": demand}

    def demand(self):
        wanted = self.config["liveDemand"]
        if wanted is None:
            return None
        demand = {k: v for k, v in wanted.items() if k != "expiresIn"}
        if "expiresIn" in wanted:
            demand["expiresAt"] = iso(self.clock.now() + float(wanted["expiresIn"]))
        return demand

    def ticket(self, device, member, **_):
        ticket = token("tkt.")
        self.tickets[ticket] = {"device": device["id"], "member": member["record"]["id"],
                                "expires": self.clock.now() + TICKET_LIFETIME}
        return {"path": self.config["ticketPath"], "ticket": ticket}

    # ----- pages read with GET --------------------------------------------------------------

    async def captcha_page(self, request):
        await self.record(request, b"")
        captcha = token("cpt.")
        self.captcha_tokens.add(captcha)
        cycle = request.query.get("cycle", "")
        page = CAPTCHA_PAGE.replace("@CYCLE@", json.dumps(cycle)).replace(
            "@TOKEN@", json.dumps(captcha))
        return web.Response(text=page, content_type="text/html")

    async def manifest(self, request):
        def reply():
            if self.config["manifest"] is None:
                return Reply(204, b"")
            return Reply(200, json.dumps(self.config["manifest"]).encode())
        return await self.serve_get(request, reply)

    async def update_file(self, request):
        def reply():
            local = self.config["files"].get(request.path)
            if local is None:
                return Reply(404, b"no such file", content_type="text/plain")
            with open(local, "rb") as served:
                return Reply(200, served.read(), content_type="application/gzip")
        return await self.serve_get(request, reply)

    async def serve_get(self, request, make_reply):
        """A GET of the website's update files: scripted faults first, then `make_reply()`."""
        entry = await self.record(request, b"")
        fault = self.take_fault(request.path, wildcard=False)
        try:
            if fault and fault["kind"] == "hold":
                entry["reply"] = {"outcome": "held"}
                await self.notify()
                await self.hold(fault)
                fault = None
            if fault and fault["kind"] in PARTIAL_FAULTS:
                return await self.send_partial(request, entry, fault, make_reply())
            if fault:
                return self.send_fault(request, entry, fault)
            reply = make_reply()
            entry["reply"] = dict(reply.describe(), outcome="performed")
            return reply.response()
        finally:
            await self.notify()

    async def send_partial(self, request, entry, fault, reply):
        """Sends the reply's head, with the whole body's length, and only its first `bytes`
        bytes (half by default); then "cut" closes the connection, and "stall" sends nothing
        more until it is released or `seconds` have passed, then closes it."""
        sent = reply.body[:int(fault.get("bytes", len(reply.body) // 2))]
        entry["reply"] = {"status": reply.status, "size": len(reply.body), "sent": len(sent),
                          "outcome": "fault:" + fault["kind"]}
        response = web.StreamResponse(status=reply.status, headers=reply.headers)
        response.content_type = reply.content_type
        response.content_length = len(reply.body)
        await response.prepare(request)
        await response.write(sent)
        if fault["kind"] == "stall":
            await self.notify()
            await self.hold(fault)
        request.transport.close()
        raise ConnectionResetByDouble()

    async def socket(self, request):
        entry = await self.record(request, b"")
        fault = self.take_fault(request.path, wildcard=False)
        if fault and fault["kind"] != "hold":
            return self.send_fault(request, entry, fault)
        ticket = self.tickets.pop(request.query.get("ticket", ""), None)
        if ticket is not None:
            self.used_tickets.add(request.query["ticket"])
        if ticket is None or ticket["expires"] <= self.clock.now():
            entry["reply"] = {"status": 401, "outcome": "refused"}
            return web.Response(status=401, text="ticket refused")
        heartbeat = self.config["socketHeartbeat"]
        ws = web.WebSocketResponse(autoping=True, timeout=SOCKET_CLOSE_WAIT,
                                   heartbeat=None if heartbeat is None else float(heartbeat))
        await ws.prepare(request)
        self.sockets_opened += 1
        connection = self.sockets_opened
        entry["reply"] = {"status": 101, "outcome": "upgraded", "connection": connection}
        # The store of this run, kept by reference: after a restart this connection's ending
        # must not touch the new run's connections, which count from one again.
        sockets, messages = self.sockets, self.socket_messages
        sockets[connection] = {"ws": ws, "transport": request.transport,
                               "device": ticket["device"], "member": ticket["member"]}
        await self.notify()
        try:
            if self.config["sendReady"]:
                await ws.send_str(json.dumps({"data": None, "type": "ready"}))
            async for message in ws:
                if message.type == WSMsgType.TEXT:
                    try:
                        parsed = json.loads(message.data)
                    except ValueError:
                        parsed = None
                    messages.append({"connection": connection, "text": message.data,
                                     "json": parsed})
                    await self.notify()
        finally:
            closing = sockets.pop(connection, {}).get("closing")
            if closing is not None:
                await closing
            await self.notify()
        return ws

    def api_app(self):
        app = web.Application(client_max_size=REQUEST_LIMIT)
        app.router.add_get(CAPTCHA_PATH, self.captcha_page)
        app.router.add_get(MANIFEST_PATH, self.manifest)
        app.router.add_get(UPDATES_PREFIX + "{tail:.*}", self.update_file)
        app.router.add_get(SOCKET_PATH, self.socket)
        app.router.add_route("*", "/{tail:.*}", self.handle)
        app.middlewares.append(reset_middleware)
        return app

    # ----- the control API -----------------------------------------------------------------

    def control_app(self):
        app = web.Application(client_max_size=REQUEST_LIMIT)
        routes = [
            ("GET", "/state", self.c_state),
            ("GET", "/requests", self.c_requests),
            ("POST", "/requests/clear", self.c_requests_clear),
            ("POST", "/faults", self.c_fault),
            ("POST", "/faults/clear", self.c_faults_clear),
            ("POST", "/faults/release", self.c_release),
            ("POST", "/codes", self.c_code),
            ("POST", "/clock", self.c_clock),
            ("GET", "/config", self.c_config),
            ("POST", "/config", self.c_config),
            ("GET", "/actions", self.c_actions),
            ("GET", "/secrets", self.c_secrets),
            ("GET", "/ws", self.c_ws),
            ("POST", "/ws/send", self.c_ws_send),
            ("POST", "/ws/close", self.c_ws_close),
            ("POST", "/ws/ping", self.c_ws_ping),
            ("POST", "/devices/revoke", self.c_revoke),
            ("POST", "/restart", self.c_restart),
        ]
        for method, path, handler in routes:
            app.router.add_route(method, path, control_errors(handler))
        return app

    async def c_state(self, request):
        return {
            "now": iso(self.clock.now()),
            "config": self.config,
            "members": {k: v["record"] for k, v in self.members.items()},
            "devices": {k: {n: v[n] for n in ("member", "revoked", "registration", "updates")}
                        for k, v in self.devices.items()},
            "sessions": [{"member": s["member"], "device": s["device"], "live": s["live"],
                          "accessExpiresAt": iso(s["expires"])} for s in self.sessions.values()],
            "batches": self.batches,
            "calibrations": self.calibrations,
            "headphones": self.headphones,
            "faults": self.faults,
        }

    async def c_requests(self, request):
        since = int(request.query.get("since", 0))
        wait = int(request.query.get("wait", 0))
        timeout = min(float(request.query.get("timeout", 30)), LONGEST_WAIT)
        path = request.query.get("path")

        def chosen():
            return [r for r in self.requests[since:] if path is None or r["path"] == path]
        if wait:
            # Waits for answered requests, so that what a test reads holds the outcome too.
            await self.wait_until(lambda: sum(1 for r in chosen() if r["reply"]) >= wait, timeout)
        return {"requests": chosen(), "next": len(self.requests)}

    async def c_restart(self, request):
        self.restart()
        return {"restarted": True}

    async def c_requests_clear(self, request):
        self.requests.clear()
        return {"cleared": True}

    async def c_fault(self, request):
        return self.add_fault(await request.json())

    async def c_faults_clear(self, request):
        self.faults.clear()
        return {"released": self.release_holds()}

    async def c_release(self, request):
        body = await body_of(request)
        return {"released": self.release_holds(body.get("id"))}

    async def c_code(self, request):
        body = await body_of(request)
        return self.make_code(body.get("member"), body.get("user"), body.get("holder"),
                              float(body.get("lifetime", CODE_LIFETIME)))

    async def c_clock(self, request):
        body = await body_of(request)
        if "advance" in body:
            self.clock.offset += float(body["advance"])
        if "set" in body:
            self.clock.offset = float(body["set"]) - self.clock.source()
        return {"now": iso(self.clock.now()), "unix": self.clock.now()}

    async def c_config(self, request):
        if request.method == "POST":
            changes = await body_of(request)
            unknown = set(changes) - set(self.config)
            if unknown:
                raise Refusal(400, "control.config.unknown", f"Unknown settings {sorted(unknown)}.")
            self.config.update(changes)
        return self.config

    async def c_actions(self, request):
        return {"actions": self.actions}

    async def c_secrets(self, request):
        """Every secret of the run, for tests that check none of them leaks into a log."""
        sessions = self.sessions.values()
        return {
            "codes": sorted(self.codes),
            "access": sorted(s["access"] for s in sessions),
            "refresh": sorted(s["refresh"] for s in sessions),
            "tickets": sorted(self.tickets) + sorted(self.used_tickets),
            "captcha": sorted(self.captcha_tokens | self.used_captcha),
            "deviceKeys": sorted(d["key"] for d in self.devices.values()),
        }

    async def c_ws(self, request):
        wait = int(request.query.get("wait", 0))
        opened = int(request.query.get("opened", 0))
        timeout = min(float(request.query.get("timeout", 30)), LONGEST_WAIT)
        if wait or opened:
            await self.wait_until(lambda: len(self.socket_messages) >= wait
                                  and self.sockets_opened >= opened, timeout)
        return {"opened": self.sockets_opened, "connections": sorted(self.sockets),
                "received": self.socket_messages}

    def chosen_sockets(self, body):
        if "connection" in body:
            found = self.sockets.get(int(body["connection"]))
            return [found] if found else []
        return list(self.sockets.values())

    async def c_ws_send(self, request):
        body = await body_of(request)
        message = body["text"] if "text" in body else json.dumps(body.get("message"))
        targets = self.chosen_sockets(body)
        for target in targets:
            await target["ws"].send_str(message)
        return {"sent": len(targets)}

    async def c_ws_close(self, request):
        body = await body_of(request)
        targets = self.chosen_sockets(body)
        for target in targets:
            ws = target["ws"]
            if body.get("abort"):
                reset(target["transport"])
            elif "code" in body:
                # The socket's own handler waits for this close to finish, or it would end the
                # connection with its default code first.
                target["closing"] = asyncio.get_running_loop().create_future()
                try:
                    await ws.close(code=int(body["code"]), message=body.get("reason", "").encode())
                finally:
                    target["closing"].set_result(None)
            else:
                # A close frame without a status code: aiohttp's own close always sends one.
                await ws._writer._send_frame(b"", WSMsgType.CLOSE)
                target["transport"].close()
        return {"closed": len(targets)}

    async def c_ws_ping(self, request):
        targets = self.chosen_sockets(await body_of(request))
        for target in targets:
            await target["ws"].ping()
        return {"pinged": len(targets)}

    async def c_revoke(self, request):
        body = await body_of(request)
        device = self.devices.get(body.get("deviceId", ""))
        if device is None:
            raise Refusal(404, "device.not.found", "Unknown device.")
        device["revoked"] = True
        self.end_sessions(lambda s: s["device"] == device["id"])
        return {"revoked": device["id"]}


def request_fingerprint(path, body, raw):
    """What must match for a repeat to count as the same request: the body's bytes, except
    for a telemetry batch, which is sent again with a new `sentAt` under the same batch id."""
    if path == "/telemetry/public/1.0/batch":
        return json.dumps({k: v for k, v in body.items() if k != "sentAt"}, sort_keys=True)
    return raw


class ConnectionResetByDouble(Exception):
    """Raised once a scripted fault (a reset, a cut or a stall) has ended the connection itself:
    nothing more may be written."""


@web.middleware
async def reset_middleware(request, handler):
    try:
        return await handler(request)
    except ConnectionResetByDouble:
        # aiohttp would answer 500 on a closed transport; nothing may be written at all.
        raise asyncio.CancelledError()


def reset(transport):
    """Drops a connection with a TCP reset instead of an orderly close."""
    if transport is None:
        return
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    transport.abort()


async def body_of(request):
    if not request.can_read_body:
        return {}
    body = await request.json()
    if not isinstance(body, dict):
        raise Refusal(400, "control.body.invalid", "Control bodies are JSON objects.")
    return body


def control_errors(handler):
    async def wrapped(request):
        try:
            return web.json_response(await handler(request))
        except Refusal as refusal:
            return web.json_response({"error": refusal.key, "message": refusal.message},
                                     status=refusal.status)
        except (ValueError, KeyError, TypeError) as error:
            return web.json_response({"error": "control.invalid", "message": str(error)},
                                     status=400)
    return wrapped


# The challenge page: it announces that it waits for a click, and posts its token when the
# button is pressed, each as {"c": cycle, "m": message} through window.captcha.postMessage.
CAPTCHA_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Human check</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
html, body { margin: 0; height: 100%; font: 15px system-ui, sans-serif; background: #fafafa; }
main { display: flex; align-items: center; gap: 12px; height: 100%; padding: 0 14px;
       box-sizing: border-box; border: 1px solid #d0d0d0; border-radius: 6px; }
button { font: inherit; padding: 8px 14px; border-radius: 4px; border: 1px solid #888;
         background: white; cursor: pointer; }
#done { color: #1d7a36; }
</style></head>
<body><main>
<button id="check" type="button">I am human</button>
<span id="done" hidden>Verified</span>
</main>
<script>
(function () {
  var cycle = @CYCLE@;
  var token = @TOKEN@;
  function post(m) {
    var text = JSON.stringify({ c: cycle, m: m });
    if (window.captcha && typeof window.captcha.postMessage === "function") {
      window.captcha.postMessage(text);
    } else {
      document.getElementById("done").textContent = "Token: " + m;
    }
  }
  document.getElementById("check").addEventListener("click", function () {
    document.getElementById("check").hidden = true;
    document.getElementById("done").hidden = false;
    post(token);
  });
  post("interactive");
})();
</script>
</body></html>
"""
