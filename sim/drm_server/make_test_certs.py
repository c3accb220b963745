#!/usr/bin/env python3
"""Makes a throw-away test CA and server certificates with the openssl tool, at test time.

make_test_certs.py DIR writes into DIR (EC P-256 keys, SHA-256):
  ca.pem, ca.key          the test CA
  server.pem, server.key  for localhost: subject alternative names DNS:localhost, IP:127.0.0.1 to
                          IP:127.0.0.10 and IP:::1
  cn_only.pem/.key        common name localhost and no subject alternative name
  wronghost.pem/.key      for elsewhere.invalid only
  expired.pem/.key        for localhost, valid only in January 2020
  other_ca.pem            a second CA that signed none of these
"""

import os
import subprocess
import sys

CA_CONFIG = """
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}/issued
serial = {dir}/serial
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[ anything ]
commonName = supplied
"""


def openssl(*args):
    subprocess.run(['openssl', *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def new_key(path):
    openssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', path)


def make_ca(directory, name, subject):
    key = os.path.join(directory, name + '.key')
    new_key(key)
    openssl('req', '-x509', '-new', '-key', key, '-out', os.path.join(directory, name + '.pem'),
            '-days', '30', '-subj', subject,
            '-addext', 'basicConstraints=critical,CA:TRUE',
            '-addext', 'keyUsage=critical,keyCertSign,cRLSign')


def make_leaf(directory, ca_dir, name, common_name, alt_names, start=None, end=None):
    key = os.path.join(directory, name + '.key')
    csr = os.path.join(ca_dir, name + '.csr')
    ext = os.path.join(ca_dir, name + '.ext')
    new_key(key)
    openssl('req', '-new', '-key', key, '-out', csr, '-subj', '/CN=' + common_name)
    with open(ext, 'w') as f:
        f.write('basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n')
        if alt_names:
            f.write('subjectAltName=' + ','.join(alt_names) + '\n')
    args = ['ca', '-batch', '-notext', '-config', os.path.join(ca_dir, 'ca.cnf'),
            '-cert', os.path.join(directory, 'ca.pem'), '-keyfile', os.path.join(directory, 'ca.key'),
            '-in', csr, '-out', os.path.join(directory, name + '.pem'), '-extfile', ext]
    if start:
        args += ['-startdate', start, '-enddate', end]
    else:
        args += ['-days', '30']
    openssl(*args)


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: make_test_certs.py DIR')
    directory = os.path.abspath(sys.argv[1])
    ca_dir = os.path.join(directory, 'ca-work')
    os.makedirs(os.path.join(ca_dir, 'issued'), exist_ok=True)
    with open(os.path.join(ca_dir, 'ca.cnf'), 'w') as f:
        f.write(CA_CONFIG.format(dir=ca_dir))
    open(os.path.join(ca_dir, 'index.txt'), 'w').close()
    with open(os.path.join(ca_dir, 'serial'), 'w') as f:
        f.write('1000\n')

    make_ca(directory, 'ca', '/CN=KVX Test CA')
    make_ca(directory, 'other_ca', '/CN=KVX Other Test CA')
    make_leaf(directory, ca_dir, 'server', 'localhost',
              ['DNS:localhost'] + ['IP:127.0.0.%d' % i for i in range(1, 11)] + ['IP:::1'])
    make_leaf(directory, ca_dir, 'cn_only', 'localhost', [])
    make_leaf(directory, ca_dir, 'wronghost', 'elsewhere.invalid', ['DNS:elsewhere.invalid'])
    make_leaf(directory, ca_dir, 'expired', 'localhost', ['DNS:localhost', 'IP:127.0.0.1'],
              start='20200101000000Z', end='20200131000000Z')


if __name__ == '__main__':
    main()
