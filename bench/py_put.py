#!/usr/bin/python3
"""Puts every key<TAB>value line of PAIRS_FILE into etcd one after another, as a python3-etcd3 user would.

usage: py_put.py HOST:PORT PAIRS_FILE
"""
import sys

import etcd3


def read_pairs(path):
    """The (key, value) pairs of the file, in file order."""
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t", 1) for line in f if "\t" in line]


def main():
    """Connects to the endpoint and puts the pairs in a loop."""
    host, port = sys.argv[1].rsplit(":", 1)
    client = etcd3.client(host=host, port=int(port), timeout=60)
    for key, value in read_pairs(sys.argv[2]):
        client.put(key, value)


if __name__ == "__main__":
    main()
