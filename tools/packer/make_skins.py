#!/usr/bin/env python3
"""Writes the simple generated skin images of a brand into data/<Brand>/.

Run again after changing the sizes or colours:
    tools/packer/make_skins.py data/Pavrel Standard
"""
import os
import struct
import sys
import zlib


def bmp(width, height, pixel):
    row_bytes = (width * 3 + 3) & ~3
    rows = []
    for y in range(height - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        row += b"\0" * (row_bytes - len(row))
        rows.append(bytes(row))
    data = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return header + info + data


def png(width, height, pixel):
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw += bytes(pixel(x, y))
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def gradient(top, bottom, height):
    def pixel(x, y):
        t = y / max(1, height - 1)
        return tuple(int(a + (b - a) * t) for a, b in zip(top, bottom))
    return pixel


def icon(colour, shape):
    def pixel(x, y):
        inside = shape(x, y)
        return (*colour, 255) if inside else (0, 0, 0, 0)
    return pixel


def main():
    out, version = sys.argv[1], sys.argv[2]
    def write(name, data):
        path = os.path.join(out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    write(f"Banner/{version}.bmp", bmp(600, 60, gradient((24, 70, 120), (40, 120, 180), 60)))
    write("Dlg/MainDlg.bmp", bmp(96, 64, gradient((245, 247, 250), (225, 232, 240), 64)))
    write("Dlg/DevSelDlg.bmp", bmp(96, 64, gradient((245, 247, 250), (230, 236, 242), 64)))
    write("Dlg/ViduzDlg.bmp", bmp(96, 64, gradient((250, 250, 250), (232, 236, 240), 64)))
    write("Other/Logo.bmp", bmp(48, 48, lambda x, y: (40, 120, 180) if (x - 24) ** 2 + (y - 24) ** 2 < 400 else (255, 255, 255)))
    write("Other/About.bmp", bmp(200, 80, gradient((40, 120, 180), (24, 70, 120), 80)))
    box = lambda x, y: 4 <= x < 28 and 8 <= y < 24
    disc = lambda x, y: (x - 16) ** 2 + (y - 16) ** 2 < 150
    stick = lambda x, y: 10 <= x < 22 and 2 <= y < 30
    folder = lambda x, y: (4 <= x < 28 and 10 <= y < 26) or (4 <= x < 14 and 6 <= y < 10)
    write("Dev/DiskIco.png", png(32, 32, icon((90, 100, 110), box)))
    write("Dev/USB.png", png(32, 32, icon((40, 120, 180), stick)))
    write("Dev/PartIco.png", png(32, 32, icon((60, 140, 90), box)))
    write("Dev/PartSpace.png", png(32, 32, icon((170, 170, 170), box)))
    write("Dev/LoadScanSaveIco.png", png(32, 32, icon((200, 140, 40), disc)))
    write("Dev/SetScanLocalIco.png", png(32, 32, icon((220, 180, 60), folder)))
    write("Dev/LoadImgIco.png", png(32, 32, icon((120, 90, 160), disc)))
    write("Dev/SetScanRecycleIco.png", png(32, 32, icon((80, 150, 80), stick)))
    write("Dev/SetScanDesktopIco.png", png(32, 32, icon((60, 110, 170), box)))
    # Tile backgrounds (normal, mouse over, selected), the section header and
    # its open/closed toggle, and the usage bar's frame and fill (pure green
    # is transparent in the fill).
    def tile(top, bottom, edge):
        inner = gradient(top, bottom, 60)
        return lambda x, y: edge if x in (0, 252) or y in (0, 59) else inner(x, y)
    write("Dev/DevNormal.bmp", bmp(253, 60, tile((255, 255, 255), (244, 246, 249), (255, 255, 255))))
    write("Dev/DevOver.bmp", bmp(253, 60, tile((240, 247, 253), (226, 238, 250), (160, 200, 235))))
    write("Dev/DevSel.bmp", bmp(253, 60, tile((214, 232, 250), (196, 220, 246), (60, 130, 200))))
    write("Dev/ShowDev.bmp", bmp(64, 27, lambda x, y: (150, 170, 190) if y == 26 else (238, 242, 246)))
    down = lambda x, y: 3 <= y < 11 and abs(x - 8) <= (10 - y) * 5 // 8
    right = lambda x, y: 3 <= x < 11 and abs(y - 8) <= (10 - x) * 5 // 8
    write("Dev/ShowDevBtnLeft.bmp", bmp(16, 16, lambda x, y: (70, 90, 110) if down(x, y) else (238, 242, 246)))
    write("Dev/ShowDevBtnRight.bmp", bmp(16, 16, lambda x, y: (70, 90, 110) if right(x, y) else (238, 242, 246)))
    write("Dev/PartSize.bmp", bmp(189, 15, lambda x, y: (150, 160, 170) if x in (0, 188) or y in (0, 14) else (250, 250, 250)))
    write("Dev/PartUse.bmp", bmp(185, 11, gradient((90, 170, 230), (40, 120, 190), 11)))


if __name__ == "__main__":
    main()
