#!/usr/bin/python3
"""A scripted SMTP server for the mail sender's fault cases.

    smtp_script.py --listen HOST:PORT --script FILE --transcript FILE [--ready FILE]

The script is a JSON object:

    {"greeting": ["220-first\\r\\n", "220 ready\\r\\n"],
     "replies": {"HELO": ["250 hi\\r\\n"], "MAIL": ["25", "0 ok\\r\\n"], "RCPT#2": ["550 no\\r\\n"],
                 "RCPT": ["250 ok\\r\\n"], "DATA": ["354 go\\r\\n"], ".": ["250 queued\\r\\n"],
                 "QUIT": ["221 bye\\r\\n"]},
     "pause": 0.2}

Each reply is a list of pieces sent with a pause between them, so a reply can arrive split at any
byte. "VERB#n" answers the n-th such command (from 1) and takes precedence over "VERB"; the end
of the mail data is the verb ".". A verb without a reply gets none: the server stays silent and
reads on. The reply "CLOSE" closes the connection instead. Without a greeting the server is
silent from the start. After a reply to DATA that begins with 354 the lines up to the lone "."
are mail data.

Everything the client sends is appended to the transcript file as it arrives. Connections are
served one after the other until the server is killed. The ready file is written once the
server listens.
"""
import argparse
import json
import socket
import time


def send_reply(conn, pieces, pause):
    for i, piece in enumerate(pieces):
        if i > 0:
            time.sleep(pause)
        conn.sendall(piece.encode("latin-1"))


def serve(conn, script, transcript):
    pause = script.get("pause", 0.2)
    replies = script.get("replies", {})
    counts = {}
    in_data = False
    reader = conn.makefile("rb")

    def answer(verb):
        counts[verb] = counts.get(verb, 0) + 1
        reply = replies.get("%s#%d" % (verb, counts[verb]), replies.get(verb))
        if reply is None:
            return None
        if reply == "CLOSE":
            return "CLOSE"
        send_reply(conn, reply, pause)
        return "".join(reply)

    greeting = script.get("greeting")
    if greeting:
        send_reply(conn, greeting, pause)
    for line in reader:
        transcript.write(line)
        transcript.flush()
        if in_data:
            if line in (b".\r\n", b".\n"):
                in_data = False
                if answer(".") == "CLOSE":
                    return
            continue
        verb = line.decode("latin-1").strip().split(" ")[0].split(":")[0].upper()
        sent = answer(verb)
        if sent == "CLOSE":
            return
        if verb == "DATA" and sent is not None and sent.startswith("354"):
            in_data = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--transcript", required=True)
    parser.add_argument("--ready")
    args = parser.parse_args()

    host, _, port = args.listen.rpartition(":")
    host = host.strip("[]")
    with open(args.script) as f:
        script = json.load(f)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, int(port)))
    server.listen(5)
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("ready\n")
    with open(args.transcript, "ab") as transcript:
        while True:
            conn, _ = server.accept()
            with conn:
                try:
                    serve(conn, script, transcript)
                except OSError:
                    pass


if __name__ == "__main__":
    main()
