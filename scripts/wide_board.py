#!/usr/bin/env python3
"""Writes a board that lists 32,512 PCI functions: every device and function of buses 0x01..0x7F,
over the built-in default board, each with a vendor and device ID, a class code and a BAR. It is
the load that shows what one function costs the simulator (docs/performance.md):

    python3 scripts/wide_board.py > /tmp/wide.json
    /usr/bin/time -v build/release/iioinit-sim boot /tmp/wide.json --json --s3 > /dev/null
"""
import json
import sys


def main() -> None:
    functions = []
    for bus in range(0x01, 0x80):
        for device in range(32):
            for function in range(8):
                functions.append({
                    "bus": f"0x{bus:02X}",
                    "device": device,
                    "function": function,
                    "config16": {"0x0": "0x8086", "0x2": f"0x{0x2000 + device * 8 + function:04X}"},
                    "config32": {"0x8": "0x06040000", "0x10": f"0x{0xD0000000 + (bus << 16) + (device << 11) + (function << 8):08X}"},
                })
    board = {"base": "default", "name": f"wide: {len(functions)} PCI functions over the default board",
             "pci": functions}
    json.dump(board, sys.stdout, indent=None, separators=(",", ":"))
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
