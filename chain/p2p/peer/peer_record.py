#!/usr/bin/python3
# Independent reader of the peer table's store: opens a closed store with plyvel (the
# Debian binding of LevelDB itself) and prints the raw value of the "p2pPeer" record, or
# "<no record>".
import sys

import plyvel

db = plyvel.DB(sys.argv[1], create_if_missing=False)
v = db.get(b"p2pPeer")
sys.stdout.write("<no record>" if v is None else v.decode("utf-8", "replace"))
db.close()
