#!/usr/bin/python3
"""One node under load, kills and hostile clients, for a bounded time.

Starts zinq-zivurerav and `zinq-host serve` on 127.0.0.1 under a temporary HOME, makes a wallet,
a session and a workspace with `zinq`, then runs for --seconds a mix of clients:

  readers    `zinq client query` counting the soak's triples (never fewer than were acknowledged
             before the read began) and LUBM queries on uploaded graphs
  writers    `zinq client update`: INSERT DATA batches of known content (every subject of batch
             B carries <urn:soak:batch> "B" and one <urn:soak:gen>), and DELETE/INSERT batches
             moving all of a batch's gens to a new value at once
  uploads    `zinq upload` of a small LUBM file, each into a graph of its own (staging branch
             and merge by the client)
  branches   CREATE BRANCH through `zinq client update` (the client's `branch` commands are
             not built yet)
  sessions   `zinq session create` in a directory of the soak's wallet
  hostile    truncated frames, oversized declared lengths, random CBOR, wrong-key sessions and
             abandoned handshakes (zinq-host-hostile-client), datagrams of junk at the node's
             port, a stranger's key, and queries built to explode; in windows, so that readers'
             latency during attacks stands beside their latency without

and faults: kill -9 of the node and of the custodian at random moments, each restarted.

At the end, with the node restarted once more: every acknowledged write is in "main" (none
lost), no batch is half visible (all of a batch's subjects or none; one gen for all of them,
never the gen of a refused update), every acknowledged upload's graph is whole, every
acknowledged branch exists, no process ended except by the driver's kills, the node's resident
memory stayed under --rss-budget-mb. One table goes to standard output; the status is 1 when a
check failed, 77 when a tool is missing.

Every loop is bounded in time and count; every process is stopped by its pid; all traffic stays
on 127.0.0.1.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOAK = "urn:soak:"
BATCH_P = "<urn:soak:batch>"
GEN_P = "<urn:soak:gen>"
# The description a graph-store PUT adds to a named graph, left out when counting a file's own
# triples in it.
DESCRIBED = ("http://rdfs.org/ns/void#|http://www.w3.org/ns/dcat#|http://www.w3.org/ns/prov#|"
             "http://purl.org/dc/terms/issued")


def now():
    return time.monotonic()


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(fraction * (len(ordered) - 1)))))
    return ordered[index]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Failure(Exception):
    pass


class Service:
    """A program the driver starts, kills and restarts; an end it did not cause is a crash."""

    def __init__(self, soak, name, argv, ready_text, log_prefix, env=None):
        self.soak, self.name, self.argv, self.ready_text = soak, name, argv, ready_text
        self.log_prefix, self.env = log_prefix, env
        self.proc = None
        self.run = 0
        self.killed_by_driver = False
        self.end_noted = None  # the process whose end was counted, so that it counts once
        self.lock = threading.RLock()
        self.log_path = None

    def start(self, timeout=120):
        with self.lock:
            self.run += 1
            self.log_path = f"{self.log_prefix}.{self.run}.log"
            log = open(self.log_path, "wb")
            self.proc = subprocess.Popen(self.argv, stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=self.env,
                                         cwd=self.soak.work)
            log.close()
            self.killed_by_driver = False
        deadline = now() + timeout
        while now() < deadline:
            if self.proc.poll() is not None:
                self.soak.note_end(self, self.proc)
                raise Failure(f"{self.name} run {self.run} ended while starting: "
                              f"{self.tail()}")
            try:
                with open(self.log_path, "rb") as f:
                    if self.ready_text.encode() in f.read():
                        return
            except OSError:
                pass
            time.sleep(0.05)
        raise Failure(f"{self.name} run {self.run} not ready in {timeout} s: {self.tail()}")

    def ended_alone(self, proc):
        """Under the lock, before the driver claims the end: a process already gone ended on
        its own (a crash, however soon the driver's kill was due), and is counted so."""
        if proc is None or proc.poll() is None or self.killed_by_driver:
            return False
        self.soak.note_end(self, proc)
        return True

    def kill9(self):
        with self.lock:
            proc = self.proc
            self.ended_alone(proc)
            self.killed_by_driver = True
        if proc is None:
            return
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    def stop(self, sig=signal.SIGINT, grace=30):
        """Stops by its pid; True when it ended with status 0 after the signal, None when it
        had already ended on its own (counted as a crash)."""
        with self.lock:
            proc = self.proc
            alone = self.ended_alone(proc)
            self.killed_by_driver = True
        if alone:
            return None
        if proc is None or proc.poll() is not None:
            return proc is not None and proc.returncode == 0
        proc.send_signal(sig)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            return False
        return proc.returncode == 0

    def pid(self):
        proc = self.proc
        return proc.pid if proc is not None and proc.poll() is None else None

    def tail(self, lines=15):
        try:
            with open(self.log_path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except (OSError, TypeError):
            return ""
        text = re.sub(r"\x1b\[[0-9;]*m", "", text)
        return "\n".join(text.splitlines()[-lines:])


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.tmp = tempfile.mkdtemp(prefix="zinq-soak-")
        self.work = os.path.join(self.tmp, "work")
        self.logs = os.path.join(self.tmp, "logs")
        self.lock = threading.RLock()
        # Held around every kill-and-restart (faults, the watcher's revivals, the end checks'
        # last kill): two restarts at once would overwrite a Service's process, and the first
        # copy would go on serving, never stopped by its pid.
        self.restart_lock = threading.RLock()
        self.stop_clients = threading.Event()
        self.stop_hostile = threading.Event()
        self.start_time = None
        # Counters and records, all under self.lock.
        self.ops = {}  # kind -> {"acked", "refused", "unknown"}
        self.latency = {}  # (kind, phase) -> [seconds]
        self.batches = {}  # batch id -> {"insert": state, "gens": [(gen, state)]}
        self.acked_subjects = 0
        self.uploads = {}  # graph -> state
        self.branches = {}  # name -> state
        self.hostile = {}  # mode -> {outcome: count}
        self.crashes = []
        self.kills = {"node": 0, "custodian": 0}
        self.survived = {"node": 0, "custodian": 0}
        self.fault_windows = []  # [start, end or None]
        self.attacking = False
        self.max_rss_kb = 0
        self.read_regressions = []
        self.notes = []
        self.upload_lines = 0
        self.first_errors = {}
        self.rss_events = []
        self.rss_reported_kb = 0
        self.explosions = 0
        self.ops_by_phase = {}

    def elapsed(self):
        return now() - self.start_time if self.start_time else 0.0

    # --- bookkeeping -------------------------------------------------------------------------

    def phase(self, started):
        with self.lock:
            for start, end in self.fault_windows:
                if start <= started and (end is None or started <= end):
                    return "fault"
            return "attack" if self.attacking else "quiet"

    def record(self, kind, state, started=None, took=None, err=None):
        with self.lock:
            if state != "acked" and err and kind not in self.first_errors:
                self.first_errors[kind] = f"{self.elapsed():.1f} s: {err.strip()[:300]}"

            counts = self.ops.setdefault(kind, {"acked": 0, "refused": 0, "unknown": 0})
            counts[state] += 1
        if took is not None:
            phase = self.phase(started)
            with self.lock:
                by_phase = self.ops_by_phase.setdefault((kind, phase), {})
                by_phase[state] = by_phase.get(state, 0) + 1
                if state == "acked":
                    self.latency.setdefault((kind, phase), []).append(took)

    def note_end(self, service, proc):
        """A service's process ended; a crash unless the driver killed or stopped it."""
        with service.lock:
            if service.killed_by_driver or service.end_noted is proc:
                return
            service.end_noted = proc
        code = proc.returncode
        with self.lock:
            self.crashes.append(f"{service.name} run {service.run} ended with "
                                f"{'signal ' + str(-code) if code < 0 else 'status ' + str(code)}"
                                f":\n{service.tail()}")

    # --- programs -----------------------------------------------------------------------------

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZINQ_", "XDG_", "FLY_"))}
        env.update(HOME=os.path.join(self.tmp, "home"),
                   XDG_RUNTIME_DIR=os.path.join(self.tmp, "run"),
                   ZINQ_DATA_DIR=os.path.join(self.tmp, "data"),
                   ZINQ_ZIVURERAV_DATA_DIR=self.custody_dir)
        return env

    def zinq(self, *argv, cwd=None, timeout=None):
        """Runs the client; (status, stdout, stderr, seconds). A run past its time is killed by
        its pid and counts as status None."""
        started = now()
        proc = subprocess.Popen([self.args.zinq, *argv], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                env=self.base_env, cwd=cwd or self.work)
        try:
            out, err = proc.communicate(timeout=timeout or self.args.client_timeout)
            status = proc.returncode
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            status = None
        return status, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), \
            now() - started

    def query(self, text, timeout=None):
        return self.zinq("client", "query", "--workspace", self.workspace, "--format", "tsv", text,
                         timeout=timeout)

    def update(self, text):
        return self.zinq("client", "update", "--workspace", self.workspace, text)

    @staticmethod
    def outcome(status, err):
        """acked, refused (the node answered an error) or unknown (no answer: a kill, a
        timeout, a dropped connection)."""
        if status == 0:
            return "acked"
        if status is not None and "server error (" in err:
            return "refused"
        return "unknown"

    def setup(self):
        for tool in (self.args.zinq, self.args.host, self.args.zivurerav,
                     self.args.statement_client, self.args.hostile_client):
            if not (os.path.isfile(tool) and os.access(tool, os.X_OK)):
                print(f"skipped: {tool} is not built")
                sys.exit(77)
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        os.makedirs(self.work)
        os.makedirs(self.logs)
        os.mkdir(os.path.join(self.tmp, "run"), 0o700)
        self.custody_dir = os.path.join(self.tmp, "zdata")
        os.makedirs(self.custody_dir)
        self.tmpfs = False
        if self.args.custodian_tmpfs_mb > 0:
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o",
                                      f"size={self.args.custodian_tmpfs_mb}m,mode=0700",
                                      "tmpfs", self.custody_dir], capture_output=True)
            if mounted.returncode == 0:
                self.tmpfs = True
            else:
                self.notes.append("custodian tmpfs not mounted (" +
                                  mounted.stderr.decode().strip() + "): the disk-full fault "
                                  "was skipped")
        self.base_env = self.env()
        env = self.base_env
        zport = free_port()
        init = subprocess.run([self.args.zivurerav, "init", "--quic-port", str(zport), "--output",
                               "json"], capture_output=True, env=env, cwd=self.work)
        if init.returncode != 0:
            raise Failure("zinq-zivurerav init: " + init.stderr.decode())
        self.custodian = Service(self, "custodian", [self.args.zivurerav, "serve", "--quic-port",
                                                     str(zport), "--bind-addr", "127.0.0.1"],
                                 "zivurerav ready", os.path.join(self.logs, "custodian"), env)
        self.custodian.start()
        self.port = free_port()
        self.secret = os.urandom(32).hex()
        init = subprocess.run([self.args.host, "init", "--output", "json", "--port",
                               str(self.port)],
                              capture_output=True, env=dict(env, ZINQ_NODE_SECRET=self.secret),
                              cwd=self.work)
        if init.returncode != 0:
            raise Failure("zinq-host init: " + init.stderr.decode())
        self.key_file = os.path.join(self.tmp, "node.key")
        fd = os.open(self.key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, self.secret.encode())
        os.close(fd)
        self.stranger_key = os.path.join(self.tmp, "stranger.key")
        fd = os.open(self.stranger_key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, os.urandom(32).hex().encode())
        os.close(fd)
        self.node = Service(self, "node", [self.args.host, "serve", "--host", "127.0.0.1"],
                            "node daemon started", os.path.join(self.logs, "node"), env)
        self.node.start()
        for step in (["wallet", "create", "--name", "soak-wallet"],
                     ["workspace", "create", "--name", "soak"]):
            status, out, err, _ = self.zinq(*step, timeout=120)
            if status != 0:
                raise Failure(f"zinq {' '.join(step)}: {err.strip()}")
        # Every call names the workspace by its id, as a script would once it knows it.
        found = re.search(r"urn:zinq:workspace:[0-9a-f-]{36}", out)
        if not found:
            raise Failure(f"no workspace id in the answer of workspace create: {out.strip()}")
        self.workspace = found.group(0)
        self.session_dir = os.path.join(self.work, "sessions")
        os.makedirs(self.session_dir)
        # The upload file: a slice of the generated LUBM university.
        lubm = os.path.join(self.tmp, "lubm.nt")
        made = subprocess.run([self.args.statement_client, "lubm", lubm], capture_output=True)
        if made.returncode != 0:
            raise Failure("LUBM generation failed")
        with open(lubm) as f:
            lines = []
            for line in f:
                if line.strip():
                    lines.append(line)
                if len(lines) >= self.args.upload_lines:
                    break
        os.remove(lubm)
        self.upload_text = "".join(lines)
        self.upload_lines = len(set(lines))
        self.uploads_dir = os.path.join(self.tmp, "uploads")
        os.makedirs(self.uploads_dir)

    # --- the clients --------------------------------------------------------------------------

    def reader(self, index):
        rng = random.Random(self.args.seed * 100 + index)
        count_query = f"SELECT (COUNT(*) AS ?n) WHERE {{ ?s {BATCH_P} ?b }}"
        lubm_query = ("SELECT ?x WHERE { GRAPH ?g { ?x "
                      "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type> ?t } } LIMIT 50")
        while not self.stop_clients.is_set():
            counting = rng.random() < 0.7
            with self.lock:
                floor = self.acked_subjects
            started, wall = now(), time.time()
            status, out, err, took = self.query(count_query if counting else lubm_query)
            state = self.outcome(status, err)
            self.record("read", state, started, took, err)
            if state == "acked" and counting:
                numbers = re.findall(r"^\"?(\d+)", out, re.M)
                if not numbers:
                    with self.lock:
                        self.read_regressions.append(f"unreadable count answer: {out!r}")
                elif int(numbers[-1]) < floor:
                    # The same triples again, as rows and as a count: which road is behind.
                    _, rows, _, _ = self.query(f"SELECT ?s WHERE {{ ?s {BATCH_P} ?b }}")
                    _, again, _, _ = self.query(count_query)
                    again_n = re.findall(r"^\"?(\d+)", again, re.M)
                    with self.lock:
                        self.read_regressions.append(
                            f"{started - self.start_time:.1f} s ({self.phase(started)}, "
                            f"{time.strftime('%H:%M:%S', time.gmtime(wall))}"
                            f".{int(wall * 1000) % 1000:03d} UTC): a read "
                            f"counted {numbers[-1]} batch triples, {floor} were acknowledged "
                            f"before it began; then {max(0, len(rows.splitlines()) - 1)} rows "
                            f"and a count of {again_n[-1] if again_n else '?'}")
            if state != "acked":
                time.sleep(0.2)

    def writer(self, index):
        rng = random.Random(self.args.seed * 1000 + index)
        mine = []  # batches of this writer whose insert was acknowledged
        serial = 0
        n = self.args.batch_size
        while not self.stop_clients.is_set():
            if mine and rng.random() < self.args.delete_insert_share:
                batch = rng.choice(mine)
                with self.lock:
                    gens = self.batches[batch]["gens"]
                    gen = f"{len(gens) + 1}"
                    gens.append([gen, "sent"])
                text = (f"DELETE {{ ?s {GEN_P} ?g }} INSERT {{ ?s {GEN_P} \"{gen}\" }} "
                        f"WHERE {{ ?s {BATCH_P} \"{batch}\" . ?s {GEN_P} ?g }}")
                started = now()
                status, out, err, took = self.update(text)
                state = self.outcome(status, err)
                with self.lock:
                    gens[-1][1] = state
                self.record("delete-insert", state, started, took, err)
            else:
                serial += 1
                batch = f"w{index}-{serial}"
                triples = []
                for i in range(n):
                    s = f"<{SOAK}s/{batch}/{i}>"
                    triples.append(f"{s} {BATCH_P} \"{batch}\" .")
                    triples.append(f"{s} {GEN_P} \"0\" .")
                with self.lock:
                    self.batches[batch] = {"insert": "sent", "gens": [], "answer": None}
                text = "INSERT DATA {\n" + "\n".join(triples) + "\n}"
                started = now()
                status, out, err, took = self.update(text)
                state = self.outcome(status, err)
                with self.lock:
                    self.batches[batch]["insert"] = state
                    self.batches[batch]["answer"] = (out.strip() or err.strip())[:200]
                    if state == "acked":
                        self.acked_subjects += n
                if state == "acked":
                    mine.append(batch)
                self.record("insert", state, started, took, err)
            if state != "acked":
                time.sleep(0.2)

    def uploader(self):
        serial = 0
        while not self.stop_clients.is_set():
            serial += 1
            name = f"up-{serial}.nt"
            path = os.path.join(self.uploads_dir, name)
            with open(path, "w") as f:
                f.write(self.upload_text)
            with self.lock:
                self.uploads[name] = {"state": "sent", "graph": None, "commit": None}
            started = now()
            status, out, err, took = self.zinq("upload", path, "--workspace", self.workspace,
                                               "--json")
            state = self.outcome(status, err)
            graph = commit = None
            for line in out.splitlines():
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                if event.get("event") == "file_uploaded":
                    graph = event.get("graph_iri")
                if event.get("event") == "complete":
                    commit = event.get("merge_commit")
                refusal = "server error (" in event.get("error", "")
                if event.get("event") == "file_error" and refusal:
                    state = "refused" if state == "unknown" else state
            with self.lock:
                self.uploads[name] = {"state": state, "graph": graph, "commit": commit}
            self.record("upload", state, started, took, err + out[-300:])
            time.sleep(0.5 if state == "acked" else 1.0)

    def brancher(self):
        serial = 0
        while not self.stop_clients.is_set():
            serial += 1
            name = f"soak-{serial}"
            with self.lock:
                self.branches[name] = "sent"
            started = now()
            status, out, err, took = self.update(f"CREATE BRANCH '{name}'")
            state = self.outcome(status, err)
            with self.lock:
                self.branches[name] = state
            self.record("branch-create", state, started, took, err)
            started = now()
            status, out, err, took = self.zinq("session", "create", cwd=self.work)
            self.record("session-create", self.outcome(status, err), started, took)
            time.sleep(1.0)

    # --- hostile clients ----------------------------------------------------------------------

    def hostile_tool(self, mode, rounds):
        started = now()
        proc = subprocess.Popen([self.args.hostile_client, "--port", str(self.port),
                                 "--node-key-file", self.key_file, mode, str(rounds),
                                 str(self.rng.randrange(1 << 31))],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, env=self.base_env, cwd=self.work)
        try:
            out, err = proc.communicate(timeout=60)
            status = proc.returncode
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            status = None
        for line in out.decode("utf-8", "replace").splitlines():
            parts = line.split()
            if len(parts) != 3:
                continue
            # An answer that is no error frame names its type and service (an in-band error
            # record, or a request the service took for a harmless one).
            outcome = parts[2] if not parts[2].startswith("answered") else \
                f"{parts[2]}@{parts[1].split('/')[1]}"
            self.hostile_count(mode, outcome)
        # A run that hung, was killed at its time or could not bind did not attack as asked:
        # "unknown", not "acked" (the node's survival is judged by the other checks).
        state = "acked" if status == 0 else "unknown"
        why = "killed at its timeout" if status is None else f"status {status}"
        self.record("hostile-" + mode, state, started, now() - started,
                    f"{why}: {err.decode('utf-8', 'replace')}")

    def hostile_count(self, mode, outcome):
        with self.lock:
            table = self.hostile.setdefault(mode, {})
            table[outcome] = table.get(outcome, 0) + 1

    def junk_datagrams(self, count):
        # Bytes that look like the start of a QUIC long header (and plain junk), at the port.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for _ in range(count):
                if self.rng.random() < 0.5:
                    packet = bytes([0xC0 | self.rng.randrange(16)]) + b"\x00\x00\x00\x01" + \
                        os.urandom(self.rng.randrange(20, 1300))
                else:
                    packet = os.urandom(self.rng.randrange(1, 1400))
                try:
                    s.sendto(packet, ("127.0.0.1", self.port))
                except OSError:
                    pass
        self.hostile_count("datagram", "sent")

    def stranger(self):
        # A caller the node does not know, through the node's statement service.
        query = os.path.join(self.tmp, "stranger.rq")
        with open(query, "w") as f:
            f.write("SELECT * WHERE { ?s ?p ?o } LIMIT 1")
        run = subprocess.run([self.args.statement_client, "--port", str(self.port), "--key-file",
                              self.stranger_key, "--workspace", self.workspace, "query", query],
                             capture_output=True, timeout=60, env=self.base_env)
        self.hostile_count("stranger", "error" if run.returncode == 3 else
                           "closed" if run.returncode == 4 else f"answered:{run.returncode}")

    def exploding_query(self):
        with self.lock:
            if self.args.explode_max >= 0 and self.explosions >= self.args.explode_max:
                return
            self.explosions += 1
        # A cross product of the soak's triples four times over, and a regex that backtracks:
        # the node's row budget and match limits must end them with an error.
        texts = [
            "SELECT (COUNT(*) AS ?n) WHERE { ?a ?b ?c . ?d ?e ?f . ?g ?h ?i . ?j ?k ?l }",
            "SELECT * WHERE { ?a ?b ?c . ?d ?e ?f . ?g ?h ?i . ?j ?k ?l }",
            'SELECT * WHERE { ?s ?p ?o FILTER(REGEX(CONCAT(STR(?s), "aaaaaaaaaaaaaaaaaaaaaaaa!"), '
            '"^(a+)+$")) }',
            "SELECT * WHERE { ?s (<urn:soak:batch>|^<urn:soak:batch>)* ?o }",
        ]
        which = self.rng.randrange(len(texts))
        text = texts[which]
        status, out, err, took = self.query(text, timeout=self.args.explode_timeout)
        outcome = "error" if status not in (0, None) else "timed-out" if status is None \
            else "answered"
        self.hostile_count("explode", f"{outcome}#{which + 1}")

    def hostile_loop(self):
        modes = ["truncated", "oversized", "cbor", "session"]
        while not self.stop_hostile.is_set():
            with self.lock:
                attacking = self.attacking
            if not attacking:
                time.sleep(0.2)
                continue
            choice = self.rng.random()
            try:
                if choice < 0.55:
                    self.hostile_tool(self.rng.choice(modes), 10)
                elif choice < 0.7:
                    self.hostile_tool("halfopen", 50)
                elif choice < 0.8:
                    self.junk_datagrams(200)
                elif choice < 0.9:
                    self.stranger()
                else:
                    self.exploding_query()
            except (subprocess.SubprocessError, OSError) as e:
                self.hostile_count("driver", type(e).__name__)

    # --- faults and watching ------------------------------------------------------------------

    def revive(self, service, proc):
        """`proc`, seen ended on its own, counted as a crash and followed by a new run; nothing
        when a fault or another revival has replaced it meanwhile. False when the restart
        failed."""
        with self.restart_lock:
            with service.lock:
                if service.proc is not proc or service.killed_by_driver:
                    return True
            self.note_end(service, proc)
            # Back up for the rest of the run, so that the run still says something.
            with self.lock:
                self.fault_windows.append([now(), None])
            try:
                self.start_node() if service is self.node else service.start()
            except Failure as e:
                with self.lock:
                    self.crashes.append(str(e))
                return False
            with self.lock:
                self.fault_windows[-1][1] = now() + self.args.fault_window_seconds
            return True

    def watcher(self):
        while not self.stop_hostile.is_set():
            for service in (self.node, self.custodian):
                with service.lock:
                    proc = service.proc
                    by_driver = service.killed_by_driver
                if proc is not None and not by_driver and proc.poll() is not None:
                    if not self.revive(service, proc):
                        return
            pid = self.node.pid()
            if pid is not None:
                try:
                    with open(f"/proc/{pid}/status") as f:
                        for line in f:
                            if line.startswith("VmRSS:"):
                                rss = int(line.split()[1])
                                if rss > 1024 * 1024:
                                    with open(os.path.join(self.logs, "rss.log"), "a") as log:
                                        log.write(f"{self.elapsed():.2f} {rss // 1024} MiB "
                                                  f"attacking={self.attacking}\n")
                                with self.lock:
                                    if rss > self.rss_reported_kb + 512 * 1024:
                                        self.rss_events.append(
                                            f"{self.elapsed():.1f} s: node RSS {rss // 1024} MiB"
                                            f" ({'attack' if self.attacking else 'quiet'})")
                                        self.rss_reported_kb = rss
                                    self.max_rss_kb = max(self.max_rss_kb, rss)
                except OSError:
                    pass
            time.sleep(0.25)

    def start_node(self):
        """The node up again, and the directory signed in to it: a restarted node knows no
        sessions, so a user's next step is `zinq session create`."""
        self.node.start()
        for _ in range(20):
            status, _, err, _ = self.zinq("session", "create", timeout=60)
            if status == 0:
                return
            time.sleep(0.5)
        raise Failure(f"no session after the node's restart: {err.strip()}")

    def fill_disk(self):
        """The custodian's disk full for a few seconds: a filler file takes every free byte of
        its tmpfs, then goes."""
        filler = os.path.join(self.custody_dir, "soak-filler")
        with self.lock:
            self.fault_windows.append([now(), None])
            self.kills["disk-full"] = self.kills.get("disk-full", 0) + 1
        chunk = b"\0" * (1 << 20)
        try:
            with open(filler, "wb") as f:
                for _ in range(1 << 16):  # bounded: at most 64 GiB, far above any tmpfs here
                    f.write(chunk)
                    f.flush()
        except OSError:
            pass  # full
        time.sleep(self.rng.uniform(2.0, 5.0))
        try:
            os.remove(filler)
        except OSError:
            pass
        with self.lock:
            self.survived["disk-full"] = self.survived.get("disk-full", 0) + 1
            self.fault_windows[-1][1] = now() + self.args.fault_window_seconds

    def fault(self, which):
        if which == "disk-full":
            self.fill_disk()
            return
        service = self.node if which == "node" else self.custodian
        with self.restart_lock:
            with self.lock:
                self.fault_windows.append([now(), None])
                self.kills[which] += 1
            service.kill9()
            time.sleep(self.rng.uniform(0.0, 1.5))
            self.start_node() if which == "node" else service.start()
            with self.lock:
                self.survived[which] += 1
                self.fault_windows[-1][1] = now() + self.args.fault_window_seconds

    def schedule(self):
        seconds = self.args.seconds
        count = max(4, int(seconds / 15))
        times = sorted(self.rng.uniform(0.1 * seconds, 0.85 * seconds) for _ in range(count))
        kinds = ["custodian" if self.rng.random() < 0.3 else "node" for _ in times]
        if "custodian" not in kinds:
            kinds[len(kinds) // 2] = "custodian"
        if kinds.count("node") == 0:
            kinds[0] = "node"
        if self.tmpfs:
            # About one fault in six fills the custodian's disk (at least one).
            for i in range(1, len(kinds), 6):
                kinds[i] = "disk-full"
        window = max(5.0, seconds / 12)
        return list(zip(times, kinds)), window

    def run(self):
        self.setup()
        faults, window = self.schedule()
        threads = [threading.Thread(target=self.reader, args=(i,))
                   for i in range(self.args.readers)]
        threads += [threading.Thread(target=self.writer, args=(i,))
                    for i in range(self.args.writers)]
        threads += [threading.Thread(target=self.uploader), threading.Thread(target=self.brancher)]
        background = [threading.Thread(target=self.hostile_loop),
                      threading.Thread(target=self.watcher)]
        self.start_time = now()
        for t in threads + background:
            t.daemon = True
            t.start()
        end = self.start_time + self.args.seconds
        pending = list(faults)
        while now() < end:
            elapsed = now() - self.start_time
            with self.lock:
                self.attacking = int(elapsed / window) % 2 == 1
            if pending and elapsed >= pending[0][0]:
                _, which = pending.pop(0)
                try:
                    self.fault(which)
                except Failure as e:
                    with self.lock:
                        self.crashes.append(str(e))
                    break
            time.sleep(0.1)
        with self.lock:
            self.attacking = False
        self.stop_clients.set()
        self.stop_hostile.set()
        for t in threads + background:
            t.join(timeout=self.args.client_timeout + 90)
        self.check()

    # --- the end checks -----------------------------------------------------------------------

    def query_rows(self, text):
        status, out, err, _ = self.query(text, timeout=300)
        if status != 0:
            raise Failure(f"end query failed: {err.strip()}\n{text}")
        rows = [line.split("\t") for line in out.splitlines()[1:] if line]
        return [[cell.strip('"<>').split('"^^')[0].strip('"') for cell in row] for row in rows]

    def check(self):
        self.lost, self.half, self.details = 0, 0, []
        try:
            self.check_reads()
        except Failure as e:
            # Nothing acknowledged can be read back: every acknowledged write counts as lost.
            with self.lock:
                acked = sum(1 for b in self.batches.values() if b["insert"] == "acked")
                acked += sum(1 for u in self.uploads.values() if u["state"] == "acked")
                acked += sum(1 for st in self.branches.values() if st == "acked")
            self.lost = acked
            self.details = [f"lost: the end reads failed, so none of the {acked} acknowledged "
                            f"writes is readable: {e}"]
        # The last stop: SIGINT, and status 0. A process found already ended was counted as a
        # crash by stop (the custodian too: after the hostile phase no watcher restarts it).
        if self.node.stop(signal.SIGINT) is False:
            self.crashes.append(f"node did not stop cleanly on SIGINT:\n{self.node.tail()}")
        if self.custodian.stop(signal.SIGINT) is False:
            self.notes.append("custodian did not end with status 0 on SIGINT")

    def check_reads(self):
        # A last kill before the reading, so that every answer comes from what is on disk.
        with self.restart_lock:
            with self.lock:
                self.kills["node"] += 1
            self.node.kill9()
            self.start_node()
            with self.lock:
                self.survived["node"] += 1
        n = self.args.batch_size
        subjects = {}
        for s, b in self.query_rows(f"SELECT ?s ?b WHERE {{ ?s {BATCH_P} ?b }}"):
            subjects.setdefault(b, set()).add(s)
        gens = {}
        for s, g in self.query_rows(f"SELECT ?s ?g WHERE {{ ?s {GEN_P} ?g }}"):
            gens.setdefault(s, []).append(g)
        lost = half = 0
        details = []
        with self.lock:
            batches = dict(self.batches)
        for batch, record in sorted(batches.items()):
            present = subjects.get(batch, set())
            insert = record["insert"]
            if insert == "acked" and not present:
                lost += 1
                details.append(f"lost: batch {batch} acknowledged ({record['answer']}) "
                               "is not in main")
                continue
            if insert == "refused" and present:
                half += 1
                details.append(f"refused batch {batch} is visible ({len(present)} subjects)")
                continue
            if not present:
                continue
            if len(present) != n:
                half += 1
                details.append(f"half visible: batch {batch} has {len(present)} of {n} subjects")
                continue
            seen = set()
            for s in present:
                values = gens.get(s, [])
                if len(values) != 1:
                    half += 1
                    details.append(f"half visible: {s} has gens {values}")
                    break
                seen.add(values[0])
            else:
                if len(seen) != 1:
                    half += 1
                    details.append(f"half visible: batch {batch} has gens {sorted(seen)}")
                    continue
                (gen,) = seen
                history = [("0", insert)] + [tuple(g) for g in record["gens"]]
                last_acked = max((i for i, (_, st) in enumerate(history) if st == "acked"),
                                 default=0)
                allowed = {history[last_acked][0]} | {
                    g for g, st in history[last_acked + 1:] if st in ("unknown", "sent")}
                refused = {g for g, st in history if st == "refused"}
                if gen in refused:
                    half += 1
                    details.append(f"batch {batch}: the refused update to gen {gen} is visible")
                elif gen not in allowed:
                    lost += 1
                    details.append(f"lost: batch {batch} is at gen {gen}; the acknowledged "
                                   f"gen {history[last_acked][0]} (or a later one) was expected")
        # Uploads: an acknowledged file's graph holds all its triples; another none or all.
        counts = {}
        upload_query = (
            "SELECT ?g (COUNT(*) AS ?n) WHERE { GRAPH ?g { ?s ?p ?o "
            f"FILTER(!REGEX(STR(?p), \"^({DESCRIBED})\") && "
            "!(?p = <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> && "
            f"REGEX(STR(?o), \"^({DESCRIBED})\"))) }} }} GROUP BY ?g")
        for g, c in self.query_rows(upload_query):
            counts[g] = int(c)
        with self.lock:
            uploads = dict(self.uploads)
        for name, upload in sorted(uploads.items()):
            state = upload["state"]
            graph = [upload["graph"]] if upload["graph"] else \
                [g for g in counts if g.endswith("/" + name)]
            got = counts.get(graph[0], 0) if graph else 0
            if state == "acked" and got != self.upload_lines:
                lost += 1
                details.append(f"lost: upload {name} acknowledged (graph {upload['graph']}, "
                               f"merge {upload['commit']}), its graph holds {got} of "
                               f"{self.upload_lines} triples")
            elif state != "acked" and got not in (0, self.upload_lines):
                half += 1
                details.append(f"half visible: upload {name} ({state}) holds {got} of "
                               f"{self.upload_lines} triples")
        # Branches: an acknowledged one exists.
        with self.lock:
            branches = dict(self.branches)
        for name, state in sorted(branches.items()):
            if state != "acked":
                continue
            status, out, err, _ = self.zinq("client", "query", "--workspace", self.workspace,
                                            "--branch", name, "ASK {}", timeout=120)
            if status != 0:
                lost += 1
                details.append(f"lost: branch {name} was acknowledged: {err.strip()}")
        self.lost, self.half, self.details = lost, half, details

    # --- the table ----------------------------------------------------------------------------

    def table(self):
        lines = []
        secs = self.args.seconds
        lines.append(f"soak: one node, {secs} s, {self.args.readers} readers, "
                     f"{self.args.writers} writers, seed {self.args.seed}")
        lines.append(f"{'operation':<22}{'acked':>8}{'refused':>9}{'unknown':>9}")
        for kind in sorted(self.ops):
            c = self.ops[kind]
            lines.append(f"{kind:<22}{c['acked']:>8}{c['refused']:>9}{c['unknown']:>9}")
        lines.append(f"{'lost acknowledged':<22}{self.lost:>8}")
        lines.append(f"{'half visible':<22}{self.half:>8}")
        lines.append(f"{'stale reads':<22}{len(self.read_regressions):>8}"
                     "  (a count below the batches acknowledged before the read began)")
        lines.append("")
        lines.append(f"{'latency (s)':<30}{'n':>6}{'p50':>9}{'p99':>9}")

        def row(label, values):
            if not values:
                lines.append(f"{label:<30}{0:>6}{'-':>9}{'-':>9}")
            else:
                lines.append(f"{label:<30}{len(values):>6}{percentile(values, 0.5):>9.3f}"
                             f"{percentile(values, 0.99):>9.3f}")
        lat = self.latency
        row("read, quiet", lat.get(("read", "quiet"), []))
        row("read, under attack", lat.get(("read", "attack"), []))
        row("read, with faults", lat.get(("read", "fault"), []))
        writes = ("insert", "delete-insert")
        row("write, without faults", [v for k in writes for p in ("quiet", "attack")
                                      for v in lat.get((k, p), [])])
        row("write, with faults", [v for k in writes for v in lat.get((k, "fault"), [])])
        lines.append("")
        lines.append(f"kills survived: node {self.survived['node']}/{self.kills['node']}, "
                     f"custodian {self.survived['custodian']}/{self.kills['custodian']}")
        if "disk-full" in self.kills:
            lines.append(f"custodian disk filled: {self.survived['disk-full']}/"
                         f"{self.kills['disk-full']} times, emptied again")
        lines.append(f"node peak RSS: {self.max_rss_kb // 1024} MiB "
                     f"(budget {self.args.rss_budget_mb} MiB)")
        lines.append("hostile: " + "; ".join(
            f"{mode} " + ", ".join(f"{k} {v}" for k, v in sorted(t.items()))
            for mode, t in sorted(self.hostile.items())))
        lines.append(f"crashes not caused by the driver: {len(self.crashes)}")
        lines.append("partitions, convergence: not run (one node; replication between nodes "
                     "is not built)")
        for note in self.notes:
            lines.append("note: " + note)
        if self.args.verbose:
            for (kind, phase), counts in sorted(self.ops_by_phase.items()):
                lines.append(f"{kind} {phase}: " + ", ".join(f"{k} {v}" for k, v in
                                                             sorted(counts.items())))
            for kind, err in sorted(self.first_errors.items()):
                lines.append(f"first failure of {kind}: {err}")
            lines.extend(self.rss_events)
        return "\n".join(lines)

    def verdict(self):
        failures = []
        if self.lost:
            failures.append(f"{self.lost} acknowledged write(s) lost")
        if self.half:
            failures.append(f"{self.half} half-visible write(s)")
        if self.crashes:
            failures.append(f"{len(self.crashes)} process end(s) not caused by the driver")
        if self.max_rss_kb > self.args.rss_budget_mb * 1024:
            failures.append(f"node RSS {self.max_rss_kb // 1024} MiB over its budget")
        attack_reads = self.latency.get(("read", "attack"), [])
        with self.lock:
            attack_windows = any(self.hostile.values())
        if attack_windows and not attack_reads:
            failures.append("no honest read was served during an attack")
        return failures

    def cleanup(self):
        for service in (getattr(self, "node", None), getattr(self, "custodian", None)):
            if service is not None and service.pid() is not None:
                service.stop(signal.SIGKILL, grace=10)
        if getattr(self, "tmpfs", False):
            subprocess.run(["umount", "-l", self.custody_dir], capture_output=True)
            self.tmpfs = False
        if self.args.keep:
            print(f"kept in {self.tmp}")
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--zinq", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--zivurerav", required=True)
    parser.add_argument("--statement-client", required=True)
    parser.add_argument("--hostile-client", required=True)
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--readers", type=int, default=3)
    parser.add_argument("--writers", type=int, default=3)
    parser.add_argument("--batch-size", type=int, default=8, help="subjects per INSERT DATA batch")
    parser.add_argument("--delete-insert-share", type=float, default=0.35,
                        help="share of writes that are DELETE/INSERT of an earlier batch")
    parser.add_argument("--upload-lines", type=int, default=300)
    parser.add_argument("--rss-budget-mb", type=int, default=6144,
                        help="the most resident memory the node may reach (a query alone may "
                        "take its 4 GiB memory budget)")
    parser.add_argument("--fault-window-seconds", type=float, default=10,
                        help="how long after a fault's recovery an operation still counts as "
                        "'with faults' in the latency table")
    parser.add_argument("--client-timeout", type=float, default=60)
    parser.add_argument("--explode-timeout", type=float, default=30)
    parser.add_argument("--explode-max", type=int, default=-1,
                        help="at most this many queries built to explode (-1: no limit)")
    parser.add_argument("--custodian-tmpfs-mb", type=int, default=0,
                        help="custodian data on a tmpfs of this size (root only; 0: off)")
    parser.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    parser.add_argument("--verbose", action="store_true",
                        help="also print each kind's first failure and the node's RSS steps")
    args = parser.parse_args()
    for tool in ("zinq", "host", "zivurerav", "statement_client", "hostile_client"):
        setattr(args, tool, os.path.abspath(getattr(args, tool)))
    soak = Soak(args)

    def overdue():
        # The whole run is bounded too: a driver that hangs stops what it started and fails.
        print(f"FAIL: the soak did not end within {args.seconds + 900:.0f} s", flush=True)
        soak.cleanup()
        os._exit(1)
    guard = threading.Timer(args.seconds + 900, overdue)
    guard.daemon = True
    guard.start()
    status = 0
    try:
        soak.run()
        print(soak.table())
        failures = soak.verdict()
        for line in soak.details[:40] + soak.read_regressions[:10] + soak.crashes[:5]:
            print("  " + line)
        if failures:
            print("FAIL: " + "; ".join(failures))
            status = 1
        else:
            print("ok: no acknowledged write lost, none half visible, no crash")
    except Failure as e:
        print(f"FAIL: {e}")
        status = 1
    finally:
        soak.cleanup()
    sys.exit(status)


if __name__ == "__main__":
    main()
