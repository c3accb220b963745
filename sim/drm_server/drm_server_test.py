#!/usr/bin/env python3
"""The simulated server's package commands, Ps records and upload receiver."""

import base64
import hashlib
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))


def content_md5(body):
    return base64.b64encode(hashlib.md5(body).digest()).decode()


class DrmServer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=os.environ.get('KVX_TEST_WORK'))
        with open(os.path.join(self.dir, 'log'), 'w') as log:
            self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, 'drm_server.py'), '--dir', self.dir],
                                         stderr=log)
        for _ in range(400):
            if os.path.exists(os.path.join(self.dir, 'port')):
                break
            time.sleep(0.05)
        self.port = int(self.read('port'))
        self.conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=20)

    def tearDown(self):
        self.conn.close()
        self.proc.terminate()
        self.proc.wait()

    def plan(self, answer):
        with open(os.path.join(self.dir, 'script'), 'a') as f:
            f.write(json.dumps(answer) + '\n')

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), 'rb') as f:
                return f.read()
        except FileNotFoundError:
            return b''

    def post(self, url, body, headers=None):
        self.conn.request('POST', url, body=body, headers=headers or {})
        response = self.conn.getresponse()
        return response.status, response.read()

    def chunk(self, session, position, total, body, checksum='0' * 32, md5=None):
        url = '/upload?mn=m&sn=s&ow=&session_id={}&checksum={}&position={}&total={}&compression=none'.format(
            urllib.parse.quote(session), checksum, position, total)
        status, _ = self.post(url, body, {'Content-MD5': md5 if md5 is not None else content_md5(body)})
        return status

    def test_package_cancel_and_pause_commands_and_ps_records(self):
        self.plan({'package': {'jobId': 'J1', 'id': 'P', 'instructions': [
            {'name': 'FileTransfer.Upload', 'attributes': {'url': 'https://h/upload?a=1&b=2', 'sessionId': 's 1',
                                                           'id': 'U', 'compression': 'none'},
             'files': ['/tmp/a"b', {'name': '/x', 'delete': 'true'}]},
            '<FileTransfer.Other/>']}, 'cancel_job': 'J2', 'pause_job': None})
        ps = b'<?xml ?><eMessage id="1" rc="0" v="3.7"><De mn="m" sn="s"><Ps jobId="J1" sc="3" ec="21" ii="1"/>' \
             b'<Ps sc="0"/></De></eMessage>'
        status, body = self.post('/eMessage', ps)
        self.assertEqual(status, 200)
        text = body.decode()
        self.assertIn('<SOAP-ENV:Body><Package.Execute jobId="J1" id="P"><SOAP-ENV:Body><FileTransfer.Upload '
                      'url="https://h/upload?a=1&amp;b=2" sessionId="s 1" id="U" compression="none">'
                      '<File name="/tmp/a&quot;b"/><File name="/x" delete="true"/></FileTransfer.Upload>'
                      '</SOAP-ENV:Body><SOAP-ENV:Body><FileTransfer.Other/></SOAP-ENV:Body></Package.Execute>', text)
        self.assertIn('<Package.CancelJob jobId="J2"/>', text)
        self.assertIn('<Package.PauseJob/>', text)
        self.assertEqual(self.read('records/ps'), b'1\tJ1\t3\t21\t1\n1\t-\t0\t-\t-\n')
        self.assertEqual(self.read('records/malformed'), b'')

    def test_upload_reassembles_and_checks(self):
        data = os.urandom(10000)
        whole = hashlib.md5(data).hexdigest()
        # An upload answer is taken by upload requests only, and a message answer never by them.
        self.plan({'http': 503})
        self.plan({'path': '/upload', 'http': 500})
        self.assertEqual(self.chunk('s 1', 0, 10000, data[:4096]), 500)      # scripted: not kept
        self.assertEqual(self.chunk('s 1', 0, 10000, data[:4096]), 200)
        self.assertEqual(self.chunk('s 1', 8192, 10000, data[8192:]), 400)   # a gap
        self.assertEqual(self.chunk('s 1', 4096, 10000, data[4096:8192], md5=content_md5(b'x')), 571)
        self.assertEqual(self.chunk('s 1', 4096, 10000, data[4096:8192], md5=''), 571)
        self.assertEqual(self.chunk('s 1', 4096, 10000, data[4096:8192]), 200)
        self.assertEqual(self.chunk('s 1', 4096, 10000, data[4096:8192]), 200)  # a resend replaces
        self.assertEqual(self.chunk('s 1', 8192, 10000, data[8192:], checksum='1' * 32), 571)
        self.assertFalse(os.path.exists(os.path.join(self.dir, 'uploads', 's%201.done')))
        self.assertEqual(self.chunk('s 1', 8192, 10000, data[8192:], checksum=whole), 200)
        self.assertEqual(self.read('uploads/s%201'), data)
        self.assertEqual(self.read('uploads/s%201.done'), b'10000\n')
        # Zeros: the whole is not checked; an empty last chunk of an empty file.
        self.assertEqual(self.chunk('t', 0, 3, b'abc'), 200)
        self.assertEqual(self.chunk('e', 0, 0, b'', checksum=hashlib.md5(b'').hexdigest()), 200)
        self.assertEqual(self.read('uploads/e.done'), b'0\n')
        status, _ = self.post('/eMessage', b'<?xml ?><eMessage id="1" rc="0" v="3.7"><De mn="m" sn="s"/></eMessage>')
        self.assertEqual(status, 503)
        lines = [line.split(b'\t') for line in self.read('records/chunks').splitlines()]
        self.assertEqual([line[4] for line in lines],
                         [b'500', b'200', b'400', b'571', b'571', b'200', b'200', b'571', b'200', b'200', b'200'])
        self.assertIn(b'session_id=s%201&checksum=' + whole.encode() + b'&position=8192&total=10000', lines[8][2])
        for line in lines:
            self.assertLessEqual(float(line[5]), float(line[6]))
        self.assertEqual(len({line[1] for line in lines}), 1)  # one kept-alive connection

    def test_scripted_chunk_close_and_delay(self):
        self.plan({'path': '/upload', 'delay': 0.3})
        self.plan({'path': '/upload', 'close': True})
        started = time.time()
        self.assertEqual(self.chunk('d', 0, 2, b'a'), 200)
        self.assertGreaterEqual(time.time() - started, 0.3)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.chunk('d', 1, 2, b'b')
        self.conn.close()
        self.assertEqual(self.chunk('d', 1, 2, b'b'), 200)
        self.assertEqual(self.read('uploads/d'), b'ab')

    def test_chained_packages_and_refused_chunks(self):
        self.plan({'repeat': -1, 'chain_uploads': {'count': 3, 'per_answer': 2, 'priority': 10,
                                                    'attributes': {'compression': 'none'}, 'files': ['/f']}})
        self.plan({'path': '/upload', 'repeat': -1, 'refuse_chunks': 2})
        message = b'<?xml ?><eMessage id="1" rc="0" v="3.7"><De mn="m" sn="s"/></eMessage>'
        answers = [self.post('/eMessage', message)[1].decode() for _ in range(3)]
        self.assertEqual(answers[0].count('<Package.Execute'), 2)
        self.assertIn('<Package.Execute jobId="C0" id="0"><SOAP-ENV:Body><FileTransfer.Upload url="http://127.0.0.1:'
                      '{}/upload" sessionId="c0" id="0" compression="none" priority="10"><File name="/f"/>'.format(self.port),
                      answers[0])
        self.assertIn('jobId="C1"', answers[0])
        self.assertIn('sessionId="c1" id="1" compression="none" priority="9"', answers[0])
        self.assertEqual(answers[1].count('<Package.Execute'), 1)
        self.assertIn('sessionId="c2" id="2" compression="none" priority="8"', answers[1])
        self.assertNotIn('<Package.Execute', answers[2])
        # Each chunk twice refused at its session and position, then taken.
        self.assertEqual([self.chunk('c0', 0, 2, b'a') for _ in range(3)], [500, 500, 200])
        self.assertEqual(self.chunk('c1', 0, 2, b'a'), 500)
        self.assertEqual([self.chunk('c0', 1, 2, b'b') for _ in range(3)], [500, 500, 200])
        self.assertEqual(self.read('uploads/c0'), b'ab')
        self.assertEqual(self.read('records/malformed'), b'')


    def get(self, url):
        self.conn.request('GET', url)
        response = self.conn.getresponse()
        return response.status, response.getheader('Content-MD5'), response.read()

    def test_download_source_serves_ranges_and_scripted_faults(self):
        data = bytes(range(256)) * 40
        os.makedirs(os.path.join(self.dir, 'downloads'), exist_ok=True)
        with open(os.path.join(self.dir, 'downloads', 's%201'), 'wb') as f:
            f.write(data)
        url = '/download?mn=m&sn=s&ow=o&session_id=s%201&position={}&size=4096'
        status, md5, body = self.get(url.format(8192))
        self.assertEqual((status, md5, body), (200, content_md5(data[8192:]), data[8192:]))
        self.plan({'path': '/download', 'download': {'md5': 'wrong'}})
        self.plan({'path': '/download', 'download': {'md5': 'absent'}})
        self.plan({'path': '/download', 'download': {'body': 'short'}})
        self.plan({'path': '/download', 'download': {'body': 'empty'}})
        self.plan({'path': '/download', 'download': {'body': 'oversized'}})
        self.plan({'path': '/download', 'http': 500})
        status, md5, body = self.get(url.format(0))
        self.assertEqual((status, body), (200, data[:4096]))
        self.assertNotEqual(md5, content_md5(body))
        self.assertEqual(self.get(url.format(0))[1:], (None, data[:4096]))
        self.assertEqual(self.get(url.format(0))[1:], (content_md5(data[:2048]), data[:2048]))
        self.assertEqual(self.get(url.format(0))[2], b'')
        self.assertGreater(len(self.get(url.format(0))[2]), 4096)
        self.assertEqual(self.get(url.format(0))[0], 500)
        # A message meanwhile takes no download answer.
        self.assertEqual(self.get(url.format(0))[1:], (content_md5(data[:4096]), data[:4096]))
        self.assertEqual(len(self.read('records/gets').splitlines()), 8)
        self.plan({'path': '/download', 'close': True})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.get(url.format(0))


    def test_tunnel_end_checks_frames_and_plays_the_remote_end(self):
        import socket
        import struct
        self.plan({'remote_start': {'session': 'S', 'interface': 'echo', 'timeout': 5}})
        status, body = self.post('/eMessage', b'<?xml ?><eMessage id="1" rc="0" v="3.7"><De mn="m" sn="s"/></eMessage>')
        self.assertIn('<RConnection.StartInterface cmdId="r-S" interfacename="echo" sessionid="S" '
                      'puturl="http://127.0.0.1:{0}/tunnel/put?session=S" '
                      'geturl="http://127.0.0.1:{0}/tunnel/get?session=S" timeout="5"/>'.format(self.port), body.decode())
        def frame(kind, channel, payload):
            f = struct.pack('<4I', kind, len(payload), channel, 0) + payload
            return f + b'\0' * (-len(f) % 8)
        def control(channel, command, parameter=0):
            return frame(2, channel, struct.pack('<2I', command, parameter))
        # A client of the session's port is channel 1: 5, its bytes, and 6 when it leaves.
        port = int(self.read('tunnels/S.port'))
        client = socket.create_connection(('127.0.0.1', port))
        client.sendall(b'hello')
        got = b''
        for _ in range(20):
            got += self.get('/tunnel/get?session=S')[2]
            if got.endswith(frame(1, 1, b'hello')):
                break
        self.assertEqual(got, control(1, 5) + frame(1, 1, b'hello'))
        self.assertEqual(self.post('/tunnel/put?session=S', frame(1, 1, b'back'))[0], 200)
        self.assertEqual(client.recv(16), b'back')
        client.close()
        self.assertEqual(self.get('/tunnel/get?session=S')[2], control(1, 6))
        # Injected frames: stop, a repeated 5, an unknown type, a length past the body.
        with open(os.path.join(self.dir, 'tunnels', 'S.cmd'), 'a') as f:
            f.write('stop\nopen 3\nopen 3\nhex {}\n'.format((frame(9, 0, b'xyz') + struct.pack('<4I', 1, 99, 1, 0)).hex()))
        self.assertEqual(self.get('/tunnel/get?session=S')[2], control(0, 2) + control(3, 5) + control(3, 5) +
                         frame(9, 0, b'xyz') + struct.pack('<4I', 1, 99, 1, 0))
        # POSTs: one well-formed frame each, or 400 and a malformed record; scripted 500.
        self.assertEqual(self.post('/tunnel/put?session=S', control(3, 7, 11)[:-4])[0], 400)
        self.assertEqual(self.post('/tunnel/put?session=S', struct.pack('<4I', 2, 8, 0, 5) + b'\0' * 8)[0], 400)
        self.plan({'path': '/tunnel/put', 'http': 500})
        self.assertEqual(self.post('/tunnel/put?session=S', control(0, 4))[0], 500)
        self.assertEqual(self.post('/tunnel/put?session=S', frame(2, 3, struct.pack('<2I', 7, 11) + b'Channel already in use\0'))[0], 200)
        self.assertEqual(len(self.read('records/malformed').splitlines()), 2)
        lines = self.read('records/tunnel').decode().splitlines()
        self.assertEqual([l.split('\t', 1)[1] for l in lines],
                         ['S\t1\t1\t4\t-\t-', 'S\t2\t3\t7\t11\tChannel already in use'])


if __name__ == '__main__':
    unittest.main()
