"""Helpers of the text-decoder benches.

  digi_tools.py noise SRC DST SNR SEED   white noise at SNR dB (noise power in
                                         3 kHz against the signal's power while
                                         keyed) added to a 16-bit WAV
  digi_tools.py cer REF GOT              character error rate of GOT against
                                         REF (edit distance over the length of
                                         REF; spaces and line breaks folded)
  digi_tools.py words COUNT SEED         COUNT random words of a QSO, one line
"""
import math
import random
import struct
import sys
import wave


def noise(src, dst, snr, seed):
    w = wave.open(src)
    rate, n = w.getframerate(), w.getnframes()
    x = [v / 32768.0 for v in struct.unpack("<%dh" % n, w.readframes(n))]
    keyed = [v * v for v in x if abs(v) > 1e-3]
    ps = sum(keyed) / max(len(keyed), 1)  # power while keyed
    sigma = math.sqrt(ps / 10 ** (snr / 10) * (rate / 2) / 3000)
    random.seed(seed)
    y = [max(-1.0, min(1.0, v + random.gauss(0, sigma))) for v in x]
    o = wave.open(dst, "wb")
    o.setnchannels(1)
    o.setsampwidth(2)
    o.setframerate(rate)
    o.writeframes(struct.pack("<%dh" % n, *[int(round(v * 32767)) for v in y]))


def cer(ref_file, got_file):
    ref = " ".join(open(ref_file).read().split())
    got = " ".join(open(got_file, errors="replace").read().split())
    n, m = len(got), len(ref)
    prev = list(range(m + 1))
    for i in range(1, n + 1):
        cur = [i] + [0] * m
        for j in range(1, m + 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (got[i - 1] != ref[j - 1]))
        prev = cur
    return min(1.0, prev[m] / max(m, 1))


WORDS = "CQ DE K1ABC W9XYZ 599 TU 73 UR RST NAME QTH BOSTON HW CPY BK RIG ANT DIPOLE WX SUNNY".split()


def words(count, seed):
    random.seed(seed)
    return " ".join(random.choice(WORDS) for _ in range(count))


if __name__ == "__main__":
    if sys.argv[1] == "noise":
        noise(sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == "cer":
        print("%.3f" % cer(sys.argv[2], sys.argv[3]))
    elif sys.argv[1] == "words":
        print(words(int(sys.argv[2]), int(sys.argv[3])))
    else:
        sys.exit(__doc__)
