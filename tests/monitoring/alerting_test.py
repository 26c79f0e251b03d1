#!/usr/bin/python3
"""The shipped alerts end to end with the plant's own parts: the real gateway
under a sandbox root (tests/monitoring/box.py) writes qxgate.prom into the
folder that Debian's prometheus-node-exporter serves with its textfile
collector, and Debian's Prometheus scrapes the exporter and evaluates the
shipped rules, both on loopback ports with short intervals.

The database is refused for a while: QxgateDatabaseDown goes pending, then
firing, and resolves once the server is back. No other alert fires,
node_textfile_scrape_error stays 0, and the qxgate_ series carry the box's
own figures. The time from the refusal to the alert firing and from the
server's return to its resolving are printed.

Every "for" of the rules is shortened in a copy (--for, 5 s by default); the
shipped file keeps its durations.

    tests/monitoring/alerting_test.py --binary build/plain/qxgate
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import yaml

import box
from replay import _die_with_driver

EXPORTER = "/usr/bin/prometheus-node-exporter"
PROMETHEUS = "/usr/bin/prometheus"
RULES = os.path.join(box.TOP, "monitoring", "prometheus", "qxgate-rules.yml")
ALERT = "QxgateDatabaseDown"
INTERVAL = "1s"  # scrape and evaluation


class Ended(box.Failure):
    pass


class Service:
    """A server program on a loopback port, its output in a file."""

    def __init__(self, name, argv, port, ready_path, workdir):
        self.name, self.port = name, port
        self.log_path = os.path.join(workdir, name + ".log")
        self.out = open(self.log_path, "w")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True, preexec_fn=_die_with_driver)
        try:
            box.wait_until(f"{name} to answer on port {port}", lambda: self._answers(ready_path))
        except box.Failure:
            self.stop()
            raise

    def _answers(self, path):
        if self.proc.poll() is not None:
            raise Ended(f"{self.name} ended:\n{self.log()}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=10) as r:
            return r.read().decode()

    def log(self):
        with open(self.log_path) as f:
            return f.read()[-4000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait()
        self.out.close()


class Prometheus(Service):
    def query(self, expr):
        """The instant vector of `expr`: [(labels, value), ...]."""
        body = json.loads(self.get("/api/v1/query?" + urllib.parse.urlencode({"query": expr})))
        if body.get("status") != "success":
            raise box.Failure(f"query {expr}: {body}")
        return [(s["metric"], float(s["value"][1])) for s in body["data"]["result"]]

    def alert_state(self, name):
        """'pending', 'firing' or None."""
        alerts = json.loads(self.get("/api/v1/alerts"))["data"]["alerts"]
        states = {a["state"] for a in alerts if a["labels"].get("alertname") == name}
        return "firing" if "firing" in states else "pending" if "pending" in states else None


def shortened_rules(source, path, for_duration):
    """The rules of `source` with every "for" set to `for_duration`."""
    with open(source) as f:
        rules = yaml.safe_load(f)
    for g in rules["groups"]:
        for r in g["rules"]:
            if "for" in r:
                r["for"] = for_duration
    with open(path, "w") as f:
        yaml.safe_dump(rules, f, sort_keys=False)


def on_free_port(cls, name, argv_for_port, ready_path, workdir):
    """Starts a server on a port found free; on another one if the port was
    taken meanwhile (the server then ends at once)."""
    for attempt in range(3):
        port = box.free_port()
        try:
            return cls(name, argv_for_port(port), port, ready_path, workdir)
        except Ended:
            if attempt == 2:
                raise


def start_monitoring(b, rules_file, for_duration):
    """The node exporter over the sandbox's textfile folder, then Prometheus
    scraping it with the rules; returns both once the box's series are in."""
    exporter = on_free_port(Service, "node-exporter", lambda port: [
        EXPORTER, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
        "--collector.textfile", f"--collector.textfile.directory={b.prom_dir}"], "/metrics", b.work)
    rules = os.path.join(b.work, "rules.yml")
    shortened_rules(rules_file, rules, for_duration)
    config = os.path.join(b.work, "prometheus.yml")
    with open(config, "w") as f:
        yaml.safe_dump({
            "global": {"scrape_interval": INTERVAL, "evaluation_interval": INTERVAL},
            "rule_files": [rules],
            "scrape_configs": [{"job_name": "node",
                                "static_configs": [{"targets": [f"127.0.0.1:{exporter.port}"]}]}],
        }, f)
    prometheus = on_free_port(Prometheus, "prometheus", lambda port: [
        PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={os.path.join(b.work, 'tsdb')}",
        f"--web.listen-address=127.0.0.1:{port}"], "/-/ready", b.work)
    box.wait_until("the box's series in Prometheus", lambda: prometheus.query("qxgate_database_up == 1"))
    return exporter, prometheus


def wait_alert(prometheus, states, what):
    """Polls the alert until its state is one of `states`; returns the state
    and when it was first seen (time.monotonic)."""
    def check():
        s = prometheus.alert_state(ALERT)
        return (s or "inactive", time.monotonic()) if (s or "inactive") in states else None
    return box.wait_until(what, check, pause=0.1)


def one(prometheus, expr):
    got = prometheus.query(expr)
    if len(got) != 1:
        raise box.Failure(f"{expr}: {got}, not one sample")
    return got[0]


def check_figures(prometheus, b, exporter_port, failures):
    """The qxgate_ series as scraped against the box's own status.json."""
    s = b.wait_status("the status written after the delivery",
                      lambda s: s["outbox"]["waiting"] == 0 and s["records"]["stored"].get("qxdata") == 1)
    box.wait_until("the delivered joint in Prometheus",
                   lambda: prometheus.query('qxgate_records_stored_total{collection="qxdata"} == 1'))
    labels, _ = one(prometheus, "qxgate_info")
    want = {"version": s["version"], "instance": f"127.0.0.1:{exporter_port}", "job": "node"}
    for key, value in want.items():
        if labels.get(key) != value:
            failures.append(f"qxgate_info's {key} is {labels.get(key)!r}, the box's is {value!r}")
    labels, up = one(prometheus, "qxgate_station_link_up")
    if labels.get("port") != s["station"]["port"] or up != 1:
        failures.append(f"qxgate_station_link_up {labels} {up}; status.json: {s['station']}")
    _, started = one(prometheus, "qxgate_start_time_seconds")
    if time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(started)) != s["started_at"]:
        failures.append(f"qxgate_start_time_seconds {started}; started_at {s['started_at']}")
    _, sysdata = one(prometheus, 'qxgate_records_stored_total{collection="sysdata"}')
    if sysdata < 1:
        failures.append(f"sysdata records stored: {sysdata}")


def run(binary, rules_file, for_duration):
    b = box.Box(binary)
    exporter = prometheus = None
    failures = []
    try:
        b.start()
        b.send([box.wake_line()])
        b.wait_status("the station's link up and the system-on record stored",
                      lambda s: s["station"]["link"] == "up" and s["database"]["answered_last_cycle"] is True)
        exporter, prometheus = start_monitoring(b, rules_file, for_duration)
        began = time.monotonic()
        if prometheus.alert_state(ALERT) is not None:
            failures.append(f"{ALERT} active while the database answers")

        # Refused: the next record's cycle fails, the joint waits in the outbox
        # and its delivery is retried while the alert goes pending, then firing.
        b.proxy.refuse()
        refused = time.monotonic()
        b.send(box.joint_lines(1))
        state, at = wait_alert(prometheus, {"pending", "firing"}, f"{ALERT} pending")
        if state != "pending":
            failures.append(f"{ALERT} was never seen pending")
        _, fired = wait_alert(prometheus, {"firing"}, f"{ALERT} firing")
        to_fire = fired - refused
        # The joint shows as waiting by the next periodic write at the latest.
        box.wait_until("the waiting joint in Prometheus",
                       lambda: prometheus.query("qxgate_outbox_records_waiting == 1"))
        _, db_up = one(prometheus, "qxgate_database_up")
        state = prometheus.alert_state(ALERT)
        if db_up != 0 or state != "firing":
            failures.append(f"with the joint waiting: qxgate_database_up {db_up}, {ALERT} {state}")

        # Back: the outbox delivers and the alert resolves.
        b.proxy.accept()
        back = time.monotonic()
        _, resolved = wait_alert(prometheus, {"inactive"}, f"{ALERT} resolved")
        to_resolve = resolved - back
        check_figures(prometheus, b, exporter.port, failures)

        # Over the whole run: the exporter read the file every time, and no
        # other alert fired or went pending.
        span = f"{int(time.monotonic() - began) + 5}s"
        errors = prometheus.query(f"max_over_time(node_textfile_scrape_error[{span}])")
        if [v for _, v in errors] != [0.0]:
            failures.append(f"node_textfile_scrape_error over the run: {errors}")
        others = prometheus.query(f'max_over_time(ALERTS{{alertname!="{ALERT}"}}[{span}])')
        for labels, _ in others:
            failures.append(f"alert {labels.get('alertname')} {labels.get('alertstate')} for a healthy box: {labels}")
        print(f"{ALERT} (for {for_duration}, scrape and evaluation every {INTERVAL}): "
              f"firing {to_fire:.1f} s after the refusal, resolved {to_resolve:.1f} s after the server's return")
    except box.Failure as e:
        failures.append(f"{e}\ngateway's log:\n{b.log()}")
        for service in (exporter, prometheus):
            if service is not None:
                failures.append(f"{service.name}'s log:\n{service.log()}")
    finally:
        for service in (prometheus, exporter):
            if service is not None:
                service.stop()
        err = b.close()
    if "Sanitizer" in err or "runtime error:" in err:
        failures.append("sanitizer report:\n" + err)
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(box.TOP, "build/plain/qxgate"))
    ap.add_argument("--rules", default=RULES, help="the rules file (the shipped one by default)")
    ap.add_argument("--for", dest="for_duration", default="5s", help='every rule\'s "for" in the test')
    args = ap.parse_args()
    if not re.fullmatch(r"[0-9]+(ms|s|m)", args.for_duration):
        ap.error("--for takes a duration such as 5s")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # clean up as after Ctrl-C
    failures = run(args.binary, args.rules, args.for_duration)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
