"""Prints a mark-and-sweep board in play (16 x 16, Intermediate) in the form
the game stores it: opened from the middle, a few crap tiles swept away, a
few marked and not yet swept. Fixed seed, so every run shows the same board."""
import json
import random

W = H = 16
CRAP = 40
rng = random.Random(7)
safe = {(x, y) for x in range(6, 10) for y in range(6, 10)}
tiles = [(x, y) for y in range(H) for x in range(W)]
crap = set(rng.sample([t for t in tiles if t not in safe], CRAP))
covered = set(tiles)


def around(t):
    x, y = t
    return [(x + dx, y + dy) for dy in (-1, 0, 1) for dx in (-1, 0, 1)
            if (dx or dy) and 0 <= x + dx < W and 0 <= y + dy < H]


def number(t):
    return sum(n in crap for n in around(t))


def uncover(t):
    queue = [t]
    while queue:
        t = queue.pop(0)
        if t not in covered:
            continue
        covered.discard(t)
        if number(t) == 0:
            queue.extend(around(t))


uncover((7, 7))
swept = 0
for t in sorted(crap):
    if swept == 6:
        break
    if any(n not in covered for n in around(t)):
        crap.discard(t)
        uncover(t)
        for n in around(t):
            if number(n) == 0 and n not in covered:
                covered.add(n)
                uncover(n)
        swept += 1
marked = [t for t in sorted(crap) if any(n not in covered for n in around(t))][:3]
rows = []
for y in range(H):
    row = ""
    for x in range(W):
        flags = ((x, y) in crap) | (((x, y) in covered) << 1) | (((x, y) in marked) << 2)
        row += "0123456789abcdef"[flags]
    rows.append(row)
print(json.dumps({"width": W, "height": H, "crap": CRAP, "score": 6 - 41, "clock_ms": 400, "tiles": rows}))
