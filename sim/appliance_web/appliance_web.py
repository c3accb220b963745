#!/usr/bin/env python3
"""Simulated appliance web server: the file tree, the cluster index and the management API
servlet that diagfetchd reads, with faults a test scripts per address and path.

appliance_web.py --work DIR --addresses A[,B...] [--port N] [--node NAME] [--user U --password P]
                 [--cert PEM --key PEM] [--system-id ID]

One listener per address (IPv4 or IPv6), all on one port (0: the first listener picks one).
With --cert and --key every listener speaks HTTPS. Every request needs Basic authentication with
--user/--password (default admin/secret); a wrong or missing one is answered 401.

Files in the work directory:
  tree/logs/, tree/cores/  the appliance's log and crash directories, filled by the test
  port                     written once every listener is up: the port number
  script.json              the test's script, applied whenever it changes (see below)
  applied                  the "generation" of the script last applied
  requests.log             one line per request, fields separated by tabs: method, path (as
                           sent), Range ("-" when none), local (listener address), connection
                           (client address:port), answer, body; tab, newline and backslash in a
                           field are written \t, \n and \\

Paths served (percent-escapes decoded):
  /zw_admin/logs/..., /zw_admin/cores/...               the tree
  /qvi/<node>/etc/log/..., /qvi/<node>/etc/crash/...    the same tree through the cluster index
  /qvi/                                                 the cluster index (script "qvi_index")
  /servlets/orvane.servlets.admin.XMLrequest_tarmo      POST: the management API
GET and HEAD (Content-Length, Last-Modified); one "bytes=a-b" range (206 and Content-Range, 416
past the end); a directory is an index page, and 301 to its name with "/" when asked without.

Management API answers, chosen by the posted element: system-get-info (script "system_id"),
options-get (script "autoindex", default "on"), net-interface-get-iter (script "node_ips"),
options-set, telodesk-invoke, system-get-version; script "dorq" maps an element name to a whole
answer body instead.

Script faults: a list under "faults", each {"address": A or "*", "path": exact path, or a prefix
ending in "*", optional "method", "kind", optional "times"}; the first fault that matches and has
times left is applied. Kinds:
  refused       (address only) the listener is closed and its connections cut while scripted
  hang          the request is read and never answered (until the client goes, or "seconds")
  reset         headers and half the body, then a TCP reset
  close         the connection is closed without an answer
  status        answer "status" (default 500)
  short         Content-Length of the whole body, half of it sent, then the connection closed
  ignore_range  the whole file with 200 even when a range was asked for
  bad_range     206 with a Content-Range one byte off the range asked for
  redirect      answer "status" (default 302) with Location "location"
  delay         sleep "seconds", then answer as usual
  endless       200 and a body that never ends (no length; until the client goes, or "seconds")
  long_range    206 with the Content-Range asked for and the whole rest of the file as its body
  short_range   206 with the Content-Range and Content-Length of the range asked for, half of its
                bytes sent, then the connection closed
  stall_range   as short_range, but after half of the bytes the answer stalls (until the client
                goes, or "seconds", then the connection is closed); logged "206 stall" once the
                half is sent
"""

import argparse
import base64
import email.utils
import html
import json
import os
import re
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

SERVLET = '/servlets/orvane.servlets.admin.XMLrequest_tarmo'

DEFAULT_INDEX = """<?xml version="1.0" encoding="utf-8"?>
<qvi-cluster-index>
  <qvi-version>1.0</qvi-version>
  <cluster-name>cluster &amp; one</cluster-name>
  <cluster-uuid>6b3c5d9e-0001</cluster-uuid>
  <nodes>
    <node>{node}</node>
  </nodes>
</qvi-cluster-index>
"""


class State:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.tree = os.path.join(args.work, 'tree')
        self.lock = threading.Lock()
        self.script = {}
        self.generation = None
        self.used = {}
        self.log_lock = threading.Lock()
        self.connections = {}  # address -> set of sockets
        self.refused = set()
        expected = '%s:%s' % (args.user, args.password)
        self.auth = 'Basic ' + base64.b64encode(expected.encode()).decode()

    def load_script(self):
        path = os.path.join(self.work, 'script.json')
        try:
            with open(path) as f:
                script = json.load(f)
        except (OSError, ValueError):
            return False
        with self.lock:
            if script == self.script and self.generation is not None:
                return False
            self.script = script
            self.generation = script.get('generation', 0)
            self.used = {}
        return True

    def get(self, key, default=None):
        with self.lock:
            return self.script.get(key, default)

    def take_fault(self, address, method, path):
        with self.lock:
            for i, f in enumerate(self.script.get('faults', [])):
                if f.get('kind') == 'refused':
                    continue
                if f.get('address', '*') not in ('*', address):
                    continue
                if f.get('method') and f['method'] != method:
                    continue
                pat = f.get('path', '*')
                if pat.endswith('*'):
                    if not path.startswith(pat[:-1]):
                        continue
                elif pat != path:
                    continue
                times = f.get('times')
                if times is not None and self.used.get(i, 0) >= times:
                    continue
                self.used[i] = self.used.get(i, 0) + 1
                return f
        return None

    def refused_addresses(self):
        with self.lock:
            return {f.get('address') for f in self.script.get('faults', []) if f.get('kind') == 'refused'}

    def log(self, entry):
        fields = [entry['method'], entry['path'], entry['range'] or '-', entry['local'],
                  entry['connection'], entry['answer'], entry['body']]
        esc = [str(f).replace('\\', '\\\\').replace('\t', '\\t').replace('\n', '\\n') for f in fields]
        line = '\t'.join(esc) + '\n'
        with self.log_lock:
            with open(os.path.join(self.work, 'requests.log'), 'a') as f:
                f.write(line)


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'ApplianceWeb/1.0'

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        st = self.server.state
        with st.lock:
            st.connections.setdefault(self.server.address, set()).add(self.request)

    def finish(self):
        st = self.server.state
        with st.lock:
            st.connections.get(self.server.address, set()).discard(self.request)
        try:
            super().finish()
        except (OSError, ValueError):
            pass

    def handle(self):
        if isinstance(self.request, ssl.SSLSocket):
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError) as e:
                self.server.state.log({'method': '', 'path': '', 'range': None, 'body': '',
                                       'local': self.server.address, 'connection': self.peer(),
                                       'answer': 'handshake failed: %s' % e.__class__.__name__})
                return
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, OSError):
            pass

    def peer(self):
        a = self.client_address
        return '%s:%d' % (a[0], a[1])

    # ---- answers ----

    def record(self, answer, body=''):
        self.server.state.log({'method': self.command, 'path': self.path,
                               'range': self.headers.get('Range'), 'body': body,
                               'local': self.server.address, 'connection': self.peer(),
                               'answer': answer})

    def send_body(self, status, body, ctype='text/plain', headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(data)

    def hang(self, seconds):
        end = time.monotonic() + seconds
        sock = self.request
        while time.monotonic() < end:
            r, _, _ = select.select([sock], [], [], 0.1)
            if r:
                try:
                    if not sock.recv(1, socket.MSG_PEEK):
                        break
                except (OSError, ValueError):
                    break
        self.close_connection = True

    def apply_fault(self, f, body):
        kind = f.get('kind')
        if kind == 'hang':
            self.record('hang', body)
            self.hang(float(f.get('seconds', 3600)))
            return True
        if kind == 'close':
            self.record('close', body)
            self.close_connection = True
            return True
        if kind == 'status':
            status = int(f.get('status', 500))
            self.record(str(status), body)
            self.send_body(status, 'scripted answer %d\n' % status)
            return True
        if kind == 'redirect':
            status = int(f.get('status', 302))
            self.record('%d %s' % (status, f.get('location', '')), body)
            self.send_body(status, '', headers=[('Location', f.get('location', '/'))])
            return True
        if kind in ('reset', 'short'):
            data = b'x' * 4096
            self.record(kind, body)
            self.send_response(200)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            if kind == 'reset':
                # Closed at once with no linger: a reset, never the FIN of an orderly close.
                self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                self.rfile.close()
                self.wfile.close()
                self.request.close()
            self.close_connection = True
            return True
        if kind == 'endless':
            self.record('endless', body)
            self.send_response(200)
            self.send_header('Content-Type', 'text/html')
            self.send_header('Connection', 'close')
            self.end_headers()
            data = b'<a href="x">x</a>\n' * 4096
            end = time.monotonic() + float(f.get('seconds', 3600))
            try:
                while time.monotonic() < end:
                    self.wfile.write(data)
            except OSError:
                pass
            self.close_connection = True
            return True
        if kind == 'delay':
            time.sleep(float(f.get('seconds', 1)))
        return False

    def authorised(self):
        return self.headers.get('Authorization') == self.server.state.auth

    def dispatch(self):
        st = self.server.state
        body = ''
        if self.command == 'POST':
            n = int(self.headers.get('Content-Length') or 0)
            body = self.rfile.read(n).decode('utf-8', 'replace')
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        f = st.take_fault(self.server.address, self.command, path)
        if f and self.apply_fault(f, body):
            return
        if not self.authorised():
            self.record('401', body)
            self.send_body(401, 'authorisation needed\n', headers=[('WWW-Authenticate', 'Basic realm="appliance"')])
            return
        if self.command == 'POST':
            if path != SERVLET:
                self.record('404', body)
                self.send_body(404, 'not found\n')
                return
            answer = self.dorq_answer(body)
            self.record('200', body)
            self.send_body(200, answer, 'text/xml')
            return
        if path == '/qvi/':
            index = st.get('qvi_index') or DEFAULT_INDEX.format(node=html.escape(st.args.node))
            self.record('200')
            self.send_body(200, index, 'text/xml')
            return
        local = self.tree_path(path)
        if local is None or not os.path.exists(local):
            self.record('404')
            self.send_body(404, 'not found\n')
            return
        if os.path.isdir(local):
            if not path.endswith('/'):
                self.record('301')
                self.send_body(301, '', headers=[('Location', urllib.parse.quote(path) + '/')])
                return
            self.record('200')
            self.send_body(200, self.index_page(path, local), 'text/html')
            return
        self.send_file(local, f)

    def tree_path(self, path):
        st = self.server.state
        routes = [('/zw_admin/logs/', 'logs'), ('/zw_admin/cores/', 'cores'),
                  ('/qvi/%s/etc/log/' % st.args.node, 'logs'), ('/qvi/%s/etc/crash/' % st.args.node, 'cores')]
        for prefix, sub in routes:
            bare = prefix.rstrip('/')
            if path == bare or path.startswith(prefix):
                rest = path[len(bare):].lstrip('/')
                base = os.path.realpath(os.path.join(st.tree, sub))
                local = os.path.realpath(os.path.join(base, rest))
                if local != base and not local.startswith(base + os.sep):
                    return None
                return local
        return None

    def index_page(self, path, local):
        rows = []
        for name in sorted(os.listdir(local)):
            full = os.path.join(local, name)
            s = os.stat(full)
            shown = name + ('/' if os.path.isdir(full) else '')
            rows.append('<a href="%s">%s</a> %s %d' % (urllib.parse.quote(shown), html.escape(shown),
                                                      time.strftime('%d-%b-%Y %H:%M', time.gmtime(s.st_mtime)),
                                                      s.st_size))
        return '<html><body><h1>Index of %s</h1><pre>\n%s\n</pre></body></html>\n' % (
            html.escape(path), '\n'.join(rows))

    def send_file(self, local, fault):
        # Only the bytes asked for are read (a range of a big core costs its own length).
        with open(local, 'rb') as fh:
            size = os.fstat(fh.fileno()).st_size
            rng = self.headers.get('Range')
            kind = fault.get('kind') if fault else None
            m = re.fullmatch(r'bytes=(\d+)-(\d*)', rng.strip()) if rng and kind != 'ignore_range' else None
            if m:
                first = int(m.group(1))
                last = int(m.group(2)) if m.group(2) else size - 1
                fh.seek(min(first, size))
                data = fh.read() if kind == 'long_range' else fh.read(max(0, min(last, size - 1) - first + 1))
            else:
                data = fh.read()
        headers = [('Last-Modified', email.utils.formatdate(os.stat(local).st_mtime, usegmt=True)),
                   ('Accept-Ranges', 'bytes')]
        if m:
            if first >= size or last < first:
                self.record('416')
                self.send_body(416, '', headers=[('Content-Range', 'bytes */%d' % size)])
                return
            last = min(last, size - 1)
            shown_first, shown_last = (first + 1, last + 1) if kind == 'bad_range' else (first, last)
            if kind in ('short_range', 'stall_range'):
                if kind == 'short_range':
                    self.record('206 short')
                self.send_response(206)
                self.send_header('Content-Type', 'application/octet-stream')
                self.send_header('Content-Length', str(len(data)))
                self.send_header('Content-Range', 'bytes %d-%d/%d' % (first, last, size))
                self.end_headers()
                self.wfile.write(data[:len(data) // 2])
                self.wfile.flush()
                if kind == 'stall_range':
                    # Logged once half the body is out: the client is mid-body from here on.
                    self.record('206 stall')
                    self.hang(float(fault.get('seconds', 3600)))
                self.close_connection = True
                return
            self.record('206')
            self.send_body(206, data, 'application/octet-stream',
                           headers + [('Content-Range', 'bytes %d-%d/%d' % (shown_first, shown_last, size))])
            return
        self.record('200')
        self.send_body(200, data, 'application/octet-stream', headers)

    def dorq_answer(self, body):
        st = self.server.state
        m = re.search(r'<orvane[^>]*>\s*<([A-Za-z][\w-]*)', body)
        element = m.group(1) if m else ''
        override = (st.get('dorq') or {}).get(element)
        if override is not None:
            return override
        wrap = '<?xml version="1.0" encoding="utf-8"?>\n<orvane version="1.4">\n%s\n</orvane>\n'
        if element == 'system-get-info':
            return wrap % ('  <results status="passed">\n    <system-info>\n      <system-id>%s</system-id>\n'
                           '    </system-info>\n  </results>' % html.escape(st.get('system_id', st.args.system_id)))
        if element == 'options-get':
            return wrap % ('  <results status="passed"><value>%s</value></results>' %
                           html.escape(st.get('autoindex', 'on')))
        if element == 'net-interface-get-iter':
            infos = ''.join('<net-interface-info><address>%s</address></net-interface-info>' % html.escape(a)
                            for a in st.get('node_ips', []))
            return wrap % ('<results status="passed"><attributes-list>%s</attributes-list>'
                           '<num-records>%d</num-records></results>' % (infos, len(st.get('node_ips', []))))
        if element in ('options-set', 'telodesk-invoke'):
            return wrap % '<results status="passed"/>'
        if element == 'system-get-version':
            return wrap % '<results status="passed"><version>PELOX 9.1</version></results>'
        return wrap % '<results status="failed" errno="13005" reason="unknown request"/>'

    def do_GET(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, port, state, context):
        self.address = address
        self.state = state
        self.context = context
        self.address_family = socket.AF_INET6 if ':' in address else socket.AF_INET
        HTTPServer.__init__(self, (address, port), Handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        HTTPServer.server_bind(self)

    def get_request(self):
        sock, addr = self.socket.accept()
        # Headers and body go out in separate writes: without this, small answers wait for the
        # client's delayed acknowledgement.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.context is not None:
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr


class Listener:
    def __init__(self, address, state, context):
        self.address = address
        self.state = state
        self.context = context
        self.server = None
        self.port = 0

    def start(self, port):
        self.server = Server(self.address, port, self.state, self.context)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, kwargs={'poll_interval': 0.05}, daemon=True).start()

    def stop(self):
        if self.server is None:
            return
        self.server.shutdown()
        self.server.server_close()
        self.server = None
        with self.state.lock:
            conns = list(self.state.connections.get(self.address, ()))
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def write_atomic(path, text):
    tmp = path + '.tmp'
    with open(tmp, 'w') as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--work', required=True)
    p.add_argument('--addresses', required=True)
    p.add_argument('--port', type=int, default=0)
    p.add_argument('--node', default='node-1')
    p.add_argument('--user', default='admin')
    p.add_argument('--password', default='secret')
    p.add_argument('--cert')
    p.add_argument('--key')
    p.add_argument('--system-id', default='0151234567')
    args = p.parse_args()

    os.makedirs(os.path.join(args.work, 'tree', 'logs'), exist_ok=True)
    os.makedirs(os.path.join(args.work, 'tree', 'cores'), exist_ok=True)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)
    state = State(args)
    state.load_script()
    listeners = [Listener(a, state, context) for a in args.addresses.split(',') if a]
    port = args.port
    for l in listeners:
        l.start(port)
        port = l.port

    def apply():
        refused = state.refused_addresses()
        for l in listeners:
            if l.address in refused:
                l.stop()
            elif l.server is None:
                l.start(port)
        write_atomic(os.path.join(args.work, 'applied'), str(state.generation))

    apply()
    write_atomic(os.path.join(args.work, 'port'), str(port))
    while True:
        time.sleep(0.02)
        if state.load_script():
            apply()


if __name__ == '__main__':
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
