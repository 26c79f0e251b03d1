#!/usr/bin/python3
"""The shipped Prometheus rules with Debian's promtool: `check rules` over
the file, every alert with a severity, a summary and a description, and
`promtool test rules` over its unit tests (qxgate-rules-test.yml beside it).

The unit tests compare each alert's labels and summary: they run on a copy of
the rules without the descriptions, which are texts for a person.

    tests/monitoring/rules_check.py [RULES_FOLDER]
"""
import os
import shutil
import subprocess
import sys
import tempfile

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
PROMTOOL = "/usr/bin/promtool"
RULES = "qxgate-rules.yml"
TESTS = "qxgate-rules-test.yml"


def run(*args, cwd=None):
    r = subprocess.run([PROMTOOL, *args], cwd=cwd, capture_output=True, text=True)
    print(f"promtool {' '.join(args)}: exit {r.returncode}")
    sys.stdout.write(r.stdout + r.stderr)
    return r.returncode == 0


def alert_faults(groups):
    faults = []
    for g in groups:
        for r in g["rules"]:
            if "alert" not in r:
                continue
            name, notes = r["alert"], r.get("annotations", {})
            if r.get("labels", {}).get("severity") not in ("critical", "warning"):
                faults.append(f"{name}: severity is neither critical nor warning")
            for key in ("summary", "description"):
                if not str(notes.get(key, "")).strip():
                    faults.append(f"{name}: no {key}")
    return faults


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.dirname(HERE)),
                                                                "monitoring", "prometheus")
    ok = run("check", "rules", os.path.join(folder, RULES))
    with open(os.path.join(folder, RULES)) as f:
        rules = yaml.safe_load(f)
    for fault in alert_faults(rules["groups"]):
        print(fault)
        ok = False
    work = tempfile.mkdtemp(prefix="qxgate-rules.")
    try:
        for g in rules["groups"]:
            for r in g["rules"]:
                r.get("annotations", {}).pop("description", None)
        with open(os.path.join(work, RULES), "w") as f:
            yaml.safe_dump(rules, f, sort_keys=False)
        shutil.copy(os.path.join(folder, TESTS), work)
        ok = run("test", "rules", TESTS, cwd=work) and ok
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
