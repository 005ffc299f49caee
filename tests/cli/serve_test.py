#!/usr/bin/env python3
"""veltro serve, started on 127.0.0.1 on a port of its own and talked to
with curl: every path and every error status, the token, the refusal to
listen on other addresses without one, SIGTERM with a request in flight,
the database going away, and answers equal to the command's on the
example database and on a few thousand random loans. The OpenAPI document
the service serves is held to its real answers with a JSON-schema
validator.

  serve_test.py VELTRO_COMMAND SOURCE_DIR

Under scripts/with-postgres (VELTRO_TEST_PG_URI set) the quoting checks run
once more on PostgreSQL.
"""
import copy
import csv
import io
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reference"))
from reference_check import CONCEPTS, make_payroll, requests_text  # noqa: E402

VELTRO = sys.argv[1]
SOURCE = sys.argv[2]
POSTGRES = bool(os.environ.get("VELTRO_TEST_PG_URI"))
failures = []
passed = 0


def check(name, ok, detail=""):
    global passed
    if ok:
        passed += 1
    else:
        failures.append(name)
        print("FAIL: %s %s" % (name, detail))


class Service:
    """veltro serve on 127.0.0.1, on the port the system picks; its
    standard error goes to a file, read as it grows."""

    def __init__(self, db, *options, token=None):
        self.log_path = tempfile.mktemp(prefix="veltro-serve-", suffix=".log", dir=WORK)
        self.log = open(self.log_path, "wb")
        args = [VELTRO, "serve", "--db", db] + list(options)
        if "--listen" not in options:
            args += ["--listen", "127.0.0.1:0"]
        if "--jobs" not in options:
            args += ["--jobs", "3"]
        self.token = token
        self.process = subprocess.Popen(args, stderr=self.log, stdin=subprocess.DEVNULL)
        self.url = self.wait_for(r"listening on (http://\S+)").group(1)

    def wait_for(self, pattern):
        """The first match of `pattern` in the log, once it is there; fails
        when the service ends first."""
        with open(self.log_path, "rb") as f:
            seen = b""
            while True:
                more = f.read()
                seen += more
                m = re.search(pattern.encode(), seen)
                if m:
                    return re.match(pattern, m.group(0).decode())
                if not more and self.process.poll() is not None:
                    sys.exit("veltro serve ended (%d) before saying %r: %s" %
                             (self.process.returncode, pattern, seen.decode(errors="replace")))
                if not more:
                    # Looked at again shortly: what is waited for is the
                    # text, however long it takes.
                    threading.Event().wait(0.02)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=60)
        self.log.close()
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()


def curl(service, path, *args, data=None, content_type=None, token=None, url=None):
    """(status, headers, body, curl's exit status) of one request."""
    head = tempfile.mktemp(dir=WORK)
    body = tempfile.mktemp(dir=WORK)
    cmd = ["curl", "-s", "-S", "-o", body, "-D", head, "-w", "%{http_code}"]
    if content_type:
        cmd += ["-H", "Content-Type: " + content_type]
    # token None: the service's own, if it has one; "": none.
    if token is None and service:
        token = service.token
    if token:
        cmd += ["-H", "Authorization: Bearer " + token]
    if data is not None:
        cmd += ["--data-binary", "@-"]
    cmd += list(args) + [(url or service.url) + path]
    run = subprocess.run(cmd, input=data.encode() if isinstance(data, str) else data, capture_output=True)
    headers = {}
    if os.path.exists(head):
        for line in open(head, "rb").read().decode(errors="replace").splitlines()[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
    text = open(body, "rb").read().decode(errors="replace") if os.path.exists(body) else ""
    for f in (head, body):
        if os.path.exists(f):
            os.remove(f)
    status = int(run.stdout or b"0")
    return status, headers, text, run.returncode


def command(*args, stdin=""):
    return subprocess.run([VELTRO] + list(args), input=stdin, capture_output=True, text=True)


def rows_as_objects(requests):
    """The rows of a requests CSV as JSON request objects, every value a text."""
    return list(csv.DictReader(io.StringIO(requests)))


WORK = tempfile.mkdtemp(prefix="veltro-serve-test-")
EXAMPLE_DB = os.path.join(WORK, "payroll.db")
subprocess.run([VELTRO, "init", EXAMPLE_DB], check=True, capture_output=True)
with open(os.path.join(SOURCE, "examples", "payroll.sql")) as sql:
    subprocess.run(["sqlite3", EXAMPLE_DB], stdin=sql, check=True)
EXAMPLE_REQUESTS = open(os.path.join(SOURCE, "examples", "requests.csv")).read()
FIRST = {"EMPLEADO": 1001, "N_PRESTAMO": "P-2024-001", "CONCEPTO": "PNOM", "F_INICIO": "2024-03-01",
         "VALOR": 5000000, "MONTO_BASE": 0, "MONTO_DEDUC": 0, "PLAZO": 360, "AMORTIZACION": 30, "I": 18,
         "PER_I": 30, "PER_GR_K": 0, "CALENDAR": "C"}
REQUEST_COLUMNS = list(FIRST) + ["TASA_PERIODO"]
OPENAPI = json.load(open(os.path.join(SOURCE, "cli", "serve", "openapi.json")))

# ---- The OpenAPI document, as a validator of real answers -----------------


def as_json_schema(schema):
    """An OpenAPI 3.0 schema as JSON Schema: nullable becomes a null type,
    references point into the document."""
    s = copy.deepcopy(schema)

    def fix(node):
        if isinstance(node, dict):
            if node.pop("nullable", False) and "type" in node:
                node["type"] = [node["type"], "null"]
            for v in node.values():
                fix(v)
        elif isinstance(node, list):
            for v in node:
                fix(v)
    fix(s)
    return s


DOCUMENT_SCHEMAS = as_json_schema(OPENAPI)


def answer_schema(path, method, status, content_type):
    response = OPENAPI["paths"][path][method]["responses"].get(str(status))
    if response is None:
        return None
    if "$ref" in response:
        response = OPENAPI["components"]["responses"][response["$ref"].split("/")[-1]]
    media = content_type.split(";")[0].strip()
    content = response.get("content", {}).get(media)
    return None if content is None else content["schema"]


def documented(name, path, method, status, headers, body):
    """The answer is one the document describes, its body valid by its schema."""
    schema = answer_schema(path, method, status, headers.get("content-type", ""))
    if schema is None:
        check(name + " is documented", False, "%s %s %d %s" % (method, path, status, headers.get("content-type")))
        return
    if headers.get("content-type", "").startswith("application/json"):
        whole = dict(DOCUMENT_SCHEMAS)
        whole.update(as_json_schema(schema))
        try:
            jsonschema.validate(json.loads(body), whole)
            check(name + " matches the document", True)
        except jsonschema.ValidationError as e:
            check(name + " matches the document", False, e.message)
    else:
        check(name + " is documented", True)


# ---- Every path and every error status, on the example database ------------

CSV_HEADER = EXAMPLE_REQUESTS.splitlines()[0]
with Service(EXAMPLE_DB, "--max-body", "4000", "--timeout", "1") as s:
    too_big = CSV_HEADER + "\n" + "x" * 4000 + "\n"
    # name, method, path, curl options, body, content type, status, headers wanted, body wanted (exact, or a regex)
    cases = [
        ("healthz", "get", "/healthz", [], None, None, 200, {}, '{"status":"ok"}\n'),
        ("readyz", "get", "/readyz", [], None, None, 200, {}, '{"status":"ready"}\n'),
        ("head_healthz", "get", "/healthz", ["-I"], None, None, 200, {}, re.compile(r"Content-Length: 16\r\n\r\n$")),
        ("page", "get", "/", [], None, None, 200,
         {"content-type": "text/html; charset=utf-8", "x-content-type-options": "nosniff",
          "content-security-policy": "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                                     "connect-src 'self'; base-uri 'none'; form-action 'self'; "
                                     "frame-ancestors 'none'"}, re.compile(r"<!doctype html>")),
        ("unknown_path", "get", "/v1/price", [], None, None, 404, {"x-content-type-options": "nosniff"},
         '{"error":"there is nothing at /v1/price"}\n'),
        ("post_to_healthz", "post", "/healthz", [], "", "application/json", 405, {"allow": "GET, HEAD"},
         '{"error":"POST is not taken at /healthz"}\n'),
        ("get_of_quote", "get", "/v1/quote", [], None, None, 405, {"allow": "POST"},
         '{"error":"GET is not taken at /v1/quote"}\n'),
        ("delete_of_explain", "get", "/v1/explain", ["-X", "DELETE"], None, None, 405, {"allow": "POST"},
         '{"error":"DELETE is not taken at /v1/explain"}\n'),
        ("text_plain", "post", "/v1/quote", [], "x", "text/plain", 415, {},
         '{"error":"Content-Type text/plain is not taken at /v1/quote: give text/csv or application/json"}\n'),
        ("csv_to_explain", "post", "/v1/explain", [], "x", "text/csv", 415, {},
         '{"error":"Content-Type text/csv is not taken at /v1/explain: give application/json"}\n'),
        ("no_content_type", "post", "/v1/quote", ["-H", "Content-Type:"], "x", None, 415, {},
         '{"error":"a body without a Content-Type is not taken at /v1/quote: give text/csv or application/json"}\n'),
        ("content_length_over_max_body", "post", "/v1/quote", [], too_big, "text/csv", 413, {},
         '{"error":"the body holds %d bytes, more than the 4000 bytes this service takes (--max-body)"}\n'
         % len(too_big)),
        ("csv_empty", "post", "/v1/quote", [], "", "text/csv", 400, {},
         '{"error":"the requests are empty: the first line must name the columns"}\n'),
        ("csv_missing_columns", "post", "/v1/quote", [], "EMPLEADO,N_PRESTAMO\n1,2\n", "text/csv", 400, {},
         '{"error":"the requests lack the column(s) CONCEPTO, F_INICIO, VALOR, MONTO_BASE, MONTO_DEDUC, PLAZO, '
         'AMORTIZACION, I, PER_I, PER_GR_K, CALENDAR"}\n'),
        ("csv_forged_result", "post", "/v1/quote", [], CSV_HEADER + ",CUOTA\n", "text/csv", 400, {},
         re.compile(r'^\{"error":"the requests hold a column named as a result column: CUOTA \(column 15\)')),
        ("json_malformed", "post", "/v1/quote", [], '{"EMPLEADO":\n 10x}', "application/json", 400, {},
         '{"error":"the body is not JSON: parse error at line 2, column 4: syntax error while parsing object - '
         'invalid literal; last read: \'10x\'; expected \'}\'"}\n'),
        ("json_unknown_key", "post", "/v1/quote", [], json.dumps(dict(FIRST, VALORR=1)), "application/json", 400,
         {}, '{"error":"the request: \\"VALORR\\" is not a request column; did you mean VALOR?"}\n'),
        ("json_missing_column", "post", "/v1/quote", [],
         json.dumps([FIRST, {k: v for k, v in FIRST.items() if k != "PLAZO"}]), "application/json", 400, {},
         '{"error":"request 2: the requests lack the column(s) PLAZO"}\n'),
        ("json_not_a_value", "post", "/v1/quote", [], json.dumps([FIRST, dict(FIRST, I=None)]),
         "application/json", 400, {},
         '{"error":"request 2: the value of \\"I\\" is null; give a number or a text"}\n'),
        ("json_nested", "post", "/v1/quote", [], json.dumps(dict(FIRST, I=[1])), "application/json", 400, {},
         '{"error":"the request: the value of \\"I\\" is an array; give a number or a text"}\n'),
        ("json_not_objects", "post", "/v1/quote", [], "[1, 2]", "application/json", 400, {},
         '{"error":"the body must be a request object or an array of them"}\n'),
        ("json_no_key", "post", "/v1/quote", [], "[{}]", "application/json", 400, {},
         '{"error":"request 1 holds no key: give the request columns"}\n'),
        ("json_empty_array", "post", "/v1/quote", [], "[]", "application/json", 200, {}, "[]\n"),
        ("explain_array", "post", "/v1/explain", [], json.dumps([FIRST]), "application/json", 400, {},
         '{"error":"explain takes one request object, not an array"}\n'),
    ]
    for name, method, path, opts, data, ctype, status, want_headers, want_body in cases:
        got, headers, body, _ = curl(s, path, *opts, data=data, content_type=ctype)
        check(name + " status", got == status, "got %d: %s" % (got, body))
        for k, v in want_headers.items():
            check(name + " header " + k, headers.get(k) == v, "got %r" % headers.get(k))
        if isinstance(want_body, str):
            check(name + " body", body == want_body, "got %r" % body)
        else:
            check(name + " body", bool(want_body.search(body)), "got %r" % body)
        # Paths and methods the service does not take are not in the document.
        if "-I" not in opts and method in OPENAPI["paths"].get(path, {}) and not opts:
            documented(name, path, method, got, headers, body)

    # A chunked body that passes --max-body is not read on: its connection is cut.
    _, _, _, rc = curl(s, "/v1/quote", "-H", "Transfer-Encoding: chunked", data=too_big, content_type="text/csv")
    check("chunked_over_max_body is cut", rc in (52, 56), "curl said %d" % rc)

    # A client whose headers trickle in is cut off once --timeout passes.
    with socket.create_connection(("127.0.0.1", int(s.url.rsplit(":", 1)[1]))) as c:
        c.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
        c.settimeout(60)
        check("slow_client is cut off", c.recv(1024) == b"")

    # The OpenAPI document the service serves is the one checked here.
    got, headers, body, _ = curl(s, "/v1/openapi.json")
    check("openapi is served", got == 200 and json.loads(body) == OPENAPI)

    # Metrics count what was answered, by path and status, once every
    # request before is over (a connection cut is over for the client first).
    while True:
        got, headers, body, _ = curl(s, "/metrics")
        if got != 200 or "veltro_http_requests_in_flight 1\n" in body:
            break
        threading.Event().wait(0.02)
    check("metrics status", got == 200 and headers.get("content-type", "").startswith("text/plain"))
    for line in ['veltro_http_requests_total{path="/healthz",status="200"} 2',
                 'veltro_http_requests_total{path="other",status="404"} 1',
                 'veltro_http_requests_total{path="/v1/quote",status="413"} 2',
                 'veltro_http_request_duration_seconds_count ', 'veltro_rows_quoted_total 0',
                 'veltro_http_requests_in_flight 1']:
        check("metrics has " + line, line in body, body)

    status = s.stop()
    check("SIGTERM ends with 0", status == 0, "status %d" % status)
    log = s.text()
    lines = [l for l in log.splitlines() if re.match(r"\d{4}-\d\d-\d\dT", l)]
    # (The client cut off before its headers ended made no request.)
    check("one log line a request", len(lines) == len(cases) + 3, "%d lines:\n%s" % (len(lines), log))
    check("log line form", all(re.fullmatch(r"\S+Z [A-Z]+ /\S* \d{3} rows=\d+ ms=\d+\.\d", l) for l in lines), log)
    check("no body in the log", "VALORR" not in log and "P-2024-001" not in log, log)

# ---- Answers equal to the command's ----------------------------------------


def same_as_the_command(name, db, requests, jobs="3"):
    """The CSV answer byte for byte the command's, the JSON answer the
    command's jsonl lines, on the same requests and database."""
    want_csv = command("quote", "--db", db, "-q", stdin=requests).stdout
    # JSON takes the request columns alone: the rest (a NOTE) is left out of both.
    objects = [{k: v for k, v in o.items() if k in REQUEST_COLUMNS} for o in rows_as_objects(requests)]
    as_csv = io.StringIO()
    w = csv.DictWriter(as_csv, fieldnames=list(objects[0]), lineterminator="\n")
    w.writeheader()
    w.writerows(objects)
    want_jsonl = [json.loads(l) for l in command("quote", "--db", db, "-q", "--format", "jsonl",
                                                  stdin=as_csv.getvalue()).stdout.splitlines()]
    with Service(db, "--jobs", jobs) as s:
        got, headers, body, _ = curl(s, "/v1/quote", data=requests, content_type="text/csv")
        check(name + " csv status", got == 200 and headers.get("content-type") == "text/csv; charset=utf-8")
        check(name + " csv equals the command's", body == want_csv,
              "%d bytes against %d" % (len(body), len(want_csv)))
        documented(name + " csv", "/v1/quote", "post", got, headers, body)
        got, headers, body, _ = curl(s, "/v1/quote", data=json.dumps(objects), content_type="application/json")
        answer = json.loads(body)
        # The rows are numbered from 1 in a JSON body, from 2 (after the
        # header) in a file.
        for want in want_jsonl:
            want["ERROR"] = re.sub(r"^line (\d+)", lambda m: "line %d" % (int(m.group(1)) - 1), want["ERROR"])
        check(name + " json equals the command's", got == 200 and answer == want_jsonl,
              "got %d, %d objects" % (got, len(answer) if isinstance(answer, list) else -1))
        documented(name + " json", "/v1/quote", "post", got, headers, body)
        # A client that goes away mid-answer costs nothing else: the next
        # request is answered whole, and the service stops as it should.
        with socket.create_connection(("127.0.0.1", int(s.url.rsplit(":", 1)[1]))) as c:
            data = requests.encode()
            c.sendall(b"POST /v1/quote HTTP/1.1\r\nHost: x\r\nContent-Type: text/csv\r\nContent-Length: %d\r\n\r\n"
                      % len(data) + data)
            c.recv(16)
        got, _, body, _ = curl(s, "/v1/quote", data=requests, content_type="text/csv")
        check(name + " after a client went away", got == 200 and body == want_csv)
        check(name + " stops", s.stop() == 0)


same_as_the_command("example", EXAMPLE_DB, EXAMPLE_REQUESTS)

RANDOM_DB = os.path.join(WORK, "random.db")
rng = random.Random(26)
loans, _ = make_payroll(VELTRO, RANDOM_DB, {k: v for k, v in CONCEPTS.items() if v is not None}, rng, 3000)
RANDOM_REQUESTS = requests_text(loans)
same_as_the_command("random", RANDOM_DB, RANDOM_REQUESTS)

# One request object, its numbers as numbers: the command's line for it.
with Service(EXAMPLE_DB) as s:
    got, headers, body, _ = curl(s, "/v1/quote", data=json.dumps(FIRST), content_type="application/json")
    answer = json.loads(body)
    check("one object answered as one", got == 200 and answer["CUOTA"] == 252935 and answer["ERROR"] == "", body)
    documented("one object", "/v1/quote", "post", got, headers, body)

    # explain: what the command gives for the same request, the request
    # numbered 1 as in any JSON body.
    got, headers, body, _ = curl(s, "/v1/explain", data=json.dumps(FIRST), content_type="application/json")
    first_csv = ",".join(FIRST) + "\n" + ",".join(str(v) for v in FIRST.values()) + "\n"
    want = json.loads(command("explain", "--db", EXAMPLE_DB, "--format", "json", stdin=first_csv).stdout)
    want["line"] = 1
    check("explain equals the command's", got == 200 and json.loads(body) == want, body[:300])
    documented("explain", "/v1/explain", "post", got, headers, body)

    # A failing row is a row with its ERROR, in a 200 answer.
    got, headers, body, _ = curl(s, "/v1/quote", data=json.dumps([FIRST, dict(FIRST, F_INICIO="2024-02-30")]),
                                 content_type="application/json")
    answer = json.loads(body)
    check("failed row is 200", got == 200 and answer[0]["ERROR"] == "" and answer[1]["CUOTA"] is None
          and answer[1]["ERROR"].startswith("line 2"), body)
    s.stop()

# One server thread sees every request: a header it took before does not
# pass another in its stead, and one it refused does not stay refused.
with Service(EXAMPLE_DB, "--jobs", "1") as s:
    reversed_keys = dict(reversed(list(FIRST.items())))
    for name, data, status, want in [
            ("taken", FIRST, 200, 252935),
            ("unknown key after", dict(FIRST, VALORR=1), 400,
             '{"error":"the request: \\"VALORR\\" is not a request column; did you mean VALOR?"}\n'),
            ("keys in another order", reversed_keys, 200, 252935),
            ("missing column after", {k: v for k, v in FIRST.items() if k != "PLAZO"}, 400,
             '{"error":"the request: the requests lack the column(s) PLAZO"}\n'),
            ("taken again", FIRST, 200, 252935),
            ("lower-case keys", {k.lower(): v for k, v in FIRST.items()}, 200, 252935)]:
        got, _, body, _ = curl(s, "/v1/quote", data=json.dumps(data), content_type="application/json")
        ok = got == status and (json.loads(body)["CUOTA"] == want if status == 200 else body == want)
        check("one thread: " + name, ok, "got %d: %s" % (got, body))
    s.stop()

# ---- The token ---------------------------------------------------------------

TOKEN = "s3cret-Token-%d" % random.Random().randrange(10 ** 9)
token_file = os.path.join(WORK, "token")
with open(token_file, "w") as f:
    f.write(TOKEN + "\n")
os.chmod(token_file, 0o600)
with Service(EXAMPLE_DB, "--token-file", token_file, token=TOKEN) as s:
    csv_body = dict(data=EXAMPLE_REQUESTS, content_type="text/csv")
    json_body = dict(data="{}", content_type="application/json")
    for name, path, token, status, body_of in [("healthz_needs_none", "/healthz", "", 200, {}),
                                               ("readyz_without", "/readyz", "", 401, {}),
                                               ("readyz_wrong", "/readyz", TOKEN + "x", 401, {}),
                                               ("readyz_prefix", "/readyz", TOKEN[:-1], 401, {}),
                                               ("readyz_right", "/readyz", TOKEN, 200, {}),
                                               ("unknown_path_without", "/nope", "", 401, {}),
                                               ("unknown_asset_without", "/page.jsx", "", 401, {}),
                                               ("unknown_asset_right", "/page.jsx", TOKEN, 404, {}),
                                               ("metrics_without", "/metrics", "", 401, {}),
                                               ("openapi_without", "/v1/openapi.json", "", 401, {}),
                                               ("quote_without", "/v1/quote", "", 401, csv_body),
                                               ("quote_wrong", "/v1/quote", TOKEN + "x", 401, json_body),
                                               ("explain_without", "/v1/explain", "", 401, json_body),
                                               ("page_without", "/", "", 200, {}),
                                               ("page_css_without", "/page.css", "", 200, {}),
                                               ("page_js_without", "/page.js", "", 200, {}),
                                               ("page_steps_without", "/steps.js", "", 200, {}),
                                               ("page_wrong_token", "/", TOKEN + "x", 200, {}),
                                               ("metrics_right", "/metrics", TOKEN, 200, {})]:
        got, headers, body, _ = curl(s, path, token=token, **body_of)
        check("token " + name, got == status, "got %d %s" % (got, body))
        if status == 401:
            check("token " + name + " challenge", headers.get("www-authenticate") == "Bearer")
            check("token " + name + " body",
                  body == '{"error":"this service needs Authorization: Bearer and its token"}\n', body)
        # A file of the page is the same, security headers and all, with the
        # token or without it.
        if name.startswith("page_"):
            _, want_headers, want_body, _ = curl(s, path, token=TOKEN)
            kept = ("content-type", "content-security-policy", "x-content-type-options", "cache-control")
            check("token " + name + " same file", body == want_body and
                  all(headers.get(k) == want_headers.get(k) is not None for k in kept), str(headers))
    got, _, body, _ = curl(s, "/v1/quote", data=EXAMPLE_REQUESTS, content_type="text/csv", token=TOKEN)
    check("token quote", got == 200)
    s.stop()
    check("token never logged", TOKEN not in s.text() and TOKEN[:8] not in s.text(), s.text())

# The page's steps are the command's: each step it names is a figure of the
# explanation, and its words are those the report gives that figure (none
# where the report gives the figure's formula alone).
with Service(EXAMPLE_DB) as s:
    got, headers, script, _ = curl(s, "/steps.js")
    steps = re.findall(r"^  \['(\w+)', '((?:[^'\\]|\\.)*)'\],$", script, re.M)
    check("steps served", got == 200 and headers.get("content-type") == "text/javascript; charset=utf-8"
          and len(steps) == 10, "%d %s" % (got, script))
    first = "".join(EXAMPLE_REQUESTS.splitlines(keepends=True)[:2])
    explained = json.loads(command("explain", "--db", EXAMPLE_DB, "--format", "json", stdin=first).stdout)
    report = command("explain", "--db", EXAMPLE_DB, stdin=first).stdout
    for key, words in steps:
        words = words.replace("\\'", "'")
        check("step %s is a figure" % key, key in explained and key in explained["formula"], key)
        value = re.escape(str(explained.get(key)))
        said = value + ", " + re.escape(words) + "[:( ]" if words else r"^ +" + re.escape(key) + " +" + value + ": "
        check("step %s with its words" % key, re.search(said, report, re.M) is not None,
              "%s %r in %s" % (key, words, report))
    s.stop()

# Refusals at the start, with status 2.
open_file = os.path.join(WORK, "open-token")
with open(open_file, "w") as f:
    f.write(TOKEN + "\n")
os.chmod(open_file, 0o644)
for name, args, message in [
        ("listen_anywhere_without_token", ["--listen", "0.0.0.0:0"],
         "veltro serve: --listen 0.0.0.0:0 is reachable from other machines: give --token-file FILE, so that only "
         "holders of the token are answered, or listen on a loopback address (127.0.0.1)\n"),
        ("token_file_others_may_read", ["--token-file", open_file],
         'veltro serve: the token file "%s" may be read or changed by others than its owner: make it the owner\'s '
         'alone (chmod 600)\n' % open_file),
        ("listen_not_an_address", ["--listen", "8080"],
         'veltro serve: --listen "8080" is not HOST:PORT (127.0.0.1:8080, [::1]:8080, localhost:0)\n'),
        ("no_database", ["--db", os.path.join(WORK, "none.db")], None)]:
    run = subprocess.run([VELTRO, "serve", "--db", EXAMPLE_DB] + args, capture_output=True, text=True, timeout=60)
    check(name + " status 2", run.returncode == 2, "status %d: %s" % (run.returncode, run.stderr))
    if message:
        check(name + " message", run.stderr == message, run.stderr)
    check(name + " names no token", TOKEN not in run.stderr)

# Listening on every address is taken with a token file.
s = Service(EXAMPLE_DB, "--token-file", token_file, token=TOKEN)
s.process.send_signal(signal.SIGTERM)
check("listen_anywhere_with_token", s.stop() == 0)
with Service(EXAMPLE_DB, "--listen", "0.0.0.0:0", "--token-file", token_file, token=TOKEN) as s:
    port = s.url.rsplit(":", 1)[1]
    got, _, _, _ = curl(s, "/readyz", url="http://127.0.0.1:" + port)
    check("listen_anywhere answers with the token", got == 200)
    check("listen_anywhere stops", s.stop() == 0)

# ---- In flight: SIGTERM, and a full queue ---------------------------------------


def held_request(service, head):
    """A quote whose body curl reads from a pipe: `head` now, the rest when
    the returned writer is given it. Returns (curl process, writer, output)."""
    fifo = tempfile.mktemp(dir=WORK)
    os.mkfifo(fifo)
    out = tempfile.mktemp(dir=WORK)
    # -T sends the file as it is read (chunked), where --data-binary would read it whole first.
    p = subprocess.Popen(["curl", "-s", "-o", out, "-w", "%{http_code}", "-H", "Content-Type: text/csv",
                          "-X", "POST", "-T", fifo, service.url + "/v1/quote"], stdout=subprocess.PIPE)
    w = open(fifo, "w")
    w.write(head)
    w.flush()
    return p, w, out


def in_flight(service):
    _, _, body, _ = curl(service, "/metrics")
    return int(re.search(r"veltro_http_requests_in_flight (\d+)", body).group(1)) - 1


with Service(EXAMPLE_DB, "--queue", "1") as s:
    lines = EXAMPLE_REQUESTS.splitlines(keepends=True)
    p, w, out = held_request(s, "".join(lines[:3]))
    while in_flight(s) < 1:
        threading.Event().wait(0.02)
    # The queue holds one request with a body: the next is told to come back.
    got, headers, body, _ = curl(s, "/v1/quote", data=EXAMPLE_REQUESTS, content_type="text/csv")
    check("full queue is 503", got == 503 and headers.get("retry-after") == "1", "%d %s" % (got, body))
    check("full queue body", body == '{"error":"the service holds all the requests it may; try again shortly"}\n')
    documented("full queue", "/v1/quote", "post", got, headers, body)
    # SIGTERM: no new connection, the request in flight answered whole.
    s.process.send_signal(signal.SIGTERM)
    s.wait_for("stopping")
    _, _, _, rc = curl(s, "/healthz")
    check("stopping takes no connection", rc == 7, "curl said %d" % rc)
    w.write("".join(lines[3:]))
    w.close()
    code = p.communicate()[0].decode()
    want = command("quote", "--db", EXAMPLE_DB, "-q", stdin=EXAMPLE_REQUESTS).stdout
    check("in flight answered whole", code == "200" and open(out).read() == want, code)
    check("SIGTERM in flight ends with 0", s.stop() == 0)

# ---- The bodies' bytes: the command's budget, or one --max-body when larger ----

MIB = 1 << 20


def declared(service, length):
    """A quote whose headers say `length` bytes of body, none of them sent yet;
    HTTP/1.0, so that its answer is sent plain and ends with the connection."""
    c = socket.create_connection(("127.0.0.1", int(service.url.rsplit(":", 1)[1])))
    c.sendall(b"POST /v1/quote HTTP/1.0\r\nHost: x\r\nContent-Type: text/csv\r\nContent-Length: %d\r\n\r\n" % length)
    return c


WANT_EXAMPLE = command("quote", "--db", EXAMPLE_DB, "-q", stdin=EXAMPLE_REQUESTS).stdout
with Service(EXAMPLE_DB) as s:
    # Four bodies of one --max-body each hold the 64 MiB: the queue has room,
    # the bytes have not, and even a small body is told to come back.
    held = [declared(s, 16 * MIB) for _ in range(4)]
    while in_flight(s) < 4:
        threading.Event().wait(0.02)
    got, headers, body, _ = curl(s, "/v1/quote", data=EXAMPLE_REQUESTS, content_type="text/csv")
    check("bodies over the budget are 503", got == 503 and headers.get("retry-after") == "1", "%d %s" % (got, body))
    check("bodies over the budget body",
          body == '{"error":"the service holds all the requests it may; try again shortly"}\n')
    # One goes away: its bytes are given back, and the small body is taken.
    held.pop().close()
    while in_flight(s) > 3:
        threading.Event().wait(0.02)
    got, _, body, _ = curl(s, "/v1/quote", data=EXAMPLE_REQUESTS, content_type="text/csv")
    check("a body within the bytes given back", got == 200 and body == WANT_EXAMPLE, "%d" % got)
    for c in held:
        c.close()
    check("bodies over the budget stops", s.stop() == 0)

# A body alone larger than the budget, of --max-body exactly, is still taken;
# while it is held, the bound is full and the next is told to come back.
rows = EXAMPLE_REQUESTS.split("\n", 1)[1]
big = EXAMPLE_REQUESTS + rows * (70 * MIB // len(rows))
check("the large body passes the budget", len(big.encode()) > 64 * MIB)
with Service(EXAMPLE_DB, "--max-body", str(len(big.encode()))) as s:
    c = declared(s, len(big.encode()))
    while in_flight(s) < 1:
        threading.Event().wait(0.02)
    got, headers, body, _ = curl(s, "/v1/quote", data=EXAMPLE_REQUESTS, content_type="text/csv")
    check("a body while the larger one is held is 503", got == 503 and headers.get("retry-after") == "1",
          "%d %s" % (got, body))
    c.sendall(big.encode())
    answer = b""
    while chunk := c.recv(1 << 20):
        answer += chunk
    c.close()
    head, _, text = answer.partition(b"\r\n\r\n")
    want = command("quote", "--db", EXAMPLE_DB, "-q", stdin=big).stdout
    check("a body alone over the budget is taken", head.split(b" ")[1] == b"200" and text.decode() == want,
          head.decode(errors="replace").splitlines()[0])
    check("a body alone over the budget stops", s.stop() == 0)

# A body's bytes are given back as its answer goes, not once it has all gone:
# a client reading a large answer slowly holds only what is still to be sent.
# Here one of 60 MiB leaves no room for 8 MiB more until its client has read
# the answers of some 14 MiB of its rows.
slow = EXAMPLE_REQUESTS + rows * (60 * MIB // len(rows))
slow_bytes = slow.encode()
slow_want = command("quote", "--db", EXAMPLE_DB, "-q", stdin=slow).stdout.encode()
eight = EXAMPLE_REQUESTS + rows * (8 * MIB // len(rows))
with Service(EXAMPLE_DB, "--max-body", str(len(slow_bytes))) as s:
    c = declared(s, len(slow_bytes))
    c.sendall(slow_bytes)
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += c.recv(1 << 16)
    got, headers, body, _ = curl(s, "/v1/quote", data=eight, content_type="text/csv")
    check("a slow answer's body holds the bytes", got == 503 and headers.get("retry-after") == "1",
          "%d %s" % (got, body))
    # The answer's lines are the request's rows, one for one.
    head_end = answer.index(b"\r\n\r\n") + 4
    row_ends = [m.end() for m in re.finditer(b"\n", slow_bytes)]
    lines_read = answer.count(b"\n", head_end)
    while lines_read < 2 or row_ends[lines_read - 1] - row_ends[0] <= 14 * MIB:
        chunk = c.recv(1 << 16)
        lines_read += chunk.count(b"\n")
        answer += chunk
    got, _, body, _ = curl(s, "/v1/quote", data=eight, content_type="text/csv")
    want = command("quote", "--db", EXAMPLE_DB, "-q", stdin=eight).stdout
    check("bytes given back as the answer goes", got == 200 and body == want, "%d %s" % (got, body[:200]))
    while chunk := c.recv(1 << 20):
        answer += chunk
    c.close()
    check("the slow answer is whole", answer[head_end:] == slow_want, "%d bytes" % (len(answer) - head_end))
    check("a slow answer stops", s.stop() == 0)

# ---- The database going away: a 503 on /readyz and failed rows, never a crash --

GONE_DB = os.path.join(WORK, "gone.db")
shutil.copy(EXAMPLE_DB, GONE_DB)
with Service(GONE_DB) as s:
    db = sqlite3.connect(GONE_DB)
    db.executescript("DROP TABLE LIB; DROP TABLE CMP;")
    db.close()
    got, headers, body, _ = curl(s, "/readyz")
    check("readyz without tables is 503", got == 503 and json.loads(body)["status"] == "unavailable"
          and "veltro init" in json.loads(body)["error"], body)
    documented("readyz 503", "/readyz", "get", got, headers, body)
    got, headers, body, _ = curl(s, "/v1/quote", data=EXAMPLE_REQUESTS, content_type="text/csv")
    rows = list(csv.DictReader(io.StringIO(body)))
    check("rows fail when the tables go", got == 200 and rows and all(r["ERROR"] for r in rows), body[:300])
    got, _, _, _ = curl(s, "/healthz")
    check("healthz still up", got == 200)
    check("service survives", s.stop() == 0)

# ---- Once on PostgreSQL ------------------------------------------------------------

if POSTGRES:
    uri = os.environ["VELTRO_TEST_PG_URI"]
    subprocess.run([VELTRO, "init", uri], check=True, capture_output=True)
    pg = subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", uri], input="DELETE FROM LIB; DELETE FROM CMP;\n" +
                        open(os.path.join(SOURCE, "examples", "payroll.sql")).read(), text=True, capture_output=True)
    check("postgres example loaded", pg.returncode == 0, pg.stderr)
    same_as_the_command("postgres", uri, EXAMPLE_REQUESTS)
    with Service(uri) as s:
        got, _, _, _ = curl(s, "/readyz")
        check("postgres readyz", got == 200)
        s.stop()

shutil.rmtree(WORK, ignore_errors=True)
print("%d passed, %d failed" % (passed, len(failures)))
sys.exit(1 if failures else 0)
