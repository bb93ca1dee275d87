#!/usr/bin/env python3
"""The other side of the mDNS interoperability test, on 127.0.0.1 only.

browse SECONDS: prints "FOUND <instance> <port> <addresses> <user data>" for the first
  _zinq._udp service it resolves, then exits (exit 1 when none is found in time).
register INSTANCE PORT USERDATA: registers the service, prints "REGISTERED", and unregisters
  (a goodbye) once its standard input ends.
"""
import socket
import sys
import threading

from zeroconf import ServiceBrowser, ServiceInfo, ServiceListener, Zeroconf

SERVICE = "_zinq._udp.local."


def browse(seconds):
    zc = Zeroconf(interfaces=["127.0.0.1"])
    found = threading.Event()
    lines = []

    class Listener(ServiceListener):
        def add_service(self, zc_, type_, name):
            info = zc_.get_service_info(type_, name, timeout=5000)
            if info is None or found.is_set():
                return
            addrs = ",".join(sorted(info.parsed_addresses()))
            data = (info.properties or {}).get(b"user-data", b"").decode()
            lines.append(f"FOUND {name} {info.port} {addrs} {data}")
            found.set()

        def update_service(self, zc_, type_, name):
            pass

        def remove_service(self, zc_, type_, name):
            pass

    ServiceBrowser(zc, SERVICE, Listener())
    ok = found.wait(seconds)
    zc.close()
    for line in lines:
        print(line, flush=True)
    return 0 if ok else 1


def register(instance, port, user_data):
    zc = Zeroconf(interfaces=["127.0.0.1"])
    info = ServiceInfo(SERVICE, f"{instance}.{SERVICE}", port=int(port),
                       addresses=[socket.inet_aton("127.0.0.1")],
                       properties={"user-data": user_data}, server=f"{instance}.local.")
    zc.register_service(info)
    print("REGISTERED", flush=True)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "browse":
        sys.exit(browse(float(sys.argv[2])))
    sys.exit(register(sys.argv[2], sys.argv[3], sys.argv[4]))
