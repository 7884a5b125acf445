#!/usr/bin/python3
"""How close firdesign's two methods come to the layout, beside scipy's firls.

  lsq_accuracy.py bounds FIRDESIGN      firls's figures, frozen into
                                        tests/lsq-bounds.txt (needs scipy)
  lsq_accuracy.py compare FIRDESIGN     sampling, least squares and the
                                        frozen firls side by side, with the
                                        goals (numpy only)

The cases: every examples/*.eq, the AutoEq and REW filter files and the
correction of the REW measurement, at 48 kHz and N = 512, 1024 and 4096,
linear phase; for compare also N = 65,536 and 1,048,576 on a few of them.
The largest deviation is |achieved / requested| in dB on a 2^20-point
transform from 20 Hz to min(20 kHz, R/2), where the request is within 60 dB
of the layout's highest gain (telephone.eq: its pass band, 300 Hz to
3.4 kHz, only); the rms is that of the dB error on the 1/48-octave grid of
the summary over the same points. normalized-treble.eq is designed without
its header: normalization only scales the taps.

firls: N - 1 taps (tap 0 of the N is zero, as the designer's), bands
between consecutive breakpoints of the layout with 0 and R/2 added, the
layout's gains at their ends as desired values, weight 1.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(TOP, "examples")
BOUNDS = os.path.join(TOP, "tests", "lsq-bounds.txt")
RATE = 48000
TRANSFORM = 1 << 20

SOURCES = ["bass-boost.eq", "flat.eq", "loudness.eq", "normalized-treble.eq", "telephone.eq",
           "headphone-parametric.txt", "headphone-graphic.txt", "rew-filters.txt",
           "rew-measurement.txt"]
LENGTHS = [512, 1024, 4096]
LONG = {65536: SOURCES, 1 << 20: ["loudness.eq", "headphone-parametric.txt", "rew-filters.txt"]}


def band_of(name):
    return (300.0, 3400.0) if name == "telephone.eq" else (20.0, min(20000.0, RATE / 2))


def layout_of(firdesign, name, work):
    """The layout the designer designs from, as text."""
    path = os.path.join(EXAMPLES, name)
    if name.endswith(".eq"):
        text = open(path).read()
    else:
        out = os.path.join(work, "layout.eq")
        subprocess.run([firdesign, "-q", "-r", str(RATE), "-L", out, path], check=True)
        text = open(out).read()
    lines = text.splitlines(True)
    if lines and lines[0][:4].lower() == "norm":
        text = "".join(lines[1:])
    return text


def breakpoints(text):
    v = [float(x) for x in text.split()]
    return np.array(v[0::2]), np.array(v[1::2])


def requested(freq, gain, f):
    """The layout's gain at f: flat outside the breakpoints, linear between."""
    return np.abs(np.interp(f, freq, gain))


def figures(taps, freq, gain, band):
    """(largest |deviation| dB, rms dB on the 1/48-octave grid)."""
    least = 0.001 * np.max(np.abs(gain))
    h = np.abs(np.fft.rfft(taps, TRANSFORM))
    f = np.arange(h.size) * (RATE / TRANSFORM)
    d = requested(freq, gain, f)
    keep = (f >= band[0]) & (f <= band[1]) & (d >= least)
    largest = float(np.max(np.abs(20 * np.log10(h[keep] / d[keep]))))
    grid = 10.0 * 2.0 ** (np.arange(0, 48 * 12) / 48.0)
    grid = grid[(grid >= band[0]) & (grid <= band[1])]
    grid = grid[requested(freq, gain, grid) >= least]
    n = np.arange(taps.size)
    got = np.empty(grid.size)
    for i in range(0, grid.size, 16):
        w = 2 * np.pi * grid[i:i + 16, None] / RATE
        got[i:i + 16] = np.abs(np.exp(-1j * w * n) @ taps)
    err = 20 * np.log10(got / requested(freq, gain, grid))
    return largest, float(np.sqrt(np.mean(err ** 2)))


def designed(firdesign, text, n, method, work):
    src = os.path.join(work, "in.eq")
    out = os.path.join(work, "taps.f64")
    with open(src, "w") as f:
        f.write(text)
    subprocess.run([firdesign, "-q", "-r", str(RATE), "-n", str(n), "--method", method,
                    "-T", out, src], check=True)
    return np.fromfile(out, dtype="<f8")


def firls_taps(freq, gain, n):
    from scipy.signal import firls
    nyq = RATE / 2
    inside = freq < nyq
    f = np.concatenate(([0.0], freq[inside], [nyq]))
    bands, desired = [], []
    for a, b in zip(f[:-1], f[1:]):
        bands += [a, b]
        desired += [np.interp(a, freq, gain), np.interp(b, freq, gain)]
    taps = firls(n - 1, bands, desired, fs=RATE)
    return np.concatenate(([0.0], taps))


def read_bounds():
    table = {}
    for line in open(BOUNDS):
        if line.startswith("#") or not line.strip():
            continue
        name, n, largest, rms = line.split()
        table[(name, int(n))] = (float(largest), float(rms))
    return table


def bounds(firdesign):
    with tempfile.TemporaryDirectory() as work, open(BOUNDS, "w") as out:
        out.write("# scipy.signal.firls at 48 kHz, written by bench/lsq_accuracy.py bounds:\n"
                  "# source, N, largest deviation (dB, 2^20-point transform),\n"
                  "# rms dB error on the 1/48-octave grid\n")
        for name in SOURCES:
            text = layout_of(firdesign, name, work)
            freq, gain = breakpoints(text)
            for n in LENGTHS:
                largest, rms = figures(firls_taps(freq, gain, n), freq, gain, band_of(name))
                out.write(f"{name} {n} {largest:.4f} {rms:.4f}\n")
                print(name, n, f"{largest:.4f} {rms:.4f}", flush=True)


def median(v):
    return float(np.median(np.array(v)))


def compare(firdesign):
    frozen = read_bounds()
    rows = []
    with tempfile.TemporaryDirectory() as work:
        print(f"{'source':26} {'N':>5} | {'largest deviation dB':^26} | {'rms dB (1/48 oct)':^26}")
        print(f"{'':26} {'':5} | {'sampling':>8} {'lsq':>8} {'firls':>8} |"
              f" {'sampling':>8} {'lsq':>8} {'firls':>8}")
        for name in SOURCES:
            text = layout_of(firdesign, name, work)
            freq, gain = breakpoints(text)
            for n in LENGTHS:
                s = figures(designed(firdesign, text, n, "sampling", work), freq, gain,
                            band_of(name))
                q = figures(designed(firdesign, text, n, "least-squares", work), freq, gain,
                            band_of(name))
                fl = frozen[(name, n)]
                rows.append((name, n, s, q, fl))
                print(f"{name:26} {n:5} | {s[0]:8.3f} {q[0]:8.3f} {fl[0]:8.3f} |"
                      f" {s[1]:8.3f} {q[1]:8.3f} {fl[1]:8.3f}", flush=True)
        each = [r for r in rows if r[3][0] > r[4][0] + 0.05]
        print()
        print("largest deviation within firls + 0.05 dB on each case:",
              "yes" if not each else "no: " + ", ".join(f"{r[0]} {r[1]}" for r in each))
        for n in LENGTHS + [None]:
            sel = [r for r in rows if n is None or r[1] == n]
            label = f"N = {n}" if n else "all"
            print(f"median {label:9}: largest sampling {median([r[2][0] for r in sel]):.3f}"
                  f" lsq {median([r[3][0] for r in sel]):.3f}"
                  f" firls {median([r[4][0] for r in sel]):.3f};"
                  f" rms sampling {median([r[2][1] for r in sel]):.3f}"
                  f" lsq {median([r[3][1] for r in sel]):.3f}")
        print()
        print(f"{'source':26} {'N':>8} | largest deviation dB: sampling, lsq, lsq - sampling")
        for n, names in LONG.items():
            for name in names:
                text = layout_of(firdesign, name, work)
                freq, gain = breakpoints(text)
                taps = [designed(firdesign, text, n, m, work) for m in ("sampling", "least-squares")]
                s, q = (figures_long(t, freq, gain, band_of(name)) for t in taps)
                flag = "" if q - s <= 0.005 else "  WORSE by more than 0.005 dB"
                print(f"{name:26} {n:8} | {s:8.4f} {q:8.4f} {q - s:+8.4f}{flag}", flush=True)


def figures_long(taps, freq, gain, band):
    least = 0.001 * np.max(np.abs(gain))
    h = np.abs(np.fft.rfft(taps, max(TRANSFORM, taps.size)))
    f = np.arange(h.size) * (RATE / (2 * (h.size - 1)))
    d = requested(freq, gain, f)
    keep = (f >= band[0]) & (f <= band[1]) & (d >= least)
    return float(np.max(np.abs(20 * np.log10(h[keep] / d[keep]))))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("bounds", "compare"):
        sys.exit(__doc__)
    (bounds if sys.argv[1] == "bounds" else compare)(sys.argv[2])
