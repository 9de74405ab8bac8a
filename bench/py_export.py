#!/usr/bin/python3
"""Writes every key under PREFIX as nested YAML mappings to OUT_FILE, as a python3-etcd3 + PyYAML user would.

usage: py_export.py HOST:PORT PREFIX OUT_FILE
"""
import sys

import etcd3
import yaml

# The default 4 MB limit of gRPC would refuse the one big range response.
GRPC_OPTIONS = [("grpc.max_receive_message_length", -1)]


def nest(pairs):
    """The keys split at "/" into nested dicts, the values as their leaves."""
    root = {}
    for key, value in pairs:
        parts = [p for p in key.split("/") if p]
        node = root
        for part in parts[:-1]:
            node = node.setdefault(part, {})
        node[parts[-1]] = value
    return root


def main():
    """Reads the prefix with one range request, nests it and dumps it with yaml.safe_dump."""
    host, port = sys.argv[1].rsplit(":", 1)
    client = etcd3.client(host=host, port=int(port), timeout=600, grpc_options=GRPC_OPTIONS)
    pairs = ((meta.key.decode(), value.decode()) for value, meta in client.get_prefix(sys.argv[2]))
    tree = nest(pairs)
    with open(sys.argv[3], "w", encoding="utf-8") as f:
        yaml.safe_dump(tree, f, default_flow_style=False)


if __name__ == "__main__":
    main()
