#!/usr/bin/python3
"""A mail relay for tests: listens on a loopback address, offers STARTTLS when given a certificate,
refuses the recipients named with --refuse and writes every accepted message as one JSON line."""
import argparse
import asyncio
import ipaddress
import json
import signal
import ssl
import threading
from email import message_from_bytes
from email.header import decode_header, make_header

from aiosmtpd.controller import Controller


class Recorder:
    def __init__(self, refused, record_path):
        self.refused = set(refused)
        self.record_path = record_path
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refused:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        message = message_from_bytes(envelope.original_content)
        record = {
            "helo": session.host_name,
            "tls": session.ssl is not None,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "content": envelope.original_content.decode("latin-1"),
            "subject": str(make_header(decode_header(message["Subject"]))) if message["Subject"] else None,
        }
        with self.lock, open(self.record_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(record) + "\n")
        return "250 Message accepted for delivery"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    if not ipaddress.ip_address(args.address).is_loopback:
        parser.error("the relay listens on loopback addresses only")

    tls_context = None
    if args.cert:
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(args.cert, args.key)
    controller = Controller(Recorder(args.refuse, args.record), hostname=args.address, port=args.port,
                            tls_context=tls_context, require_starttls=tls_context is not None,
                            server_hostname="relay.test")
    controller.start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
