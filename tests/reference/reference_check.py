#!/usr/bin/env python3
"""Random loans quoted by the veltro command and by an independent model.

The model below is written from the rules of the calculation, in Python's
exact decimals where the module works in decimals, and shares no code with
the module. Many random loans, with random scheduled payments, are quoted by
both; every installment and periodic rate must agree to the unit.

  reference_check.py VELTRO_COMMAND [--loans N] [--seed S]
"""
import argparse
import csv
import io
import math
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
from datetime import date, timedelta
from decimal import ROUND_HALF_UP, Decimal, getcontext

getcontext().prec = 400
DBL_MAX = sys.float_info.max
DEC_MAX = Decimal("9999999.99999999")
STEP = Decimal("1e-8")


# ---- the runtime's arithmetic ----

def decimal_form(x):
    """A REAL's value at 15 significant digits; NaN as 0, infinities as the
    largest finite REAL."""
    if math.isnan(x):
        x = 0.0
    if math.isinf(x):
        x = math.copysign(DBL_MAX, x)
    return Decimal("%.15g" % x)


def round_whole(x):
    v = float(decimal_form(x).quantize(Decimal(1), rounding=ROUND_HALF_UP))
    return math.copysign(DBL_MAX, v) if math.isinf(v) else v


def store(x):
    d = decimal_form(x).quantize(STEP, rounding=ROUND_HALF_UP)
    return max(-DEC_MAX, min(DEC_MAX, d))


def power(b, e):
    return 0.0 if not b > 0 else math.pow(b, e)


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


# ---- the utility library's parameter lookup ----

def parameter(text, name):
    if not text.strip(" \t;\r\n"):
        return "No"
    for entry in text.replace("\r", ";").replace("\n", ";").split(";"):
        if "=" in entry:
            key, value = entry.split("=", 1)
            if key.strip(" \t").upper() == name.upper():
                return value.strip(" \t")
    return "No"


def text_number(s):
    s = s.strip(" \t")
    body = s[1:] if s[:1] in "+-" else s
    if not body or body.count(".") > 1 or not body.replace(".", "").isdigit() or body == ".":
        return 0.0
    return float(s)


def whole(x):
    t = math.trunc(x)
    return max(-2**31, min(2**31 - 1, t))


# ---- the calculation ----

def installment(loan, cpto_i, rows):
    tip_text = parameter(cpto_i, "MSP:TipInt")
    tip = tip_text[0] if tip_text else " "
    nper = whole(text_number(parameter(cpto_i, "MSP:NPer")))
    key = tip.upper().rstrip(" ")
    actual = loan["CALENDAR"].rstrip(" ") == "J"
    divisor = 365.0 if actual else 360.0
    plazo, grace, amort = loan["PLAZO"], loan["PER_GR_K"], loan["AMORTIZACION"]
    diff = wrap32(plazo - grace)
    n = diff / amort if amort else 1.0
    if n == 0:
        n = 1.0
    I, per_i = loan["I"], loan["PER_I"]

    if key == "A":
        if nper <= 0:
            nper = 2
        w = store(I / 100.0)
        w = store(power(float(1 + w), 1 / nper) - 1.0)
    elif key == "E":
        if nper <= 0:
            nper = 24
        w = store(I / 100.0)
        w = store((power(float(1 + w), 1 / nper) - 1.0) * nper)
        w = store(float(w * per_i) / divisor)
    else:
        w = store((I * float(per_i)) / (divisor * 100.0))

    vlr = 0.0
    start = loan["F_INICIO"]
    for fecha, valor, marca in rows:
        if not marca.rstrip(" ") or not valor > 0:
            continue
        if actual:
            dias = wrap32((fecha - start).days + 1)
        else:
            dias = (fecha.year - start.year) * 360 + (fecha.month - start.month) * 30 + (fecha.day - start.day) + 1
        term = dias / amort if amort else 0.0
        f = max(STEP, store(power(float(1 + w), term)))
        vlr = vlr + round_whole(valor / float(f))

    b = float(1 + w)
    p = power(b, n)
    if p == 1.0:
        factor = 1.0 / n
    elif math.isinf(p):
        factor = float(w)
    else:
        factor = (float(w) * p) / (p - 1.0)
    wfact = store(factor)
    cuota = round_whole((loan["VALOR"] - vlr) * float(wfact))

    dias_ano = 365.25 if actual else 360.0
    tasa_per = I / 100.0 / dias_ano * float(per_i)
    cmin = round_whole((loan["MONTO_BASE"] - loan["MONTO_DEDUC"]) * tasa_per)
    if abs(cmin) <= 2147483600.0:
        cent = math.trunc(cmin / 100.0) * 100
        if cmin - cent > 0:
            cmin = cent + 100.0
    else:
        hundreds = math.trunc(cmin / 100.0) * 100.0
        if cmin - hundreds > 0:
            cmin = hundreds + 100.0
    if cmin <= 0:
        cmin = 0.0
    if cmin >= cuota:
        cuota = cmin
    return cuota, (float(w) if key == "E" else None)


# ---- random loans ----

CONCEPTS = {
    "PN": "MSP:TipInt=N",
    "PA": "MSP:TipInt=A;MSP:NPer=12",
    "PA0": "MSP:TipInt=a;MSP:NPer=0",
    "PE": "MSP:TipInt=E;MSP:NPer=12",
    "PE0": "MSP:TipInt=e;MSP:NPer=-3",
    "PE4": "MSP:TipInt=E;MSP:NPer=4.9",
    "PB": "MSP:TipInt=",
    "PX": "MSP:TipInt=X;MSP:NPer=6",
    "PD": "MSP:Debug=1;MSP:TipInt=E",
    "ZZ": None,  # not in the database
}


def random_loan(rng, k):
    start = date(2020, 1, 1) + timedelta(days=rng.randrange(0, 2000))
    amort = rng.choice([15, 30, 30, 30, 14, 7, 0] if rng.random() < 0.05 else [15, 30, 30, 14])
    plazo = rng.choice([360, 365, 180, 720, 90, 30, 400])
    return {
        "EMPLEADO": "E%04d" % (k % 997),
        "N_PRESTAMO": "L%05d" % k,
        "CONCEPTO": rng.choice(list(CONCEPTS)),
        "F_INICIO": start,
        "VALOR": rng.choice([round(rng.uniform(1e4, 5e7), rng.choice([0, 2])), 1000000.0, 0.0]),
        "MONTO_BASE": round(rng.uniform(0, 2e7), rng.choice([0, 2])) if rng.random() < 0.6 else 0.0,
        "MONTO_DEDUC": round(rng.uniform(0, 1e7)) if rng.random() < 0.3 else 0.0,
        "PLAZO": plazo,
        "AMORTIZACION": amort,
        "I": rng.choice([round(rng.uniform(0, 40), rng.choice([0, 1, 2, 3])), 12.0, 0.0, 24.0]),
        "PER_I": rng.choice([30, 15, 360, 365, 14, 0]),
        "PER_GR_K": rng.choice([0, 0, 0, 30, 60, plazo]),
        "CALENDAR": rng.choice(["J", "C", "j", "", "J "]),
    }


def random_rows(rng, loan):
    rows = []
    for _ in range(rng.choice([0, 0, 1, 2, 3, 5])):
        fecha = loan["F_INICIO"] + timedelta(days=rng.randrange(-60, 800))
        valor = rng.choice([round(rng.uniform(1000, 2e6), rng.choice([0, 2])), 0.0, -5000.0, 100000.0])
        marca = rng.choice(["S", "S", "X", "", "  ", " S"])
        rows.append((fecha, valor, marca))
    rows.sort(key=lambda r: r[0])
    return rows


def requests_text(loans):
    """The loans as the command's requests CSV."""
    header = ["EMPLEADO", "N_PRESTAMO", "CONCEPTO", "F_INICIO", "VALOR", "MONTO_BASE", "MONTO_DEDUC",
              "PLAZO", "AMORTIZACION", "I", "PER_I", "PER_GR_K", "CALENDAR"]
    requests = io.StringIO()
    w = csv.writer(requests, lineterminator="\n")
    w.writerow(header)
    for loan in loans:
        w.writerow([loan[h].isoformat() if h == "F_INICIO" else repr(loan[h]) if isinstance(loan[h], float)
                    else loan[h] for h in header])
    return requests.getvalue()


def make_payroll(command, db_path, concepts, rng, count):
    """A payroll database made by `command init` at db_path, with the
    concepts (code: CPTO_I) in CMP and the payments of `count` random loans
    in LIB. Returns the loans and the rows of each."""
    subprocess.run([command, "init", db_path], check=True)
    db = sqlite3.connect(db_path)
    db.executemany("INSERT INTO CMP VALUES(?, ?)", list(concepts.items()))
    loans, rows_of = [], []
    for k in range(count):
        loan = random_loan(rng, k)
        rows = random_rows(rng, loan)
        db.executemany("INSERT INTO LIB VALUES(?, ?, ?, ?, ?)",
                       [(loan["EMPLEADO"], loan["N_PRESTAMO"], f.isoformat(), v, m) for f, v, m in rows])
        loans.append(loan)
        rows_of.append(rows)
    db.commit()
    db.close()
    return loans, rows_of


def run_command(command, args, requests):
    """The standard output of `command args` given the requests; ends the
    check when the command fails as a whole (a status other than 0 or 1)."""
    run = subprocess.run([command] + args, input=requests, capture_output=True, text=True)
    if run.returncode not in (0, 1):
        sys.exit("veltro %s failed (%d): %s" % (args[0], run.returncode, run.stderr))
    return run.stdout


def check_arguments(loans, seed):
    """A check's command line, VELTRO_COMMAND [--loans N] [--seed S] with
    these defaults, and the random source seeded from it."""
    ap = argparse.ArgumentParser()
    ap.add_argument("command")
    ap.add_argument("--loans", type=int, default=loans)
    ap.add_argument("--seed", type=int, default=seed)
    args = ap.parse_args()
    return args, random.Random(args.seed)


def main():
    args, rng = check_arguments(3000, 20261222)

    with tempfile.TemporaryDirectory() as tmp:
        db_path = os.path.join(tmp, "payroll.db")
        in_cmp = {c: t for c, t in CONCEPTS.items() if t is not None}
        loans, rows_of = make_payroll(args.command, db_path, in_cmp, rng, args.loans)
        expected = [installment(loan, CONCEPTS[loan["CONCEPTO"]] or "", rows) for loan, rows in zip(loans, rows_of)]
        out = run_command(args.command, ["quote", "--db", db_path, "--jobs", "4"], requests_text(loans))
        results = list(csv.DictReader(io.StringIO(out)))

    if len(results) != len(loans):
        sys.exit("%d results for %d requests" % (len(results), len(loans)))
    wrong = 0
    for loan, row, (cuota, tasa) in zip(loans, results, expected):
        got_cuota = float(row["CUOTA"]) if row["CUOTA"] else None
        got_tasa = float(row["TASA_PERIODO"]) if row["TASA_PERIODO"] else None
        if row["ERROR"] or got_cuota != cuota or got_tasa != tasa:
            wrong += 1
            if wrong <= 10:
                print("MISMATCH %s: veltro %s / %s %s, model %r / %r"
                      % (loan, row["CUOTA"], row["TASA_PERIODO"], row["ERROR"], cuota, tasa))
    print("%d passed, %d failed" % (len(loans) - wrong, wrong))
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
