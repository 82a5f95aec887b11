#!/usr/bin/python3
# Edits the boxes of a HEIF or AVIF file in place of their bytes (no box changes its size), to
# make fixtures that encoders do not write (ISO/IEC 14496-12 boxes, ISO/IEC 23008-12 ipma):
#   edit_heif.py transforms-first IN OUT   the primary item's ipma entry lists its
#                                          transformative properties (irot, imir, clap) before
#                                          the others, its ispe among them
#   edit_heif.py dangling-alpha IN OUT     every auxl reference points at an item that does
#                                          not exist
import struct
import sys

TRANSFORMS = (b'irot', b'imir', b'clap')


def children(data, start, end):
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack_from('>I4s', data, at)
        header = 8
        if size == 1:
            size = struct.unpack_from('>Q', data, at + 8)[0]
            header = 16
        elif size == 0:
            size = end - at
        yield kind, at + header, at + size
        at += size


def child(data, start, end, kind):
    return next((b, e) for k, b, e in children(data, start, end) if k == kind)


def meta_of(data):
    b, e = child(data, 0, len(data), b'meta')
    return b + 4, e  # past meta's version and flags


def primary_of(data, meta):
    b, _ = child(data, *meta, b'pitm')
    return struct.unpack_from('>H' if data[b] == 0 else '>I', data, b + 4)[0]


def transforms_first(data):
    meta = meta_of(data)
    primary = primary_of(data, meta)
    iprp = child(data, *meta, b'iprp')
    properties = [k for k, _, _ in children(data, *child(data, *iprp, b'ipco'))]
    b, _ = child(data, *iprp, b'ipma')
    version, flags = data[b], int.from_bytes(data[b + 1:b + 4], 'big')
    wide = flags & 1
    at = b + 4
    (entries,) = struct.unpack_from('>I', data, at)
    at += 4
    for _ in range(entries):
        item = struct.unpack_from('>H' if version < 1 else '>I', data, at)[0]
        at += 2 if version < 1 else 4
        count = data[at]
        at += 1
        width = 2 if wide else 1
        raw = [bytes(data[at + i * width:at + (i + 1) * width]) for i in range(count)]
        if item == primary:
            index = lambda a: (int.from_bytes(a, 'big') & (0x7fff if wide else 0x7f)) - 1
            first = [a for a in raw if properties[index(a)] in TRANSFORMS]
            rest = [a for a in raw if properties[index(a)] not in TRANSFORMS]
            assert first, 'the primary item has no transformative property'
            data[at:at + count * width] = b''.join(first + rest)
        at += count * width


def dangling_alpha(data):
    meta = meta_of(data)
    b, e = child(data, *meta, b'iref')
    version = data[b]
    found = False
    for kind, start, end in children(data, b + 4, e):
        if kind == b'auxl':
            at = start + (2 if version == 0 else 4) + 2  # from_item_ID, reference_count
            struct.pack_into('>H' if version == 0 else '>I', data, at, 999)
            found = True
    assert found, 'no auxl reference'


def main():
    edit, source, target = sys.argv[1:4]
    data = bytearray(open(source, 'rb').read())
    {'transforms-first': transforms_first, 'dangling-alpha': dangling_alpha}[edit](data)
    open(target, 'wb').write(data)


main()
