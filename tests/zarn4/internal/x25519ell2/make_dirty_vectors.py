# Prints the fixed dirty key pairs of x25519ell2_test.cpp (dirty_vectors.inc), computed with
# plain big-integer edwards25519 arithmetic, independent of the code under test.
import hashlib, sys
p = 2**255 - 19
d = (-121665 * pow(121666, p - 2, p)) % p
I = pow(2, (p - 1) // 4, p)
A = 486662
def inv(x): return pow(x, p - 2, p)
def add(P, Q):
    x1, y1 = P; x2, y2 = Q
    x3 = (x1 * y2 + y1 * x2) * inv(1 + d * x1 * x2 * y1 * y2) % p
    y3 = (y1 * y2 + x1 * x2) * inv(1 - d * x1 * x2 * y1 * y2) % p
    return (x3, y3)
def mul(k, P):
    R = (0, 1)
    while k:
        if k & 1: R = add(R, P)
        P = add(P, P); k >>= 1
    return R
def xrec(y):
    xx = (y * y - 1) * inv(d * y * y + 1) % p
    x = pow(xx, (p + 3) // 8, p)
    if (x * x - xx) % p != 0: x = x * I % p
    if x % 2: x = p - x
    return x
By = 4 * inv(5) % p
G = (xrec(By), By)
L = (int.from_bytes(bytes.fromhex("4ad145c54646a1de38e2e513703c195cbb4ade38329933e9284a3906a0b9d51f"), 'little'),
     int.from_bytes(bytes.fromhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"), 'little'))
assert (-L[0]**2 + L[1]**2 - 1 - d * L[0]**2 * L[1]**2) % p == 0
def legendre(a): return pow(a, (p - 1) // 2, p)
def sqrt(a):
    x = pow(a, (p + 3) // 8, p)
    if (x * x - a) % p: x = x * I % p
    assert (x * x - a) % p == 0
    return x
def keypair(k, tweak):
    s = bytearray(k); s[0] &= 248; s[31] &= 127; s[31] |= 64
    P = mul(int.from_bytes(s, 'little'), G)
    Pd = add(P, mul(k[0] & 7, L))
    u = (1 + Pd[1]) * inv(1 - Pd[1]) % p
    t3 = (-2 * u * (u + A)) % p
    if t3 == 0 or legendre(inv(t3)) != 1: return u, None
    root = sqrt(inv(t3))
    t1 = (u + A) % p if tweak & 1 else u
    r = t1 * root % p
    if r > (p - 1) // 2: r = p - r
    rb = bytearray(r.to_bytes(32, 'little')); rb[31] |= tweak & 0xc0
    return u, bytes(rb)
out = []
i = 0
c_seen = {}
while len(out) < 12:
    k = hashlib.sha256(b"vector %d" % i).digest(); i += 1
    c = k[0] & 7
    tweak = hashlib.sha256(b"tweak %d" % i).digest()[0]
    u, r = keypair(k, tweak)
    if r is None:
        if len([o for o in out if o[3] is None]) < 2: out.append((k, tweak, u, None))
        continue
    if c_seen.get(c, 0) >= 1 and len(c_seen) < 8: continue
    c_seen[c] = c_seen.get(c, 0) + 1
    out.append((k, tweak, u, r))
for k, t, u, r in out:
    print('{"%s", 0x%02x, "%s", "%s"},' % (k.hex(), t, u.to_bytes(32, 'little').hex(), r.hex() if r else ""))
