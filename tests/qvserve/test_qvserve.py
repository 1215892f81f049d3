#!/usr/bin/env python3
"""The sample file server driven by real clients: curl, http.client and raw
sockets for what well-behaved clients never send.

    test_qvserve.py --binary PATH [--load] [unittest options]

--load runs only the load test (200 connections, 100,000 requests, log
rotation under load); without it the load test is skipped.
"""
import argparse
import ctypes
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

BINARY = None
LOAD = False

SMALL = bytes(range(256)) * 4                      # 1 KiB
LARGE = os.urandom(1 << 20)                          # 1 MiB
TEXT = ("qvserve serves files. " * 400).encode()    # compressible


def make_root(base):
    root = os.path.join(base, "root")
    os.makedirs(os.path.join(root, "sub", "deeper"))
    files = {
        "index.html": b"<h1>home</h1>\n",
        "small.bin": SMALL,
        "large.bin": LARGE,
        "text.txt": TEXT,
        "empty.txt": b"",
        "sub/index.html": b"<p>sub</p>\n",
        "sub/deeper/page.json": b'{"deep": true}\n',
        "caf\u00e9.txt".encode().decode(): "café\n".encode(),
        "space name.txt": b"spaced\n",
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    outside = os.path.join(base, "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "secret.txt"), "wb") as f:
        f.write(b"secret\n")
    os.symlink(outside, os.path.join(root, "escape"))                 # leads out
    os.symlink(os.path.join(outside, "secret.txt"), os.path.join(root, "secret-link.txt"))
    os.symlink("sub/index.html", os.path.join(root, "inside-link.html"))  # stays in
    return root


def write_config(path, root, extra=""):
    with open(path, "w") as f:
        f.write(f"listen 127.0.0.1\nport 0\nroot {root}\nthreads 16\n"
                f"idle_timeout 5\nrequest_timeout 2\n{extra}")


class Server:
    """One qvserve process in the foreground (or a daemon directory). Its
    standard output (where level 2 messages such as the access log go in the
    foreground) is collected line by line."""

    def __init__(self, config, args=(), env=None):
        self.process = subprocess.Popen(
            [BINARY, *args, config], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env)
        self.port = None
        self.lines = []
        self.errors = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self._error_reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.decode(errors="replace"))

    def _read_errors(self):
        self.errors = self.process.stderr.read()

    def output(self):
        return "".join(self.lines)

    def wait_port(self, log=None, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if log is None:
                text = self.output()
            else:
                text = ""
                if os.path.exists(log):
                    with open(log, errors="replace") as f:
                        text = f.read()
            match = re.search(r"listening on 127\.0\.0\.1:(\d+)", text)
            if match:
                self.port = int(match.group(1))
                return self.port
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        self.process.kill()
        self._error_reader.join(5)
        raise AssertionError("server did not start: " + self.errors.decode(errors="replace"))

    def stop(self, expect=0):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        self._reader.join(5)
        self._error_reader.join(5)
        self.process.stdout.close()
        self.process.stderr.close()
        return code


class Daemon:
    """qvserve -daemon started the way a shell starts a job (the command leads
    a process group of its own). The command returns once the daemon holds
    its pid file; this process adopts the daemon, to wait for its end."""

    def __init__(self, config, run_dir):
        adopt_orphans()
        # Not a pipe: the daemon keeps the standard error it started with (to
        # say there when its log cannot be written), so a pipe would not end
        # with the command.
        with tempfile.TemporaryFile() as errors:
            self.started = subprocess.run([BINARY, "-daemon", run_dir, config],
                                          stdout=subprocess.DEVNULL, stderr=errors, timeout=20,
                                          process_group=0)
            errors.seek(0)
            self.started.stderr = errors.read()
        self.pid_file = os.path.join(run_dir, "daemon.pid")
        self.pid = None
        if self.started.returncode == 0:
            with open(self.pid_file) as f:
                self.pid = int(f.read())

    def wait_port(self, log, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    match = re.search(r"listening on 127\.0\.0\.1:(\d+)", f.read())
                if match:
                    return int(match.group(1))
            time.sleep(0.02)
        self.kill()
        raise AssertionError("daemon did not start")

    def send_signal(self, number):
        os.kill(self.pid, number)

    def wait(self, timeout=20):
        """The daemon's exit status."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done == self.pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        self.kill()
        raise AssertionError("daemon did not stop")

    def stop(self):
        self.send_signal(signal.SIGTERM)
        return self.wait()

    def kill(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)


def adopt_orphans():
    """Makes this process the one that the daemons its children detach are
    handed to, so that it can wait for them."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_child_subreaper = 36
    if libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def run_dir_setup(base, extra=""):
    """A document root, a configuration and the path of a run directory
    under base: (run directory, configuration file, its log file)."""
    root = make_root(base)
    run_dir = os.path.join(base, "run")
    config = os.path.join(base, "qvserve.conf")
    write_config(config, root, extra)
    return run_dir, config, os.path.join(run_dir, "log.log")


class RunningServer(unittest.TestCase):
    """Tests sharing one foreground server, started by setUpClass."""

    @classmethod
    def start(cls, extra=""):
        cls.config = os.path.join(cls.base, "qvserve.conf")
        write_config(cls.config, cls.root, extra)
        cls.server = Server(cls.config)
        cls.port = cls.server.wait_port()

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        shutil.rmtree(cls.base)
        assert code == 0, code


def raw_request(port, data, timeout=5):
    """Sends bytes as they are and returns everything the server answers."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except (socket.timeout, ConnectionResetError):
            pass
    return b"".join(chunks)


def status_of(answer):
    match = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
    return int(match.group(1)) if match else None


class ForegroundTest(RunningServer):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="qvserve-")
        cls.root = make_root(cls.base)
        cls.start()

    def curl(self, *args):
        result = subprocess.run(["curl", "-sS", "-D", "-", *args], capture_output=True,
                                timeout=30)
        return result

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def test_files_arrive_whole(self):
        cases = [("/small.bin", SMALL), ("/large.bin", LARGE), ("/", b"<h1>home</h1>\n"),
                 ("/sub/", b"<p>sub</p>\n"), ("/sub", b"<p>sub</p>\n"),
                 ("/sub/deeper/page.json", b'{"deep": true}\n'), ("/empty.txt", b""),
                 ("/caf%C3%A9.txt", "café\n".encode()), ("/space%20name.txt", b"spaced\n"),
                 ("/inside-link.html", b"<p>sub</p>\n"), ("/small.bin?x=1", SMALL)]
        for path, body in cases:
            with self.subTest(path=path):
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                connection.request("GET", path)
                response = connection.getresponse()
                self.assertEqual(response.status, 200)
                self.assertEqual(response.read(), body)
                self.assertEqual(int(response.getheader("Content-Length")), len(body))
                connection.close()

    def test_content_types(self):
        for path, expected in [("/index.html", "text/html; charset=utf-8"),
                               ("/sub/deeper/page.json", "application/json"),
                               ("/small.bin", "application/octet-stream")]:
            with self.subTest(path=path):
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                connection.request("HEAD", path)
                response = connection.getresponse()
                self.assertEqual(response.getheader("Content-Type"), expected)
                self.assertEqual(response.read(), b"")
                connection.close()

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        for path, body in [("/small.bin", SMALL), ("/index.html", b"<h1>home</h1>\n"),
                           ("/missing", None), ("/large.bin", LARGE)]:
            connection.request("GET", path)
            response = connection.getresponse()
            data = response.read()
            if body is None:
                self.assertEqual(response.status, 404)
            else:
                self.assertEqual(data, body)
            self.assertEqual(response.getheader("Connection"), "keep-alive")
        sock = connection.sock
        connection.request("GET", "/small.bin")
        connection.getresponse().read()
        self.assertIs(connection.sock, sock)  # never reconnected
        connection.close()

    def test_pipelined_requests_are_answered_in_order(self):
        answer = raw_request(self.port, b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"
                                        b"GET /sub/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(answer.count(b"HTTP/1.1 200 OK"), 2)
        self.assertLess(answer.index(b"<h1>home</h1>"), answer.index(b"<p>sub</p>"))

    def test_http_1_0_closes_unless_asked(self):
        answer = raw_request(self.port, b"GET /index.html HTTP/1.0\r\n\r\n")
        self.assertEqual(status_of(answer), 200)
        self.assertIn(b"Connection: close", answer)

    def test_if_modified_since(self):
        first = self.curl(self.url("/small.bin"), "-o", "/dev/null")
        modified = re.search(rb"Last-Modified: ([^\r]+)", first.stdout).group(1).decode()
        self.assertRegex(modified, r"^\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT$")
        again = self.curl(self.url("/small.bin"), "-H", f"If-Modified-Since: {modified}")
        self.assertIn(b"HTTP/1.1 304", again.stdout)
        older = self.curl(self.url("/small.bin"), "-o", "/dev/null", "-H",
                          "If-Modified-Since: Mon, 05 Jan 2009 10:00:00 GMT")
        self.assertIn(b"HTTP/1.1 200", older.stdout)

    def test_deflate_when_accepted(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.request("GET", "/text.txt", headers={"Accept-Encoding": "gzip, deflate"})
        response = connection.getresponse()
        data = response.read()
        self.assertEqual(response.getheader("Content-Encoding"), "deflate")
        self.assertLess(len(data), len(TEXT))
        self.assertEqual(zlib.decompress(data), TEXT)
        # Refused by weight, or not offered: the file as it is.
        for header in ["deflate;q=0", "gzip"]:
            connection.request("GET", "/text.txt", headers={"Accept-Encoding": header})
            response = connection.getresponse()
            self.assertIsNone(response.getheader("Content-Encoding"))
            self.assertEqual(response.read(), TEXT)
        connection.close()
        # curl decodes it itself.
        result = subprocess.run(["curl", "-sS", "--compressed", self.url("/text.txt")],
                                capture_output=True, timeout=30)
        self.assertEqual(result.stdout, TEXT)

    def test_nothing_escapes_the_document_root(self):
        cases = [
            (b"/../outside/secret.txt", 400),
            (b"/sub/../../outside/secret.txt", 400),
            (b"/%2e%2e/outside/secret.txt", 400),
            (b"/%2E%2E%2Foutside%2Fsecret.txt", 400),
            (b"/sub%2f..%2f..%2foutside/secret.txt", 400),
            (b"/sub/%2e%2e/index.html", 400),
            (b"/sub/./index.html", 400),
            (b"/..\\outside\\secret.txt", 400),
            (b"/sub\\..\\index.html", 400),
            (b"/%5c..%5coutside%5csecret.txt", 400),
            (b"/%c0%ae%c0%ae/outside/secret.txt", 400),   # overlong '.'
            (b"/%c0%afoutside", 400),                      # overlong '/'
            (b"/%e0%80%ae", 400),
            (b"/%ed%a0%80", 400),                          # a surrogate
            (b"/index.html%00.txt", 400),
            (b"/index.html%0a", 400),
            (b"/%zz", 400),
            (b"/%4", 400),
            (b"*", 400),
            (b"index.html", 400),
            (b"/escape/secret.txt", 403),
            (b"/secret-link.txt", 403),
            (b"/missing.txt", 404),
            (b"/sub/missing/", 404),
            (b"http://127.0.0.1/index.html", 200),
            (b"/index.html", 200),
        ]
        for target, expected in cases:
            with self.subTest(target=target):
                answer = raw_request(self.port, b"GET " + target +
                                     b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertEqual(status_of(answer), expected)
                self.assertNotIn(b"secret\n", answer)

    def test_malformed_requests(self):
        cases = [
            (b"GET /index.html HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400),
            (b"GET /index.html HTTP/1.1\r\n\r\n", 400),                    # no Host
            (b"GET /index.html HTTP/2.0\r\nHost: x\r\n\r\n", 505),
            (b"GET /index.html HTTP/1.1 extra\r\nHost: x\r\n\r\n", 400),
            (b"GET /index.html\r\n\r\n", 400),
            (b"GET  /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /ind\x00ex.html HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /caf\xc3\xa9.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400),    # raw 8-bit
            (b"POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 501),
            (b"DELETE /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 501),
            (b"GET /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413),
            (b"GET /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", 400),
            (b"GET /index.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
             501),
            (b"GET /index.html HTTP/1.1\r\nHost: x\r\nX: a\r\n folded\r\n\r\n", 400),
            (b"GET /index.html HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400),
            (b"GET /index.html HTTP/1.1\r\nHost: x\r\nX: a\x01b\r\n\r\n", 400),
            (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
            (b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 9000 + b"\r\n\r\n", 431),
            (b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X: y\r\n" * 200 + b"\r\n", 431),
            (b"\r\n\r\nGET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 200),
        ]
        for data, expected in cases:
            with self.subTest(data=data[:60]):
                self.assertEqual(status_of(raw_request(self.port, data)), expected)

    def test_endless_header_is_cut_off(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            sent = 0
            answer = b""
            try:
                while sent < 10 << 20:
                    s.sendall(b"X-Filler: " + b"y" * 100 + b"\r\n")
                    sent += 112
            except (BrokenPipeError, ConnectionResetError):
                pass
            try:
                answer = s.recv(65536)
            except ConnectionResetError:
                answer = b""
        self.assertLess(sent, 10 << 20)  # the server stopped reading long before
        if answer:
            self.assertEqual(status_of(answer), 431)

    def test_slow_client_times_out(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            started = time.time()
            s.sendall(b"GET / HTTP/1.1\r\n")
            for _ in range(8):  # a byte now and then never completes the head
                time.sleep(0.4)
                try:
                    s.sendall(b"X")
                except OSError:
                    break
            answer = s.recv(65536)
            elapsed = time.time() - started
        self.assertEqual(status_of(answer), 408)
        self.assertLess(elapsed, 4.5)  # request_timeout is 2 s

    def test_idle_connection_does_not_block_others(self):
        idle = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(4)]
        try:
            result = self.curl(self.url("/small.bin"), "-o", "/dev/null", "-w", "%{http_code}")
            self.assertTrue(result.stdout.endswith(b"200"))
        finally:
            for s in idle:
                s.close()

    def test_access_log_line_per_request(self):
        answer = raw_request(self.port, b"GET /sub/deeper/page.json?tag=log-check HTTP/1.1\r\n"
                                        b"Host: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(status_of(answer), 200)
        # The foreground server logs to standard output.
        deadline = time.time() + 5
        while time.time() < deadline and "tag=log-check" not in self.server.output():
            time.sleep(0.05)
        self.assertRegex(self.server.output(),
                         r'127\.0\.0\.1:\d+ "GET /sub/deeper/page\.json\?tag=log-check '
                         r'HTTP/1\.1" 200 15')


class ConfigurationTest(unittest.TestCase):
    def run_with(self, text):
        with tempfile.TemporaryDirectory() as base:
            root = os.path.join(base, "root")
            os.makedirs(root)
            config = os.path.join(base, "bad.conf")
            with open(config, "w") as f:
                f.write(text.replace("ROOT", root))
            result = subprocess.run([BINARY, config], capture_output=True, timeout=20)
            return result.returncode, result.stderr.decode(errors="replace"), config

    def test_bad_files_name_the_file_line_and_problem(self):
        cases = [
            ("root ROOT\nport 0\ncolour blue\n", r"line 3: unknown setting \"colour\""),
            ("root ROOT\nport 70000\n", r"line 2: \"port\" must be a number from 0 to 65535"),
            ("root ROOT\nthreads\n", r"line 2: \"threads\" takes exactly one value"),
            ("root ROOT\nport \"8080\n", r'unmatched " in configuration file ".*bad\.conf", line 2'),
            ("port 0\n", r"no \"root\" setting"),
            ("root ROOT/missing\n", r"is not a directory"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                code, errors, config = self.run_with(text)
                self.assertEqual(code, 2, errors)
                self.assertRegex(errors, message)

    def test_missing_file(self):
        result = subprocess.run([BINARY, "/nonexistent/qvserve.conf"], capture_output=True,
                                timeout=20)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"/nonexistent/qvserve.conf", result.stderr)


class TlsTest(RunningServer):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="qvserve-tls-")
        cls.root = make_root(cls.base)
        ca_key, ca_crt = [os.path.join(cls.base, n) for n in ("ca.key", "ca.crt")]
        key, csr, crt = [os.path.join(cls.base, n) for n in ("server.key", "server.csr",
                                                              "server.crt")]
        ext = os.path.join(cls.base, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=qvserve test CA", "-keyout", ca_key, "-out", ca_crt)
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", key, "-out", csr)
        run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
            "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", crt)
        cls.ca = ca_crt
        cls.start(f"tls_certificate {crt}\ntls_key {key}\n")

    def test_curl_over_https(self):
        for path, body in [("/small.bin", SMALL), ("/large.bin", LARGE)]:
            with self.subTest(path=path):
                result = subprocess.run(
                    ["curl", "-sS", "--cacert", self.ca, f"https://127.0.0.1:{self.port}{path}"],
                    capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, body)

    def test_keep_alive_over_tls(self):
        context = ssl.create_default_context(cafile=self.ca)
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=context,
                                                 timeout=10)
        for _ in range(3):
            connection.request("GET", "/small.bin")
            self.assertEqual(connection.getresponse().read(), SMALL)
        connection.close()

    def test_plain_http_on_the_tls_port_fails_cleanly(self):
        raw_request(self.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", timeout=5)
        result = subprocess.run(
            ["curl", "-sS", "--cacert", self.ca, f"https://127.0.0.1:{self.port}/index.html"],
            capture_output=True, timeout=30)
        self.assertEqual(result.stdout, b"<h1>home</h1>\n")


class DaemonTest(unittest.TestCase):
    def test_daemon_pid_file_second_instance_rotation_and_stop(self):
        with tempfile.TemporaryDirectory() as base:
            run_dir, config, log = run_dir_setup(base)
            first = Daemon(config, run_dir)
            self.assertEqual(first.started.returncode, 0, first.started.stderr)
            port = first.wait_port(log)
            # A session of its own: the terminal's signals to the job miss it.
            self.assertEqual(os.getsid(first.pid), first.pid)
            self.assertNotEqual(os.getsid(first.pid), os.getsid(0))

            second = Daemon(config, run_dir)
            self.assertNotEqual(second.started.returncode, 0)
            with open(log) as f:
                self.assertIn("cannot lock pid file", f.read())

            answer = raw_request(port, b"GET /index.html HTTP/1.1\r\nHost: x\r\n"
                                       b"Connection: close\r\n\r\n")
            self.assertEqual(status_of(answer), 200)
            first.send_signal(signal.SIGHUP)
            deadline = time.time() + 5
            rotated = []
            while time.time() < deadline and not rotated:
                rotated = [n for n in os.listdir(run_dir) if re.match(r"log\.\d{4}(-\d\d){5}", n)]
                time.sleep(0.05)
            self.assertTrue(rotated)
            raw_request(port, b"GET /sub/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertEqual(first.stop(), 0)
            logs = ""
            for name in os.listdir(run_dir):
                if name.startswith("log."):
                    with open(os.path.join(run_dir, name)) as f:
                        logs += f.read()
            self.assertIn('"GET /index.html HTTP/1.1" 200', logs)
            self.assertIn('"GET /sub/ HTTP/1.1" 200', logs)
            self.assertIn("stopped", logs)


class ServiceTest(unittest.TestCase):
    def test_service_mode_reports_to_the_service_manager(self):
        with tempfile.TemporaryDirectory() as base:
            run_dir, config, log = run_dir_setup(base)
            notify_path = os.path.join(base, "notify")
            manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            manager.bind(notify_path)
            manager.settimeout(10)
            env = dict(os.environ, NOTIFY_SOCKET=notify_path)
            server = Server(config, ["-service", run_dir], env=env)
            try:
                self.assertIn(b"READY=1", manager.recv(4096))
                port = server.wait_port(log=log)
                answer = raw_request(port, b"GET /index.html HTTP/1.1\r\nHost: x\r\n"
                                           b"Connection: close\r\n\r\n")
                self.assertEqual(status_of(answer), 200)
                self.assertEqual(server.stop(), 0)
                self.assertIn(b"STOPPING=1", manager.recv(4096))
            finally:
                if server.process.poll() is None:
                    server.process.kill()
                manager.close()
            with open(log) as f:
                text = f.read()
            self.assertIn("Service qvserve started", text)
            self.assertIn('"GET /index.html HTTP/1.1" 200', text)
            self.assertIn("Service qvserve stopped, status=0", text)


@unittest.skipUnless(LOAD or "--load" in sys.argv, "load test: run with --load")
class LoadTest(unittest.TestCase):
    """200 connections at once, 100,000 requests, log rotations under load:
    every answer checked, one log line per request, no descriptor growth."""

    CONNECTIONS = 200
    REQUESTS = 100_000

    def test_load(self):
        with tempfile.TemporaryDirectory() as base:
            run_dir, config, log = run_dir_setup(base, "threads 256\n")
            server = Daemon(config, run_dir)
            self.assertEqual(server.started.returncode, 0, server.started.stderr)
            port = server.wait_port(log)
            fd_dir = f"/proc/{server.pid}/fd"
            descriptors_before = len(os.listdir(fd_dir))

            errors = []
            counts = [0] * self.CONNECTIONS
            per_connection = self.REQUESTS // self.CONNECTIONS
            paths = [("/small.bin", SMALL), ("/index.html", b"<h1>home</h1>\n"),
                     ("/sub/deeper/page.json", b'{"deep": true}\n')]

            def client(index):
                try:
                    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                    for i in range(per_connection):
                        path, body = paths[(index + i) % len(paths)]
                        connection.request("GET", path)
                        response = connection.getresponse()
                        data = response.read()
                        if response.status != 200 or data != body:
                            errors.append((path, response.status))
                            return
                        counts[index] += 1
                    connection.close()
                except Exception as error:  # noqa: BLE001 - reported below
                    errors.append(repr(error))

            threads = [threading.Thread(target=client, args=(i,))
                       for i in range(self.CONNECTIONS)]
            for t in threads:
                t.start()
            for _ in range(5):  # rotations while the load runs
                time.sleep(1)
                server.send_signal(signal.SIGHUP)
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
            self.assertEqual(sum(counts), per_connection * self.CONNECTIONS)
            expected = per_connection * self.CONNECTIONS
            if shutil.which("ab"):
                # ab's own check: every answer complete and of the same length.
                result = subprocess.run(
                    ["ab", "-q", "-k", "-n", str(self.REQUESTS), "-c", str(self.CONNECTIONS),
                     f"http://127.0.0.1:{port}/small.bin"], capture_output=True, timeout=600)
                report = result.stdout.decode(errors="replace")
                self.assertEqual(result.returncode, 0, report)
                self.assertRegex(report, rf"Complete requests:\s+{self.REQUESTS}\b")
                self.assertRegex(report, r"Failed requests:\s+0\b")
                self.assertRegex(report, r"Document Length:\s+1024 bytes")
                self.assertNotIn("Non-2xx", report)
                expected += self.REQUESTS
            time.sleep(0.5)
            self.assertLessEqual(len(os.listdir(fd_dir)), descriptors_before + 2)
            self.assertEqual(server.stop(), 0)
            lines = 0
            for name in os.listdir(run_dir):
                if name.startswith("log."):
                    with open(os.path.join(run_dir, name), errors="replace") as f:
                        lines += sum(1 for line in f if '" 200 ' in line)
            self.assertEqual(lines, expected)


def main():
    global BINARY, LOAD
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--load", action="store_true")
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    LOAD = args.load
    if LOAD:
        rest = rest + ["LoadTest"]
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
