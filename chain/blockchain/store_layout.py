#!/usr/bin/python3
# Independent reader of the chain store's key layout: opens a closed main store with
# plyvel (the Debian binding of LevelDB itself) and sorts every key into the layout's
# kinds. Prints one JSON object:
#   {"block": n, "bh": [heights...], "tx": n, "txr_v2": n, "txr": n, "txb": n, "vt": n,
#    "other": [hex keys...], "bad": [what was malformed...]}
import json
import sys

import plyvel


def uvarint(b):
    v, shift = 0, 0
    for i, c in enumerate(b):
        v |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            return v, i + 1
    return None, len(b)


def main(path):
    out = {"block": 0, "bh": [], "tx": 0, "txr_v2": 0, "txr": 0, "txb": 0, "vt": 0,
           "other": [], "bad": []}
    db = plyvel.DB(path, create_if_missing=False)
    for key, value in db:
        if key.startswith(b"bh/"):
            h, n = uvarint(key[3:])
            if h is None or 3 + n != len(key) or not (4 <= len(key) <= 13):
                out["bad"].append("bh " + key.hex())
            else:
                out["bh"].append(h)
        elif key.startswith(b"txr/v2/"):
            if len(key) == 72 and key[39:40] == b"/":
                out["txr_v2"] += 1
            else:
                out["bad"].append("txr/v2 " + key.hex())
        elif key.startswith(b"txr/") and len(key) == 36:
            out["txr"] += 1
        elif key.startswith(b"txb/"):
            if len(key) == 69 and key[36:37] == b"/":
                out["txb"] += 1
            else:
                out["bad"].append("txb " + key.hex())
        elif key.startswith(b"tx/") and len(key) == 35:
            out["tx"] += 1
        elif key.startswith(b"vt/") and len(key) == 35:
            out["vt"] += 1
        elif len(key) == 32:
            # An ExtendedBlock is an RLP list.
            if not value or value[0] < 0xC0:
                out["bad"].append("block value " + key.hex())
            out["block"] += 1
        else:
            out["other"].append(key.hex())
    db.close()
    out["bh"].sort()
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
