#!/usr/bin/env python3
"""Curve25519 fixtures for the obfuscation crypto tests, from first principles.

Plain integers mod p, written from the formulas alone (RFC 7748 for X25519, Edwards point
arithmetic for the dirty keys, the Elligator2 map of Bernstein, Hamburg, Krasnova and Lange,
the ntor-curve25519-sha256-1 handshake), so that it shares no code with the C++ under test.
Prints one JSON document; the inputs come from a fixed SHA-512 stream, so the output never
changes.

  tools/elligator2_fixture.py [COUNT]     COUNT cases per table (default 48)
"""
import hashlib
import hmac
import json
import sys

P = 2**255 - 19
A = 486662
D = (-121665 * pow(121666, P - 2, P)) % P
L = 2**252 + 27742317777372353535851937790883648493
SQRT_M1 = pow(2, (P - 1) // 4, P)
PROTOID = b"ntor-curve25519-sha256-1"


def inv(x):
    return pow(x, P - 2, P)


def sqrt(x):
    x %= P
    r = pow(x, (P + 3) // 8, P)
    if r * r % P != x:
        r = r * SQRT_M1 % P
    return r if r * r % P == x else None


def is_square(x):
    return pow(x % P, (P - 1) // 2, P) != P - 1


# Edwards25519 (a = -1): projective coordinates inside, affine (x, y) outside.
def ed_add_projective(p1, p2):
    (x1, y1, z1), (x2, y2, z2) = p1, p2
    a = z1 * z2 % P
    b = a * a % P
    c = x1 * x2 % P
    d = y1 * y2 % P
    e = D * c * d % P
    f, g = (b - e) % P, (b + e) % P
    return (a * f * ((x1 + y1) * (x2 + y2) - c - d) % P, a * g * (d + c) % P, f * g % P)


def affine(point):
    z = inv(point[2])
    return (point[0] * z % P, point[1] * z % P)


def ed_add(p1, p2):
    return affine(ed_add_projective((*p1, 1), (*p2, 1)))


def ed_mul(k, point):
    result, point = (0, 1, 1), (*point, 1)
    while k:
        if k & 1:
            result = ed_add_projective(result, point)
        point = ed_add_projective(point, point)
        k >>= 1
    return affine(result)


def ed_point(y):
    x = sqrt((y * y - 1) * inv(D * y * y + 1))
    return None if x is None else (x, y)


def to_u(point):
    return (1 + point[1]) * inv(1 - point[1]) % P


BASE = ed_point(4 * inv(5) % P)
if BASE[0] % 2:
    BASE = (P - BASE[0], BASE[1])


def order8_points():
    found = []
    y = 2
    while len(found) < 4:
        point = ed_point(y)
        y += 1
        if point is None:
            continue
        torsion = ed_mul(L, point)
        if ed_mul(4, torsion) != (0, 1) and torsion not in found:
            found.append(torsion)
    return found


# The torsion generator whose sum with the base point is the dirty base point: the one with the
# smallest u of B + T, so that the choice is fixed by arithmetic alone.
TORSION = min(order8_points(), key=lambda t: to_u(ed_add(BASE, t)))


def clamp(k):
    k = bytearray(k)
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    return int.from_bytes(k, "little")


def x25519(k, u):
    """RFC 7748 section 5, the ladder as written there."""
    k = clamp(k)
    x1 = int.from_bytes(u, "little") & (2**255 - 1)
    x2, z2, x3, z3, swap = 1, 0, x1, 1, 0
    for t in reversed(range(255)):
        bit = (k >> t) & 1
        swap ^= bit
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = bit
        a, b = (x2 + z2) % P, (x2 - z2) % P
        aa, bb = a * a % P, b * b % P
        e = (aa - bb) % P
        c, d = (x3 + z3) % P, (x3 - z3) % P
        da, cb = d * a % P, c * b % P
        x3 = (da + cb) ** 2 % P
        z3 = x1 * (da - cb) ** 2 % P
        x2 = aa * bb % P
        z2 = e * (aa + 121665 * e) % P
    if swap:
        x2, z2 = x3, z3
    return (x2 * pow(z2, P - 2, P) % P).to_bytes(32, "little")


def torsion_index(k):
    """Which multiple of the order-8 point the dirty key of k carries."""
    return (k[0] & 7) * L % 8


def dirty_public(k):
    """clamp(k)*B plus the torsion point picked by the low three bits of k."""
    point = ed_add(ed_mul(clamp(k), BASE), ed_mul(torsion_index(k), TORSION))
    return to_u(point).to_bytes(32, "little")


def elligator_map(representative):
    r = int.from_bytes(representative, "little") & (2**254 - 1)
    w = -A * inv(1 + 2 * r * r) % P
    e = (w * w * w + A * w * w + w) % P
    return (w if is_square(e) else (-w - A) % P).to_bytes(32, "little")


def elligator_reverse(u_bytes, tweak):
    u = int.from_bytes(u_bytes, "little") & (2**255 - 1)
    if u % P == 0 or (u + A) % P == 0:
        return None
    numerator, denominator = ((u + A), u) if tweak & 1 else (u, (u + A))
    r = sqrt(-numerator * inv(2 * denominator))
    if r is None:
        return None
    if r > (P - 1) // 2:
        r = P - r
    out = bytearray(r.to_bytes(32, "little"))
    out[31] |= tweak & 0xC0
    return bytes(out)


def ntor(x, big_x, big_y, big_b, node_id):
    exp_y = x25519(x, big_y)
    exp_b = x25519(x, big_b)
    success = exp_y != bytes(32) and exp_b != bytes(32)
    suffix = big_b + big_b + big_x + big_y + PROTOID + node_id
    secret_input = exp_y + exp_b + suffix
    key_seed = hmac.new(PROTOID + b":key_extract", secret_input, hashlib.sha256).digest()
    verify = hmac.new(PROTOID + b":key_verify", secret_input, hashlib.sha256).digest()
    auth_input = verify + suffix + b"Server"
    auth = hmac.new(PROTOID + b":mac", auth_input, hashlib.sha256).digest()
    prk = hmac.new(PROTOID + b":key_extract", key_seed, hashlib.sha256).digest()
    okm, block, counter = b"", b"", 1
    while len(okm) < 144:
        block = hmac.new(prk, block + PROTOID + b":key_expand" + bytes([counter]), hashlib.sha256).digest()
        okm += block
        counter += 1
    return {
        "clientPrivate": x.hex(), "clientPublic": big_x.hex(), "serverPublic": big_y.hex(),
        "identityKey": big_b.hex(), "nodeID": node_id.hex(), "success": success,
        "secretInput": secret_input.hex(), "authInput": auth_input.hex(),
        "keySeed": key_seed.hex(), "auth": auth.hex(), "expanded144": okm[:144].hex(),
    }


class Stream:
    def __init__(self, label):
        self.label, self.counter, self.pool = label, 0, b""

    def take(self, n):
        while len(self.pool) < n:
            self.pool += hashlib.sha512(self.label + self.counter.to_bytes(8, "big")).digest()
            self.counter += 1
        out, self.pool = self.pool[:n], self.pool[n:]
        return out


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 48
    stream = Stream(b"tamberlyn curve25519 fixture")
    nine = (9).to_bytes(32, "little")
    doc = {
        "dirtyBasePoint": to_u(ed_add(BASE, TORSION)).to_bytes(32, "little").hex(),
        "x25519": [],
        "map": [],
        "dirty": [],
    }
    for _ in range(count):
        k, u = stream.take(32), stream.take(32)
        doc["x25519"].append({"scalar": k.hex(), "point": u.hex(), "result": x25519(k, u).hex()})
    for _ in range(count):
        r = stream.take(32)
        doc["map"].append({"representative": r.hex(), "u": elligator_map(r).hex()})
    for _ in range(count):
        k, tweak = stream.take(32), stream.take(1)[0]
        public = dirty_public(k)
        rep = elligator_reverse(public, tweak)
        if rep is not None:
            assert elligator_map(rep) == public
        doc["dirty"].append({"private": k.hex(), "public": public.hex(), "tweak": tweak, "torsion": torsion_index(k),
                             "representative": None if rep is None else rep.hex()})
    x, y, b = stream.take(32), stream.take(32), stream.take(32)
    node_id = stream.take(20)
    doc["ntor"] = ntor(x, dirty_public(x), x25519(y, nine), x25519(b, nine), node_id)
    doc["ntorLowOrder"] = ntor(x, dirty_public(x), bytes(32), x25519(b, nine), node_id)
    json.dump(doc, sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
