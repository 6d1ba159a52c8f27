#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_mode_page (format: see fuzz_mode_page.cpp).

The pages are those of the measured disks: QEMU's virtio-scsi disk and an AHCI
SATA disk behind libata (Linux 6.1), with and without the 8-byte block
descriptor, and a SAS-like disk reporting PS=1 and DPOFUA=1.
"""
import os
import sys

TEN, SIX = 0x80, 0x00
GOOD, IOCTL_FAILS, CHECK, HOST = 0, 1, 2, 3
SCSI, SATA = 0x00, 0x40


def hexbytes(text):
    return bytes(int(t, 16) for t in text.split())


def record(selector, payload=b""):
    return bytes([selector, len(payload) & 0xFF, len(payload) >> 8]) + payload


def page(byte2="04", byte12="00", ps=False):
    first = "88" if ps else "08"
    return hexbytes(f"{first} 12 {byte2} 00 00 00 00 00 00 00 00 00 {byte12} 00 00 00 00 00 00 00")


QEMU_BD = hexbytes("00 04 00 00 00 00 02 00")
LIBATA_BD = hexbytes("00 00 00 00 00 00 02 00")
SAS_PAGE = hexbytes("88 12 14 00 ff ff 00 00 ff ff ff ff 80 14 00 00 00 00 00 00")
INVALID_OPCODE = hexbytes("70 00 05 00 00 00 00 0a 00 00 00 00 20 00 00 00 00 00")


def ten(body, bd=b"", dev=0):
    total = 8 + len(bd) + len(body)
    return bytes([(total - 2) >> 8, (total - 2) & 0xFF, 0, dev, 0, 0, 0, len(bd)]) + bd + body


def six(body, bd=b"", dev=0):
    total = 4 + len(bd) + len(body)
    return bytes([total - 1, 0, dev, len(bd)]) + bd + body


SEEDS = {
    "qemu_scsi_bd": bytes([SCSI]) + record(TEN, ten(page(), QEMU_BD)) + record(SIX, six(page(), QEMU_BD)),
    "qemu_scsi_nobd": bytes([SCSI]) + record(TEN, ten(page())) + record(SIX, six(page())),
    "qemu_scsi_off": bytes([SCSI | 0x10]) + record(TEN, ten(page("00"), QEMU_BD)) + record(SIX, six(page("00"))),
    "libata_bd": bytes([SATA]) + record(TEN, ten(page(byte12="20"), LIBATA_BD))
    + record(SIX, six(page(byte12="20"), LIBATA_BD)),
    "libata_nobd_enable": bytes([SATA | 0x0D]) + record(TEN, ten(page("00", "20")))
    + record(SIX, six(page("00", "20"))),
    "sas_ps_dpofua": bytes([SCSI | 0x10]) + record(TEN, ten(SAS_PAGE, QEMU_BD, 0x10))
    + record(SIX, six(SAS_PAGE, QEMU_BD, 0x10)),
    "ten_refused": bytes([SCSI]) + record(TEN | CHECK, INVALID_OPCODE) + record(SIX, six(page(), QEMU_BD)),
    "ten_ioctl_fails": bytes([SATA]) + record(TEN | IOCTL_FAILS) + record(SIX | HOST) + record(SIX, six(page())),
    "oversize": bytes([SCSI]) + record(TEN, hexbytes("ff ff 00 00 00 00 00 00"))
    + record(SIX, hexbytes("ff 00 00 08")),
    "bd_past_end": bytes([SCSI]) + record(TEN, hexbytes("00 22 00 00 00 00 00 c8") + QEMU_BD + page())
    + record(SIX, hexbytes("1f 00 00 c8") + QEMU_BD + page()),
    "header_then_more": bytes([SCSI]) + record(TEN, hexbytes("00 22 00 00 00 00 00 08"))
    + record(TEN, ten(page(), QEMU_BD + QEMU_BD)),
    "model_scsi": bytes([SCSI]),
    "model_sata": bytes([SATA]),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "mode_page")
os.makedirs(out, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
