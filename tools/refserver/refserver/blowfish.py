"""Blowfish (64-bit blocks, 16 rounds) in ECB mode, written from the published algorithm.

The initial P-array and S-boxes are the hexadecimal digits of pi after the point; they are
computed once with integer arithmetic instead of being typed in.
"""

import struct

_ROUNDS = 16
_WORDS = 18 + 4 * 256
_tables = None


def _arctan_inverse(x, scale):
    """arctan(1/x) * scale, by the alternating series, in integers."""
    total = term = scale // x
    x2 = x * x
    n = 1
    sign = -1
    while term:
        term //= x2
        n += 2
        total += sign * (term // n)
        sign = -sign
    return total


def _pi_fraction_words(count):
    """The first `count` 32-bit words of the fractional part of pi."""
    bits = 32 * count
    guard = 64
    scale = 1 << (bits + guard)
    pi = 16 * _arctan_inverse(5, scale) - 4 * _arctan_inverse(239, scale)
    fraction = (pi - 3 * scale) >> guard
    return [(fraction >> (bits - 32 * (i + 1))) & 0xFFFFFFFF for i in range(count)]


def _initial_tables():
    global _tables
    if _tables is None:
        words = _pi_fraction_words(_WORDS)
        p = words[:18]
        s = [words[18 + 256 * i: 18 + 256 * (i + 1)] for i in range(4)]
        _tables = (p, s)
    return _tables


class Blowfish:
    """The key schedule and the block function; ECB helpers over whole buffers."""

    def __init__(self, key):
        if not 4 <= len(key) <= 56:
            raise ValueError("Blowfish key must be 4 to 56 bytes")
        p0, s0 = _initial_tables()
        self.p = list(p0)
        self.s = [list(box) for box in s0]
        for i in range(18):
            word = 0
            for j in range(4):
                word = (word << 8) | key[(4 * i + j) % len(key)]
            self.p[i] ^= word
        left = right = 0
        for i in range(0, 18, 2):
            left, right = self.encipher(left, right)
            self.p[i], self.p[i + 1] = left, right
        for box in self.s:
            for i in range(0, 256, 2):
                left, right = self.encipher(left, right)
                box[i], box[i + 1] = left, right

    def _f(self, x):
        s = self.s
        h = (s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) & 0xFFFFFFFF
        return ((h ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF]) & 0xFFFFFFFF

    def encipher(self, left, right):
        p = self.p
        for i in range(_ROUNDS):
            left ^= p[i]
            right ^= self._f(left)
            left, right = right, left
        left, right = right, left
        right ^= p[16]
        left ^= p[17]
        return left, right

    def decipher(self, left, right):
        p = self.p
        for i in range(17, 1, -1):
            left ^= p[i]
            right ^= self._f(left)
            left, right = right, left
        left, right = right, left
        right ^= p[1]
        left ^= p[0]
        return left, right

    def _ecb(self, data, block_function):
        if len(data) == 0 or len(data) % 8:
            raise ValueError("Incorrect buffer length")
        out = bytearray(len(data))
        for offset in range(0, len(data), 8):
            left, right = struct.unpack_from(">II", data, offset)
            struct.pack_into(">II", out, offset, *block_function(left, right))
        return bytes(out)

    def encrypt_ecb(self, data):
        return self._ecb(data, self.encipher)

    def decrypt_ecb(self, data):
        return self._ecb(data, self.decipher)
