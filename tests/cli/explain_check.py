#!/usr/bin/env python3
"""veltro explain against the trace of the same calls.

Random loans with random scheduled payments, on concepts that ask for a
trace, are quoted with --trace and explained. The trace lines are read here
on their own (by their labels, with nothing of the command's reading of
them), and every figure explain gives must be the one the trace shows: the
parameters, the rate, n_r_k, each payment taken, Vlr_F, WFACT, VlrIni and the
installment before and after the floor. The rows explain lists must be the
loan's rows of LIB in date order, each taken or skipped by the module's rule.

  explain_check.py VELTRO_COMMAND [--loans N] [--seed S]
"""
import csv
import io
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reference"))
from reference_check import CONCEPTS, check_arguments, make_payroll, requests_text, run_command  # noqa: E402

NUMBER = r"(-?(?:\d+(?:\.\d*)?|\.\d+)(?:e[+-]?\d+)?|-?inf|nan)"


def figures_of(lines):
    """The figures of one call's trace lines."""
    f = {"payments": []}
    it = iter(lines)
    t1 = next(it)
    f["TipInt"] = t1[12] if len(t1) > 12 else " "
    t2 = next(it)
    f["NPer_read"] = int(re.search(r" MSP:NPer (-?\d+) ", t2).group(1))
    line = next(it)
    if line.startswith(" Se Asume  MSP:NPer "):
        line = next(it)
    m = re.match(r" Calcula wInt %s n_r_k\$ %s MSP:NPer (-?\d+) MSP:Per_I -?\d+ Divisor_i\$ %s$" % (NUMBER, NUMBER, NUMBER),
                 line)
    f["wInt"], f["n_r_k"], f["NPer"], f["Divisor_i"] = float(m.group(1)), float(m.group(2)), int(m.group(3)), float(
        m.group(4))
    line = next(it)
    while line == "":
        t5, t6, t7, t8 = next(it), next(it), next(it), next(it)
        p = {
            "dias": float(re.search(r" dias\$ %s " % NUMBER, t5).group(1)),
            "Plazo": float(re.match(r" Plazo\$ %s " % NUMBER, t6).group(1)),
            "FctCmp": float(re.search(r" FctCmp %s$" % NUMBER, t6).group(1)),
            "Cuota": float(re.match(r" Cuota\$ %s " % NUMBER, t7).group(1)),
        }
        f["payments"].append(p)
        line = next(it)
    m = re.match(r" WFACT %s wInt %s n_r_k\$ %s MSP:Valor %s Vlr_f\$ %s$" % ((NUMBER,) * 5), line)
    f["WFACT"], f["Vlr_F"] = float(m.group(1)), float(m.group(5))
    m = re.match(r" MSP:Cuota %s VlrIni\$ %s " % (NUMBER, NUMBER), next(it))
    f["Cuota_before_floor"], f["VlrIni"] = float(m.group(1)), float(m.group(2))
    m = re.match(r"  cuota calculada MSP:Cuota %s VlrIni\$ " % NUMBER, next(it))
    f["Cuota"] = float(m.group(1))
    return f


def calls_of(trace_text):
    """The trace file cut into calls: each begins with its line of parameters."""
    calls, current = [], None
    lines = trace_text.split("\n")
    for i, line in enumerate(lines[:-1]):
        # The first of two lines that begin " MSP:TipInt " starts a call.
        if line.startswith(" MSP:TipInt ") and i + 1 < len(lines) and lines[i + 1].startswith(" MSP:TipInt "):
            current = []
            calls.append(current)
        current.append(line)
    return calls


def main():
    args, rng = check_arguments(800, 20261224)
    # Every concept that is in the database asks for a trace; explain needs
    # none, but the check compares with one.
    traced = {c: ("MSP:Debug=1;" + t if "Debug" not in t else t) for c, t in CONCEPTS.items() if t is not None}

    with tempfile.TemporaryDirectory() as tmp:
        db_path = os.path.join(tmp, "payroll.db")
        loans, rows_of = make_payroll(args.command, db_path, traced, rng, args.loans)
        requests = requests_text(loans)
        trace_path = os.path.join(tmp, "trace.txt")
        # One job: the calls' traces then come in the requests' order.
        quoted = run_command(args.command, ["quote", "--db", db_path, "--jobs", "1", "--trace", trace_path,
                                            "--no-warnings"], requests)
        explain = run_command(args.command, ["explain", "--db", db_path, "--format", "json"], requests)
        with open(trace_path) as t:
            calls = calls_of(t.read())

    results = list(csv.DictReader(io.StringIO(quoted)))
    explained = [json.loads(line) for line in explain.splitlines()]
    if len(explained) != len(loans) or len(results) != len(loans):
        sys.exit("%d explanations and %d results for %d requests" % (len(explained), len(results), len(loans)))

    wrong, compared, call = 0, 0, 0
    for loan, rows, result, e in zip(loans, rows_of, results, explained):
        problems = []
        in_cmp = loan["CONCEPTO"] in traced
        if "error" in e:
            problems.append("explain failed: %s" % e["error"])
        else:
            if float(result["CUOTA"]) != e["Cuota"]:
                problems.append("CUOTA %s, explained %r" % (result["CUOTA"], e["Cuota"]))
            if e["concept_found"] != in_cmp:
                problems.append("concept_found %r" % e["concept_found"])
            # In date order; rows of one date come in whatever order the
            # statement gives them, which ORDER BY FECHA leaves open.
            shown = [(p["fecha"], p["valor"], p["marca"]) for p in e["payments"]]
            if [d for d, _, _ in shown] != sorted(d for d, _, _ in shown) or sorted(shown) != sorted(
                    (f.isoformat(), v, m) for f, v, m in rows):
                problems.append("the rows explained are not the loan's rows")
            for p in e["payments"]:
                if p["accepted"] != bool(p["marca"].rstrip(" ") and p["valor"] > 0):
                    problems.append("row %r taken %r" % (p, p["accepted"]))
            if in_cmp:
                f = figures_of(calls[call])
                call += 1
                compared += 1
                for key in ("TipInt", "NPer_read", "NPer", "wInt", "n_r_k", "Divisor_i", "Vlr_F", "WFACT", "VlrIni",
                            "Cuota_before_floor", "Cuota"):
                    if f[key] != e[key]:
                        problems.append("%s: trace %r, explained %r" % (key, f[key], e[key]))
                taken = [p for p in e["payments"] if p["accepted"]]
                if len(taken) != len(f["payments"]):
                    problems.append("%d payments taken, the trace has %d" % (len(taken), len(f["payments"])))
                for p, t in zip(taken, f["payments"]):
                    for key in ("dias", "Plazo", "FctCmp", "Cuota"):
                        if p[key] != t[key]:
                            problems.append("payment %s %s: trace %r, explained %r" % (p["fecha"], key, t[key], p[key]))
        if problems:
            wrong += 1
            if wrong <= 10:
                print("MISMATCH %s: %s" % (loan, "; ".join(problems)))
    if call != len(calls):
        print("the trace holds %d calls, %d were compared" % (len(calls), call))
        wrong += 1
    print("%d explained, %d of them against their trace, %d wrong" % (len(loans), compared, wrong))
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
