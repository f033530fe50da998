#!/usr/bin/env python3
"""Reads a JSON Lines file strictly and prints, for each line, its top-level
members as "<line> <key> <value>", the value in compact JSON with sorted keys.
Exits 1, naming the line, when a line is not one JSON object."""
import json
import sys

with open(sys.argv[1], "rb") as f:
    for number, raw in enumerate(f, 1):
        if not raw.endswith(b"\n"):
            sys.exit(f"line {number}: no line end")
        try:
            value = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            sys.exit(f"line {number}: {error}")
        if not isinstance(value, dict):
            sys.exit(f"line {number}: not an object")
        for key in sorted(value):
            text = json.dumps(value[key], sort_keys=True, separators=(",", ":"), ensure_ascii=True)
            print(number, key, text)
