#!/usr/bin/env python3
"""The other side of the mDNS interoperability test, on 127.0.0.1 only.

browse SECONDS: prints "FOUND <instance> <port> <addresses> <user data>" for the first
  _zinq._udp service it resolves, then exits (exit 1 when none is found in time).
register INSTANCE PORT USERDATA: registers the service, prints "REGISTERED", and unregisters
  (a goodbye) once its standard input ends.
ask: a one-shot query for the service's PTR records from a port other than 5353; zeroconf's
  reader parses the unicast reply, printed as "ID <matches> <name> <type> <ttl> <data>" lines
  (the PTR target, the SRV port or the address).
"""
import socket
import sys
import threading

from zeroconf import (DNSAddress, DNSIncoming, DNSOutgoing, DNSPointer, DNSQuestion, DNSService,
                      ServiceBrowser, ServiceInfo, ServiceListener, Zeroconf, const)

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


def ask():
    query = DNSOutgoing(const._FLAGS_QR_QUERY, multicast=False, id_=0x1234)
    query.add_question(DNSQuestion(SERVICE, const._TYPE_PTR, const._CLASS_IN))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    sock.settimeout(30)
    sock.sendto(query.packets()[0], ("224.0.0.251", 5353))
    data, _ = sock.recvfrom(9000)
    reply = DNSIncoming(data)
    matches = "yes" if reply.id == 0x1234 and reply.is_response() else "no"
    answers = reply.answers() if callable(reply.answers) else reply.answers
    for r in answers:
        if isinstance(r, DNSPointer):
            detail = r.alias
        elif isinstance(r, DNSService):
            detail = str(r.port)
        elif isinstance(r, DNSAddress):
            detail = socket.inet_ntop(socket.AF_INET if len(r.address) == 4 else socket.AF_INET6,
                                      r.address)
        else:
            detail = "-"
        print(f"ID {matches} {r.name} {r.type} {r.ttl} {detail}", flush=True)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "ask":
        sys.exit(ask())
    if sys.argv[1] == "browse":
        sys.exit(browse(float(sys.argv[2])))
    sys.exit(register(sys.argv[2], sys.argv[3], sys.argv[4]))
