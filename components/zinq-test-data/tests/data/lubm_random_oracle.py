#!/usr/bin/env python3
"""A second, independent reading of the LUBM random source, for the C++ tests to compare with.

Usage: lubm_random_oracle.py SEED[:WORD_INDEX,...] ...
For each SEED: "seed SEED", the eight key words, then the results of a fixed script of draws,
each line "op result words-used-so-far". For every WORD_INDEX it prints "at INDEX r used": a
uniform_below(1000) draw made after skipping INDEX words.
"""
import sys

M32, M64 = 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF

def key_words(seed):
    state, out = seed, []
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & M64
        x, rot = ((((state >> 18) ^ state) >> 27) & M32), state >> 59
        out.append(((x >> rot) | (x << (32 - rot))) & M32)
    return out

def block(key, counter, rounds=12):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + key + [counter & M32, counter >> 32, 0, 0]
    x = list(s)
    rotl = lambda v, n: ((v << n) | (v >> (32 - n))) & M32
    def qr(a, b, c, d):
        for (p, q, r, n) in ((a, b, d, 16), (c, d, b, 12), (a, b, d, 8), (c, d, b, 7)):
            x[p] = (x[p] + x[q]) & M32; x[r] = rotl(x[r] ^ x[p], n)
    for _ in range(rounds // 2):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return [(a + b) & M32 for a, b in zip(x, s)]

class Source:
    def __init__(self, seed, skip=0):
        self.key, self.used = key_words(seed), skip
    def word(self):
        w = block(self.key, self.used // 16)[self.used % 16]
        self.used += 1
        return w
    def below(self, n, low=0):
        if n == 1 << 32: return self.word()
        m = self.word() * n
        r, lo = m >> 32, m & M32
        if lo > (1 << 32) - n and lo + ((self.word() * n) >> 32) >= 1 << 32: r += 1
        return low + r
    def count(self, lo, hi): return lo if lo >= hi else self.below(hi - lo + 1, lo)
    def distinct(self, k, lo, hi):
        pool, out = list(range(lo, hi + 1)), []
        while pool and len(out) < k: out.append(pool.pop(self.below(len(pool))))
        return out

def run(seed, indices):
    print("seed", seed)
    print("key", " ".join(str(w) for w in key_words(seed)))
    s = Source(seed)
    script = [("word", s.word), ("below1", lambda: s.below(1)), ("count15_15", lambda: s.count(15, 15)),
              ("count15_25", lambda: s.count(15, 25)), ("below1000", lambda: s.below(1000)),
              ("between_full", lambda: s.below(1 << 32)), ("distinct3_0_1", lambda: s.distinct(3, 0, 1)),
              ("distinct0_0_9", lambda: s.distinct(0, 0, 9)), ("distinct5_3_40", lambda: s.distinct(5, 3, 40)),
              ("below4294967295", lambda: s.below(M32)), ("between7_9", lambda: s.count(7, 9))]
    for name, op in script:
        r = op()
        print(name, ",".join(map(str, r)) if isinstance(r, list) else r, s.used)
    for index in indices:
        t = Source(seed, index)
        print("at", index, t.below(1000), t.used - index)

for arg in sys.argv[1:]:
    seed, _, indices = arg.partition(":")
    run(int(seed), [int(i) for i in indices.split(",") if i])
