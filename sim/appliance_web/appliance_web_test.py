#!/usr/bin/env python3
"""The simulated appliance web server itself: what later tests rely on it to answer."""

import base64
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
AUTH = {'Authorization': 'Basic ' + base64.b64encode(b'admin:secret').decode()}


class ApplianceWeb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(dir=os.environ.get('KVX_TEST_WORK'))
        cls.proc = subprocess.Popen([sys.executable, os.path.join(HERE, 'appliance_web.py'), '--work', cls.work,
                                     '--addresses', '127.0.0.2,127.0.0.3', '--node', 'n1'])
        for _ in range(200):
            if os.path.exists(os.path.join(cls.work, 'port')):
                break
            time.sleep(0.05)
        cls.port = int(open(os.path.join(cls.work, 'port')).read())
        os.makedirs(os.path.join(cls.work, 'tree', 'logs', 'sub dir'))
        with open(os.path.join(cls.work, 'tree', 'logs', 'messages'), 'wb') as f:
            f.write(b'0123456789')
        cls.generation = 0

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()

    def script(self, **members):
        type(self).generation += 1
        members['generation'] = self.generation
        tmp = os.path.join(self.work, 'script.tmp')
        with open(tmp, 'w') as f:
            json.dump(members, f)
        os.replace(tmp, os.path.join(self.work, 'script.json'))
        for _ in range(200):
            try:
                if open(os.path.join(self.work, 'applied')).read() == str(self.generation):
                    return
            except OSError:
                pass
            time.sleep(0.02)
        self.fail('script not applied')

    def ask(self, method, path, headers=None, body=None, address='127.0.0.2'):
        c = http.client.HTTPConnection(address, self.port, timeout=5)
        c.request(method, path, body=body, headers=dict(AUTH, **(headers or {})))
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def log(self):
        with open(os.path.join(self.work, 'requests.log')) as f:
            return [line.rstrip('\n').split('\t') for line in f]

    def test_files_ranges_and_directories(self):
        self.script()
        r, data = self.ask('GET', '/zw_admin/logs/messages', {'Range': 'bytes=2-5'})
        self.assertEqual((206, b'2345', 'bytes 2-5/10'), (r.status, data, r.getheader('Content-Range')))
        r, data = self.ask('GET', '/qvi/n1/etc/log/messages', {'Range': 'bytes=8-20'})
        self.assertEqual((206, b'89'), (r.status, data))
        r, _ = self.ask('GET', '/zw_admin/logs/messages', {'Range': 'bytes=10-12'})
        self.assertEqual((416, 'bytes */10'), (r.status, r.getheader('Content-Range')))
        r, data = self.ask('HEAD', '/zw_admin/logs/messages')
        self.assertEqual((200, '10', b''), (r.status, r.getheader('Content-Length'), data))
        self.assertTrue(r.getheader('Last-Modified').endswith('GMT'))
        r, _ = self.ask('GET', '/zw_admin/logs/sub%20dir')
        self.assertEqual((301, '/zw_admin/logs/sub%20dir/'), (r.status, r.getheader('Location')))
        r, data = self.ask('GET', '/zw_admin/logs/')
        self.assertEqual(200, r.status)
        self.assertIn(b'messages', data)
        self.assertIn(b'sub dir/', data)
        r, _ = self.ask('GET', '/zw_admin/logs/../../../etc/passwd')
        self.assertEqual(404, r.status)
        r, _ = self.ask('GET', '/zw_admin/logs/messages', {'Authorization': 'Basic eDp5'})
        self.assertEqual(401, r.status)
        r, data = self.ask('GET', '/qvi/')
        self.assertIn(b'<cluster-uuid>', data)

    def test_management_api_and_faults(self):
        self.script(node_ips=['10.0.0.1', '10.0.0.2'], autoindex='off',
                    dorq={'options-set': '<orvane><results status="failed" errno="13004" reason="r"/></orvane>'},
                    faults=[{'kind': 'ignore_range', 'path': '/zw_admin/logs/messages', 'times': 1},
                            {'kind': 'bad_range', 'path': '/zw_admin/logs/messages', 'times': 1},
                            {'kind': 'long_range', 'path': '/zw_admin/logs/messages', 'times': 1},
                            {'kind': 'endless', 'path': '/zw_admin/logs/', 'seconds': 1},
                            {'kind': 'status', 'status': 503, 'address': '127.0.0.3'}])
        servlet = '/servlets/orvane.servlets.admin.XMLrequest_tarmo'
        doc = "<?xml version='1.0'?><orvane version=\"1.4\"><%s/></orvane>"
        _, data = self.ask('POST', servlet, body=doc % 'net-interface-get-iter')
        self.assertIn(b'<address>10.0.0.2</address>', data)
        _, data = self.ask('POST', servlet, body=doc % 'options-get')
        self.assertIn(b'<value>off</value>', data)
        _, data = self.ask('POST', servlet, body=doc % 'options-set')
        self.assertIn(b'errno="13004"', data)
        _, data = self.ask('POST', servlet, body=doc % 'system-get-info')
        self.assertIn(b'<system-id>0151234567</system-id>', data)
        r, data = self.ask('GET', '/zw_admin/logs/messages', {'Range': 'bytes=2-5'})
        self.assertEqual((200, b'0123456789'), (r.status, data))
        r, data = self.ask('GET', '/zw_admin/logs/messages', {'Range': 'bytes=2-5'})
        self.assertEqual((206, 'bytes 3-6/10'), (r.status, r.getheader('Content-Range')))
        r, data = self.ask('GET', '/zw_admin/logs/messages', {'Range': 'bytes=2-5'})
        self.assertEqual((206, 'bytes 2-5/10', b'23456789'), (r.status, r.getheader('Content-Range'), data))
        r, data = self.ask('GET', '/zw_admin/logs/')
        self.assertEqual(200, r.status)
        self.assertGreater(len(data), 1000000)  # a second of a body without end
        r, _ = self.ask('GET', '/zw_admin/logs/messages', address='127.0.0.3')
        self.assertEqual(503, r.status)
        last = self.log()[-1]
        self.assertEqual(['GET', '/zw_admin/logs/messages', '-', '127.0.0.3'], last[:4])
        self.assertEqual('503', last[5])
        self.script(faults=[{'kind': 'refused', 'address': '127.0.0.3'}])
        with self.assertRaises(ConnectionRefusedError):
            self.ask('GET', '/zw_admin/logs/messages', address='127.0.0.3')
        self.script()
        r, _ = self.ask('GET', '/zw_admin/logs/messages', address='127.0.0.3')
        self.assertEqual(200, r.status)

        # A range that stalls after half of its body: logged once the half is out, then closed
        # after its seconds, short of its Content-Length.
        self.script(faults=[{'kind': 'stall_range', 'path': '/zw_admin/logs/messages', 'seconds': 1}])
        c = http.client.HTTPConnection('127.0.0.2', self.port, timeout=5)
        c.request('GET', '/zw_admin/logs/messages', headers=dict(AUTH, Range='bytes=2-9'))
        r = c.getresponse()
        self.assertEqual((206, '8', 'bytes 2-9/10'), (r.status, r.getheader('Content-Length'),
                                                      r.getheader('Content-Range')))
        self.assertEqual(b'2345', r.read(4))
        for _ in range(100):
            if self.log()[-1][5] == '206 stall':
                break
            time.sleep(0.02)
        self.assertEqual('206 stall', self.log()[-1][5])
        with self.assertRaises(http.client.IncompleteRead):
            r.read()
        c.close()
        self.script()


if __name__ == '__main__':
    unittest.main()
