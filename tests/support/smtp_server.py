"""A local SMTP server for the mail tests, on aiosmtpd.

Listens on 127.0.0.1 (or --bind) at a free port, prints "PORT <n>" on standard output once it accepts
connections, and runs until standard input closes. Each accepted message is saved in --maildir
as <n>.eml (the bytes as received) and <n>.json (envelope, the login used, and the message as
Python's own e-mail parser decodes it: header names in order, subject, content type and body).

  --mode plain|starttls|tls   no TLS, STARTTLS offered, or TLS from the first byte
  --cert FILE --key FILE      the server certificate for starttls and tls
  --auth USER:PASSWORD        accept this one login (AUTH is offered only under TLS with
                              starttls; without --auth every login fails)
  --smtputf8                  advertise SMTPUTF8
"""

import argparse
import asyncio
import email
import email.policy
import json
import logging
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Saver:
    def __init__(self, maildir):
        self.maildir = maildir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.maildir, str(self.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        meta = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "login": session.auth_data.login.decode()
            if isinstance(session.auth_data, LoginPassword)
            else None,
        }
        message = email.message_from_bytes(
            envelope.original_content, policy=email.policy.default
        )
        meta["header_names"] = list(message.keys())
        meta["subject"] = str(message["Subject"])
        meta["from"] = str(message["From"])
        meta["to"] = str(message["To"])
        meta["date"] = str(message["Date"])
        meta["content_type"] = message.get_content_type()
        meta["charset"] = message.get_content_charset()
        meta["transfer_encoding"] = message["Content-Transfer-Encoding"]
        meta["body"] = message.get_content()
        meta["defects"] = [type(d).__name__ for d in message.defects]
        # Written under another name first, so a reader never sees half a file.
        with open(base + ".json.part", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".json.part", base + ".json")
        return "250 OK"


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (
            isinstance(auth_data, LoginPassword)
            and auth_data.login.decode() == user
            and auth_data.password.decode() == password
        )
        return AuthResult(success=ok, auth_data=auth_data if ok else None)

    return authenticate


async def main():
    # The tests judge by what the client reports; aiosmtpd's own log would only be noise.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL + 1)
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--auth")
    p.add_argument("--maildir", required=True)
    p.add_argument("--smtputf8", action="store_true")
    p.add_argument("--bind", default="127.0.0.1")
    args = p.parse_args()

    tls = None
    if args.mode != "plain":
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    kwargs = {"hostname": "localhost", "enable_SMTPUTF8": args.smtputf8}
    if args.auth:
        user, password = args.auth.split(":", 1)
        kwargs["authenticator"] = make_authenticator(user, password)
    if args.mode == "starttls":
        kwargs["tls_context"] = tls
        kwargs["require_starttls"] = True
    # Under implicit TLS the connection is encrypted before aiosmtpd sees it.
    kwargs["auth_require_tls"] = args.mode == "starttls"

    saver = Saver(args.maildir)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(saver, **kwargs),
        host=args.bind,
        port=0,
        ssl=tls if args.mode == "tls" else None,
    )
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
