#!/usr/bin/python3
"""The gateway's real qxgate.prom against Prometheus' own linter, and the
shipped rules against the names in it.

The real binary runs under a sandbox root (tests/monitoring/box.py), stores a
system record and a joint, and its .prom file is then given to
`promtool check metrics`, which must find nothing. Every qxgate_ name that a
rule reads must be one the gateway writes.

    tests/monitoring/metrics_check.py --binary build/plain/qxgate
"""
import argparse
import os
import re
import signal
import subprocess
import sys

import yaml

import box

PROMTOOL = "/usr/bin/promtool"
RULES = os.path.join(box.TOP, "monitoring", "prometheus", "qxgate-rules.yml")
# Names the rules read that this gateway does not write yet; each is checked
# once the gateway writes it.
NOT_WRITTEN_YET = set()


def names_in_rules():
    with open(RULES) as f:
        groups = yaml.safe_load(f)["groups"]
    return {name for g in groups for r in g["rules"] for name in re.findall(r"\bqxgate_\w+", r["expr"])}


def names_in_prom(text):
    """Family names of the TYPE lines and the names of the samples."""
    names = set()
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            names.add(line.split()[2])
        elif line and not line.startswith("#"):
            names.add(re.match(r"[a-zA-Z_:][a-zA-Z0-9_:]*", line).group(0))
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(box.TOP, "build/plain/qxgate"))
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # clean up as after Ctrl-C
    b = box.Box(args.binary)
    failures = []
    try:
        b.start()
        b.send([box.wake_line()])
        b.wait_status("the system-on record stored", lambda s: s["database"]["answered_last_cycle"] is True)
        b.send(box.joint_lines(1))
        b.wait_status("the joint stored", lambda s: s["records"]["stored"].get("qxdata") == 1)

        def prom_with_joint():
            try:
                with open(b.prom_file) as f:
                    text = f.read()
            except OSError:
                return None
            return text if 'qxgate_records_stored_total{collection="qxdata"} 1\n' in text else None
        text = box.wait_until("the joint in qxgate.prom", prom_with_joint)
        lint = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True)
        print(f"promtool check metrics over {len(text.splitlines())} lines: exit {lint.returncode}")
        if lint.returncode != 0 or lint.stdout.strip() or lint.stderr.strip():
            failures.append("promtool check metrics:\n" + lint.stdout + lint.stderr + "\n" + text)
        written = names_in_prom(text)
        pending = sorted((names_in_rules() & NOT_WRITTEN_YET) - written)
        if pending:
            print("read by the rules, not written by this gateway yet:", " ".join(pending))
        for name in sorted(names_in_rules() - written - NOT_WRITTEN_YET):
            failures.append(f"the rules read {name}, which the gateway does not write")
    except box.Failure as e:
        failures.append(f"{e}\n{b.log()}")
    finally:
        err = b.close()
    if "Sanitizer" in err or "runtime error:" in err:
        failures.append("sanitizer report:\n" + err)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
