#!/usr/bin/env python3
"""A simulated remote-support server for the DRM engine's tests and benchmark.

It takes eMessage and MtMessage POSTs over HTTP or HTTPS and answers each with a
SoapResponseBundle. By default the answer carries one Status 0 (the message is confirmed). A
script changes what the next answers are: other status codes (1, 2 with an Inst url and interval,
1000 with an owner), commands in envelopes of their own, another HTTP status, no Status at all, a
body of its own, a dropped connection, or silence.

Working directory (--dir):
  script        JSON lines appended by the test, one planned answer per line, used in order;
                the server reads lines as they appear. Fields of an answer (all optional):
                  "path": only a request to this path takes the answer
                  "http": HTTP status (200)
                  "statuses": [{"code": 0, "owner": "...", "inst": {"intv": 60, "url": "..."}}]
                  "no_status": true   answer without a status element
                  "commands": ["<Method ...>...</Method>", ...]  each in its own envelope, before
                              the status envelope ("commands_after": true puts them after it)
                  "body": "..."       the body as given, instead of a bundle
                  "close": true       close the connection without an answer
                  "silent": true      never answer; wait until the client gives up
                  "delay": seconds    wait before answering
                  "repeat": n         the answer serves n requests (-1: every request)
                  "package": {"jobId": "J", "id": "P", "attributes": {...},
                              "instructions": [{"name": "FileTransfer.Upload",
                                                "attributes": {"url": ..., "sessionId": ..., ...},
                                                "files": ["/path", ...]}, "<Raw .../>", ...]}
                              a Package.Execute command (before the other commands); each
                              instruction in its own SOAP-ENV:Body, attributes in the order given
                              (a FileTransfer.Download's files in a FileList)
                  "cancel_job": "J" / "pause_job": "J"   a Package.CancelJob / Package.PauseJob
                              command (null: without jobId)
                  "chain_uploads": {"count": 64, "per_answer": 1, "priority": 1000,
                                    "attributes": {...}, "files": [...]}
                              with "repeat": -1, every answer to a message brings per_answer
                              more packages (jobId Cn, sessionId cn, n from 0), each of one
                              FileTransfer.Upload to the upload path with the attributes and files
                              given and priority "priority" - n, so each one is more urgent than
                              every one before ("step": 1 gives "priority" + n, each one less
                              urgent); after count packages the answers bring none
                  "chain_downloads": {...}  the same for downloads: packages jobId Dn of one
                              FileTransfer.Download from the download path (sessionId dn unless
                              the attributes name one, such as a file every package fetches)
                  "refuse_chunks": n   (an answer for the upload path, with "repeat": -1) each
                              chunk of a session is answered 500 the first n times it arrives at
                              its position, then taken as usual
                An answer for the upload path (below) is taken only by upload requests and only
                when it names that path; other requests never take it.
  records/index one line per request received, tab-separated: sequence number, connection number,
                method, path, HTTP version, body length, answer given ("200", "close", "silent",
                "aborted" when the client left during the answer)
  records/NNNNNN.body, records/NNNNNN.head   the request body and its header lines
  records/ps    one line per Ps element received: sequence number, jobId, sc, ec, ii
                (tab-separated, "-" for an attribute not given)
  records/chunks one line per upload request: sequence number, connection number, the query,
                body length, answer, arrival and answer times (seconds since the epoch)
  uploads/NAME  the bytes of an upload session reassembled so far (NAME: the session_id,
                percent-escaped); uploads/NAME.done once its last chunk was taken

Upload receiver (requests to --upload-path, default /upload, never checked as messages): the
query carries session_id, position, total and checksum. The server checks the chunk's
Content-MD5 (571 when it does not match or is missing) and that the position follows on the bytes
it holds (a position before their end replaces what follows; one past their end: 400). When
position + length = total the chunk is the last: the MD5 of the whole session is compared with
checksum (unless it is 32 zeros) and a mismatch is answered 571. A scripted answer for the upload
path (http other than 200, close, silent, delay) applies to that chunk; a chunk not answered 200
is not kept.
  records/malformed   one line per request whose body is not a well-formed message (sequence
                number, tab, what is wrong); the answer is given as planned all the same
  port          the port the server listens on (written once it listens)

Download source (GETs of --download-path, default /download, never checked as messages): the
query carries session_id, position and size; the answer is [position, position + size) of the
file downloads/NAME (NAME: the session_id, percent-escaped), with its Content-MD5. A scripted
answer naming the download path applies to that GET: http, close, silent, delay as above, and
"download": {"md5": "wrong" | "absent", "body": "short" | "empty" | "oversized"}. Each GET goes
to records/gets: sequence number, connection number, the query, bytes sent, answer.

Tunnel end of remote sessions (paths /tunnel/put and /tunnel/get, the session in the query as
"session"): a message answer with "remote_start": {"session": "S", "interface": "NAME",
"timeout": 5, "ping_ms": 50} carries an RConnection.StartInterface for S whose URLs point here,
and opens a listening port for S on 127.0.0.1 (written to tunnels/S.port). Each TCP client of
that port is a channel (1, 2, ...): its arrival is sent to the agent as command 5, its bytes as
data frames, its close as command 6; the agent's data frames go back to the client, its 6 closes
it. Every POST must carry exactly one well-formed frame (header, length, zero padding, reserved
0), else it is listed in records/malformed; each frame goes to records/tunnel (sequence number,
session, type, channel, command or byte count, parameter, text). GETs are held up to a second
until frames are ready, then answered with all of them. With ping_ms the server sends command 3
that often. Lines appended to tunnels/S.cmd are sent as they appear: "stop", "ping",
"open N", "close N", or "hex HEX" (raw bytes, for unknown types and lengths past the body); for
floods "pings N" (N pings in one answer), "opens N" (channels 1 to N opened in one answer) and
"flood CH SIZE SECONDS [COUNT]" (a data frame of SIZE bytes for channel CH whenever no frame
waits, for that long, at most COUNT frames when given; the bytes GETs have taken go to
tunnels/S.flooded, written first when it starts, and tunnels/S.flood_over is made when it ends). A
script answer naming /tunnel/put or /tunnel/get applies to that request (http other than 200:
the POST's frame is dropped, the GET's frames stay queued).

Every body is checked as a message unless --raw is given: the prolog "<?xml ?>", then one
eMessage or MtMessage that expat reads as well formed, every element where it may stand with its
attributes in their order (required ones present), text only where items carry it, and at most
51200 bytes (a data item that travels alone as the first of its device may pass that).

Upload requests (--answer-uploads): every Ur element a message carries is answered, in the
answer to that message, with a Package.Execute of one FileTransfer.Upload to this server's upload
path that echoes the request: clientId (cid), compression (ct, tar-gzip when absent) and a File
per Fi, with sessionId "urN" and jobId "URN" (N counts the Ur elements received). The file
upload_answer in --dir (JSON, read at each Ur, optional) sets "chunkSize" (1048576), "position" (0;
given only to uncompressed uploads), "retryCount" (3) and "priority" (1).
  records/ur    one line per Ur element: sequence number, session id, cid, h, p, ct and the file
                names (tab-separated, "-" for an attribute not given); the file arrives in
                uploads/urN

Options: --dir DIR (required), --port N (0: any free port), --cert FILE --key FILE (HTTPS),
--raw (take any body), --upload-path PATH, --download-path PATH, --answer-uploads.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import select
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import xml.parsers.expat

ENVELOPE = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
            '<SOAP-ENV:Body>{}</SOAP-ENV:Body></SOAP-ENV:Envelope>')


def xml_attr(value):
    return (str(value).replace('&', '&amp;').replace('"', '&quot;').replace('<', '&lt;')
            .replace('>', '&gt;'))


def status_element(status):
    attrs = ''
    if 'owner' in status:
        attrs += ' owner="{}"'.format(xml_attr(status['owner']))
    inner = str(status.get('code', 0))
    inst = status.get('inst')
    if inst is not None:
        inst_attrs = ''
        if 'intv' in inst:
            inst_attrs += ' intv="{}"'.format(xml_attr(inst['intv']))
        if 'url' in inst:
            inst_attrs += ' url="{}"'.format(xml_attr(inst['url']))
        inner += '<Inst{}/>'.format(inst_attrs)
    return '<Status{}>{}</Status>'.format(attrs, inner)


def element(name, attributes, inner=''):
    attrs = ''.join(' {}="{}"'.format(k, xml_attr(v)) for k, v in (attributes or {}).items())
    return '<{}{}>{}</{}>'.format(name, attrs, inner, name) if inner else '<{}{}/>'.format(name, attrs)


def package_command(package):
    attributes = {}
    for key in ('jobId', 'id'):
        if package.get(key) is not None:
            attributes[key] = package[key]
    attributes.update(package.get('attributes', {}))
    bodies = []
    for instruction in package.get('instructions', []):
        if isinstance(instruction, str):
            text = instruction
        else:
            files = ''.join(element('File', {'name': f}) if isinstance(f, str) else element('File', f)
                            for f in instruction.get('files', []))
            if files and instruction.get('name') == 'FileTransfer.Download':
                files = element('FileList', {}, files)  # a download names its files in a list
            text = element(instruction.get('name', 'FileTransfer.Upload'), instruction.get('attributes'), files)
        bodies.append('<SOAP-ENV:Body>{}</SOAP-ENV:Body>'.format(text))
    return element('Package.Execute', attributes, ''.join(bodies))


def job_command(name, job):
    return element(name, {'jobId': job} if job is not None else {})


def script_commands(answer):
    commands = []
    if 'package' in answer:
        commands.append(package_command(answer['package']))
    for package in answer.get('upload_packages', []):
        commands.append(package_command(package))
    if 'cancel_job' in answer:
        commands.append(job_command('Package.CancelJob', answer['cancel_job']))
    if 'pause_job' in answer:
        commands.append(job_command('Package.PauseJob', answer['pause_job']))
    return commands + answer.get('commands', [])


def bundle(answer):
    parts = []
    commands = [ENVELOPE.format(c) for c in script_commands(answer)]
    if not answer.get('commands_after'):
        parts += commands
    if not answer.get('no_status'):
        statuses = answer.get('statuses', [{'code': 0}])
        response = '<EEnterpriseProxy.Response>{}</EEnterpriseProxy.Response>'.format(
            ''.join(status_element(s) for s in statuses))
        parts.append(ENVELOPE.format(response))
    if answer.get('commands_after'):
        parts += commands
    return '<?xml version="1.0"?><SoapResponseBundle>{}</SoapResponseBundle>'.format(''.join(parts))


UR_ELEMENT = re.compile(r'<Ur((?:\s+[A-Za-z]+="[^"]*")*)\s*(?:/>|>(.*?)</Ur>)', re.S)
FI_ELEMENT = re.compile(r'<Fi((?:\s+[A-Za-z]+="[^"]*")*)\s*/?>')


def xml_unescape(text):
    return (text.replace('&quot;', '"').replace('&apos;', "'").replace('&lt;', '<').replace('&gt;', '>')
            .replace('&amp;', '&'))


PS_ELEMENT = re.compile(r'<Ps((?:\s+[A-Za-z]+="[^"]*")*)\s*/?>')
PS_ATTRIBUTE = re.compile(r'([A-Za-z]+)="([^"]*)"')

PROLOG = b'<?xml ?>'
LIMIT = 51200

# Element: (attributes in their order, the required ones, the children it may hold, text allowed).
MESSAGE_ELEMENTS = {
    'eMessage': (['id', 'rc', 'v'], {'id', 'rc', 'v'}, {'De'}, False),
    'MtMessage': (['id'], {'id'}, {'De'}, False),
    'De': (['mn', 'sn', 'ow'], {'mn', 'sn'},
           {'Re', 'Pi', 'Da', 'Al', 'Ev', 'Em', 'Pr', 'SOAPStatus', 'Ps', 'Ur', 'Dapp'}, True),
    'Re': (['r', 't', 'y'], {'r', 't', 'y'}, set(), False),
    'Pi': (['t'], {'t'}, set(), False),
    'Da': ([], set(), {'Di'}, False),
    'Di': (['t', 'n', 'y', 'q'], {'y', 'q'}, set(), True),
    'Al': (['t', 'n', 'sv', 'de', 'y', 'at', 'ak'], {'t', 'sv', 'at', 'ak'}, {'Di'}, False),
    'Ev': (['t', 'n', 'sv', 'me'], {'t', 'sv'}, set(), False),
    'Em': (['to', 'fr', 'su', 'sr', 'cn'], {'fr'}, set(), True),
    'Pr': (['r'], {'r'}, set(), False),
    'SOAPStatus': (['cmdId', 'sc', 'xsc', 't', 'userId'], {'sc', 't'}, set(), False),
    'Ps': (['jobId', 'sc', 'ec', 'ii'], {'sc'}, set(), False),
    'Ur': (['cid', 'h', 'p', 'ct'], set(), {'Fi'}, False),
    'Fi': (['n', 'd'], {'d'}, set(), False),
    'Dapp': ([], set(), {'Ap'}, False),
    'Ap': (['n', 'de', 'lo', 'co'], {'co'}, set(), False),
}


def check_message(body):
    """What is wrong with body as a message, or None."""
    if not body.startswith(PROLOG):
        return 'no "<?xml ?>" prolog'
    problems = []
    stack = []        # open elements: [name, number of child elements]
    first_items = []  # byte sizes of the first child of each De (an item that may exceed the budget)
    de = {}           # the open De: start of its first child, and whether it was closed
    parser = xml.parsers.expat.ParserCreate()
    parser.ordered_attributes = True

    def at():
        return parser.CurrentByteIndex + len(PROLOG)

    def first_child_boundary():
        # A new child of the open De starts, or the De ends: the first child's span is known.
        if len(stack) == 2 and 'first' in de and 'first_end' not in de:
            de['first_end'] = at()

    def start(name, attributes):
        first_child_boundary()
        if len(stack) == 2 and 'first' not in de:
            de['first'] = at()
        parent = stack[-1][0] if stack else None
        if parent is None and name not in ('eMessage', 'MtMessage'):
            problems.append('root {}'.format(name))
        elif parent is not None and name not in MESSAGE_ELEMENTS.get(parent, (None, None, set()))[2]:
            problems.append('{} inside {}'.format(name, parent))
        if stack:
            stack[-1][1] += 1
        spec = MESSAGE_ELEMENTS.get(name)
        names = attributes[0::2]
        if spec is not None:
            order, required, _, _ = spec
            if [n for n in order if n in names] != names:
                problems.append('{} attributes {} not in the order {}'.format(name, names, order))
            missing = required - set(names)
            if missing:
                problems.append('{} without {}'.format(name, sorted(missing)))
        if name == 'eMessage':
            values = dict(zip(attributes[0::2], attributes[1::2]))
            if values.get('rc') != '0' or values.get('v') != '3.7':
                problems.append('eMessage rc/v {}'.format(values))
        if name == 'De':
            de.clear()
        stack.append([name, 0])

    def end(name):
        if len(stack) == 2:
            first_child_boundary()
            if 'first' in de:
                first_items.append(de['first_end'] - de['first'])
        stack.pop()

    def text(data):
        if not stack:
            return
        if len(stack) == 2 and 'first' not in de:
            de['first'] = at()
        spec = MESSAGE_ELEMENTS.get(stack[-1][0])
        if spec is not None and not spec[3]:
            problems.append('text {!r} inside {}'.format(data[:20], stack[-1][0]))

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = text
    try:
        parser.Parse(body[len(PROLOG):], True)
    except xml.parsers.expat.ExpatError as e:
        return 'not well formed: {}'.format(e)
    if len(body) > LIMIT and len(body) - sum(first_items) > LIMIT:
        problems.append('{} bytes, over the budget of {}'.format(len(body), LIMIT))
    return '; '.join(problems) if problems else None


class Script:
    """The planned answers, read from the script file as the test appends them."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.pending = b''
        self.answers = []
        self.lock = threading.Lock()

    def _read_new_lines(self):
        try:
            with open(self.path, 'rb') as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        self.offset += len(data)
        self.pending += data
        *lines, self.pending = self.pending.split(b'\n')
        for line in lines:
            if line.strip():
                answer = json.loads(line)
                answer.setdefault('repeat', 1)
                self.answers.append(answer)

    def next_answer(self, path, upload_path=None):
        with self.lock:
            self._read_new_lines()
            for i, answer in enumerate(self.answers):
                wanted = answer.get('path')
                if path == upload_path or wanted == upload_path:
                    if wanted != path:
                        continue
                elif wanted not in (None, path):
                    continue
                if answer['repeat'] > 0:
                    answer['repeat'] -= 1
                    if answer['repeat'] == 0:
                        del self.answers[i]
                return answer
            return {}


class Recorder:
    def __init__(self, directory):
        self.directory = os.path.join(directory, 'records')
        os.makedirs(self.directory, exist_ok=True)
        self.sequence = 0
        self.lock = threading.Lock()

    def record(self, conn, method, path, version, headers, body):
        with self.lock:
            self.sequence += 1
            seq = self.sequence
            base = os.path.join(self.directory, '{:06d}'.format(seq))
            with open(base + '.body', 'wb') as f:
                f.write(body)
            with open(base + '.head', 'w', encoding='latin-1') as f:
                for name, value in headers.items():
                    f.write('{}: {}\n'.format(name, value))
        return seq

    def ps(self, seq, body):
        lines = []
        for match in PS_ELEMENT.finditer(body.decode('utf-8', 'replace')):
            attributes = dict(PS_ATTRIBUTE.findall(match.group(1)))
            lines.append('\t'.join([str(seq)] + [attributes.get(k, '-') for k in ('jobId', 'sc', 'ec', 'ii')]))
        if lines:
            with self.lock:
                with open(os.path.join(self.directory, 'ps'), 'a') as f:
                    f.write(''.join(line + '\n' for line in lines))

    def upload_requests(self, seq, body, upload_url, settings):
        """The packages that answer the Ur elements of body, each recorded in records/ur."""
        packages = []
        for match in UR_ELEMENT.finditer(body.decode('utf-8', 'replace')):
            attributes = {k: xml_unescape(v) for k, v in PS_ATTRIBUTE.findall(match.group(1))}
            files = [xml_unescape(dict(PS_ATTRIBUTE.findall(f.group(1))).get('n', ''))
                     for f in FI_ELEMENT.finditer(match.group(2) or '')]
            with self.lock:
                self.ur_count = getattr(self, 'ur_count', 0) + 1
                number = self.ur_count
                session = 'ur{}'.format(number)
                with open(os.path.join(self.directory, 'ur'), 'a') as f:
                    f.write('\t'.join([str(seq), session] + [attributes.get(k, '-') for k in ('cid', 'h', 'p', 'ct')]
                                      + files) + '\n')
            compression = attributes.get('ct', 'tar-gzip')
            upload = {'url': upload_url, 'sessionId': session, 'id': str(number)}
            if 'cid' in attributes:
                upload['clientId'] = attributes['cid']
            upload['compression'] = compression
            upload['chunkSize'] = str(settings.get('chunkSize', 1048576))
            upload['retryCount'] = str(settings.get('retryCount', 3))
            upload['priority'] = str(settings.get('priority', 1))
            if compression.lower() == 'none' and int(settings.get('position', 0)) > 0:
                upload['position'] = str(settings['position'])
            packages.append({'jobId': 'UR{}'.format(number), 'id': str(number),
                             'instructions': [{'name': 'FileTransfer.Upload', 'attributes': upload,
                                               'files': files}]})
        return packages

    def chunk(self, seq, conn, query, length, answer, arrived, answered):
        with self.lock:
            with open(os.path.join(self.directory, 'chunks'), 'a') as f:
                f.write('{}\t{}\t{}\t{}\t{}\t{:.6f}\t{:.6f}\n'.format(seq, conn, query, length, answer,
                                                                    arrived, answered))

    def tunnel(self, seq, session, kind, channel, what, parameter, text):
        with self.lock:
            with open(os.path.join(self.directory, 'tunnel'), 'a') as f:
                f.write('{}\t{}\t{}\t{}\t{}\t{}\t{}\n'.format(seq, session, kind, channel, what, parameter, text))

    def get(self, seq, conn, query, sent, answer):
        with self.lock:
            with open(os.path.join(self.directory, 'gets'), 'a') as f:
                f.write('{}\t{}\t{}\t{}\t{}\n'.format(seq, conn, query, sent, answer))

    def malformed(self, seq, problem):
        with self.lock:
            with open(os.path.join(self.directory, 'malformed'), 'a') as f:
                f.write('{}\t{}\n'.format(seq, problem))

    def answered(self, seq, conn, method, path, version, length, answer):
        # The index line is written once the answer is decided, so a test that sees it also sees
        # the request's files.
        with self.lock:
            with open(os.path.join(self.directory, 'index'), 'a') as f:
                f.write('{}\t{}\t{}\t{}\t{}\t{}\t{}\n'.format(seq, conn, method, path, version, length,
                                                          answer))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write('drm_server: ' + (fmt % args) + '\n')

    def do_GET(self):
        self.handle_post()

    def do_POST(self):
        self.handle_post()

    def handle_post(self):
        length = int(self.headers.get('Content-Length', '0') or '0')
        arrived = time.time()
        body = self.rfile.read(length) if length > 0 else b''
        conn = self.server.connection_number(self.client_address)
        seq = self.server.recorder.record(conn, self.command, self.path, self.request_version,
                                          self.headers, body)
        path, _, query = self.path.partition('?')
        if path == self.server.upload_path:
            answer = self.server.script.next_answer(path, self.server.upload_path)
            given = self.upload_chunk(query, body, answer)
            self.server.recorder.chunk(seq, conn, query, len(body), given, arrived, time.time())
            self.server.recorder.answered(seq, conn, self.command, path, self.request_version,
                                          len(body), given)
            return
        if path in ('/tunnel/put', '/tunnel/get'):
            answer = self.server.script.next_answer(path, path)
            given = self.tunnel(path, query, body, seq, answer)
            self.server.recorder.answered(seq, conn, self.command, path, self.request_version,
                                          len(body), given)
            return
        if path == self.server.download_path:
            answer = self.server.script.next_answer(path, self.server.download_path)
            given, sent = self.download_chunk(query, answer)
            self.server.recorder.get(seq, conn, query, sent, given)
            self.server.recorder.answered(seq, conn, self.command, path, self.request_version,
                                          len(body), given)
            return
        self.server.recorder.ps(seq, body)
        if self.server.check_messages:
            problem = check_message(body)
            if problem is not None:
                self.server.recorder.malformed(seq, problem)
        answer = self.server.script.next_answer(self.path, self.server.upload_path)
        if self.server.answer_uploads and b'<Ur' in body:
            scheme = 'https' if self.server.tls_context is not None else 'http'
            url = '{}://{}{}'.format(scheme, self.headers.get('Host', '127.0.0.1'), self.server.upload_path)
            settings = {}
            try:
                with open(os.path.join(self.server.directory, 'upload_answer')) as f:
                    settings = json.load(f)
            except (OSError, ValueError):
                pass
            packages = self.server.recorder.upload_requests(seq, body, url, settings)
            if packages:
                answer = dict(answer)
                answer['upload_packages'] = packages
        for key, path, name, job in (('chain_uploads', self.server.upload_path, 'FileTransfer.Upload', 'C'),
                                     ('chain_downloads', self.server.download_path, 'FileTransfer.Download', 'D')):
            if key not in answer:
                continue
            answer = dict(answer)
            scheme = 'https' if self.server.tls_context is not None else 'http'
            url = '{}://{}{}'.format(scheme, self.headers.get('Host', '127.0.0.1'), path)
            answer['upload_packages'] = answer.get('upload_packages', []) + \
                self.server.chain_packages(answer[key], url, name, job)
        if 'remote_start' in answer:
            answer = dict(answer)
            scheme = 'https' if self.server.tls_context is not None else 'http'
            base = '{}://{}:{}'.format(scheme, self.headers.get('Host', '127.0.0.1').rsplit(':', 1)[0],
                                       self.server.server_address[1])
            starts = answer['remote_start'] if isinstance(answer['remote_start'], list) else [answer['remote_start']]
            answer['commands'] = [self.server.tunnels.start(spec, base) for spec in starts] + \
                answer.get('commands', [])
        given = self.answer(answer)
        self.server.recorder.answered(seq, conn, self.command, self.path, self.request_version,
                                      len(body), given)

    def upload_chunk(self, query, body, answer):
        scripted = int(answer.get('http', 200))
        if answer.get('refuse_chunks') and self.server.refuse_chunk(query, int(answer['refuse_chunks'])):
            scripted = 500
            answer = dict(answer, http=500, body='')
        if scripted != 200 or answer.get('close') or answer.get('silent'):
            return self.answer(answer)
        status = self.server.receiver.take(query, self.headers.get('Content-MD5'), body)
        answer = dict(answer)
        answer['http'] = status
        answer.setdefault('body', '')
        return self.answer(answer)

    def tunnel(self, path, query, body, seq, answer):
        session = self.server.tunnels.session(query)
        if session is None:
            return self.answer({'http': 404, 'body': ''})
        scripted = int(answer.get('http', 200))
        if path == '/tunnel/put':
            if scripted != 200 or answer.get('close'):
                return self.answer(answer)
            frame = check_tunnel_frame(body)
            if isinstance(frame, str):
                self.server.recorder.malformed(seq, frame)
                return self.answer({'http': 400, 'body': ''})
            kind, channel, payload = frame
            if kind == 1:
                self.server.recorder.tunnel(seq, session.name, kind, channel, len(payload), '-', '-')
                session.to_client(channel, payload)
            else:
                command, parameter = struct.unpack('<2I', payload[:8])
                text = payload[8:].rstrip(b'\0').decode('utf-8', 'replace') if len(payload) > 8 else '-'
                self.server.recorder.tunnel(seq, session.name, kind, channel, command, parameter, text)
                if command == 6:
                    session.close_client(channel)
            return self.answer({'body': ''})
        if scripted != 200 or answer.get('close'):
            return self.answer(answer)
        data = session.take_frames(1.0, lambda: self.server.stopping)
        return '200' if self.send_body(200, 'application/octet-stream', data) else 'aborted'

    def download_chunk(self, query, answer):
        """Serves one range of a download file; returns the answer given and the bytes sent."""
        scripted = int(answer.get('http', 200))
        if scripted != 200 or answer.get('close') or answer.get('silent'):
            return self.answer(answer), 0
        fields = urllib.parse.parse_qs(query)
        name = urllib.parse.quote(fields.get('session_id', [''])[0], safe='')
        try:
            position = int(fields['position'][0])
            size = int(fields['size'][0])
            with open(os.path.join(self.server.download_dir, name), 'rb') as f:
                data = f.read()
        except (KeyError, ValueError, OSError):
            return self.answer({'http': 404, 'body': ''}), 0
        piece = data[position:position + size] if position >= 0 and size >= 0 else b''
        how = answer.get('download', {})
        md5 = hashlib.md5(piece).digest()
        if how.get('body') == 'short':
            piece = piece[:len(piece) // 2]
            md5 = hashlib.md5(piece).digest()
        elif how.get('body') == 'empty':
            piece = b''
            md5 = hashlib.md5(piece).digest()
        elif how.get('body') == 'oversized':
            piece += b'surplus bytes past the range'
            md5 = hashlib.md5(piece).digest()
        if how.get('md5') == 'wrong':
            md5 = hashlib.md5(b'wrong').digest()
        if answer.get('delay'):
            time.sleep(float(answer['delay']))
        headers = [] if how.get('md5') == 'absent' else [('Content-MD5', base64.b64encode(md5).decode('ascii'))]
        if not self.send_body(200, 'application/octet-stream', piece, headers):
            return 'aborted', 0
        return '200', len(piece)

    def answer(self, answer):
        if answer.get('delay'):
            time.sleep(float(answer['delay']))
        if answer.get('close'):
            self.close_connection = True
            return 'close'
        if answer.get('silent'):
            self.close_connection = True
            self.wait_for_client_to_leave()
            return 'silent'
        status = int(answer.get('http', 200))
        text = answer['body'] if 'body' in answer else bundle(answer)
        if not self.send_body(status, 'text/xml', text.encode('utf-8')):
            return 'aborted'
        return str(status)

    def send_body(self, status, content_type, data, headers=()):
        """Sends one whole answer; False (and the connection closed) when the client gave up on
        it (one too long for it, say)."""
        try:
            self.send_response(status)
            self.send_header('Content-Type', content_type)
            self.send_header('Content-Length', str(len(data)))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
        except (OSError, ssl.SSLError):
            self.close_connection = True
            return False
        return True

    def wait_for_client_to_leave(self):
        sock = self.connection
        while not self.server.stopping:
            readable, _, _ = select.select([sock], [], [], 0.2)
            if readable:
                try:
                    if not sock.recv(4096):
                        return
                except (OSError, ssl.SSLError):
                    return


class Receiver:
    """The upload sessions: bytes reassembled per session_id, checked chunk by chunk."""

    def __init__(self, directory, log):
        self.directory = os.path.join(directory, 'uploads')
        os.makedirs(self.directory, exist_ok=True)
        self.sessions = {}
        self.lock = threading.Lock()
        self.log = log

    def take(self, query, content_md5, body):
        """The HTTP status for one chunk; the chunk is kept when it is 200."""
        fields = urllib.parse.parse_qs(query, keep_blank_values=True)

        def field(name):
            values = fields.get(name)
            return values[0] if values else None
        session = field('session_id')
        try:
            position = int(field('position'))
            total = int(field('total'))
        except (TypeError, ValueError):
            self.log('upload: bad query {!r}'.format(query))
            return 400
        checksum = (field('checksum') or '').lower()
        if session is None or not re.fullmatch(r'[0-9a-f]{32}', checksum) or position < 0:
            self.log('upload: bad query {!r}'.format(query))
            return 400
        expected = base64.b64encode(hashlib.md5(body).digest()).decode()
        if content_md5 is None or content_md5.strip() != expected:
            self.log('upload: session {!r} position {}: Content-MD5 {!r}, body {!r}'.format(
                session, position, content_md5, expected))
            return 571
        with self.lock:
            data = self.sessions.setdefault(session, bytearray())
            if position > len(data):
                self.log('upload: session {!r}: position {} past the {} bytes held'.format(
                    session, position, len(data)))
                return 400
            last = position + len(body) == total
            if last and checksum != '0' * 32:
                whole = hashlib.md5(memoryview(data)[:position])
                whole.update(body)
                if whole.hexdigest() != checksum:
                    self.log('upload: session {!r}: checksum {} of the whole, got {}'.format(
                        session, whole.hexdigest(), checksum))
                    return 571
            # Kept in memory and in the file, each chunk written where it belongs (a resend
            # replaces what followed it): a chunk costs its own bytes, not the session's.
            del data[position:]
            data += body
            name = os.path.join(self.directory, urllib.parse.quote(session, safe=''))
            with open(name, 'r+b' if os.path.exists(name) else 'wb') as f:
                f.seek(position)
                f.write(body)
                f.truncate()
            if last:
                with open(name + '.done', 'w') as f:
                    f.write('{}\n'.format(len(data)))
        return 200


def tunnel_frame(kind, channel, payload):
    frame = struct.pack('<4I', kind, len(payload), channel, 0) + payload
    return frame + b'\0' * (-len(frame) % 8)


def tunnel_control(channel, command, parameter=0):
    return tunnel_frame(2, channel, struct.pack('<2I', command, parameter))


class TunnelSession:
    """One remote session's end: the listening port, its clients as channels, frames queued."""

    def __init__(self, directory, name, ping_ms, note):
        self.name = name
        self.note = note
        self.lock = threading.Condition()
        self.frames = []
        self.clients = {}
        self.next_channel = 1
        self.flooded = 0
        self.ping_ms = ping_ms
        self.last_ping = time.time()
        self.cmd_path = os.path.join(directory, name + '.cmd')
        self.cmd_offset = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(8)
        path = os.path.join(directory, name + '.port')
        with open(path + '.tmp', 'w') as f:
            f.write('{}\n'.format(self.listener.getsockname()[1]))
        os.rename(path + '.tmp', path)
        threading.Thread(target=self.accept, daemon=True).start()

    def queue(self, frame):
        with self.lock:
            self.frames.append(frame)
            self.lock.notify_all()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                channel = self.next_channel
                self.next_channel += 1
                self.clients[channel] = client
            self.queue(tunnel_control(channel, 5))
            threading.Thread(target=self.read_client, args=(channel, client), daemon=True).start()

    def read_client(self, channel, client):
        while True:
            try:
                data = client.recv(16384)
            except OSError:
                data = b''
            if not data:
                break
            self.queue(tunnel_frame(1, channel, data))
        with self.lock:
            known = self.clients.pop(channel, None) is not None
        if known:
            self.queue(tunnel_control(channel, 6))

    def close_client(self, channel):
        with self.lock:
            client = self.clients.pop(channel, None)
        if client is not None:
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            client.close()

    def to_client(self, channel, data):
        with self.lock:
            client = self.clients.get(channel)
        if client is not None:
            try:
                client.sendall(data)
            except OSError:
                self.close_client(channel)

    def read_commands(self):
        try:
            with open(self.cmd_path, 'rb') as f:
                f.seek(self.cmd_offset)
                data = f.read()
        except FileNotFoundError:
            return
        end = data.rfind(b'\n') + 1
        self.cmd_offset += end
        for line in data[:end].decode().splitlines():
            words = line.split()
            if not words:
                continue
            if words[0] == 'stop':
                self.queue(tunnel_control(0, 2))
            elif words[0] == 'ping':
                self.queue(tunnel_control(0, 3))
            elif words[0] == 'open':
                self.queue(tunnel_control(int(words[1]), 5))
            elif words[0] == 'close':
                self.queue(tunnel_control(int(words[1]), 6))
            elif words[0] == 'hex':
                self.queue(bytes.fromhex(words[1]))
            elif words[0] == 'pings':
                self.queue(tunnel_control(0, 3) * int(words[1]))
            elif words[0] == 'opens':
                self.queue(b''.join(tunnel_control(n, 5) for n in range(1, int(words[1]) + 1)))
            elif words[0] == 'flood':
                count = int(words[4]) if len(words) > 4 else None
                threading.Thread(target=self.flood, args=(int(words[1]), int(words[2]), float(words[3]), count),
                                 daemon=True).start()

    def flood(self, channel, size, seconds, count=None):
        """Data frames of size bytes for channel, one whenever no frame waits, for seconds (at most
        count frames when given; the flood then ends once the last is taken); the bytes the
        agent's GETs took so far go to tunnels/S.flooded (0 at the start), and
        tunnels/S.flood_over is made at the end."""
        frame = tunnel_frame(1, channel, b'f' * size)
        end = time.time() + seconds
        sent = 0
        with open(self.cmd_path[:-len('.cmd')] + '.flooded', 'w') as f:
            f.write('0\n')
        while time.time() < end:
            with self.lock:
                if count is not None and sent >= count and not self.frames:
                    break
                if not self.frames and (count is None or sent < count):
                    sent += 1
                    self.frames.append(frame)
                    self.flooded += size
                    self.lock.notify_all()
                    taken = self.flooded - size
                else:
                    taken = None
            if taken is not None:
                with open(self.cmd_path[:-len('.cmd')] + '.flooded', 'w') as f:
                    f.write('{}\n'.format(taken))
            time.sleep(0.001)
        with open(self.cmd_path[:-len('.cmd')] + '.flood_over', 'w'):
            pass

    def take_frames(self, hold, stopping):
        """Waits up to hold seconds for frames; returns all queued."""
        deadline = time.time() + hold
        while True:
            self.read_commands()
            now = time.time()
            if self.ping_ms and now - self.last_ping >= self.ping_ms / 1000.0:
                self.last_ping = now
                self.queue(tunnel_control(0, 3))
            with self.lock:
                if self.frames or now >= deadline or stopping():
                    frames, self.frames = self.frames, []
                    return b''.join(frames)
                self.lock.wait(0.01 if self.ping_ms else 0.05)

    def stop(self):
        self.listener.close()
        for channel in list(self.clients):
            self.close_client(channel)


def check_tunnel_frame(body):
    """The one frame of a POST body as (type, channel, payload), or a problem text."""
    if len(body) < 16 or len(body) % 8:
        return 'tunnel POST of {} bytes'.format(len(body))
    kind, length, channel, reserved = struct.unpack('<4I', body[:16])
    if reserved != 0:
        return 'tunnel frame with reserved {}'.format(reserved)
    if 16 + length > len(body) or len(body) != 16 + length + (-(16 + length) % 8):
        return 'tunnel frame length {} in a body of {}'.format(length, len(body))
    if any(body[16 + length:]):
        return 'tunnel frame padding not zero'
    if kind not in (1, 2) or (kind == 2 and length < 8):
        return 'tunnel frame type {} length {}'.format(kind, length)
    return kind, channel, body[16:16 + length]


class Tunnels:
    def __init__(self, directory, note):
        self.directory = os.path.join(directory, 'tunnels')
        os.makedirs(self.directory, exist_ok=True)
        self.note = note
        self.sessions = {}
        self.lock = threading.Lock()

    def start(self, spec, base_url):
        name = spec['session']
        with self.lock:
            if name not in self.sessions:
                self.sessions[name] = TunnelSession(self.directory, name, spec.get('ping_ms'), self.note)
        query = '?session=' + urllib.parse.quote(name, safe='')
        attributes = {'cmdId': spec.get('cmdId', 'r-' + name), 'interfacename': spec['interface'],
                      'sessionid': name, 'puturl': base_url + '/tunnel/put' + query,
                      'geturl': base_url + '/tunnel/get' + query}
        if 'timeout' in spec:
            attributes['timeout'] = spec['timeout']
        return element('RConnection.StartInterface', attributes)

    def session(self, query):
        name = urllib.parse.parse_qs(query).get('session', [''])[0]
        with self.lock:
            return self.sessions.get(name)

    def stop(self):
        with self.lock:
            for session in self.sessions.values():
                session.stop()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, directory, tls_context, verbose, check_messages, upload_path='/upload',
                 answer_uploads=False):
        super().__init__(address, Handler)
        self.upload_path = upload_path
        self.directory = directory
        self.answer_uploads = answer_uploads
        self.tunnels = Tunnels(directory, self.note)
        self.download_path = '/download'
        self.download_dir = os.path.join(directory, 'downloads')
        self.receiver = Receiver(directory, self.note)
        self.check_messages = check_messages
        self.tls_context = tls_context
        self.verbose = verbose
        self.stopping = False
        self.script = Script(os.path.join(directory, 'script'))
        self.recorder = Recorder(directory)
        self.connections = {}
        self.connection_count = 0
        self.lock = threading.Lock()
        self.chained = {}
        self.refusals = {}

    def chain_packages(self, spec, url, name='FileTransfer.Upload', job='C'):
        """The next packages of a chain of ever more urgent transfers (see "chain_uploads")."""
        packages = []
        with self.lock:
            for _ in range(int(spec.get('per_answer', 1))):
                n = self.chained.get(job, 0)
                if n >= int(spec.get('count', 64)):
                    break
                self.chained[job] = n + 1
                attributes = {'url': url, 'sessionId': '{}{}'.format(job.lower(), n), 'id': str(n)}
                attributes.update(spec.get('attributes', {}))
                attributes['priority'] = str(int(spec.get('priority', 1000)) + int(spec.get('step', -1)) * n)
                packages.append({'jobId': '{}{}'.format(job, n), 'id': str(n),
                                 'instructions': [{'name': name, 'attributes': attributes,
                                                   'files': spec.get('files', [])}]})
        return packages

    def refuse_chunk(self, query, times):
        """Whether this chunk is among the first times arrivals at its session and position."""
        fields = urllib.parse.parse_qs(query, keep_blank_values=True)
        key = (fields.get('session_id', [''])[0], fields.get('position', [''])[0])
        with self.lock:
            seen = self.refusals.get(key, 0)
            self.refusals[key] = seen + 1
        return seen < times

    def note(self, text):
        sys.stderr.write('drm_server: {}\n'.format(text))
        sys.stderr.flush()

    def connection_number(self, client_address):
        with self.lock:
            return self.connections.get(client_address, 0)

    def process_request_thread(self, request, client_address):
        with self.lock:
            self.connection_count += 1
            self.connections[client_address] = self.connection_count
        if self.tls_context is not None:
            try:
                request.settimeout(30)
                request = self.tls_context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (OSError, ssl.SSLError) as e:
                if self.verbose:
                    sys.stderr.write('drm_server: TLS handshake failed: {}\n'.format(e))
                request.close()
                return
        super().process_request_thread(request, client_address)
        with self.lock:
            self.connections.pop(client_address, None)


def main():
    parser = argparse.ArgumentParser(description='Simulated remote-support server')
    parser.add_argument('--dir', required=True)
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--cert')
    parser.add_argument('--key')
    parser.add_argument('--verbose', action='store_true')
    parser.add_argument('--raw', action='store_true')
    parser.add_argument('--upload-path', default='/upload')
    parser.add_argument('--download-path', default='/download')
    parser.add_argument('--answer-uploads', action='store_true')
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    server = Server(('127.0.0.1', args.port), args.dir, tls, args.verbose, not args.raw,
                    args.upload_path, args.answer_uploads)
    server.download_path = args.download_path
    os.makedirs(server.download_dir, exist_ok=True)
    port_file = os.path.join(args.dir, 'port')
    with open(port_file + '.tmp', 'w') as f:
        f.write('{}\n'.format(server.server_address[1]))
    os.rename(port_file + '.tmp', port_file)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping = True
        server.tunnels.stop()


if __name__ == '__main__':
    main()
