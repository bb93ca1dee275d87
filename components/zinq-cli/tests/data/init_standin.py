#!/usr/bin/python3
"""A stand-in for zinq-host, zinq-zivurerav and zinq-gateway (by the name it is run under) that
keeps the init contract: `init` makes a fresh Ed25519 identity (a host keeps the one its identity
env file already names, as the node program does), records it in the identities.toml
of --config-dir, writes the identity env file --env-file-name (0600) in its working directory and
prints {"node_id", "key_id", "name"} with --output json. Every run is appended to $STANDIN_LOG.
Anything else prints the version lines.
"""
import json
import os
import sys
import tomllib

import nacl.signing

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def key_id(public):
    n = int.from_bytes(bytes([0xED, 0x01]) + public, "big")
    text = ""
    while n:
        n, r = divmod(n, 58)
        text = ALPHABET[r] + text
    return "z" + text


def toml_text(manifest):
    out = ["[meta]", "version = 1"]
    def table(name, entry):
        out.append("")
        out.append(name)
        for k, v in entry.items():
            out.append(f"{k} = {json.dumps(v)}")
    if "gateway" in manifest:
        table("[gateway]", manifest["gateway"])
    for host in manifest.get("host", []):
        table("[[host]]", host)
    if "zivurerav" in manifest:
        table("[zivurerav]", manifest["zivurerav"])
    return "\n".join(out) + "\n"


def main():
    program = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    with open(os.environ["STANDIN_LOG"], "a", encoding="utf-8") as log:
        log.write(json.dumps({"program": program, "args": args, "cwd": os.getcwd(),
                              "secret": os.environ.get("ZINQ_NODE_SECRET")}) + "\n")
    if "init" not in args:
        print("binary version: 0.12.3")
        print("build number: 282")
        return 0
    def value(flag):
        return args[args.index(flag) + 1]
    config_dir = value("--config-dir")
    env_file = value("--env-file-name")
    signing = nacl.signing.SigningKey.generate()
    kid = key_id(bytes(signing.verify_key))
    did = "did:key:" + kid
    path = os.path.join(config_dir, "identities.toml")
    manifest = {}
    if os.path.exists(path):
        with open(path, "rb") as f:
            manifest = tomllib.load(f)
    name = f"{program}-{len(manifest.get('host', []))}"
    created = "2026-01-01T00:00:00Z"
    if program == "zinq-host":
        # The node program loads the identity env file before anything else: a file that
        # already names a node gives the new node that identity.
        if os.path.exists(env_file):
            with open(env_file, encoding="utf-8") as f:
                for line in f:
                    if line.startswith("ZINQ_NODE_ID="):
                        did = line.strip().split("=", 1)[1]
                        kid = did[len("did:key:"):]
        entry = {"name": name, "node_id": did, "quic_port": int(value("--port")), "created": created}
        manifest.setdefault("host", []).append(entry)
        # The node's own directory, where the node program and the client look for it.
        os.makedirs(os.path.join(os.environ["ZINQ_DATA_DIR"], "host", kid), exist_ok=True)
    else:
        # The custodian and the gateway keep the identity they were given once.
        role = "zivurerav" if program == "zinq-zivurerav" else "gateway"
        if role in manifest:
            did = manifest[role]["node_id"]
            kid = did[len("did:key:"):]
            name = manifest[role]["name"]
        elif role == "zivurerav":
            manifest[role] = {"name": name, "node_id": did,
                              "quic_port": int(value("--quic-port")), "created": created}
        else:
            port = [a for a in args if a.startswith("--http-port=")][0].split("=", 1)[1]
            manifest[role] = {"name": name, "node_id": did, "http_port": int(port),
                              "created": created}
    os.makedirs(config_dir, exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(toml_text(manifest))
    fd = os.open(env_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, f"ZINQ_NODE_ID={did}\nZINQ_NODE_NAME={name}\n".encode())
    os.close(fd)
    print(json.dumps({"node_id": did, "key_id": kid, "name": name}))
    return 0


sys.exit(main())
