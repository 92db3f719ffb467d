#!/usr/bin/python3
"""Reads a history CSV as a spreadsheet user's Python would: csv module, UTF-8 with BOM, ";".
Prints the rows as JSON (a list of lists), or fails loudly."""

import csv
import json
import sys

with open(sys.argv[1], newline="", encoding="utf-8-sig") as f:
    rows = list(csv.reader(f, delimiter=";"))
json.dump(rows, sys.stdout, ensure_ascii=False)
