#!/usr/bin/env python3
"""Writes the demo job: IniFile.ini and its two Motorola S-record files.

    python3 demo/make_demo_srec.py [output directory]   (default: the directory of this script)

Each record is "S", its type, then in hex: the byte count (address + data + checksum), the
address (2 bytes for S0, 4 for S3 and S7), the data, and the checksum, which is the ones'
complement of the low byte of the sum of the count, address and data bytes. Lines end in CR LF,
as the tools that make firmware files usually write them. The data is fixed pseudo-random bytes,
so running the script again gives the same files.
"""
import os
import random
import sys

DATA_PER_RECORD = 32


def record(kind, address, address_bytes, data=b""):
    body = address.to_bytes(address_bytes, "big") + data
    count = len(body) + 1
    checksum = 0xFF - ((count + sum(body)) & 0xFF)
    return "S%d%02X%s%02X" % (kind, count, body.hex().upper(), checksum)


def srec_file(header, start, size, seed):
    rng = random.Random(seed)
    lines = [record(0, 0, 2, header.encode("ascii"))]
    for offset in range(0, size, DATA_PER_RECORD):
        chunk = bytes(rng.randrange(256) for _ in range(min(DATA_PER_RECORD, size - offset)))
        lines.append(record(3, start + offset, 4, chunk))
    lines.append(record(7, start, 4))
    return "".join(line + "\r\n" for line in lines)


def job_file(comment, pages, program_memory_first, create_backup, program_memory, firmware):
    lines = ["[Comment]", 'Comment = "%s"' % comment, "", "[Page]"]
    lines += ["Page %d = %d" % (i, page) for i, page in enumerate(pages)]
    lines += ["", "[Program Memory]", "Program Memory First = %d" % program_memory_first, ""]
    lines += ["[EEPROM]", "Create EEPROM Backup = %d" % create_backup, ""]
    lines += ["[File Names]", 'P.S Record File = "%s"' % program_memory,
              'S Record File = "%s"' % firmware, ""]
    return "".join(line + "\r\n" for line in lines)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out, exist_ok=True)
    files = {
        "progmem.s19": srec_file("PM 1.04", 0x00000000, 1024, seed=1),
        "firmware.s19": srec_file("FW 2.20", 0x00010000, 8192, seed=2),
        # Page 9 holds the calibration of this sensor type in the new firmware: it is not restored.
        "IniFile.ini": job_file(
            "Demo update to FW 2.20\\nrestores EEPROM pages 0 to 15 except page 9",
            [-1 if page == 9 else page for page in range(16)],
            program_memory_first=1, create_backup=1,
            program_memory="progmem.s19", firmware="firmware.s19"),
    }
    for name, text in files.items():
        with open(os.path.join(out, name), "w", newline="") as f:
            f.write(text)
        print(os.path.join(out, name))


if __name__ == "__main__":
    main()
