#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/deflate_stream: streams longer than two of the encoder's 256 KiB
rounds written in pieces of every size class (a byte at a time, pieces around the window, one piece
longer than a round), raw, zlib and gzip, matches at the window's edge, and each budget binding
once.

    fuzz/seeds/deflate_stream.py OUTPUT_DIR

The layout of an input is described at the top of fuzz/deflate_stream.cpp.
"""
import pathlib
import struct
import sys

ROUND = 256 * 1024
LONGEST = 2 * ROUND + 4096

TEXT = (
    b"<html><head><title>level 3</title></head><body>\n"
    b'<script src="engine.js"></script><canvas id="game" width="960" height="540"></canvas>\n'
    b"{\"frames\":[{\"x\":0,\"y\":0,\"w\":64,\"h\":64},{\"x\":64,\"y\":0,\"w\":64,\"h\":64}]}\n"
) * 5 + bytes(range(256))


def cut(count, size_class):
    """A piece of count << 3 * size_class bytes."""
    assert 0 <= count < 32 and 0 <= size_class < 8
    return size_class << 5 | count


RAW, ZLIB, GZIP = 0, 1, 2


def seed(framing, binding, block_bytes, max_chain, length, period, noise, stride, draw, cuts, payload):
    flags = framing | binding << 2
    return (
        bytes([flags])
        + struct.pack(">HB", block_bytes - 1, max_chain - 1)
        + struct.pack(">I", length)
        + struct.pack(">HBB", period, noise, stride)
        + struct.pack(">I", draw)
        + bytes([len(cuts)])
        + bytes(cuts)
        + payload
    )


WINDOW = 32768

SEEDS = {
    # The bundle's member: its options, a few small pieces, then one of two rounds and more.
    "made-gzip-bundle-long-piece": seed(GZIP, 0, 32768, 32, LONGEST, 0, 24, 0, 0,
                                        [cut(3, 0), cut(5, 2), cut(31, 5)], TEXT),
    "made-raw-bundle-long-piece": seed(RAW, 0, 32768, 32, LONGEST, 0, 24, 0, 0, [cut(31, 5)], TEXT),
    # Pieces of 1, 31 and 248 bytes, around the window (32 KiB and a few), a round, and the rest.
    "made-zlib-mixed-pieces": seed(ZLIB, 0, 1000, 1, LONGEST, 0, 0, 7, 0,
                                   [cut(1, 0), cut(31, 0), cut(31, 1), cut(1, 5), cut(1, 0), cut(2, 0),
                                    cut(1, 5), cut(1, 6), cut(1, 4)], TEXT),
    "made-gzip-mixed-pieces": seed(GZIP, 0, 65535, 64, LONGEST, 0, 3, 0, 0,
                                   [cut(7, 1), cut(1, 5), cut(5, 0), cut(1, 6)], TEXT),
    # Periods of pseudo-random bytes: every match exactly a window back, one byte short of it, and
    # none (a period one past the window, or longer than a block).
    "made-raw-window-edge": seed(RAW, 0, 65535, 8, LONGEST, WINDOW, 255, 0, 0,
                                 [cut(1, 5), cut(1, 0), cut(3, 6)], TEXT),
    "made-gzip-window-less-one": seed(GZIP, 0, 32768, 32, LONGEST, WINDOW - 1, 255, 0, 0,
                                      [cut(31, 4), cut(3, 6)], TEXT),
    "made-zlib-past-window": seed(ZLIB, 0, 65535, 256, LONGEST, WINDOW + 1, 255, 0, 0,
                                  [cut(1, 0)] * 20 + [cut(0, 0), cut(3, 6)], TEXT[:700]),
    # Periods longer than the window holding a short text: matches only inside a period.
    "made-raw-repeats-past-window": seed(RAW, 0, 4096, 8, LONGEST - 5, 40000, 0, 1, 0, [cut(2, 6)], TEXT),
    # Each budget binding once, past the first round where the input is long.
    "made-gzip-output-budget": seed(GZIP, 4, 32768, 32, LONGEST, 0, 24, 0, 4000, [cut(9, 5), cut(9, 5)], TEXT),
    "made-zlib-output-budget-exact": seed(ZLIB, 4, 32768, 32, LONGEST, 0, 24, 0, 1 << 31, [cut(1, 6)], TEXT),
    "made-gzip-output-budget-one-short": seed(GZIP, 4, 1000, 8, LONGEST, 50000, 40, 0, 1 << 31 | 1,
                                              [cut(5, 5), cut(5, 5), cut(5, 5)], TEXT),
    "made-raw-block-budget": seed(RAW, 5, 20000, 16, LONGEST, 0, 5, 3, 13, [cut(1, 6), cut(4, 5)], TEXT),
    "made-zlib-input-budget": seed(ZLIB, 6, 32768, 32, 400000, 0, 0, 0, 300000, [cut(1, 6)], TEXT),
    "made-gzip-invalid-chain": seed(GZIP, 7, 32768, 32, 1000, 0, 0, 0, 1, [cut(1, 4)], TEXT),
    # The empty input, written as empty pieces; and a short one, unexpanded.
    "made-gzip-empty": seed(GZIP, 0, 32768, 32, 0, 0, 0, 0, 0, [cut(0, 0), cut(0, 3)], b""),
    "made-raw-short": seed(RAW, 0, 7, 4, 18, 0, 0, 0, 0, [cut(5, 0), cut(0, 0), cut(2, 0)], b"abc"),
}


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
