"""Checks that the service double behaves as the tests that lean on it assume.

The tests talk to the double as a process of its own, as the C++ tests do, over TLS with the
run's CA only. Most share one double, restarted through its control API before each test:
starting one costs a second of processor time (Python, aiohttp, a new CA), far more than any
check here, and on a busy machine twenty starts alone outlasted the run's limit. The tests of
the process's own life start their own.
"""

import asyncio
import datetime
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import unittest
import uuid

import aiohttp

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLE = os.path.join(HERE, "double.py")
START_LIMIT = 60
CALL_LIMIT = 60

DEVICE_ID = "0b1e2f4c-8a3d-4c5e-9f10-2a3b4c5d6e7f"
DEVICE_KEY = "q" * 43


class Double:
    """One running double and a client that trusts its CA."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen(
            [sys.executable, "-u", DOUBLE, *arguments], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE)
        self.ready = json.loads(self.process.stdout.readline())
        self.base = self.ready["base"]
        self.control_url = self.ready["control"]
        self.tls = ssl.create_default_context(cafile=self.ready["ca"])
        self.session = None

    async def open(self):
        self.session = aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=CALL_LIMIT))

    def stop(self):
        self.process.stdin.close()
        status = self.process.wait(START_LIMIT)
        self.process.stdout.close()
        return status

    async def post(self, path, body, key=None, token=None, device=DEVICE_ID):
        headers = {"Content-Type": "application/json", "X-DEVICE-ID": device,
                   "X-DEVICE-KEY": DEVICE_KEY}
        if key:
            headers["Idempotency-Key"] = key
        if token:
            headers["Authorization"] = "Bearer " + token
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        async with self.session.post(self.base + path, data=data, headers=headers,
                                     ssl=self.tls) as reply:
            raw = await reply.read()
            return reply.status, raw, reply.headers

    async def control(self, method, path, body=None):
        async with self.session.request(method, self.control_url + path,
                                        json=body if body is not None else {}) as reply:
            payload = await reply.json()
            if reply.status != 200:
                raise AssertionError(f"control {path}: {payload}")
            return payload

    async def pair(self, user=None):
        made = await self.control("POST", "/codes", {"user": user} if user else {})
        status, raw, _ = await self.post("/pairing/public/1.0/redeem", redeem_body(made["code"]),
                                         key=str(uuid.uuid4()))
        assert status == 200, raw
        return json.loads(raw)["content"]["tokens"]


def redeem_body(code, captcha="token-from-the-page"):
    return {"appVersion": "1.0.1", "captcha": captcha, "code": code, "deviceId": DEVICE_ID,
            "deviceName": "Desk PC", "model": "Mac", "osVersion": "12.1"}


def envelope(raw):
    return json.loads(raw)


def seconds_of(iso):
    return datetime.datetime.fromisoformat(iso.replace("Z", "+00:00")).timestamp()


# The double the cases share, started by the first of them.
shared = None


def tearDownModule():
    if shared is not None:
        shared.stop()


class DoubleCase(unittest.IsolatedAsyncioTestCase):
    """A test on the shared double, as a fresh start with `settings` would leave it."""
    settings = {}

    def setUp(self):
        global shared
        if shared is None:
            shared = Double()
        self.double = shared

    async def asyncSetUp(self):
        await self.double.open()
        await self.double.control("POST", "/restart")
        if self.settings:
            await self.double.control("POST", "/config", self.settings)

    async def asyncTearDown(self):
        await self.double.session.close()


class IdempotencyTest(DoubleCase):
    async def test_a_repeat_replays_the_stored_reply_and_acts_once(self):
        tokens = await self.double.pair()
        body = {"airpodsModel": "AirPods Pro", "appVersion": "1.0.1", "backgroundEnabled": True,
                "deviceId": DEVICE_ID, "model": "Mac", "name": "Desk PC", "osVersion": "12.1",
                "tz": "Europe/Prague"}
        first = await self.double.post("/device/public/1.0/register", body, "k-1", tokens["access"])
        again = await self.double.post("/device/public/1.0/register", body, "k-1", tokens["access"])
        self.assertEqual(first[0], 200)
        self.assertEqual(again[1], first[1])
        actions = (await self.double.control("GET", "/actions"))["actions"]
        self.assertEqual([a["path"] for a in actions].count("/device/public/1.0/register"), 1)

        other = dict(body, airpodsModel="AirPods Max")
        status, raw, _ = await self.double.post("/device/public/1.0/register", other, "k-1",
                                                tokens["access"])
        self.assertEqual(status, 422)
        self.assertEqual(envelope(raw)["errors"]["errorCode"], "40003")

    async def test_a_repeat_while_the_first_is_held_is_told_to_wait(self):
        tokens = await self.double.pair()
        for variant, status, code in (("409", 409, "40002"), ("503", 503, "90006")):
            with self.subTest(variant=variant):
                await self.double.control("POST", "/config", {"pending": variant, "retryAfter": 3})
                await self.double.control("POST", "/faults",
                                          {"path": "/device/public/1.0/away", "kind": "hold"})
                key = "away-" + variant
                since = (await self.double.control("GET", "/requests"))["next"]
                first = asyncio.create_task(
                    self.double.post("/device/public/1.0/away", {}, key, tokens["access"]))
                await self.double.control("GET", f"/requests?since={since}&wait=1&timeout=30")
                busy = await self.double.post("/device/public/1.0/away", {}, key, tokens["access"])
                self.assertEqual(busy[0], status)
                self.assertEqual(envelope(busy[1])["errors"]["errorCode"], code)
                self.assertEqual(busy[2]["Retry-After"], "3")
                await self.double.control("POST", "/faults/release")
                done = await first
                self.assertEqual(done[0], 200)
                replay = await self.double.post("/device/public/1.0/away", {}, key,
                                                tokens["access"])
                self.assertEqual(replay[1], done[1])

    async def test_commit_then_reset_acts_and_the_repeat_is_a_replay(self):
        tokens = await self.double.pair()
        await self.double.control("POST", "/faults", {"path": "/user/public/1.0/update",
                                                      "kind": "reset", "perform": True})
        update = {"birthDate": None, "displayName": "Mila N.", "locale": "cs",
                  "username": None}
        with self.assertRaises(aiohttp.ClientConnectionError):
            await self.double.post("/user/public/1.0/update", update, "u-1", tokens["access"])
        status, _, _ = await self.double.post("/user/public/1.0/update", update, "u-1",
                                              tokens["access"])
        self.assertEqual(status, 200)
        seen = (await self.double.control("GET", "/requests?path=/user/public/1.0/update"))
        self.assertEqual([r["reply"]["outcome"] for r in seen["requests"]],
                         ["performed+fault:reset", "replayed"])
        actions = (await self.double.control("GET", "/actions"))["actions"]
        self.assertEqual([a["path"] for a in actions].count("/user/public/1.0/update"), 1)
        detail = await self.double.post("/user/public/1.0/detail", {}, token=tokens["access"])
        self.assertEqual(envelope(detail[1])["content"]["displayName"], "Mila N.")

    async def test_a_batch_sent_again_later_is_the_same_batch(self):
        tokens = await self.double.pair()
        batch = {"batchId": "b-1", "deviceId": DEVICE_ID, "samples": [{"type": "volume"}]}
        for sent_at in ("2026-12-16T10:00:00Z", "2026-12-16T10:05:00Z"):
            status, raw, _ = await self.double.post("/telemetry/public/1.0/batch",
                                                    dict(batch, sentAt=sent_at), "b-1",
                                                    tokens["access"])
            self.assertEqual(status, 200, raw)
        state = await self.double.control("GET", "/state")
        self.assertEqual(len(state["batches"]), 1)
        other = dict(batch, samples=[], sentAt="2026-12-16T10:05:00Z")
        status, _, _ = await self.double.post("/telemetry/public/1.0/batch", other, "b-1",
                                              tokens["access"])
        self.assertEqual(status, 422)

    async def test_keyed_paths_need_a_key_and_read_only_paths_do_not(self):
        tokens = await self.double.pair()
        away = await self.double.post("/device/public/1.0/away", {}, token=tokens["access"])
        self.assertEqual(away[0], 400)
        self.assertEqual(envelope(away[1])["errors"]["messageKey"], "request.idempotency.missing")
        detail = await self.double.post("/user/public/1.0/detail", {}, token=tokens["access"])
        self.assertEqual(detail[0], 200)


class SessionTest(DoubleCase):
    async def test_a_code_works_once_and_for_three_minutes(self):
        cases = ((179, 200, "pairing within its time"), (180, 400, "pairing at its expiry"))
        for advance, status, label in cases:
            with self.subTest(label):
                made = await self.double.control("POST", "/codes", {})
                await self.double.control("POST", "/clock", {"advance": advance})
                reply = await self.double.post("/pairing/public/1.0/redeem",
                                               redeem_body(made["code"]), str(uuid.uuid4()))
                self.assertEqual(reply[0], status, reply[1])
        used = await self.double.control("POST", "/codes", {})
        first = await self.double.post("/pairing/public/1.0/redeem", redeem_body(used["code"]),
                                       "r-1")
        second = await self.double.post("/pairing/public/1.0/redeem", redeem_body(used["code"]),
                                        "r-2")
        self.assertEqual(first[0], 200)
        self.assertEqual(envelope(second[1])["errors"]["messageKey"], "pairing.code.invalid")

    async def test_watchers_are_names_as_the_member_record_has_them(self):
        tokens = await self.double.pair()
        watchers = tokens["user"]["acceptance"]["watchers"]
        self.assertTrue(watchers)
        self.assertTrue(all(isinstance(name, str) for name in watchers), watchers)
        created = await self.double.post("/member/public/1.0/acceptance/create",
                                         {"watchers": watchers}, key=str(uuid.uuid4()),
                                         token=tokens["access"])
        self.assertEqual(created[0], 200, created[1])
        detail = await self.double.post("/user/public/1.0/detail", {}, token=tokens["access"])
        acceptance = envelope(detail[1])["content"]["acceptance"]
        self.assertEqual(acceptance, {"required": False, "watchers": watchers})

    async def test_refresh_tokens_rotate_and_access_tokens_expire(self):
        tokens = await self.double.pair()
        reply = await self.double.post("/credential/public/1.0/refresh",
                                       {"refreshToken": tokens["refresh"]}, "f-1")
        fresh = envelope(reply[1])["content"]
        self.assertNotEqual(fresh["refresh"], tokens["refresh"])
        stale = await self.double.post("/credential/public/1.0/refresh",
                                       {"refreshToken": tokens["refresh"]}, "f-2")
        self.assertEqual((stale[0], envelope(stale[1])["errors"]["messageKey"]),
                         (401, "auth.refresh.invalid"))
        ok = await self.double.post("/user/public/1.0/detail", {}, token=fresh["access"])
        self.assertEqual(ok[0], 200)
        await self.double.control("POST", "/clock", {"advance": 3600})
        late = await self.double.post("/user/public/1.0/detail", {}, token=fresh["access"])
        self.assertEqual((late[0], envelope(late[1])["errors"]["messageKey"]),
                         (401, "auth.token.expired"))


class IssuedCaptchaTest(DoubleCase):
    settings = {"captcha": "issued"}

    async def test_only_a_token_from_the_challenge_page_passes_once(self):
        async with self.double.session.get(
                self.double.base + "/captcha/mobile?action=pairing&cycle=k3x9z1",
                ssl=self.double.tls) as page:
            html = await page.text()
        self.assertIn('"k3x9z1"', html)
        captcha = re.search(r'var token = "([^"]+)"', html).group(1)
        self.assertTrue(all(33 <= ord(c) <= 126 for c in captcha))
        for token, status in (("made-up", 400), (captcha, 200), (captcha, 400)):
            made = await self.double.control("POST", "/codes", {})
            reply = await self.double.post("/pairing/public/1.0/redeem",
                                           redeem_body(made["code"], token), str(uuid.uuid4()))
            self.assertEqual(reply[0], status, reply[1])


class ReplyTest(DoubleCase):
    async def test_failures_travel_in_either_envelope_style(self):
        tokens = await self.double.pair()
        for style, http_status in (("http", 403), ("envelope", 200)):
            with self.subTest(style=style):
                await self.double.control("POST", "/config", {"envelope": style})
                status, raw, _ = await self.double.post("/rules/public/1.0/detail",
                                                        {"userId": "usr_other"},
                                                        token=tokens["access"])
                self.assertEqual(status, http_status)
                self.assertEqual(envelope(raw)["code"], 403)
                self.assertEqual(envelope(raw)["errors"]["messageKey"], "member.not.yours")

    async def test_scripted_replies(self):
        cases = (
            ({"kind": "status", "status": 426, "key": "app.version.unsupported"}, 426, None),
            ({"kind": "status", "status": 500, "code": "90004"}, 500, None),
            ({"kind": "status", "status": 429, "retryAfter": 7}, 429, "7"),
            ({"kind": "size", "size": 4194304}, 200, None),
            ({"kind": "size", "size": 4194305}, 200, None),
            ({"kind": "raw", "status": 502, "body": "<html>bad gateway</html>"}, 502, None),
        )
        for fault, status, retry in cases:
            with self.subTest(fault=fault):
                await self.double.control("POST", "/faults",
                                          dict(fault, path="/app/public/1.0/version"))
                got, raw, headers = await self.double.post("/app/public/1.0/version", {})
                self.assertEqual(got, status)
                self.assertEqual(headers.get("Retry-After"), retry)
                if fault["kind"] == "size":
                    self.assertEqual(len(raw), fault["size"])
                    self.assertEqual(envelope(raw)["code"], 200)
                if fault.get("code"):
                    self.assertEqual(envelope(raw)["errors"]["errorCode"], fault["code"])
        normal = await self.double.post("/app/public/1.0/version", {})
        self.assertEqual(normal[0], 200)


class TransportTest(DoubleCase):
    async def test_fault_ports_fail_as_named(self):
        ports = self.double.ready["faults"]
        short = aiohttp.ClientTimeout(total=2)
        cases = (
            ("refused", aiohttp.ClientConnectorError),
            ("connect_timeout", asyncio.TimeoutError),
            ("reset_at_connect", aiohttp.ClientConnectionError),
            ("not_tls", aiohttp.ClientConnectionError),
            ("reset", aiohttp.ClientConnectionError),
            ("garbage", aiohttp.ClientResponseError),
            ("tls_silent", asyncio.TimeoutError),
            ("stall", asyncio.TimeoutError),
        )
        for mode, error in cases:
            with self.subTest(mode=mode):
                # Only a port that must time out gets the short limit: the others answer with
                # their fault whenever the busy machine lets the double run.
                limit = short if error is asyncio.TimeoutError else self.double.session.timeout
                with self.assertRaises(error):
                    async with self.double.session.post(
                            f"https://127.0.0.1:{ports[mode]}/app/public/1.0/version", data=b"{}",
                            ssl=self.double.tls, timeout=limit) as reply:
                        await reply.read()

    async def test_the_authority_is_needed(self):
        with self.assertRaises(aiohttp.ClientConnectorCertificateError):
            async with self.double.session.post(self.double.base + "/app/public/1.0/version",
                                                data=b"{}", ssl=ssl.create_default_context()):
                pass


class UpdateFileTest(DoubleCase):
    """The website's files, whole or broken off part of the way."""

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.folder = tempfile.TemporaryDirectory()
        self.content = bytes(range(256)) * 16
        local = os.path.join(self.folder.name, "update.tar.gz")
        with open(local, "wb") as out:
            out.write(self.content)
        self.url = self.double.base + "/updates/desktop/update.tar.gz"
        await self.double.control("POST", "/config", {"files": {"/updates/desktop/update.tar.gz": local}})

    async def asyncTearDown(self):
        await super().asyncTearDown()
        self.folder.cleanup()

    async def test_a_file_is_served_whole(self):
        async with self.double.session.get(self.url, ssl=self.double.tls) as reply:
            self.assertEqual(await reply.read(), self.content)

    async def test_a_cut_sends_the_whole_length_and_part_of_the_file(self):
        await self.double.control("POST", "/faults", {"path": "/updates/desktop/update.tar.gz",
                                                      "kind": "cut", "bytes": 1000})
        async with self.double.session.get(self.url, ssl=self.double.tls) as reply:
            self.assertEqual(reply.content_length, len(self.content))
            self.assertEqual(await reply.content.readexactly(1000), self.content[:1000])
            with self.assertRaises(aiohttp.ClientPayloadError):
                await reply.read()

    async def test_a_stall_sends_part_of_the_file_and_then_nothing_until_released(self):
        await self.double.control("POST", "/faults", {"path": "/updates/desktop/update.tar.gz",
                                                      "kind": "stall", "bytes": 1000})
        async with self.double.session.get(self.url, ssl=self.double.tls) as reply:
            self.assertEqual(await reply.content.readexactly(1000), self.content[:1000])
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(reply.content.read(1), 1)
            await self.double.control("POST", "/faults/release")
            with self.assertRaises(aiohttp.ClientPayloadError):
                await reply.read()


class SocketTest(DoubleCase):
    async def connect(self, tokens):
        reply = await self.double.post("/realtime/public/1.0/ticket", {}, str(uuid.uuid4()),
                                       tokens["access"])
        ticket = envelope(reply[1])["content"]
        url = self.double.ready["websocket"].rsplit("/realtime/", 1)[0] + ticket["path"]
        return await self.double.session.ws_connect(url + "?ticket=" + ticket["ticket"],
                                                    ssl=self.double.tls)

    async def test_ready_subscribe_push_and_close(self):
        tokens = await self.double.pair()
        for round_, (close, code) in enumerate((({"code": 4001}, 4001), ({}, None)), 1):
            with self.subTest(close=close):
                ws = await self.connect(tokens)
                self.assertEqual(json.loads((await ws.receive()).data)["type"], "ready")
                await ws.send_str('{"data":{"userIds":[]},"type":"live.subscribe"}')
                heard = await self.double.control("GET", f"/ws?wait={round_}&timeout=30")
                self.assertEqual(heard["received"][-1]["json"]["type"], "live.subscribe")
                alert = {"data": {"id": "a1", "severity": "warn", "userId": "usr_1"},
                         "type": "alert.new"}
                await self.double.control("POST", "/ws/send", {"message": alert})
                self.assertEqual(json.loads((await ws.receive()).data), alert)
                await self.double.control("POST", "/ws/close", close)
                message = await ws.receive()
                self.assertEqual(message.type, aiohttp.WSMsgType.CLOSE)
                if code is not None:
                    self.assertEqual(message.data, code)
                await ws.close()

    async def test_a_ticket_opens_one_socket(self):
        tokens = await self.double.pair()
        reply = await self.double.post("/realtime/public/1.0/ticket", {}, "t-1", tokens["access"])
        ticket = envelope(reply[1])["content"]
        url = f"{self.double.ready['websocket']}?ticket={ticket['ticket']}"
        ws = await self.double.session.ws_connect(url, ssl=self.double.tls)
        await ws.close()
        with self.assertRaises(aiohttp.WSServerHandshakeError):
            await self.double.session.ws_connect(url, ssl=self.double.tls)


class RestartTest(DoubleCase):
    async def test_a_restart_forgets_the_run_as_a_fresh_start_would(self):
        start = await self.double.control("GET", "/state")
        tokens = await self.double.pair()
        await self.double.control("POST", "/faults", {"path": "/device/public/1.0/away",
                                                      "kind": "hold"})
        held = asyncio.create_task(self.double.post("/device/public/1.0/away", {}, "a-1",
                                                    tokens["access"]))
        await self.double.control("GET", "/requests?wait=2&timeout=30")
        # A held request would finish into the new run.
        with self.assertRaisesRegex(AssertionError, "control.restart.held"):
            await self.double.control("POST", "/restart")
        await self.double.control("POST", "/faults/release")
        self.assertEqual((await held)[0], 200)
        await self.double.control("POST", "/config", {"envelope": "envelope"})
        await self.double.control("POST", "/clock", {"advance": 3600})

        await self.double.control("POST", "/restart")
        state = await self.double.control("GET", "/state")
        self.assertLess(abs(seconds_of(state.pop("now")) - seconds_of(start.pop("now"))), 600)
        self.assertEqual(state, start)
        for listing in ("requests", "actions"):
            self.assertEqual((await self.double.control("GET", "/" + listing))[listing], [])
        stale = await self.double.post("/user/public/1.0/detail", {}, token=tokens["access"])
        self.assertEqual(stale[0], 401)


class LifetimeTest(unittest.IsolatedAsyncioTestCase):
    async def test_the_double_ends_when_its_input_closes_even_with_work_open(self):
        double = Double()
        await double.open()
        tokens = await double.pair()
        await double.control("POST", "/faults", {"path": "/device/public/1.0/away",
                                                 "kind": "hold"})
        held = asyncio.create_task(double.post("/device/public/1.0/away", {}, "a-1",
                                               tokens["access"]))
        await double.control("GET", "/requests?wait=2&timeout=30")
        ca = double.ready["ca"]
        self.assertTrue(os.path.exists(ca))
        double.process.stdin.close()
        status = await asyncio.get_running_loop().run_in_executor(
            None, double.process.wait, START_LIMIT)
        self.assertEqual(status, 0)
        self.assertFalse(os.path.exists(ca))
        await asyncio.gather(held, return_exceptions=True)
        await double.session.close()
        double.process.stdout.close()


    async def test_a_restart_on_the_same_state_is_the_same_service(self):
        with tempfile.TemporaryDirectory() as folder:
            state = os.path.join(folder, "store")
            keys = ("--dir", os.path.join(folder, "ca"), "--state", state)
            first = Double(*keys)
            await first.open()
            tokens = await first.pair()
            batch = {"batchId": "b-1", "deviceId": DEVICE_ID, "sentAt": "2026-12-16T10:00:00Z",
                     "samples": [{"type": "volume", "seq": 1}]}
            status, _, _ = await first.post("/telemetry/public/1.0/batch", batch, "b-1",
                                            tokens["access"])
            self.assertEqual(status, 200)
            await first.session.close()
            self.assertEqual(first.stop(), 0)

            port = first.base.rsplit(":", 1)[1]
            second = Double(*keys, "--port", port)
            await second.open()
            try:
                # The session, the device's key and the batch's key are still known.
                detail = await second.post("/user/public/1.0/detail", {}, token=tokens["access"])
                self.assertEqual(detail[0], 200, detail[1])
                again = dict(batch, sentAt="2026-12-16T10:05:00Z")
                status, _, _ = await second.post("/telemetry/public/1.0/batch", again, "b-1",
                                                 tokens["access"])
                self.assertEqual(status, 200)
                stored = await second.control("GET", "/state")
                self.assertEqual(len(stored["batches"]), 1)
            finally:
                await second.session.close()
                second.stop()


if __name__ == "__main__":
    unittest.main()
